/*
 * Builds, stores, reads back and checks a knowledge bundle: a signed release, the manifest it pins
 * by digest, and the entry documents by path. `create` turns entry texts into files and
 * components, pins the canonical manifest in a release, has that signed and passes the result
 * through `verify` before returning it. `read` goes the other way, from file to strict JSON to
 * `Bundle` to `verify`. `write_new` checks size but not content, so a bundle changed by hand has
 * to go through `verify` first. Creation and checking share the constants and path rule below, and
 * the two sides must change together.
 */
#include "knowledge/snapshot.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/domain/expanded.h"
#include "nostr/ext.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/record.h"
#include "xp_ledger/entry.h"

namespace knowledge::snapshot {
namespace snapshot_detail {

namespace body = nostr::contracts::body;
using nostr::domain::event::Event;
using xp_ledger::entry::Entry;

constexpr std::string_view markdown = "text/markdown";
constexpr std::string_view json_media = "application/json";
// The one component kind a snapshot may carry: `create` writes it and `guidance_definitions`
// refuses anything else.
constexpr std::string_view guidance = "guidance";
constexpr std::string_view release_marker = "vq:ext:release:v1";
// Written into the provenance of each manifest `create` builds. It is part of the hashed manifest
// bytes, so a change of wording gives a new manifest digest for the same entries.
constexpr std::string_view curation_unknown =
    "Publisher curation is not independent admission or measured transfer evidence.";
// What the pretty form of a record is given to start with.
constexpr std::size_t initial_capacity = 128;

// Used on both sides: `create` files a text under this path, and `verified_document` rebuilds it
// from the parsed id and compares. An id "a.b" gives "knowledge/a.b.md", dots kept. With another
// pattern, bundles already written would no longer verify.
std::string document_path(std::string_view id) { return fmt::format("knowledge/{}.md", id); }

// The entry id with every "." as "-": a component slug.
std::string component_slug(std::string_view id) {
  // Only the slug loses its dots: "a.b" becomes "a-b" here but stays "a.b" in the document path.
  std::string slug(id);
  for (char& c : slug) {
    if (c == '.') c = '-';
  }
  return slug;
}

// The documents member: an object of texts.
platform::record::Result<std::map<std::string, std::string>> read_documents(const Json& value) {
  // Called for its failure alone; the loop walks `value` itself. Without it an array would pass,
  // since `items()` on an array gives the positions "0", "1" and so on as keys.
  auto object = platform::record::map(value);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, std::string> out;
  for (const auto& [path, text] : value.items()) {
    auto read = platform::record::string(text);
    if (!read) return std::unexpected(std::move(read.error()));
    // The map sorts by path, so the order of members in the JSON text is not kept.
    out.insert_or_assign(path, std::move(*read));
  }
  return out;
}

// Steps 2 to 10 of the verifier: the release, the manifest it pins, and the
// package, version and dependencies both name. Gives the parsed manifest.
std::expected<nostr::ext::Manifest, std::string> verified_manifest(const Bundle& bundle) {
  // The event's form is checked before its content is parsed, and the kind only after both, so a
  // malformed event of another kind is reported for its form.
  if (auto structure = bundle.release.validate_nip01_structure(); !structure) {
    return std::unexpected(structure.error().message());
  }
  auto content = nostr::ext::parse_record(bundle.release);
  if (!content) return std::unexpected(content.error().display());
  if (bundle.release.kind != nostr::ext::release_kind) {
    return std::unexpected(std::string("snapshot requires an immutable EXT release"));
  }
  const auto member = content->find("manifest");
  // A missing "manifest" is handed on as a null value, which leaves the verdict and its wording to
  // `parse_artifact`.
  auto pinned = body::parse_artifact(member != content->end() ? *member : Json());
  if (!pinned) return std::unexpected(pinned.error().display());
  if (pinned->schema != manifest_schema || pinned->media_type != json_media) {
    return std::unexpected(std::string("snapshot manifest artifact has the wrong schema or media type"));
  }
  // The digest is taken over the canonical form (JCS), not over the bytes in the bundle file.
  // Indentation and member order may therefore differ from what `create` hashed, while a changed
  // value gives other bytes and fails the comparison below.
  auto canonical = nostr::contracts::json::jcs(*bundle.manifest);
  if (!canonical) return std::unexpected(canonical.error().display());
  if (auto same = body::check_artifact_bytes(*pinned, *canonical); !same)
    return std::unexpected(same.error().display());
  auto manifest = nostr::ext::parse_manifest(*bundle.manifest);
  if (!manifest) return std::unexpected(manifest.error().display());
  const auto package = content->find("package");
  const auto version = content->find("version");
  // The tests run left to right: presence, then `is_string()`, then `get_ref`, which throws when
  // the value is not a string. The release and the manifest must agree on both names, so a release
  // cannot pin a manifest that calls itself something else.
  if (package == content->end() || !package->is_string() ||
      package->get_ref<const std::string&>() != manifest->package || version == content->end() ||
      !version->is_string() || version->get_ref<const std::string&>() != manifest->version ||
      !manifest->dependencies.empty()) {
    return std::unexpected(std::string("snapshot package/version mismatch or unsupported dependencies"));
  }
  return std::move(*manifest);
}

// Steps 12 to 14: one inert guidance component per file, each with its own
// definition. Gives the definitions by digest.
std::expected<std::map<std::string, body::ArtifactRef>, std::string> guidance_definitions(const Json& manifest,
                                                                                          std::size_t files) {
  // Components are read from the raw manifest JSON, so their shape is checked here member by
  // member.
  const auto components = manifest.find("components");
  if (components == manifest.end() || !components->is_array())
    return std::unexpected(std::string("missing components"));
  // Equal counts are half of a one-to-one match. Definitions may not share a digest, and two files
  // with one digest would hold the same text and so the same entry id, which `verified_document`
  // refuses. With 3 files and 3 components, no component is left without a file.
  if (components->size() != files) {
    return std::unexpected(std::string("every snapshot entry needs one guidance component"));
  }
  std::map<std::string, body::ArtifactRef> definitions;
  for (const Json& component : *components) {
    // `contains` has to come before `component["kind"]`: on a const JSON object, `[]` with an
    // absent key is undefined behaviour.
    const bool inert = component.is_object() && component.contains("kind") && component["kind"].is_string() &&
                       component["kind"].get_ref<const std::string&>() == guidance && !component.contains("descriptor");
    if (!inert) {
      return std::unexpected(std::string("knowledge snapshots support only inert guidance without descriptors"));
    }
    const auto member = component.find("definition");
    auto definition = body::parse_artifact(member != component.end() ? *member : Json());
    if (!definition) return std::unexpected(definition.error().display());
    if (definition->schema != entry_schema || definition->media_type != markdown ||
        definitions.contains(definition->digest)) {
      return std::unexpected(std::string("snapshot guidance identity is invalid or repeated"));
    }
    // The key is copied out first because the definition that holds it is moved into the map by
    // the same call.
    std::string digest = definition->digest;
    definitions.emplace(std::move(digest), std::move(*definition));
  }
  return definitions;
}

// Step 15 for one file: its document against the file and its definition, and the
// entry it holds. `total` is the running sum of document bytes.
std::expected<Entry, std::string> verified_document(const Bundle& bundle, const nostr::ext::FileEntry& file,
                                                    const std::map<std::string, body::ArtifactRef>& definitions,
                                                    const std::set<std::string>& seen, std::size_t& total) {
  const auto document = bundle.documents.find(file.path);
  if (document == bundle.documents.end()) return std::unexpected(std::string("missing snapshot document"));
  const std::string& text = document->second;
  // Added before the test, so the document that carries the sum past `documents_limit` is itself
  // the one refused. A sum exactly at the limit passes.
  total += text.size();
  if (text.size() > document_limit || total > documents_limit || file.media_type != markdown) {
    return std::unexpected(std::string("snapshot document limit or media type"));
  }
  // The manifest's file line is recast as an artifact so that the same byte check serves for it
  // and for the definition. It has no schema to give, so that field stays at its default.
  body::ArtifactRef listed;
  listed.digest = file.digest;
  listed.size = file.size;
  listed.media_type = file.media_type;
  if (auto same = body::check_artifact_bytes(listed, text); !same) return std::unexpected(same.error().display());
  const auto definition = definitions.find(file.digest);
  if (definition == definitions.end()) return std::unexpected(std::string("snapshot file lacks guidance identity"));
  // The lookup matched on the digest alone. The definition states its own size as well, so the
  // text is held against it separately from the file line.
  if (auto same = body::check_artifact_bytes(definition->second, text); !same) {
    return std::unexpected(same.error().display());
  }
  auto entry = Entry::parse(text);
  if (!entry) return std::unexpected(entry.error().message());
  // The text must say admitted with a version above 0, its id must be new to this bundle, and its
  // path must be the one its id gives. A file listed twice in the manifest fails here on its
  // second turn, through `seen`.
  if (entry->status != xp_ledger::entry::Status::Admitted || entry->version == 0 || seen.contains(entry->id) ||
      document_path(entry->id) != file.path) {
    return std::unexpected(std::string("snapshot entry identity/status/path mismatch"));
  }
  // The publisher's admission is required but not passed on: the caller receives the entry as a
  // candidate. Only the parsed copy changes; the document text keeps its status, and so its
  // digest.
  entry->status = xp_ledger::entry::Status::Candidate;
  return std::move(*entry);
}

// The package record `create` builds, members in their fixed order.
Json package_record(const std::string& package_id, std::string_view version, std::string_view license, Json components,
                    Json files) {
  Json provenance = Json::object();
  provenance["source"] = "local";
  provenance["receipts"] = Json::array();
  provenance["unknowns"] = Json::array({std::string(curation_unknown)});
  Json manifest = Json::object();
  manifest["v"] = std::string(manifest_schema);
  manifest["requires"] = Json::array();
  manifest["package"] = package_id;
  manifest["version"] = std::string(version);
  manifest["license"] = std::string(license);
  manifest["provenance"] = std::move(provenance);
  manifest["components"] = std::move(components);
  manifest["files"] = std::move(files);
  // Has to stay empty, because `verified_manifest` refuses a manifest with dependencies.
  manifest["dependencies"] = Json::array();
  return manifest;
}

// Every check of `verify`, each failure its sentence.
std::expected<Verified, std::string> checked(const Bundle& bundle) {
  // Cheap tests come first, before parsing and hashing. An empty bundle is refused here, which is
  // also how `create` fails when given no texts.
  if (bundle.v != bundle_format || bundle.documents.empty() || bundle.documents.size() > max_documents) {
    return std::unexpected(std::string("unsupported or empty snapshot bundle"));
  }
  auto manifest = verified_manifest(bundle);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // With equal counts, and each file below finding its document under a path no other file can
  // repeat, no document is left over. Two files beside three documents would otherwise hide an
  // unlisted text.
  if (manifest->files.size() != bundle.documents.size()) {
    return std::unexpected(std::string("snapshot files and documents differ"));
  }
  auto definitions = guidance_definitions(*bundle.manifest, manifest->files.size());
  if (!definitions) return std::unexpected(std::move(definitions.error()));

  Verified verified;
  nostr::ext::Documents kept;
  std::set<std::string> seen;
  std::size_t total = 0;
  // Entries come out in the manifest's file order, not in the path order of the documents map.
  for (const nostr::ext::FileEntry& file : manifest->files) {
    auto entry = verified_document(bundle, file, *definitions, seen, total);
    if (!entry) return std::unexpected(std::move(entry.error()));
    seen.insert(entry->id);
    // `at` cannot throw here, since `verified_document` has just found this path. The closure
    // check takes the texts by digest, not by path.
    kept.insert_or_assign(file.digest, bundle.documents.at(file.path));
    verified.entries.entries.push_back(std::move(*entry));
  }
  std::vector<std::string> paths;
  paths.reserve(bundle.documents.size());
  for (const auto& [path, text] : bundle.documents) paths.push_back(path);
  nostr::ext::Manifests manifests;
  // The closure check looks at the package as a whole, so it is given this one manifest under its
  // release id, along with every document path and the same total limit.
  manifests.emplace(bundle.release.id, *manifest);
  const nostr::ext::ClosureInput closure{*manifest, kept, paths, manifests, bundle.release.id, documents_limit};
  if (auto closed = nostr::ext::verify_closure(closure); !closed) return std::unexpected(closed.error().display());
  verified.release = bundle.release;
  verified.manifest = bundle.manifest;
  return verified;
}

}  // namespace snapshot_detail

std::expected<void, Error> write_new(const std::filesystem::path& path, const Json& record,
                                     platform::files::Writer& writer) {
  std::string text;
  text.reserve(snapshot_detail::initial_capacity);
  platform::json::append_pretty(text, record);
  // Measured on the indented text that goes to disk, because `read` applies the same limit to the
  // file's bytes. Nothing has been written yet when this refuses.
  if (text.size() > record_limit) return std::unexpected(Error::refused(std::string(over_limit)));
  auto random = entropy();
  if (!random) return std::unexpected(Error::io(std::move(random.error()), {}));
  // 32 random bytes make 64 hex digits, so the temporary name has 68 characters and two writers at
  // once will not meet on it.
  const std::string temporary = ".kb-" + hex(*random);
  auto written = platform::files::write_new(path, text, platform::files::NewFile{0600, temporary, &writer});
  if (written) return {};
  const std::error_code code = written.error().code;
  const std::string why = platform::files::io_error_text(code);
  // Only a failure while installing can mean that the target is already there. That case gets its
  // own error kind, so a caller can tell an existing bundle from a disk failure.
  if (written.error().step == platform::files::NewFileError::Step::install) {
    std::string message = "cannot install immutable bundle: " + why;
    if (code == std::errc::file_exists) return std::unexpected(Error::exists(std::move(message), code));
    return std::unexpected(Error::io(std::move(message), code));
  }
  return std::unexpected(Error::io(why, code));
}

std::expected<Json, Error> read_value(const std::filesystem::path& path, const Bounds& bounds) {
  // The kind of error tells the stage: refused for a file over the limit, I/O for any other read
  // failure, invalid for bytes that are not acceptable JSON.
  auto bytes = platform::files::read_file(path, bounds.limit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large)
      return std::unexpected(Error::refused(std::string(bounds.too_large)));
    return std::unexpected(Error::io(platform::files::io_error_text(bytes.error()), bytes.error()));
  }
  // `limit` bounds the file read and `ceiling` the parser; they are separate, so raising one does
  // not raise the other.
  auto value = nostr::contracts::json::parse_strict_bounded(*bytes, bounds.ceiling);
  if (!value) return std::unexpected(Error::invalid(value.error().display()));
  return std::move(*value);
}

std::expected<Json, Error> read_json(const std::filesystem::path& path, std::size_t limit) {
  // Sets the file limit only; the parser's ceiling and the too-large message stay at the defaults
  // of `Bounds`, unlike in `read`.
  return read_value(path, Bounds{limit});
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) {
  if (auto synced = platform::files::sync_dir(dir); !synced) {
    return std::unexpected(platform::files::io_error_text(synced.error()));
  }
  return {};
}

std::string hex(std::span<const std::uint8_t> bytes) { return platform::hex::encode_lower(bytes); }

std::expected<std::array<std::uint8_t, 32>, std::string> entropy() {
  std::array<std::uint8_t, 32> bytes{};
  // On failure the buffer is dropped, so a caller never gets zeros or half-filled bytes as random
  // ones.
  if (!platform::random::secure_bytes(bytes)) {
    return std::unexpected(std::string("the system's random generator failed"));
  }
  return bytes;
}

Json artifact(std::string_view bytes, std::string_view media_type, std::string_view schema) {
  Json out = Json::object();
  // Digest and size cover exactly the bytes passed in, so the caller chooses the form: `create`
  // passes entry texts as they are, but the manifest in canonical form.
  out["digest"] = xp_ledger::entry::digest(bytes);
  out["size"] = static_cast<std::uint64_t>(bytes.size());
  out["media_type"] = std::string(media_type);
  out["schema"] = std::string(schema);
  return out;
}

Json to_json(const Bundle& bundle) {
  Json documents = Json::object();
  for (const auto& [path, text] : bundle.documents) documents[path] = text;
  Json out = Json::object();
  // These four members are the whole format: `bundle_from_json` requires each and is set to deny
  // unknown ones, so a new member has to be added in both places.
  out["v"] = bundle.v;
  out["release"] = bundle.release.to_json();
  out["manifest"] = *bundle.manifest;
  out["documents"] = std::move(documents);
  return out;
}

std::expected<Bundle, Error> bundle_from_json(const Json& value) {
  namespace record = platform::record;
  Bundle bundle;
  // Kept as plain JSON rather than a parsed record, because `verified_manifest` must canonicalise
  // and hash everything the manifest holds.
  Json manifest;
  auto read = record::read(
      value, record::Shape{.name = "Bundle", .positional = true, .deny_unknown = true},
      {record::required("v", bundle.v),
       record::required("release", bundle.release, [](const Json& v) { return snapshot_detail::Event::from_json(v); }),
       record::required("manifest", manifest, [](const Json& v) -> record::Result<Json> { return v; }),
       record::required("documents", bundle.documents, snapshot_detail::read_documents)});
  if (!read) return std::unexpected(Error::invalid(std::move(read.error())));
  bundle.manifest = std::move(manifest);
  return bundle;
}

std::expected<void, Error> write_new(const std::filesystem::path& path, const Bundle& bundle) {
  return write_new(path, to_json(bundle));
}

std::expected<Verified, Error> verify(const Bundle& bundle) {
  // Every failed check becomes an invalid-input error, whichever step found it; only the sentence
  // differs.
  auto verified = snapshot_detail::checked(bundle);
  if (!verified) return std::unexpected(Error::invalid(std::move(verified.error())));
  return std::move(*verified);
}

std::expected<Verified, Error> read(const std::filesystem::path& path) {
  // Parsed at the file limit itself: every bundle the writer installs reads back.
  auto value = read_value(path, Bounds{record_limit, record_limit});
  if (!value) return std::unexpected(std::move(value.error()));
  auto bundle = bundle_from_json(*value);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return verify(*bundle);
}

std::expected<Bundle, Error> create(std::span<const std::string> texts,
                                    const nostr::domain::expanded::RelaySigner& signer, std::string_view package,
                                    std::string_view version, std::string_view license, std::uint64_t created_at) {
  using snapshot_detail::markdown;
  Bundle bundle;
  Json files = Json::array();
  Json components = Json::array();
  for (const std::string& text : texts) {
    // Refused before parsing. The total size and the number of documents are not counted in this
    // loop; the closing `verify` catches those.
    if (text.size() > document_limit) return std::unexpected(Error::refused("snapshot document too large"));
    auto entry = xp_ledger::entry::Entry::parse(text);
    if (!entry) return std::unexpected(Error::refused(entry.error().message()));
    if (entry->status != xp_ledger::entry::Status::Admitted || entry->version == 0) {
      return std::unexpected(Error::refused("snapshot creation requires positive-version admitted entries"));
    }
    std::string path = snapshot_detail::document_path(entry->id);
    // `emplace` leaves the first text in place and reports false for a repeated path, and equal
    // paths mean equal ids. The path is copied here because it is moved into the file record
    // below.
    if (!bundle.documents.emplace(path, text).second) {
      return std::unexpected(Error::refused("snapshot contains duplicate entry IDs"));
    }
    Json definition = artifact(text, markdown, entry_schema);
    Json file = Json::object();
    file["path"] = std::move(path);
    // Read before `definition` is moved into the component; file and component must carry the same
    // digest for `verified_document` to pair them.
    file["digest"] = definition["digest"];
    file["size"] = static_cast<std::uint64_t>(text.size());
    file["media_type"] = std::string(markdown);
    files.push_back(std::move(file));
    Json component = Json::object();
    component["slug"] = snapshot_detail::component_slug(entry->id);
    component["kind"] = std::string(snapshot_detail::guidance);
    component["definition"] = std::move(definition);
    components.push_back(std::move(component));
  }
  // The signer's key comes before the name, as in "<pubkey>:notes". The same string goes into the
  // manifest and the release content, which `verified_manifest` compares.
  const std::string package_id = fmt::format("{}:{}", signer.pubkey(), package);
  Json manifest = snapshot_detail::package_record(package_id, version, license, std::move(components),
                                                  std::move(files));
  auto canonical = nostr::contracts::json::jcs(manifest);
  if (!canonical) return std::unexpected(Error::refused(canonical.error().display()));
  Json content = Json::object();
  content["v"] = 1;
  content["requires"] = Json::array();
  content["type"] = "release";
  content["package"] = package_id;
  content["version"] = std::string(version);
  // Pins the canonical bytes, the same form the verifier computes again. The manifest must not
  // change after this, or its digest no longer fits the signed release.
  content["manifest"] = artifact(*canonical, snapshot_detail::json_media, manifest_schema);
  auto release = signer.sign(created_at, nostr::ext::release_kind,
                             {nostr::domain::event::Tag{"t", std::string(snapshot_detail::release_marker)}},
                             platform::json::compact(content));
  if (!release) return std::unexpected(Error::refused(release.error().message()));
  bundle.v = std::string(bundle_format);
  bundle.release = std::move(*release);
  bundle.manifest = std::move(manifest);
  // Runs the reader's own checks on the finished bundle, so what is returned is something `verify`
  // accepts. Failures here are invalid-input errors, while the earlier ones in this function are
  // refusals.
  if (auto checked = verify(bundle); !checked) return std::unexpected(std::move(checked.error()));
  return bundle;
}

}  // namespace knowledge::snapshot
