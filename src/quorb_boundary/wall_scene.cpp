// The wall's part for the scene (a part of `wall`): where the program's world differs
// from this computer's (its homes, the runtime folder, the sockets of outside services)
// and the variables of an environment the wall reads.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"
#include "user_home/key_files.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The paths a bus address names: its `path=`, `dir=` and `tmpdir=` keys, in each of
// its `;`-separated addresses (an abstract address has no path: Landlock's scope
// keeps it from the agent).
void wall_bus_paths(std::string_view address, std::vector<fs::path>& out) {
  while (!address.empty()) {
    const std::size_t end = address.find_first_of(",;");
    const std::string_view pair = address.substr(0, end);
    for (std::string_view key : {"unix:path=", "path=", "unix:dir=", "dir=", "unix:tmpdir=", "tmpdir="}) {
      if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '/') {
        out.emplace_back(std::string(pair.substr(key.size())));
        break;
      }
    }
    if (end == std::string_view::npos) break;
    address.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<fs::path> path_folders(std::string_view path) {
  std::vector<fs::path> out;
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view folder = path.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') out.emplace_back(std::string(folder));
    if (colon == std::string_view::npos) return out;
    path.remove_prefix(colon + 1);
  }
}

fs::path runtime_folder() { return fs::path("/run/user") / std::to_string(::getuid()); }

std::vector<fs::path> outside_services(const Variable& variable) {
  std::vector<fs::path> out;
  for (const privacy::ServiceVariable& service : privacy::service_table) {
    std::optional<std::string> value = variable(service.name);
    if (!value) continue;
    switch (service.names) {
      case privacy::Names::path:
        if (auto path = wall_absolute(value)) out.push_back(std::move(*path));
        break;
      case privacy::Names::url:
        if (value->starts_with("unix://")) value = value->substr(7);
        if (auto path = wall_absolute(value)) out.push_back(std::move(*path));
        break;
      case privacy::Names::tmux:
        // tmux names its server's socket first, then its process and session.
        if (auto socket = wall_absolute(value->substr(0, value->find(',')))) out.push_back(socket->parent_path());
        break;
      case privacy::Names::tmux_folder: break;
      case privacy::Names::bus: wall_bus_paths(*value, out); break;
      case privacy::Names::display:
        if (value->empty()) break;
        if (auto path = wall_absolute(value)) {
          out.push_back(std::move(*path));
        } else if (auto runtime = wall_absolute(variable("XDG_RUNTIME_DIR"))) {
          out.push_back(*runtime / *value);
        }
        break;
      case privacy::Names::nothing: break;
    }
  }
  out.push_back(wall_absolute(variable("TMUX_TMPDIR")).value_or("/tmp") / fmt::format("tmux-{}", ::getuid()));
  if (!variable("SCREENDIR")) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
      out.push_back(fs::path("/run/screen") / fmt::format("S-{}", entry->pw_name));
    }
  }
  return out;
}

Scene scene_of(const privacy::System& system, const Variable& variable) {
  Scene scene;
  const std::optional<fs::path> homes[] = {system.home ? system.home() : std::nullopt,
                                           system.variable_home ? system.variable_home() : std::nullopt};
  for (const auto& home : homes) {
    if (!home || !home->is_absolute()) continue;
    const fs::path real = wall_real(*home).value_or(*home);
    if (real == real.root_path()) continue;
    if (std::find(scene.homes.begin(), scene.homes.end(), real) == scene.homes.end()) scene.homes.push_back(real);
  }
  // The product's folder is HOME's where HOME names one, as everywhere else; in a
  // home that is not there, nothing is made for the agents' caches.
  const std::optional<fs::path>& product_home = homes[1] ? homes[1] : homes[0];
  if (product_home && product_home->is_absolute() && *product_home != product_home->root_path() &&
      wall_real(*product_home)) {
    scene.caches = *product_home / user_home::key_files::product_folder / wall_policy::agent_caches;
    scene.logins = *product_home / user_home::key_files::agent_logins.path;
  }
  scene.runtime = ::getuid() == 0 ? fs::path("/run/user") : runtime_folder();
  for (std::string_view place : privacy::service_places) scene.outside.emplace_back(std::string(place));
  for (fs::path& path : outside_services(variable)) scene.outside.push_back(std::move(path));
  if (const auto path = variable("PATH")) scene.searched = path_folders(*path);
  return scene;
}

std::vector<std::pair<std::string, std::string>> environment_of(const Variable& variable) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto take = [&](std::string_view name) {
    if (auto value = variable(name)) out.emplace_back(std::string(name), std::move(*value));
  };
  take("PATH");
  for (const wall_policy::ConfigVariable& config : wall_policy::config_variables) take(config.name);
  for (std::string_view name : wall_policy::toolchain_variables) take(name);
  for (std::string_view name : wall_policy::cache_variables) take(name);
  for (const wall_policy::ToolHome& tool : wall_policy::tool_homes) take(tool.name);
  for (std::string_view name : privacy::service_variables) take(name);
  for (std::string_view name : wall_policy::git_config_files) take(name);
  take(wall_policy::git_config_xdg);
  take(wall_policy::git_config_parameters);
  take(wall_policy::git_config_count);
  // (The numbered settings up to the count, and past it as far as they go on.)
  const std::optional<std::string> count = variable(wall_policy::git_config_count);
  const std::size_t counted = std::min(
      count ? platform::text::unsigned_decimal(platform::text::trim_white_space(*count)).value_or(0) : 0,
      std::uint64_t{wall_policy::git_config_numbered_most});
  for (std::size_t index = 0; index < counted + wall_policy::git_config_numbered_most; ++index) {
    bool found = false;
    for (std::string_view prefix : wall_policy::git_config_numbered) {
      const std::string name = fmt::format("{}{}", prefix, index);
      if (auto value = variable(name)) {
        out.emplace_back(name, std::move(*value));
        found = true;
      }
    }
    if (!found && index >= counted) break;
  }
  return out;
}

}  // namespace quorb_boundary::wall
