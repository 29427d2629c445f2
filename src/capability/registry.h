#pragma once
// Loaded capability manifests and program lookup. `Entry::load` reads and parses a
// manifest file and fingerprints its exact bytes for the trust store;
// `search_dirs` lists where programs are looked for (read afresh from the
// environment at every call) and `resolve` turns a manifest's program name into
// one executable file. Any thread may call these.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capability/manifest.h"

namespace capability::registry {

struct Entry {
  manifest::Manifest manifest;
  std::filesystem::path path;
  std::string digest;
  bool from_repository = false;

  static std::expected<Entry, std::string> load(const std::filesystem::path& path, bool from_repository);
};

// QUORB_CAPABILITY_PATH, PATH, the per-user folders under the home folder, then
// the system folders. Empty and relative entries of the variables are left out:
// they would search the current folder, often a workspace an agent writes.
std::vector<std::filesystem::path> search_dirs();
// A name with "/" or "\" is a path, looked at alone; a bare name is looked up in
// `dirs` in order. The first executable regular file, made absolute.
std::optional<std::filesystem::path> resolve(std::string_view name, const std::vector<std::filesystem::path>& dirs);

}  // namespace capability::registry
