// Package manifests and the proof that a set of bytes is a manifest's closure.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "nostr/ext.h"
#include "platform/digest.h"
#include "platform/text.h"

namespace nostr::ext {
namespace {

using contracts::error::RefusalCode;
namespace body = contracts::body;

// One row of the table that parse_component searches by name. A kind with descriptor_required set
// is refused when its component has no "descriptor"; the others may leave it out.
struct ComponentKind {
  std::string_view name;
  bool descriptor_required;
};
// The array size has to equal the number of rows. With fewer rows the rest would be
// value-initialised to an empty name, which a component whose kind is "" would then match.
constexpr std::array<ComponentKind, 13> component_kinds{{
    {"skill", true},
    {"plugin", true},
    {"source", true},
    {"program", true},
    {"checker", true},
    {"operation", true},
    {"capability", true},
    {"ai-signature", true},
    {"decision-function", true},
    {"ai-implementation", true},
    {"guidance", false},
    {"eval-suite", false},
    {"schema", false},
}};

ContractError manifest_error(RefusalCode code, std::string_view message) { return ContractError(code, message); }
ContractError manifest_malformed(std::string_view message) { return ContractError(RefusalCode::Malformed, message); }

// A required array member; `message` when it is of another type.
Result<const Value*> required_array(const Value& object, std::string_view key, std::string_view context,
                                    std::string_view message) {
  // Two failures stay apart here. For "receipts" in "provenance", an absent member gives
  // "provenance.receipts" from require, while a member that is no array gives the caller's
  // message, "receipts".
  auto member = require(object, key, context);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!(*member)->is_array()) return std::unexpected(manifest_malformed(message));
  return member;
}

}  // namespace

// Splits at each "/" and rejoins the segments worth keeping, so different spellings of one path
// compare equal: "a//./b/" becomes "a/b". A ".." segment is refused, not resolved, so "a/../b"
// fails as well. parse_files and verify_closure both depend on this one form when they compare
// paths.
Result<std::string> normalize_path(std::string_view path) {
  const ContractError bad = manifest_malformed("path");
  if (!path.empty() && path.front() == '/') return std::unexpected(bad);
  // A string_view carries its length, so a NUL in the middle of the path is found and does not cut
  // the text short.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return std::unexpected(bad);
  }
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  // The bound includes path.size() so that the last segment is handled too. After a trailing "/"
  // start equals the size, substr gives an empty segment that is dropped, and start then passes
  // the end. An empty path also takes one turn.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return std::unexpected(bad);
    if (!segment.empty() && segment != ".") {
      if (!out.empty()) out.push_back('/');
      out += segment;
    }
    start = end + 1;
  }
  // Reached with nothing kept for "", "." or "./": a path that names no file is refused.
  if (out.empty()) return std::unexpected(bad);
  return out;
}

Result<std::vector<std::string>> string_list(const Value& value, std::string_view name) {
  if (!value.is_array()) return std::unexpected(manifest_malformed(name));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Value& element : value) {
    if (!element.is_string()) return std::unexpected(manifest_malformed(name));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Checks form only and keeps nothing. "source" must be "prebuilt" or "local"; another string is an
// unsupported feature, not a malformed one. For "receipts" and "unknowns" the check is that they
// are arrays, which may be empty.
Result<void> parse_provenance(const Value& value) {
  constexpr std::string_view context = "provenance";
  if (!value.is_object()) return std::unexpected(manifest_malformed(context));
  if (auto r = body::known_keys(value, {"source", "receipts", "unknowns"}, context); !r) return r;
  auto source = require(value, "source", context);
  if (!source) return std::unexpected(std::move(source.error()));
  auto text_value = text(**source, "source");
  if (!text_value) return std::unexpected(std::move(text_value.error()));
  if (*text_value != "prebuilt" && *text_value != "local") {
    return std::unexpected(manifest_error(RefusalCode::UnsupportedFeature, "provenance"));
  }
  if (auto r = required_array(value, "receipts", context, "receipts"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = required_array(value, "unknowns", context, "unknowns"); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Checks run in a fixed order: slug, duplicate slug, kind, definition, descriptor. The first
// failure decides the refusal, so reordering them changes which error a caller sees. The slug set
// is shared by the components of one manifest.
Result<std::string> parse_component(const Value& value, std::set<std::string, std::less<>>& slugs) {
  constexpr std::string_view context = "component";
  if (!value.is_object()) return std::unexpected(manifest_malformed(context));
  if (auto r = body::known_keys(value, {"slug", "kind", "definition", "descriptor"}, context); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto slug_member = require(value, "slug", context);
  if (!slug_member) return std::unexpected(std::move(slug_member.error()));
  // The type test must come first, because get_ref throws on a value that is not a string, and
  // refusals here are returned, not thrown.
  if (!(*slug_member)->is_string() || !is_slug((*slug_member)->get_ref<const Value::string_t&>())) {
    return std::unexpected(manifest_malformed("slug"));
  }
  const std::string& slug = (*slug_member)->get_ref<const Value::string_t&>();
  if (slugs.contains(slug)) return std::unexpected(manifest_error(RefusalCode::Conflict, "component"));
  auto kind_member = require(value, "kind", context);
  if (!kind_member) return std::unexpected(std::move(kind_member.error()));
  auto kind = text(**kind_member, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto row = std::find_if(component_kinds.begin(), component_kinds.end(),
                                [&](const ComponentKind& k) { return k.name == *kind; });
  if (row == component_kinds.end()) {
    return std::unexpected(manifest_error(RefusalCode::UnsupportedFeature, "component kind " + std::string(*kind)));
  }
  auto definition_member = require(value, "definition", context);
  if (!definition_member) return std::unexpected(std::move(definition_member.error()));
  auto definition = body::parse_artifact(**definition_member);
  if (!definition) return std::unexpected(std::move(definition.error()));
  // The kind "schema" has a rule of its own: its definition must be declared as JSON Schema, or
  // the component is incompatible.
  if (row->name == "schema" && definition->media_type != "application/schema+json") {
    return std::unexpected(manifest_error(RefusalCode::Incompatible, "schema"));
  }
  // A descriptor that is present must be a valid artifact even where the kind does not need one.
  // So "guidance" passes without a descriptor but fails with a broken one, and "skill" without one
  // is malformed.
  if (const auto descriptor = value.find("descriptor"); descriptor != value.end()) {
    if (auto r = body::parse_artifact(*descriptor); !r) return std::unexpected(std::move(r.error()));
  } else if (row->descriptor_required) {
    return std::unexpected(manifest_malformed("descriptor"));
  }
  // Added only once every check has passed, so a refused component leaves the caller's set as it
  // was.
  slugs.insert(slug);
  // The digest is a member of a local, which a plain return would copy, hence the explicit move.
  return std::move(definition->digest);
}

// Reads the entries in order and keeps that order. An empty array is accepted and gives an empty
// list. The first bad entry refuses the whole list.
Result<std::vector<FileEntry>> parse_files(const Value& value) {
  constexpr std::string_view context = "file";
  if (!value.is_array()) return std::unexpected(manifest_malformed("files"));
  std::vector<FileEntry> out;
  out.reserve(value.size());
  std::set<std::string, std::less<>> paths;
  std::set<std::string, std::less<>> folded;
  for (const Value& element : value) {
    if (!element.is_object()) return std::unexpected(manifest_malformed(context));
    if (auto r = body::known_keys(element, {"path", "size", "digest", "media_type"}, context); !r) {
      return std::unexpected(std::move(r.error()));
    }
    FileEntry entry;
    auto path_member = require(element, "path", context);
    if (!path_member) return std::unexpected(std::move(path_member.error()));
    auto raw = text(**path_member, "path");
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto path = normalize_path(*raw);
    if (!path) return std::unexpected(std::move(path.error()));
    // Compared after normalising and lower-casing, so "Docs/A.md" conflicts with "docs//a.md". Two
    // such entries could not be told apart on a file system that ignores case.
    std::string lower = platform::text::ascii_lower(*path);
    if (paths.contains(*path) || folded.contains(lower)) {
      return std::unexpected(manifest_error(RefusalCode::Conflict, "path"));
    }
    paths.insert(*path);
    folded.insert(std::move(lower));
    // The path is moved out last, since the lower-cased copy and the insert into the set above
    // still read it.
    entry.path = std::move(*path);

    auto digest_member = require(element, "digest", context);
    if (!digest_member) return std::unexpected(std::move(digest_member.error()));
    if (!(*digest_member)->is_string() ||
        !platform::digest::Sha256::parse((*digest_member)->get_ref<const Value::string_t&>(),
                                         platform::digest::Case::lower, platform::digest::Prefix::required)) {
      return std::unexpected(manifest_malformed("digest"));
    }
    entry.digest = (*digest_member)->get<std::string>();
    auto size_member = require(element, "size", context);
    if (!size_member) return std::unexpected(std::move(size_member.error()));
    const auto size = body::unsigned_integer(**size_member);
    // Tests whether a number was read, not whether it is zero, so an empty file with size 0 is
    // accepted.
    if (!size) return std::unexpected(manifest_malformed("size"));
    entry.size = *size;
    auto type_member = require(element, "media_type", context);
    if (!type_member) return std::unexpected(std::move(type_member.error()));
    auto type = text(**type_member, "media_type");
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == "application/x-symlink")
      return std::unexpected(manifest_error(RefusalCode::UnsupportedFeature, "link"));
    entry.media_type = std::string(*type);
    out.push_back(std::move(entry));
  }
  return out;
}

// Unknown keys are refused before the version is looked at. "meta" is an allowed key but is not
// read here, and "license" and "provenance" are checked without being stored in the result.
Result<Manifest> parse_manifest(const Value& value) {
  constexpr std::string_view context = "manifest";
  if (!value.is_object()) return std::unexpected(manifest_malformed(context));
  if (auto r = body::known_keys(value,
                                {"v", "meta", "files", "package", "version", "license", "requires", "provenance",
                                 "components", "dependencies"},
                                context);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto v_member = require(value, "v", context);
  if (!v_member) return std::unexpected(std::move(v_member.error()));
  auto v = text(**v_member, "v");
  if (!v) return std::unexpected(std::move(v.error()));
  // A manifest's "v" is a string compared with manifest_version, unlike the integer 1 that a
  // record carries.
  if (*v != manifest_version) return std::unexpected(manifest_error(RefusalCode::UnsupportedVersion, "manifest.v"));
  if (auto r = require_empty(value); !r) return std::unexpected(std::move(r.error()));

  Manifest out;
  auto package = require(value, "package", context);
  if (!package) return std::unexpected(std::move(package.error()));
  auto id = package_id(**package);
  if (!id) return std::unexpected(std::move(id.error()));
  out.package = std::move(*id);
  auto version_member = require(value, "version", context);
  if (!version_member) return std::unexpected(std::move(version_member.error()));
  auto version_label = label(**version_member);
  if (!version_label) return std::unexpected(std::move(version_label.error()));
  out.version = std::move(*version_label);
  auto license = require(value, "license", context);
  if (!license) return std::unexpected(std::move(license.error()));
  if (auto r = text(**license, "license"); !r) return std::unexpected(std::move(r.error()));
  auto provenance = require(value, "provenance", context);
  if (!provenance) return std::unexpected(std::move(provenance.error()));
  if (auto r = parse_provenance(**provenance); !r) return std::unexpected(std::move(r.error()));

  auto components = required_array(value, "components", context, "components");
  if (!components) return std::unexpected(std::move(components.error()));
  // One set for the whole loop makes slugs unique across the manifest. Digests are not compared,
  // so two components may share one definition.
  std::set<std::string, std::less<>> slugs;
  for (const Value& component : **components) {
    auto digest = parse_component(component, slugs);
    if (!digest) return std::unexpected(std::move(digest.error()));
    out.components.push_back(std::move(*digest));
  }
  auto files_member = require(value, "files", context);
  if (!files_member) return std::unexpected(std::move(files_member.error()));
  auto files = parse_files(**files_member);
  if (!files) return std::unexpected(std::move(files.error()));
  out.files = std::move(*files);
  auto dependencies_member = require(value, "dependencies", context);
  if (!dependencies_member) return std::unexpected(std::move(dependencies_member.error()));
  // The identifiers are taken as plain strings. Whether each one leads to a manifest is decided
  // later, by walk_dependencies.
  auto dependencies = string_list(**dependencies_member, "dependencies");
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  out.dependencies = std::move(*dependencies);
  return out;
}

// The stack holds the path from the root to the current release. With A needing B and B needing A,
// the stack is A, B when A comes up again, which is a cycle. With A needing B and C, and both
// needing D, D is finished by the time C asks for it and returns at once.
Result<void> walk_dependencies(std::string_view id, const Manifests& manifests, std::vector<std::string>& stack,
                               std::set<std::string, std::less<>>& finished) {
  if (std::find(stack.begin(), stack.end(), id) != stack.end()) {
    return std::unexpected(manifest_error(RefusalCode::Incompatible, "dependency cycle"));
  }
  // A release whose walk ended without error reaches no release on the current
  // path (that would have been a cycle then), so walking it again changes nothing.
  if (finished.contains(id)) return {};
  const auto found = manifests.find(id);
  if (found == manifests.end()) return std::unexpected(manifest_error(RefusalCode::ContentUnavailable, id));
  // Pushed before the loop so that a release that depends on itself is caught as a cycle.
  stack.emplace_back(id);
  for (const std::string& dependency : found->second.dependencies) {
    if (auto r = walk_dependencies(dependency, manifests, stack, finished); !r) {
      // Popped on failure too, so the caller gets its stack back unchanged.
      stack.pop_back();
      return r;
    }
  }
  stack.pop_back();
  // Marked only after every dependency has succeeded; a release whose walk failed is never
  // remembered as finished.
  finished.emplace(id);
  return {};
}

// Works in the order bytes, total size, unlisted paths, components, dependencies, and the first
// failure decides. The root must itself be a key of the manifests, because the walk starts by
// looking it up there.
Result<void> verify_closure(const ClosureInput& input) {
  const Manifest& manifest = input.manifest;
  std::uint64_t total = 0;
  for (const FileEntry& file : manifest.files) {
    const auto held = input.documents.find(file.digest);
    if (held == input.documents.end()) {
      return std::unexpected(manifest_error(RefusalCode::ContentUnavailable, file.digest));
    }
    body::ArtifactRef artifact;
    artifact.digest = file.digest;
    artifact.size = file.size;
    artifact.media_type = file.media_type;
    if (auto r = body::check_artifact_bytes(artifact, held->second); !r) return r;
    // The sum stops at the maximum instead of wrapping. With a total of 10 and a size 5 below the
    // maximum, plain addition would wrap to 4 and slip under the ceiling.
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + file.size;
  }
  // A total equal to the ceiling passes. With max_bytes left at its default of 0, only a manifest
  // whose files are all empty gets through.
  if (total > input.max_bytes) return std::unexpected(manifest_error(RefusalCode::LimitExceeded, "package bytes"));

  // The sets here hold views into the borrowed manifests, so those must stay unchanged for the
  // length of the call.
  std::set<std::string_view> listed;
  for (const FileEntry& file : manifest.files) listed.insert(file.path);
  for (const std::string& path : input.paths) {
    // The caller's paths get the same normal form as the listed ones, so "./a//b" finds "a/b".
    // Case is kept, so "A/b" does not.
    auto normal = normalize_path(path);
    if (!normal) return std::unexpected(std::move(normal.error()));
    if (!listed.contains(*normal))
      return std::unexpected(manifest_error(RefusalCode::Incompatible, "unlisted content"));
  }

  if (!manifest.components.empty()) {
    std::set<std::string_view> available;
    for (const FileEntry& file : manifest.files) available.insert(file.digest);
    // A component's definition may be a file of another release at hand, not just of this package.
    for (const auto& [release, other] : input.manifests) {
      for (const FileEntry& file : other.files) available.insert(file.digest);
    }
    for (const std::string& digest : manifest.components) {
      if (!available.contains(digest)) {
        return std::unexpected(manifest_error(RefusalCode::ContentUnavailable, "component bytes"));
      }
    }
  }

  std::vector<std::string> stack;
  std::set<std::string, std::less<>> finished;
  return walk_dependencies(input.root, input.manifests, stack, finished);
}

}  // namespace nostr::ext
