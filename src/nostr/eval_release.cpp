// Extension releases read against their manifests, and evaluation admission documents.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nostr/contracts/json.h"
#include "nostr/eval_ext.h"
#include "nostr/kb.h"

namespace nostr::eval_ext {
namespace {

namespace body = contracts::body;
using contracts::error::RefusalCode;

// A required definition reference member: absent is malformed `key`.
Result<DefinitionRef> admission_definition(const Value& object, std::string_view key) {
  // Shared by "subject", whose value is kept, and "policy", which parse_admission reads for its
  // form and doesn't store.
  auto member = kb::require(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  return body::parse_definition(**member);
}

Result<std::optional<std::pair<std::string, std::string>>> admission_authority(const Value& object) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // Absent and null both give an empty optional. Once the object is there, both sides are
  // required, so "before" without "after" is refused.
  const auto member = object.find("authority");
  if (member == object.end() || member->is_null()) return Pair();
  if (!member->is_object()) return refuse(RefusalCode::Malformed, "authority");
  if (auto r = kb::reject(*member, {"before", "after"}); !r) return std::unexpected(std::move(r.error()));
  // digests[i] belongs to keys[i], and the returned pair is built from places 0 and 1, so the
  // order of `keys` decides which digest comes first.
  std::array<std::string, 2> digests;
  const std::array<std::string_view, 2> keys{"before", "after"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto side = kb::require(*member, keys[i]);
    if (!side) return std::unexpected(std::move(side.error()));
    auto ref = body::parse_artifact(**side);
    if (!ref) return std::unexpected(std::move(ref.error()));
    digests[i] = std::move(ref->digest);
  }
  return Pair(std::pair(std::move(digests[0]), std::move(digests[1])));
}

Result<std::optional<Stakes>> admission_stakes(const Value& object) {
  const auto member = object.find("stakes");
  if (member == object.end() || member->is_null()) return std::optional<Stakes>();
  if (!member->is_object()) return refuse(RefusalCode::Malformed, "stakes");
  if (auto r = kb::reject(*member, {"severity", "authority", "reversibility"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  static constexpr std::array<std::string_view, 3> severities{"low", "moderate", "severe"};
  static constexpr std::array<std::string_view, 5> authorities{"none", "read", "act", "write", "spend"};
  static constexpr std::array<std::string_view, 3> reversibilities{"reversible", "costly", "irreversible"};
  // Pairs a key with the Stakes member it fills and the words it may hold, so that both loops
  // below run over one table.
  struct Field {
    std::string_view key;
    std::string Stakes::*field;
    std::span<const std::string_view> allowed;
  };
  const Field fields[] = {
      {"severity", &Stakes::severity, severities},
      {"authority", &Stakes::authority, authorities},
      {"reversibility", &Stakes::reversibility, reversibilities},
  };
  Stakes out;
  // All three texts are read before a word is judged. With an unknown severity and no
  // reversibility, the refusal is therefore the one for the missing member, not
  // UnsupportedFeature.
  for (const Field& f : fields) {
    auto text = kb::text(*member, f.key);
    if (!text) return std::unexpected(std::move(text.error()));
    out.*f.field = std::move(*text);
  }
  for (const Field& f : fields) {
    if (std::find(f.allowed.begin(), f.allowed.end(), out.*f.field) == f.allowed.end()) {
      return refuse(RefusalCode::UnsupportedFeature, "stakes");
    }
  }
  return std::optional<Stakes>(std::move(out));
}

}  // namespace

// Connects three things: the signed record, the manifest bytes given by the caller and the package
// both must name. ext::parse_record covers the signature, the extension tag and the record's own
// members, so what follows deals with the manifest.
Result<Release> parse_release(const Event& event, std::string_view manifest) {
  if (event.kind != release_kind) return refuse(RefusalCode::IdentityMismatch, "kind");
  auto record = ext::parse_record(event);
  if (!record) return std::unexpected(std::move(record.error()));
  const auto type = record->find("type");
  if (type == record->end() || !type->is_string() || type->get_ref<const std::string&>() != "release") {
    return refuse(RefusalCode::IdentityMismatch, "type");
  }
  const auto manifest_member = record->find("manifest");
  if (manifest_member == record->end()) return refuse(RefusalCode::Malformed, "release.manifest");
  auto manifest_ref = body::parse_artifact(*manifest_member);
  if (!manifest_ref) return std::unexpected(std::move(manifest_ref.error()));
  // The bytes are held against the reference in the signed record before they are parsed, so the
  // manifest read below is the one the signer named.
  if (auto r = body::check_artifact_bytes(*manifest_ref, manifest); !r) return std::unexpected(std::move(r.error()));
  auto document = contracts::json::parse_strict_bounded(manifest, contracts::json::default_ceiling);
  if (!document) return std::unexpected(std::move(document.error()));
  auto read = ext::parse_manifest(*document);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto package = record->find("package");
  if (package == record->end() || !package->is_string()) {
    return refuse(RefusalCode::Malformed, "release.package");
  }
  // The record's package was tied to the signer's key in ext::parse_record; this equality extends
  // that to the manifest.
  if (package->get_ref<const std::string&>() != read->package) {
    return refuse(RefusalCode::IdentityMismatch, "the manifest is another package's");
  }
  Release out;
  out.package = package->get<std::string>();
  out.manifest = std::move(*read);
  // Stays null when provenance is absent, isn't an object or has no receipts. None of these is a
  // refusal; the release then has an empty receipts list.
  const Value* receipts = nullptr;
  if (const auto provenance = document->find("provenance"); provenance != document->end() && provenance->is_object()) {
    if (const auto found = provenance->find("receipts"); found != provenance->end()) receipts = &*found;
  }
  if (receipts != nullptr && receipts->is_array()) {
    for (const Value& element : *receipts) {
      auto receipt = body::parse_artifact(element);
      // Elements that don't parse, or that have another schema or none, are skipped and don't fail
      // the release. Of three receipts with one admission among them, out.receipts gets one.
      if (receipt && receipt->schema == std::optional<std::string>(admission_schema)) {
        out.receipts.push_back(std::move(*receipt));
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> artifact_digests(const Value& object, std::string_view key) {
  // Keeps the order and any repeats, and one bad element refuses the whole list. An empty array is
  // accepted and gives an empty vector; null or an absent member is refused under the key's name.
  const auto member = object.find(key);
  if (member == object.end() || !member->is_array()) return refuse(RefusalCode::Malformed, key);
  std::vector<std::string> out;
  out.reserve(member->size());
  for (const Value& element : *member) {
    auto ref = body::parse_artifact(element);
    if (!ref) return std::unexpected(std::move(ref.error()));
    out.push_back(std::move(ref->digest));
  }
  return out;
}

Result<std::optional<std::string>> optional_digest(const Value& object, std::string_view key) {
  // Differs from artifact_digests in that absent and null are accepted as "no digest"; any other
  // value must be a valid reference.
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::optional<std::string>();
  auto ref = body::parse_artifact(*member);
  if (!ref) return std::unexpected(std::move(ref.error()));
  return std::optional<std::string>(std::move(ref->digest));
}

// Checks the document by itself: the references it holds are reduced to digests, and neither the
// artifacts behind them nor the current time are consulted.
Result<Admission> parse_admission(std::string_view bytes) {
  auto document = contracts::json::parse_strict_bounded(bytes, contracts::json::default_ceiling);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return refuse(RefusalCode::Malformed, "admission");
  const Value& value = *document;
  if (auto r = kb::reject(value,
                          {"v", "requires", "subject", "reports", "validation", "marginal", "regression", "reliability",
                           "authority", "stakes", "policy", "scope", "decision", "issuer", "expires_at", "meta"});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto v = value.find("v");
  if (v == value.end() || !v->is_string() || v->get_ref<const std::string&>() != admission_schema) {
    return refuse(RefusalCode::UnsupportedVersion, "v");
  }
  if (auto r = kb::requires_empty(value); !r) return std::unexpected(std::move(r.error()));

  Admission out;
  auto subject = admission_definition(value, "subject");
  if (!subject) return std::unexpected(std::move(subject.error()));
  out.subject = std::move(*subject);
  auto reports = artifact_digests(value, "reports");
  if (!reports) return std::unexpected(std::move(reports.error()));
  out.reports = std::move(*reports);
  // The null test is needed because artifact_digests refuses anything but an array. Absent, null
  // and [] all leave out.validation empty, which matters for the admit rule below.
  if (const auto validation = value.find("validation"); validation != value.end() && !validation->is_null()) {
    auto digests = artifact_digests(value, "validation");
    if (!digests) return std::unexpected(std::move(digests.error()));
    out.validation = std::move(*digests);
  }
  // The order of the rows is the order of reading, so with two bad members the refusal comes from
  // the earlier row.
  const std::pair<std::string_view, std::optional<std::string> Admission::*> optional_members[] = {
      {"marginal", &Admission::marginal},
      {"regression", &Admission::regression},
      {"reliability", &Admission::reliability}};
  for (const auto& [key, field] : optional_members) {
    auto digest = optional_digest(value, key);
    if (!digest) return std::unexpected(std::move(digest.error()));
    out.*field = std::move(*digest);
  }
  auto authority = admission_authority(value);
  if (!authority) return std::unexpected(std::move(authority.error()));
  out.authority = std::move(*authority);
  auto stakes = admission_stakes(value);
  if (!stakes) return std::unexpected(std::move(stakes.error()));
  out.stakes = std::move(*stakes);
  // Policy and scope must be present and well formed, but Admission gets no value from either
  // here.
  if (auto policy = admission_definition(value, "policy"); !policy) return std::unexpected(std::move(policy.error()));
  auto scope = kb::require(value, "scope");
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto r = body::parse_artifact(**scope); !r) return std::unexpected(std::move(r.error()));

  auto decision = kb::text(value, "decision");
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (*decision != "admit" && *decision != "reject" && *decision != "inconclusive") {
    return refuse(RefusalCode::UnsupportedFeature, "decision");
  }
  // Relies on out.validation having been filled above. An "admit" with an empty list is refused,
  // while "reject" and "inconclusive" pass without one.
  if (*decision == "admit" && out.validation.empty()) {
    return refuse(RefusalCode::NotAdmitted, "an admit cites at least one externally validating result in validation");
  }
  out.decision = std::move(*decision);
  auto issuer = kb::text(value, "issuer");
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  if (!body::is_hex64(*issuer)) return refuse(RefusalCode::Malformed, "issuer");
  out.issuer = std::move(*issuer);
  // Stored as read; whether the admission has expired is left to the caller.
  auto expires_at = kb::number(value, "expires_at");
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  out.expires_at = *expires_at;
  return out;
}

}  // namespace nostr::eval_ext
