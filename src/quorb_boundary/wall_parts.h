#pragma once
// The helpers the wall's sources share (`wall.cpp`, `wall_layout.cpp`,
// `wall_given.cpp` and the gifts' sources, `wall_copies.cpp`, `wall_folder.cpp`,
// `wall_scene.cpp`, `wall_git_config.cpp`): the wall's own, for no other module or
// component. Each source holds one job of the wall (`wall.h`); what one of them asks
// of another is declared here, and the gifts of a home in `wall_gifts.h`.
//
// The file tests look at the file system and change nothing; the copies, lists and
// locks are written as their sources say. Any thread may call these.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/private_places.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git_config.h"

namespace quorb_boundary::wall {

// ---- paths (every part) ----

inline std::size_t wall_depth(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// The canonical form of a path that exists (links followed); none otherwise. (Most
// paths the wall asks of are not there: one look tells, where the canonical form
// reads every link on the way.)
inline std::optional<std::filesystem::path> wall_real(const std::filesystem::path& path) {
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

inline bool wall_is_folder(const std::filesystem::path& real) {
  std::error_code error;
  return std::filesystem::is_directory(real, error);
}

// Whether anything is at `path`, a link included.
inline bool wall_entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool wall_is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the place is the running agent's own.
inline bool wall_agents_own(const privacy::Place& place, privacy::Agent agent) {
  return place.owner != privacy::Agent::none && place.owner == agent;
}

inline bool wall_within_any(const std::filesystem::path& path, std::span<const std::filesystem::path> bases) {
  return std::any_of(bases.begin(), bases.end(),
                     [&](const std::filesystem::path& base) { return boundary::within(path, base); });
}

// The last value of `name` in the environment, if set.
inline std::optional<std::string> wall_variable(const std::vector<std::pair<std::string, std::string>>& environment,
                                                std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [key, value] : environment) {
    if (key == name) out = value;
  }
  return out;
}

// The value of a variable as a path: absolute, or none.
inline std::optional<std::filesystem::path> wall_absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}


// ---- the agent's own folders (`wall_agent_own.cpp`) ----

// An agent's folder of its login and state, and where inside the wall what is
// copied of it goes: its place in the home's layer, or a folder of the run's own in
// its place (`stand_in`) where it lies outside the homes; `whole`: all of it is
// configuration.
// `link`: the link it is reached through (a `~/.claude` that leads elsewhere), put
// back as the same link; the folder is then its target, with a stand-in.
struct WallAgentFolder {
  std::filesystem::path path;
  std::filesystem::path copy;
  bool stand_in = false;
  bool whole = false;
  std::optional<std::filesystem::path> link = std::nullopt;
};

// The agent's folders of its login and state that the run copies of: those of each
// home with a layer, and the one its variable names (`wall_policy::config_variables`).
std::vector<WallAgentFolder> wall_agent_folders(const Scene& scene, const Reach& reach);

// ---- the copies and their take-back (`wall_copies.cpp`) ----

// Makes the folders an agent keeps its sessions in, in each of its folders that is
// there (`wall_policy::agent_state_folders`).
void wall_make_state_folders(const std::vector<WallAgentFolder>& folders, privacy::Agent agent);

// Makes the agent's cache and stand-in folders, copies the files and folders the
// layout names (a configuration file as its row of the copies' table screens it:
// `wall_policy::CopyScreen`), and lists each copy the run may take back (its login,
// Claude Code's configuration file) in the run's own folder, with what it started
// as, what the person's file was and the state of what the agent kept of it in
// `logins` (none where empty). The copies that start empty, for the run's record.
std::expected<std::vector<CopyNote>, boundary::Error> wall_prepare(const Layout& placed, const Reach& reach,
                                                                   const std::filesystem::path& logins);

// Takes back into the person's files what the agent's copies listed in the run's
// own folder `own` may give, and keeps what the agent may keep of them as its own
// (`agent_kept::take_back`).
void wall_take_back(const std::filesystem::path& own);

// ---- git's configuration (`wall_git_config.cpp`) ----

// A git configuration file a program in the wall may read: the person's file, why it
// is given, and whether it lies in the run's copy of the workspace's Git folder, which
// holds it already as `keep_own_git` wrote it (else the run's copy of it is bound in
// its place).
struct WallGitConfigRoot {
  std::filesystem::path path;
  Why why = Why::git;
  bool in_copy = false;
};

// The git configuration files a program in the wall may read, beside what they
// include: the homes' identity files (`wall_policy::git_identity_configs`), the
// system's file and those the environment names in place of the system's and the
// homes' (`wall_policy::git_config_files`), where each is a file, the
// workspace's Git folders' (in the copy), the check's checkout's, each Git folder
// the run gives as a place (an origin on this computer, the hook step's), their
// submodules' (`modules/`), and `Reach::git_configs`. With the homes (`~/` in an
// include), the places the program writes, where a file is its own and nothing is
// put in its place, and the workspace's Git folders, which are not its own though
// they lie in one of them.
struct WallGitConfigs {
  std::vector<WallGitConfigRoot> roots;
  std::vector<std::filesystem::path> homes;
  std::vector<std::filesystem::path> agents;
  std::vector<std::filesystem::path> git_folders;
};
WallGitConfigs wall_git_configs(const Scene& scene, const Reach& reach, const source::Guard* guard);

// The run's copies of those files and of every file they include (up to git's own
// depth), without credentials (`filter_git_config`), in `own` ("git/configs/" and
// 16 hex digits of the path's SHA-256), each for the path it is named by and the one
// it leads to, but where the program writes; and the notes for the run's record.
// `Io` when a copy cannot be written.
struct WallKeptGitConfigs {
  std::vector<GitConfigCopy> copies;
  std::vector<GitConfigNote> notes;
};
std::expected<WallKeptGitConfigs, boundary::Error> wall_keep_git_configs(const std::filesystem::path& own,
                                                                         const WallGitConfigs& configs);

// ---- the run's folder (`wall_folder.cpp`) ----

// The folders of the run's own that stand for the scene's homes, new for this
// program, with the files copied into them.
std::expected<std::vector<std::filesystem::path>, boundary::Error> wall_layers(const Scene& scene,
                                                                               const std::filesystem::path& own);

// Lists the mount points the plan makes on this computer in the run's own folder
// `own`, so that dropping it removes them, and holds each for the run until then
// (`WallPointLocks`).
std::expected<void, boundary::Error> wall_hold_made(const std::filesystem::path& own,
                                                    const std::vector<MountPoint>& made);

// ---- the run's lists and records (`wall.cpp`) ----

// Adds `lines` to the end of a list or record of the run's, made when missing,
// through `writer`.
std::expected<void, boundary::Error> wall_append(const std::filesystem::path& file, std::string_view lines,
                                                 platform::files::Writer& writer);

}  // namespace quorb_boundary::wall
