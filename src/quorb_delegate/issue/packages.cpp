// The Cargo packages a diff touches, read from the checkout's manifests.
#include "quorb_delegate/issue.h"


#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/toml.h"

namespace quorb_delegate::issue {

namespace fs = std::filesystem;

namespace {

// What one Cargo.toml says about packages: its own name, and the folders (relative
// to it, lexically normal) its workspace leaves out.
struct CargoManifest {
  bool has_package = false;  // a [package] table, named or not
  bool workspace = false;    // a [workspace] table: a workspace root, where the walk ends
  std::optional<std::string> package;
  std::vector<fs::path> excluded;
};

constexpr std::size_t cargo_manifest_limit = 1'048'576;

std::optional<CargoManifest> cargo_manifest_read(const fs::path& file) {
  auto text = platform::files::read_file(file, cargo_manifest_limit, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!text) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  CargoManifest out;
  out.has_package = table["package"].is_table();
  out.workspace = table["workspace"].is_table();
  if (auto name = table["package"]["name"].value<std::string>()) out.package = std::move(*name);
  if (const toml::array* excluded = table["workspace"]["exclude"].as_array()) {
    for (const auto& entry : *excluded) {
      if (auto path = entry.value<std::string>()) out.excluded.push_back(fs::path(*path).lexically_normal());
    }
  }
  return out;
}

// `path` is `folder` or lies below it (both relative and lexically normal).
bool cargo_within(const fs::path& path, const fs::path& folder) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (end == folder.end()) return true;
  // "crates/skip/" normalises with an empty last element.
  return std::next(end) == folder.end() && end->empty();
}

class CargoTree {
 public:
  explicit CargoTree(fs::path checkout) : checkout_(std::move(checkout)) {}

  // The package of a file, decided once per folder.
  std::optional<std::string> package_of(const fs::path& file) {
    const std::string folder = file.parent_path().native();
    auto known = by_folder_.find(folder);
    if (known == by_folder_.end()) known = by_folder_.emplace(folder, walk_up(file)).first;
    return known->second;
  }

 private:
  std::optional<std::string> walk_up(const fs::path& file) {
    std::optional<std::string> found;
    fs::path owner;
    for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
      const CargoManifest* manifest = at(folder);
      if (manifest != nullptr) {
        if (!found && manifest->has_package) {
          // The nearest package manifest decides; one without a name names nothing.
          if (!manifest->package) return std::nullopt;
          found = manifest->package;
          owner = folder;
        }
        if (found) {
          for (const fs::path& excluded : manifest->excluded) {
            if (cargo_within(owner, (folder / excluded).lexically_normal())) return std::nullopt;
          }
          // The nearest workspace root above the package is the only one Cargo reads.
          if (manifest->workspace) break;
        }
      }
      if (folder.empty()) break;
    }
    return found;
  }

  const CargoManifest* at(const fs::path& folder) {
    auto known = manifests_.find(folder.native());
    if (known == manifests_.end()) {
      known = manifests_.emplace(folder.native(), cargo_manifest_read(checkout_ / folder / "Cargo.toml")).first;
    }
    return known->second ? &*known->second : nullptr;
  }

  fs::path checkout_;
  std::unordered_map<std::string, std::optional<CargoManifest>> manifests_;
  std::unordered_map<std::string, std::optional<std::string>> by_folder_;
};

}  // namespace

std::vector<std::string> changed_packages(const fs::path& checkout, std::string_view diff) {
  constexpr std::string_view marker = "+++ b/";
  CargoTree tree(checkout);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    diff = end == std::string_view::npos ? std::string_view() : diff.substr(end + 1);
    if (!line.starts_with(marker)) continue;
    line.remove_prefix(marker.size());
    if (line.ends_with('\r')) line.remove_suffix(1);
    const fs::path file = fs::path(line).lexically_normal();
    if (line.empty() || file.is_absolute() || file.empty() || *file.begin() == "..") continue;
    auto package = tree.package_of(file);
    if (package && seen.insert(*package).second) out.push_back(std::move(*package));
  }
  return out;
}

}  // namespace quorb_delegate::issue
