#pragma once
// Extension packages: the five records that publish and govern them (release,
// revocation, migration, listing, checkpoint; kinds 3184, 3185, 3186, 30184 and
// 30185) and the package manifest that a release pins.
//
// `parse_record` opens a received event (signature, strict JSON content of at most
// 1 MiB, "type", the one "vq:ext:" marker, the kind, "v": 1 and an empty
// "requires") and runs the reader of its type; it gives back the content object
// itself, for the caller to take the members it needs. Every rule is decided from
// the one event alone. `parse_manifest` reads a manifest; `verify_closure` proves
// that a set of bytes is exactly what a manifest promises: every file present and
// matching, nothing unlisted, the total under a ceiling, every component among
// the files, and the dependency graph complete and free of cycles.
//
// The field readers below build on the member checks of nostr/contracts/body.h
// (the same family and messages: a missing member is "{object}.{member}", a member
// of the wrong form is named alone, an unknown key is unsupported_feature
// "{object}.{key}"). Refusals are ContractErrors; the first failure decides and
// nothing is partly accepted.
//
// Everything is pure; any thread may call anything. The dependency walk remembers
// the releases it has finished, so its time is linear in the size of the graph
// however many paths reach a release.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"
#include "nostr/domain/event.h"

namespace nostr::ext {

using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
using domain::event::Tag;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::uint16_t release_kind = 3184;
inline constexpr std::uint16_t revocation_kind = 3185;
inline constexpr std::uint16_t migration_kind = 3186;
inline constexpr std::uint16_t listing_kind = 30184;
inline constexpr std::uint16_t checkpoint_kind = 30185;
inline constexpr std::string_view marker_prefix = "vq:ext:";
inline constexpr std::string_view manifest_version = "velquarine.package.v1";

// ---- records ----

// The content object of a valid record, or the first refusal.
Result<Value> parse_record(const Event& event);
Result<void> parse_release(std::string_view signer, const Value& record);
Result<void> parse_migration(std::string_view signer, const Value& record);
Result<void> parse_revocation(const Event& event, const Value& record);
Result<void> parse_listing(const Event& event, const Value& record);
Result<void> parse_checkpoint(const Event& event, const Value& record);

// ---- field readers (malformed with the message shown unless said otherwise) ----

// The member; absent: "{context}.{member}".
Result<const Value*> require(const Value& object, std::string_view member, std::string_view context);
// A JSON string: `name`.
Result<std::string_view> text(const Value& value, std::string_view name);
// "v" is the integer 1 (else unsupported_version "v"), then `require_empty`.
Result<void> version(const Value& object);
// "requires": absent "record.requires", not an array "requires", not empty
// unsupported_feature "requires".
Result<void> require_empty(const Value& object);
// 64 lower-case hex digits, ":" at index 64, a slug: "package".
Result<std::string> package_id(const Value& value);
struct PackageParts {
  std::string pubkey;
  std::string slug;
  bool operator==(const PackageParts&) const = default;
};
Result<PackageParts> split_package(std::string_view text);
bool is_slug(std::string_view text);
// A non-empty string without Unicode white space: "version".
Result<std::string> label(const Value& value);
// 64 lower-case hex digits: "id" and "pubkey".
Result<std::string> hex_id(const Value& value);
Result<std::string> pubkey_text(const Value& value);
// The value of the one tag named `name` with at least two elements: `name`.
Result<std::string_view> one_tag(std::span<const Tag> tags, std::string_view name);
// The values of the t tags that begin "vq:ext:".
std::vector<std::string_view> one_marker(std::span<const Tag> tags);
// This module's event reference {"id", "pubkey", "kind", "coordinate"?}; gives
// its id. Not an object: "event".
Result<std::string> parse_event_ref(const Value& value);
// A compressed key in hex, a lightning address or a Spark address: "payout".
Result<void> check_payout(std::string_view text);

// ---- manifests ----

struct FileEntry {
  std::string path;    // normalised, case kept
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  std::string media_type;
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string package;
  std::string version;
  std::vector<FileEntry> files;
  std::vector<std::string> dependencies;  // release identifiers, in order
  std::vector<std::string> components;    // the digest of each component's definition
  bool operator==(const Manifest&) const = default;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;
using Documents = std::map<std::string, std::string, std::less<>>;

// What `verify_closure` checks; everything is borrowed.
struct ClosureInput {
  const Manifest& manifest;
  const Documents& documents;          // digest to the bytes held under it
  std::span<const std::string> paths;  // where the caller holds package content
  const Manifests& manifests;          // every manifest at hand, `root` included
  std::string_view root;               // the release identifier of `manifest`
  std::uint64_t max_bytes = 0;         // ceiling on the sum of the file sizes
};

Result<Manifest> parse_manifest(const Value& value);
Result<void> parse_provenance(const Value& value);
// Gives the definition's digest and adds the slug to `slugs`.
Result<std::string> parse_component(const Value& value, std::set<std::string, std::less<>>& slugs);
Result<std::vector<FileEntry>> parse_files(const Value& value);
// Relative, no "..", no backslash or NUL; empty and "." segments dropped.
Result<std::string> normalize_path(std::string_view path);
Result<std::vector<std::string>> string_list(const Value& value, std::string_view name);
Result<void> verify_closure(const ClosureInput& input);
// Depth first from `id`: a release on `stack` again is a cycle, a release missing
// from `manifests` is content_unavailable naming it. Releases in `finished` were
// walked before without error and are not walked again.
Result<void> walk_dependencies(std::string_view id, const Manifests& manifests, std::vector<std::string>& stack,
                               std::set<std::string, std::less<>>& finished);

}  // namespace nostr::ext
