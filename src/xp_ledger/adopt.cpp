// The adoption records of the defaults package: admission, manifest, release,
// receipts, document paths and locators, and the built-in package record.
#include "xp_ledger/adopt.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "nostr/contracts/json.h"
#include "nostr/eval_ext.h"
#include "nostr/ext.h"
#include "platform/digest.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "xp_ledger/deployment.h"
#include "xp_ledger/eval.h"

namespace xp_ledger::adopt {
namespace {

// admission() cites this text by digest and size, so any edit, even to white space, changes what
// new admissions cite. The raw string starts right after the parenthesis, without a leading line
// break, and its final line break is part of the hashed bytes.
constexpr std::string_view adopt_policy = R"md(# Quorb defaults adoption policy

Quorb defaults ("quorb-defaults") is the package of extensions that Quorb admits for everyone. This policy says when a tool is a candidate, how an operator adopts it, how long an adoption lasts and what it earns.

A tool is a candidate when all of these hold:

- a published result on a test set is Better;
- checks by at least three distinct trainers confirmed that result. A trainer's linked keys count as one trainer, and a check by the result's trainer or by the test set's author doesn't count;
- at least one Better result on a second test set externally validates it. A validating test set counts only when someone other than the tool's author released it, after the tool's release, on the same task distribution.

A candidate is adopted only when an operator decides so. The decision is a "velquarine.eval-admission.v1" document that cites the confirmed reports and the validating result, and the next "quorb-defaults" release depends on the tool's release and cites the decision. Once the defaults hold anything, the decision should also cite a marginal report (the current defaults plus the candidate, against the current defaults alone) and a regression check across the whole set.

An admission's lifetime follows the tool's identity: 365 days for a content-addressed tool, 90 for a version-addressed one, 14 for an endpoint-addressed one; a tool whose identity is unresolved is never adopted. `pellumbrix xp adopt --expires-days` overrides the default. A change of gate reopens nothing; a change to the tool, the defaults, the agent build, the grant or the graders does.

Adoption earns XP under the rule eval-adopt. XP is never spent, transferred or converted, and adoption pays no money.

## How a release reaches runtimes

A release is a NIP-EXT kind 3184 event signed by the package's root key. Its manifest, pinned by digest, lists the adopted tools' release ids as `dependencies` and cites each admission in `provenance.receipts`. The manifest and the admissions are stored in the repository's documents folder, each named by its digest, and a NIP-94 locator is published for each.

A runtime takes the newest release whose manifest it holds, and admits a dependency only under a live admission it holds: the bytes the manifest cites, decision "admit", a subject release equal to the dependency, and an `expires_at` not passed. A dependency without one is named as lapsed, and a release whose manifest is missing admits nothing.

No runtime widens what an operator allowed: a default admits a program, and the operator's effects ceiling still bounds it.
)md";

// Hashed exactly as written, spaces and final line break included; reformatting it would change
// the digest in new admissions although the JSON means the same.
constexpr std::string_view adopt_scope = "{\"applies_to\": \"quorb\", \"audience\": \"everyone\", \"v\": 1}\n";
// The closing slash matters, because document_path puts the file name directly after it.
constexpr std::string_view adopt_documents = "packages/quorb-defaults/documents/";

// Never returns, so the code after a failed check in root() can rely on the value it tested. The
// messages state the condition that had to hold.
[[noreturn]] void adopt_broken_record(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

std::string_view package_record() { return deployment::package_record; }
// These are the same bytes that admission() hashes, so a copy written from here matches the digest
// it cites.
std::string_view policy_text() { return adopt_policy; }
std::string_view scope_document() { return adopt_scope; }

// The record is parsed on the first call only; the language makes that initialisation safe between
// threads, and the reference stays valid until the program's static objects are destroyed.
const std::string& root() {
  static const std::string key = [] {
    auto record = nostr::contracts::json::parse_strict(deployment::package_record);
    if (!record || !record->is_object()) adopt_broken_record("the package record is JSON");
    const auto found = record->find("root");
    // The end test must come first, since an end iterator can't be dereferenced to check its type.
    if (found == record->end() || !found->is_string()) adopt_broken_record("the package record names its root");
    return found->get<std::string>();
  }();
  return key;
}

std::string package() { return package_of(root()); }

// For a root key "ab12" this gives "ab12:quorb-defaults". The key is not checked here.
std::string package_of(std::string_view root_key) { return std::string(root_key) + ":" + std::string(package_name); }

// Digest and size are both taken from the bytes as passed, so the caller must store or publish
// exactly those bytes. Without a schema the member is absent, not null.
Json artifact(std::string_view bytes, std::string_view media_type, std::optional<std::string_view> schema) {
  Json out = Json::object();
  out["digest"] = nostr::contracts::json::digest_bytes(bytes);
  out["size"] = static_cast<std::uint64_t>(bytes.size());
  out["media_type"] = media_type;
  if (schema) out["schema"] = *schema;
  return out;
}

Json receipt(std::string_view admission_bytes) {
  return artifact(admission_bytes, "application/json", nostr::eval_ext::admission_schema);
}

std::string document_path(std::string_view bytes) {
  // The name depends on the content alone: equal bytes share one path, and a changed document gets
  // a new one instead of replacing the old.
  return fmt::format("{}{}.json", adopt_documents, platform::digest::Sha256::of(bytes).hex());
}

std::string document_url(std::string_view bytes) {
  // Nothing is put between the two parts, so the configured base must supply the separating slash.
  return std::string(deployment::documents_base) + document_path(bytes);
}

// The hash and size come from the bytes, while the url is taken on the caller's word; nothing here
// checks that it serves them.
nostr::kb::Unsigned locator(std::string_view bytes, std::string_view url) {
  nostr::kb::Unsigned out;
  out.kind = 1063;
  // Tag values are strings, which is why the size is written as decimal text.
  out.tags = {nostr::kb::tag({"url", url}), nostr::kb::tag({"x", platform::digest::Sha256::of(bytes).hex()}),
              nostr::kb::tag({"m", "application/json"}), nostr::kb::tag({"size", std::to_string(bytes.size())})};
  out.content = "A quorb-defaults document, pinned by its digest.";
  return out;
}

// Only text that can't be read as JSON is an error. A missing member or one of the wrong type on
// the way to the array gives an empty list, and the entries themselves are returned unchecked, so
// callers must read each one, as wanted_digests does.
Result<std::vector<Json>> receipts_of(std::string_view manifest_bytes) {
  auto document = platform::json::read_text(manifest_bytes, platform::json::general_options());
  if (!document) return std::unexpected(Error::malformed(std::move(document.error().message)));
  std::vector<Json> out;
  if (!document->is_object()) return out;
  const auto provenance = document->find("provenance");
  if (provenance == document->end() || !provenance->is_object()) return out;
  const auto receipts = provenance->find("receipts");
  if (receipts == provenance->end() || !receipts->is_array()) return out;
  // Copied out, because the parsed document ends with this function.
  out.assign(receipts->begin(), receipts->end());
  return out;
}

// Builds the document, turns it into canonical bytes and runs those bytes through the manifest
// reader, so a manifest the reader would refuse is never returned.
Result<std::string> manifest(std::string_view package_id, std::string_view version,
                             std::span<const std::string> dependencies, std::span<const Json> receipts) {
  Json provenance = Json::object();
  provenance["source"] = "local";
  provenance["receipts"] = Json::array();
  // Receipts and dependencies keep the caller's order. Canonical form sorts object members but not
  // arrays, so the same entries in another order give another digest and path.
  for (const Json& receipt_value : receipts) provenance["receipts"].push_back(receipt_value);
  // This sentence is part of the pinned bytes, so rewording it changes the digest of every
  // manifest built afterwards.
  provenance["unknowns"] = Json::array({"An admission records an operator's decision; it is not a security review."});
  Json document = Json::object();
  document["v"] = nostr::ext::manifest_version;
  document["requires"] = Json::array();
  document["package"] = package_id;
  document["version"] = version;
  document["license"] = "CC0-1.0";
  document["provenance"] = std::move(provenance);
  // These lists are written even though they stay empty: the package brings no components or files
  // of its own and works through its dependencies.
  document["components"] = Json::array();
  document["files"] = Json::array();
  document["dependencies"] = Json::array();
  for (const std::string& dependency : dependencies) document["dependencies"].push_back(dependency);
  // Canonical form sorts the members, so the order of the assignments above has no effect on the
  // bytes.
  auto bytes = nostr::contracts::json::jcs(document);
  if (!bytes) return std::unexpected(Error::refused(bytes.error().display()));
  // The check parses the finished bytes, not the document in memory, so it covers what the caller
  // will really store.
  auto back = nostr::contracts::json::parse_strict(*bytes);
  if (!back) return std::unexpected(Error::refused(back.error().display()));
  if (auto read = nostr::ext::parse_manifest(*back); !read) {
    return std::unexpected(Error::refused(read.error().display()));
  }
  return std::move(*bytes);
}

// Package and version are copied from the manifest that was read, so the event can't name a
// different release from the one it pins.
std::expected<nostr::kb::Unsigned, nostr::contracts::error::ContractError> release(std::string_view manifest_bytes) {
  auto document = platform::json::read_text(manifest_bytes, platform::json::general_options());
  if (!document) {
    // The reader's own message is dropped; callers see just a Malformed refusal about "manifest".
    return std::unexpected(
        nostr::contracts::error::ContractError(nostr::contracts::error::RefusalCode::Malformed, "manifest"));
  }
  auto read = nostr::ext::parse_manifest(*document);
  if (!read) return std::unexpected(std::move(read.error()));
  Json content = Json::object();
  content["v"] = 1;
  content["requires"] = Json::array();
  content["type"] = "release";
  content["package"] = read->package;
  content["version"] = read->version;
  // Pins the bytes as passed, not a rewritten form of the parsed document, so even a manifest with
  // unusual spacing is cited by its own digest.
  content["manifest"] = artifact(manifest_bytes, "application/json", nostr::ext::manifest_version);
  nostr::kb::Unsigned out;
  out.kind = nostr::ext::release_kind;
  out.tags = {nostr::kb::tag({"t", "vq:ext:release:v1"})};
  out.content = platform::json::compact(content);
  return out;
}

// All cited results must have tested one subject, which becomes the subject of the admission. The
// caller chooses which events count as confirmed or validating; this function doesn't check that
// the confirmations took place.
Result<std::string> admission(std::string_view issuer, std::span<const Event> confirmed,
                              std::span<const Event> validating, std::uint64_t expires_at) {
  std::optional<Json> subject;
  Json reports = Json::array();
  Json validation = Json::array();
  // Shared by both lists so that they are compared with the same subject. It stops at the first
  // event that can't be cited or that differs.
  const auto take = [&](std::span<const Event> events, Json& into) -> Result<void> {
    for (const Event& event : events) {
      auto parts = eval::cited(event);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (!subject) {
        // The first event read sets the subject: normally the first confirmed one, or the first
        // validating one when no confirmed events are given.
        subject = parts->second;
      } else if (!nostr::contracts::json::equal(*subject, parts->second)) {
        return std::unexpected(Error::refused("the cited results tested different subjects"));
      }
      into.push_back(std::move(parts->first));
    }
    return {};
  };
  if (auto r = take(confirmed, reports); !r) return std::unexpected(std::move(r.error()));
  if (auto r = take(validating, validation); !r) return std::unexpected(std::move(r.error()));
  // No subject means that both lists were empty.
  if (!subject) return std::unexpected(Error::refused("an admission cites at least one result"));
  // Reached with a subject when only confirmed results were given; they can't stand in for
  // external validation.
  if (validation.empty()) {
    return std::unexpected(Error::refused("an admission cites at least one externally validating result"));
  }

  Json policy = Json::object();
  // For issuer "ab12" the id is "ab12:quorb-defaults/policy". It stays the same when the policy
  // text changes; the digest in the artifact tells the versions apart.
  policy["id"] = fmt::format("{}:{}/policy", issuer, package_name);
  policy["artifact"] = artifact(adopt_policy, "text/markdown");
  Json document = Json::object();
  document["v"] = nostr::eval_ext::admission_schema;
  document["requires"] = Json::array();
  // Moving out is fine only because the check above proved that a subject is present.
  document["subject"] = std::move(*subject);
  document["reports"] = std::move(reports);
  document["validation"] = std::move(validation);
  document["policy"] = std::move(policy);
  document["scope"] = artifact(adopt_scope, "application/json");
  document["decision"] = "admit";
  document["issuer"] = issuer;
  // Stored as given and not compared with the present time here.
  document["expires_at"] = expires_at;
  auto bytes = nostr::contracts::json::jcs(document);
  if (!bytes) return std::unexpected(Error::refused(bytes.error().display()));
  // The finished bytes go through the admission reader, so its rules are applied before the caller
  // can sign or store anything.
  if (auto read = nostr::eval_ext::parse_admission(*bytes); !read) {
    return std::unexpected(Error::refused(read.error().display()));
  }
  return std::move(*bytes);
}

}  // namespace xp_ledger::adopt
