// The wall's part for what of a home is the agent's own (a part of `wall`, gifts of
// `wall_gifts.h`): its folders of its login and state, with its configuration and
// login copies, its sessions folders for the task and the folders of the scripts it
// runs; its own places in each home; and its caches, kept between its runs.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_gifts.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The row of the copies' table (`wall_policy::agent_copies`) that names `path` as
// `of` for the agent; none where no row does.
const wall_policy::AgentCopy* wall_copy_row(privacy::Agent agent, wall_policy::CopyOf of, const fs::path& path) {
  for (const wall_policy::AgentCopy& row : wall_policy::agent_copies) {
    if (row.agent == agent && row.of == of && path == fs::path(row.path)) return &row;
  }
  return nullptr;
}

// Whether one of `rows` names `name` in one of the agent's folders.
bool wall_row_named(std::span<const wall_policy::AgentFolder> rows, privacy::Agent agent, const fs::path& name) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const wall_policy::AgentFolder& row) { return row.agent == agent && name == row.name; });
}

// What the copy of the file `name` directly in one of the agent's folders is: a row's
// kind (its login), else its configuration.
Copy::Kind wall_file_copy_kind(privacy::Agent agent, const fs::path& name) {
  const wall_policy::AgentCopy* row = wall_copy_row(agent, wall_policy::CopyOf::file, name);
  return row ? row->kind : Copy::Kind::configuration;
}

// Whether a folder holds at most `wall_policy::configuration_copy_entries` entries,
// so that it is copied at every start.
bool wall_small_folder(const fs::path& folder) {
  std::error_code error;
  std::size_t entries = 0;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (++entries > wall_policy::configuration_copy_entries) return false;
  }
  return !error;
}

// The agent's own folder of its sessions on the run's task
// (`wall_policy::agent_task_sessions`, named by its worktree); none where the run
// keeps no caches or names no worktree.
std::optional<fs::path> wall_task_folder(const Scene& scene, const Reach& reach) {
  if (scene.caches.empty() || !reach.workspace) return std::nullopt;
  const fs::path worktree = wall_real(*reach.workspace).value_or(reach.workspace->lexically_normal());
  return scene.caches / agent_name(reach.agent) / wall_policy::agent_task_sessions / repository_key(worktree);
}

// The agent's own folder for one of its session folders `name` that holds scripts
// it runs (`wall_policy::agent_script_folders`); none for another folder, or where
// the run keeps no caches.
std::optional<fs::path> wall_script_folder(const Scene& scene, privacy::Agent agent, const fs::path& name) {
  if (scene.caches.empty()) return std::nullopt;
  for (const wall_policy::AgentFolder& scripts : wall_policy::agent_script_folders) {
    if (scripts.agent == agent && name == scripts.name) {
      return scene.caches / agent_name(agent) / wall_policy::agent_session_scripts / scripts.name;
    }
  }
  return std::nullopt;
}

// Whether `path` is a program folder of an agent's own places in a home.
bool wall_agent_program_folder(const Scene& scene, const fs::path& path) {
  for (const fs::path& home : scene.homes) {
    for (std::string_view folder : wall_policy::agent_program_folders) {
      if (path == home / folder) return true;
    }
  }
  return false;
}

// The rows of one entry of an agent's folder of its login and state, where the run
// copies of it: a file or a configuration folder a copy, or where one is too large to
// copy, read-only; a folder of the scripts it runs its own; each other folder of its
// session state the person's, writable.
void wall_agent_entry(const Scene& scene, privacy::Agent agent, const WallAgentFolder& folder,
                      const fs::directory_entry& entry, std::vector<WallRow>& rows) {
  const fs::path name = entry.path().filename();
  const fs::path path = folder.path / name;
  std::error_code kind;
  const bool is_folder = entry.is_directory(kind);
  if (!is_folder || folder.whole || wall_copy_row(agent, wall_policy::CopyOf::folder, name)) {
    if (is_folder && !wall_small_folder(path)) {
      rows.push_back({.path = path, .why = Why::configuration});
    } else {
      const Copy::Kind copy = is_folder ? Copy::Kind::configuration : wall_file_copy_kind(agent, name);
      rows.push_back({.path = path, .how = WallRow::How::copy, .source = folder.copy / name, .kind = copy});
    }
    return;
  }
  if (const auto scripts = wall_script_folder(scene, agent, name)) {
    rows.push_back({.path = path, .how = WallRow::How::own, .why = Why::cache, .source = *scripts});
    return;
  }
  rows.push_back({.path = path, .how = WallRow::How::write, .why = Why::login});
}

// An agent's folder of its login and state, as it is given where the run copies of
// it: a stand-in folder where it lies outside the homes, the link it is reached
// through, its sessions folders of its own for the task, the person's prompt history
// not at all, each other entry as `wall_agent_entry` gives it; its program folders as
// the agent's own places give them.
void wall_agent_folder(const Scene& scene, const Reach& reach, const WallAgentFolder& folder,
                       std::vector<WallRow>& rows) {
  const privacy::Agent agent = reach.agent;
  std::error_code error;
  if (!fs::is_directory(folder.path, error)) return;
  if (folder.stand_in) rows.push_back({.path = folder.path, .how = WallRow::How::stand_in, .source = folder.copy});
  if (folder.link) rows.push_back({.path = *folder.link, .how = WallRow::How::link, .why = Why::login});
  // (Where the run keeps none, they are the run's own, in the layer.)
  if (const auto sessions = wall_task_folder(scene, reach)) {
    for (const wall_policy::AgentFolder& row : wall_policy::agent_task_folders) {
      if (row.agent != agent) continue;
      rows.push_back({.path = folder.path / row.name,
                      .how = WallRow::How::own,
                      .why = Why::cache,
                      .source = *sessions / row.name});
    }
  }
  for (fs::directory_iterator it(folder.path, error), end; !error && it != end; it.increment(error)) {
    const fs::path name = it->path().filename();
    // (Its sessions are its own, above; the person's history of every project is not
    // there at all.)
    if (wall_agent_program_folder(scene, folder.path / name) ||
        wall_row_named(wall_policy::agent_task_folders, agent, name) ||
        wall_row_named(wall_policy::agent_history_files, agent, name)) {
      continue;
    }
    wall_agent_entry(scene, agent, folder, *it, rows);
  }
}

// Each cache place of each home, as a folder in the agent's caches (`folder`) where
// it keeps them: those of `fresh_cache_places` always, the others where the home
// has the tool's folder (each is one mount more at every start: one of a tool the
// home has no folder of is the run's own in the home's layer, thrown away with it).
// The places, each.
std::vector<fs::path> wall_home_caches(const Scene& scene, const Reach& reach, const std::optional<fs::path>& folder,
                                       std::vector<WallRow>& rows) {
  std::vector<fs::path> places;
  for (const fs::path& home : scene.homes) {
    for (std::string_view cache : wall_policy::cache_places) {
      const fs::path place = home / cache;
      places.push_back(place);
      const auto among = [cache](std::span<const std::string_view> list) {
        return std::find(list.begin(), list.end(), cache) != list.end();
      };
      const bool always = among(wall_policy::fresh_cache_places) ||
                          (reach.agent == privacy::Agent::none && among(wall_policy::command_cache_places));
      const bool tool = wall_entry_exists(place) ||
                        (place.parent_path() != home && wall_entry_exists(place.parent_path()));
      if (folder && (always || tool)) {
        rows.push_back({.path = place, .how = WallRow::How::own, .why = Why::cache, .source = *folder / cache});
      }
    }
  }
  return places;
}

// Where the agent's own folder goes for the folder `path` a cache variable or a
// tool's home names: as named where it lies in a home, else where it really lies;
// none where it cannot be the agent's own: it is missing, or one of a home's own
// folders (the home, `~/.local`), which would be the agent's and kept between its
// runs (the variable is taken out, and the tool falls back to its place in the
// home, which is the agent's).
std::optional<fs::path> wall_cache_place(const WallSeen& seen, const fs::path& path) {
  const auto real = wall_real(path);
  if (!real || !wall_is_folder(*real) || seen.home_folder(path) || seen.home_folder(*real)) return std::nullopt;
  return seen.in_home(path) ? path : *real;
}

}  // namespace

std::optional<fs::path> caches_folder(const Scene& scene, const Reach& reach) {
  if (scene.caches.empty()) return std::nullopt;
  const fs::path agent = scene.caches / agent_name(reach.agent);
  if (reach.agent != privacy::Agent::none) return agent;
  if (reach.caches_of.empty()) return std::nullopt;
  return agent / wall_policy::repository_caches / repository_key(reach.caches_of);
}

std::string repository_key(const fs::path& repository) {
  const platform::Digest32 digest = platform::sha256(repository.native());
  return platform::hex::encode_lower(std::span<const std::uint8_t>(digest).first(8));
}

std::vector<WallAgentFolder> wall_agent_folders(const Scene& scene, const Reach& reach) {
  std::vector<WallAgentFolder> out;
  const auto add = [&out, &reach](WallAgentFolder folder) {
    if (wall_is_link(folder.path)) {
      const auto real = wall_real(folder.path);
      if (!real) return;
      folder.link = folder.path;
      folder.path = *real;
      folder.copy = fs::path(reach.layers.front().native() + "-" + std::to_string(out.size()));
      folder.stand_in = true;
    }
    const auto same = [&folder](const WallAgentFolder& other) { return other.path == folder.path; };
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(folder));
  };
  for (std::size_t at = 0; at < scene.homes.size() && at < reach.layers.size(); ++at) {
    for (const privacy::Place& place : privacy::places()) {
      if (!wall_agents_own(place, reach.agent) || place.shape == privacy::Shape::file) continue;
      const bool whole = wall_copy_row(reach.agent, wall_policy::CopyOf::whole, place.path) != nullptr;
      add({scene.homes[at] / place.path, reach.layers[at] / place.path, false, whole});
    }
  }
  if (reach.layers.empty()) return out;
  for (const wall_policy::ConfigVariable& config : wall_policy::config_variables) {
    if (config.agent != reach.agent) continue;
    const auto named = wall_absolute(wall_variable(reach.environment, config.name));
    if (!named) continue;
    const fs::path folder = named->lexically_normal();
    bool in_home = false;
    for (std::size_t at = 0; at < scene.homes.size() && at < reach.layers.size() && !in_home; ++at) {
      if (folder != scene.homes[at] && boundary::within(folder, scene.homes[at])) {
        add({folder, reach.layers[at] / folder.lexically_relative(scene.homes[at])});
        in_home = true;
      }
    }
    if (!in_home) add({folder, fs::path(reach.layers.front().native() + "-" + std::string(config.name)), true});
  }
  return out;
}

WallGift wall_give_login(const Scene& scene, const Reach& reach, const WallSeen&) {
  WallGift out;
  if (reach.layers.empty()) {
    for (const wall_policy::ConfigVariable& config : wall_policy::config_variables) {
      if (config.agent != reach.agent) continue;
      if (auto folder = wall_absolute(wall_variable(reach.environment, config.name))) {
        out.rows.push_back({.path = folder->lexically_normal(), .how = WallRow::How::write, .why = Why::login});
      }
    }
  }
  for (const WallAgentFolder& folder : wall_agent_folders(scene, reach)) {
    wall_agent_folder(scene, reach, folder, out.rows);
  }
  return out;
}

WallGift wall_give_home_own(const Scene& scene, const Reach& reach, const WallSeen&) {
  WallGift out;
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    const fs::path& home = scene.homes[at];
    std::vector<fs::path> own_folders;
    for (const privacy::Place& place : privacy::places()) {
      if (!wall_agents_own(place, reach.agent)) continue;
      const fs::path path = home / place.path;
      if (place.shape != privacy::Shape::file) own_folders.push_back(path);
      if (at >= reach.layers.size()) out.rows.push_back({.path = path, .how = WallRow::How::write, .why = Why::login});
    }
    if (at < reach.layers.size()) {
      for (const wall_policy::AgentCopy& row : wall_policy::agent_copies) {
        if (row.agent != reach.agent || row.of != wall_policy::CopyOf::home_file) continue;
        out.rows.push_back({.path = home / row.path,
                            .how = WallRow::How::copy,
                            .source = reach.layers[at] / row.path,
                            .kind = row.kind});
      }
    }
    // (Only in an own folder the person has: one that lies in the home's layer is
    // thrown away with it, and nothing outside runs from there.)
    std::erase_if(own_folders, [](const fs::path& path) { return !wall_entry_exists(path); });
    for (std::string_view folder : wall_policy::agent_program_folders) {
      if (wall_within_any(home / folder, own_folders)) {
        out.rows.push_back({.path = home / folder, .how = WallRow::How::programs, .why = Why::program_folder});
      }
    }
  }
  return out;
}

WallGift wall_give_caches(const Scene& scene, const Reach& reach, const WallSeen& seen) {
  WallGift out;
  const std::optional<fs::path> folder = caches_folder(scene, reach);
  const std::vector<fs::path> places = wall_home_caches(scene, reach, folder, out.rows);
  // The folder a variable names, but where `passed` (it is taken care of already):
  // a folder of the agent's own, or where it cannot be one, the variable taken out.
  const auto named = [&](std::string_view name, const auto& passed) -> std::optional<fs::path> {
    const auto value = wall_absolute(wall_variable(reach.environment, name));
    if (!value || passed(value->lexically_normal())) return std::nullopt;
    const auto place = folder ? wall_cache_place(seen, value->lexically_normal()) : std::nullopt;
    if (!place) {
      out.unset.emplace_back(name);
      return std::nullopt;
    }
    out.rows.push_back({.path = *place,
                        .how = WallRow::How::own,
                        .why = Why::cache,
                        .source = *folder / wall_policy::agent_cache_variables / name});
    return place;
  };
  // What a cache variable names outside the homes' cache places, and a tool's home
  // other than its place in a home, with the tool's programs read-only.
  for (std::string_view name : wall_policy::cache_variables) {
    named(name, [&](const fs::path& path) {
      return wall_within_any(path, places) || wall_within_any(path, scene.temporary);
    });
  }
  for (const wall_policy::ToolHome& tool : wall_policy::tool_homes) {
    const auto at_home = [&tool, &scene](const fs::path& path) {
      return std::any_of(scene.homes.begin(), scene.homes.end(),
                         [&](const fs::path& home) { return path == home / tool.place; });
    };
    if (const auto place = named(tool.name, at_home)) {
      out.rows.push_back({.path = *place / tool.programs, .why = Why::toolchain});
    }
  }
  return out;
}

}  // namespace quorb_boundary::wall
