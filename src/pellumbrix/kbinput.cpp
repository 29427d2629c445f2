/*
 * Turns the knowledge options of a run into one pinned `Input`, or into the first error met on the
 * way. `load` settles which options may go together and then takes either the snapshot path or the
 * private path. Both read the file with `read_bounded_json`, keep the parsed document for the
 * run's records and build a source record that describes the pin. The snapshot path verifies the
 * content twice and compares the releases; the private path needs a reader key and a grant that
 * covers the model labels it is given. No state is kept between calls.
 */
#include "pellumbrix/kbinput.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <utility>

#include "knowledge/private_bundle.h"
#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "pellumbrix/kbnet.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::kbinput {
namespace kbinput_detail {

using Json = nlohmann::ordered_json;

// The grant check's refusal, followed by the labels the grant must name: the check
// does not say what it missed, and the labels are what a person writes into the grant.
std::string refusal_naming_recipients(const std::string& refusal, const std::set<std::string>& model_recipients) {
  // Without labels there is nothing to add. For {"a", "b"} the text goes on "this run shows the
  // entry to a, b", in sorted order because the labels come in a `std::set`.
  if (model_recipients.empty()) return refusal;
  return fmt::format("{}; this run shows the entry to {}, so the bundle's grant (kb private-grant FILE "
                     "--model-recipient LABEL...) must name each of them",
                     refusal, fmt::join(model_recipients, ", "));
}

Result<Input> pinned_snapshot(const std::filesystem::path& path) {
  auto first = knowledge::snapshot::read(path);
  if (!first) return std::unexpected(Error::malformed(first.error().message()));
  auto document = read_bounded_json(path);
  // The first reading yields a verified snapshot, this one the raw JSON. `pin_snapshot` ties the
  // two together by verifying the JSON as well.
  if (!document) return std::unexpected(std::move(document.error()));
  return pin_snapshot(*first, std::move(*document));
}

Result<Input> pinned_private(const std::filesystem::path& path, const std::optional<std::string>& grant,
                             const std::optional<std::string>& key_file,
                             const std::set<std::string>& model_recipients) {
  // A key file named in the options wins; the default location is looked up only when none is
  // named.
  std::optional<std::filesystem::path> key = key_file ? std::optional<std::filesystem::path>(*key_file)
                                                      : xp_ledger::key_file();
  if (!key) return std::unexpected(Error::unavailable("no private reader key"));
  auto reader = kbnet::read_key(*key, kbnet::MissingKey::refuse);
  if (!reader) return std::unexpected(Error::unavailable(std::move(reader.error())));
  auto document = read_bounded_json(path);
  if (!document) return std::unexpected(std::move(document.error()));
  auto bundle = knowledge::private_bundle::bundle_from_json(*document);
  if (!bundle) return std::unexpected(Error::malformed(std::move(bundle.error())));
  auto opened = knowledge::private_bundle::open(*bundle, reader->secret());
  if (!opened) return std::unexpected(Error::malformed(opened.error().message()));
  // The grant is looked at only after the bundle has opened, so a bundle that can't be opened is
  // reported before a missing grant.
  if (!grant) return std::unexpected(Error::refused("--kb-private-grant is required"));
  auto disclosure = knowledge::private_bundle::Disclosure::read(*grant);
  if (!disclosure) return std::unexpected(Error::malformed(disclosure.error().message()));
  // The opened entry leaves this function only once this check has passed for the whole set of
  // labels.
  if (auto allowed = disclosure->check(*opened, model_recipients); !allowed) {
    return std::unexpected(Error::refused(refusal_naming_recipients(allowed.error().message(), model_recipients)));
  }
  // The same grant goes into both the source record and the loaded document, so either one shows
  // which disclosure was used.
  const Json grant_json = knowledge::private_bundle::to_json(*disclosure);
  Json source = Json::object();
  source["kind"] = "private-3188";
  // The reference is taken from the opened bundle while it is still whole; its entry is moved out
  // further down.
  source["artifact"] = knowledge::private_bundle::reference(*opened);
  source["model_disclosure"] = grant_json;
  source["embeddings"] = "disabled for private input";
  Json loaded = Json::object();
  loaded["bundle"] = std::move(*document);
  loaded["model_disclosure"] = grant_json;
  std::vector<xp_ledger::entry::Entry> entries;
  entries.push_back(std::move(opened->entry));
  // The final `true` marks the input as private, which makes `set_up_knowledge` build a retriever
  // without an embedder.
  return Input{std::move(entries), std::move(source), std::move(loaded), true};
}

}  // namespace kbinput_detail

Result<std::optional<Input>> load(const std::optional<std::string>& snapshot,
                                  const std::optional<std::string>& private_bundle,
                                  const std::optional<std::string>& grant, const std::optional<std::string>& key_file,
                                  const std::set<std::string>& model_recipients, std::string_view mode) {
  if (snapshot && private_bundle) return std::unexpected(Error::refused("choose either --kb-snapshot or --kb-private"));
  // This also refuses a grant given together with a snapshot, since only a private bundle uses
  // one.
  if (!private_bundle && grant) return std::unexpected(Error::refused("--kb-private-grant needs --kb-private"));
  // An empty optional is a success and sends the caller to the local base. It comes before the
  // mode check, so that runs without a pin may use other modes.
  if (!snapshot && !private_bundle) return std::optional<Input>();
  // "off" is refused here too, so a pin can't be named and then silently ignored.
  if (mode != "candidates") {
    return std::unexpected(Error::refused("pinned knowledge is not local admission; explicitly use --kb candidates"));
  }
  auto input = snapshot ? kbinput_detail::pinned_snapshot(*snapshot)
                        : kbinput_detail::pinned_private(*private_bundle, grant, key_file, model_recipients);
  if (!input) return std::unexpected(std::move(input.error()));
  return std::optional<Input>(std::move(*input));
}

Result<Input> pin_snapshot(const knowledge::snapshot::Verified& first, nlohmann::ordered_json document) {
  using Json = nlohmann::ordered_json;
  auto bundle = knowledge::snapshot::bundle_from_json(document);
  if (!bundle) return std::unexpected(Error::malformed(bundle.error().message()));
  // This verifies the document held in memory, the same one the result carries, so a later change
  // to the file has no effect on it.
  auto second = knowledge::snapshot::verify(*bundle);
  if (!second) return std::unexpected(Error::malformed(second.error().message()));
  if (second->release.id != first.release.id)
    return std::unexpected(Error::malformed("snapshot changed while loading"));
  // JCS gives one fixed byte form for equal JSON values, so the digest below doesn't depend on key
  // order or white space in the file.
  auto canonical = nostr::contracts::json::jcs(*second->manifest);
  if (!canonical) return std::unexpected(Error::malformed(canonical.error().display()));
  Json source = Json::object();
  source["kind"] = "ext-snapshot";
  source["release"] = second->release.to_json();
  source["manifest_digest"] = xp_ledger::entry::digest(*canonical);
  source["revocation"] = "explicit offline pin; no freshness claim";
  // The entries come from the second verification, not from `first`, so that they match the
  // document stored beside them.
  return Input{std::move(second->entries.entries), std::move(source), std::move(document), false};
}

Result<nlohmann::ordered_json> read_bounded_json(const std::filesystem::path& path) {
  // Parsed at the read limit itself, so that every snapshot a bundle command
  // installs can be pinned.
  auto value = knowledge::snapshot::read_value(
      path, knowledge::snapshot::Bounds{knowledge::snapshot::record_limit, knowledge::snapshot::record_limit,
                                        "knowledge input exceeds byte limit"});
  if (!value) return std::unexpected(Error::malformed(value.error().message()));
  return std::move(*value);
}

}  // namespace pellumbrix::kbinput
