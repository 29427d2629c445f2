#pragma once
// The records that adopt an extension into the defaults package ("quorb-defaults"):
// the admission document, the package manifest, the unsigned release event, the
// receipt that cites an admission, where each document lives in the repository and
// downloads from, and the NIP-94 locator that announces it.
//
// Documents pinned by digest (admission, manifest) are written in canonical form
// (RFC 8785), so that the same inputs always give the same bytes, digest and path.
// Each builder reads what it built back with the matching reader before answering.
// The built-in package record names the package's root key; its value, the raw-file
// base of `document_url` and the hosted runner's key are deployment settings
// (xp_ledger/deployment.h). Signing, publishing and writing files are the caller's.
//
// Everything is pure; any thread may call anything.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/domain/event.h"
#include "nostr/kb.h"
#include "xp_ledger/error.h"

namespace xp_ledger::adopt {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;

inline constexpr std::string_view package_name = "quorb-defaults";

// The built-in package record (pretty JSON), the policy text every admission cites
// (Markdown) and the scope document (56 bytes).
std::string_view package_record();
std::string_view policy_text();
std::string_view scope_document();

// The record's root key; a build whose record is broken stops.
const std::string& root();
// `root()` followed by ":quorb-defaults".
std::string package();
// `root` followed by ":quorb-defaults".
std::string package_of(std::string_view root);
// {"digest", "size", "media_type", "schema"?} of the bytes.
Json artifact(std::string_view bytes, std::string_view media_type, std::optional<std::string_view> schema = {});
// The artifact of admission bytes: "application/json", "velquarine.eval-admission.v1".
Json receipt(std::string_view admission);
// "packages/quorb-defaults/documents/{sha256 hex}.json"
std::string document_path(std::string_view bytes);
// The configured raw-file base followed by the document path.
std::string document_url(std::string_view bytes);
// The unsigned NIP-94 locator (kind 1063) of a document at `url`.
nostr::kb::Unsigned locator(std::string_view bytes, std::string_view url);
// Copies of the values at "/provenance/receipts" of a manifest (none when missing
// or no array), or the JSON reader's error text (`Malformed`).
Result<std::vector<Json>> receipts_of(std::string_view manifest);
// The canonical manifest bytes, or why its reader refuses them (`Refused`).
Result<std::string> manifest(std::string_view package, std::string_view version,
                             std::span<const std::string> dependencies, std::span<const Json> receipts);
// The unsigned release (kind 3184) pinning the manifest bytes.
std::expected<nostr::kb::Unsigned, nostr::contracts::error::ContractError> release(std::string_view manifest);
// The canonical admission bytes of `issuer`'s decision to admit the subject that
// every cited result tested; a cited result that does not read is `Malformed`, an
// admission the rules refuse `Refused`.
Result<std::string> admission(std::string_view issuer, std::span<const Event> confirmed,
                              std::span<const Event> validating, std::uint64_t expires_at);

}  // namespace xp_ledger::adopt
