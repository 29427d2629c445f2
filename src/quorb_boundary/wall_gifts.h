#pragma once
// The wall's gifts of a home, as rows (a part of `wall`, for its sources alone):
// each gift (what is hidden, the run's places, the settings', the sealed ones, the
// agent's login and own places, its caches, the toolchains, git's identity and the
// run's copies of git's configuration, the programs the run found) returns rows of
// a place, how it is given and why (`WallRow`), from the scene, the reach and the
// run's view of the homes (`WallSeen`: the places the agent may write, the
// private places and where they lead, the homes' own folders). `given`
// (`wall_given.cpp`) applies each gift's rows to `Given` in one function, which asks
// that view of each row whether it is given: the one place where the link rule (no
// link the agent may have made is followed) is decided. A gift that gives more
// where a row is given (the links of a folder of the PATH) asks the same.
//
// The gifts and their view look at the file system and change nothing. A `WallSeen` is
// filled on one thread and then read; the gifts may run on any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_links.h"

namespace quorb_boundary::wall {

// How a row's place is reached, which decides whether the run gives it
// (`WallSeen::reaches`); `via` is the path followed.
enum class WallReached {
  // As it is named, no link looked at: what the run and the settings name, the
  // agent's own folders, places and copies, its caches, git's identity, what is
  // hidden.
  named,
  // A folder of programs (a toolchain's, the PATH's): none of a home's own folders
  // nor in a private place, as named or where it really lies, and reached through
  // no link the agent may have made.
  programs_folder,
  // Through no link on the way that the agent may have made: a program as the run
  // found it.
  not_through,
  // Where the agent could have made neither a link on the way nor what it leads to:
  // what a program's link, or a link in a folder of the PATH, leads to.
  not_made,
  // As `not_made`, and lying in no place the agent may write: a folder of the PATH
  // whose links and `lib` beside it lead further.
  unwritten,
};

// One row of a gift: `path` given as `how` says, for `why`.
struct WallRow {
  enum class How {
    read,        // put back read-only where something hid it (`Given::places`)
    write,       // put back writable
    sealed,      // bound read-only onto itself wherever it lies (`Given::sealed`)
    own,         // a folder of the agent's own, `source`, in its place (`Given::own`)
    stand_in,    // a folder of the run's own, `source`, for an agent's folder outside the homes
    copy,        // copied to `source` as a copy of `kind` (`Given::copied`)
    link,        // the link alone (`Given::links`)
    programs,    // a program folder of the agent's own places, sealed (`Given::programs`)
    git_config,  // the run's copy `source` of a git configuration file (`Given::git_configs`)
    hidden,      // hidden (`Given::hidden`)
  };
  std::filesystem::path path;
  How how = How::read;
  Why why = Why::given;
  std::filesystem::path source = {};
  Copy::Kind kind = Copy::Kind::configuration;
  WallReached reached = WallReached::named;
  // The path the link rule follows: `path` where empty.
  std::filesystem::path via = {};
};

// What one gift gives: its rows, in the order `Given` holds them; the places of the
// settings it does not give; the variables it takes out.
struct WallGift {
  std::vector<WallRow> rows;
  std::vector<Refused> refused = {};
  std::vector<std::string> unset = {};
};

// What the gifts see of the scene and the reach: the places the agent may write in
// some wall of the run (`written_places`, and what the gifts applied so far give it
// to write), the private places of the homes that are hidden from its agent (where
// they really lie, and where the links inside a private folder that holds secrets
// lead, within the walk's bounds: `private_link_targets`), and the homes' own
// folders.
class WallSeen {
 public:
  WallSeen(const Scene& scene, const Reach& reach);

  // The link rule: whether a row is given, by how it is reached; the same for a path
  // reached as `reached` says.
  bool gives(const WallRow& row) const;
  bool reaches(const std::filesystem::path& via, WallReached reached) const;
  // Notes a row given: what the agent may write (a writable place, a folder of its
  // own, a stand-in and the folders behind them), where no link is followed.
  void note(const WallRow& row);

  const Scene& scene() const { return scene_; }
  // The real places the links inside the private folders lead to, to be hidden, and
  // the private folders whose walk stopped short.
  const std::vector<std::filesystem::path>& private_targets() const { return targets_; }
  const std::vector<Unwalked>& unwalked() const { return unwalked_; }
  // Whether of the root only its system folders and what is given are there.
  bool given_root() const { return given_root_; }

  // A folder that is not handed back as a whole: a home, a shared temporary folder,
  // the root.
  bool shared(const std::filesystem::path& folder) const;
  // Whether the path lies in a private place of a home (hidden from this agent), as
  // named or as it really is; the same for a path whose real one is known (none
  // where it is not there).
  bool in_private(const std::filesystem::path& path) const;
  bool in_private(const std::filesystem::path& path, const std::optional<std::filesystem::path>& real) const;
  // Why a place the run or the settings name is hidden, whatever gives it (a place
  // put back where a hiding is would show it again): it is, or lies in, a private
  // place that holds secrets or the real place one or a link in one leads to, by any
  // name; none where it is none of them.
  std::optional<std::string> secret_of(const std::filesystem::path& path) const;
  // Whether a folder is one of a home's own, never a tool's installation: a home or a
  // folder above one, a folder of `wall_policy::home_folders`, or one that holds a
  // private place or the real place one or a link in one leads to (a dotfiles folder).
  bool home_folder(const std::filesystem::path& folder) const;
  // Whether the path lies inside a home (not the home itself).
  bool in_home(const std::filesystem::path& path) const;
  // Whether the real folder above a `bin` is a tool's installation: by what it is
  // (`install_prefix`), and none of a home's own.
  bool tool_folder(const std::filesystem::path& folder) const;
  // The folder a program installed as a tool keeps what it runs with in: its package
  // inside `node_modules`, else the folder above the `bin` that holds it, where that is
  // a tool's installation (`tool_folder`: a pipx or `uv tool` virtual environment, a
  // Python or Node installation, a tool unpacked in a version folder of its own); none
  // for a file elsewhere, nor for a `bin` in any other folder (a person's dotfiles,
  // `~/.local`).
  std::optional<std::filesystem::path> package_folder(const std::filesystem::path& file) const;

 private:
  // A place of `private_` that holds secrets, the private place it belongs to, and
  // how: by its name, where it really lies, where a link in it leads.
  struct SecretPlace {
    enum class Way { named, real, target };
    std::filesystem::path path;
    std::filesystem::path place;
    Way way;
  };

  // Looks at one private place of a home for this agent: hidden as named, where it
  // really lies and, for a folder that holds secrets, where the links in it lead.
  void look_at(const std::filesystem::path& home, const privacy::Place& place);

  const Scene& scene_;
  Written written_;
  std::vector<std::filesystem::path> private_;
  std::vector<SecretPlace> secret_;
  std::vector<std::filesystem::path> targets_;
  std::vector<std::filesystem::path> home_folders_;  // `wall_policy::home_folders` of each home, named and real
  std::vector<Unwalked> unwalked_;
  bool given_root_;
};

// Whether the path lies in one of this computer's system folders (`plan::system_folders`).
bool wall_in_system_folder(const std::filesystem::path& path);

// The package folder of a file inside `node_modules` (".../node_modules/NAME" or
// ".../node_modules/@SCOPE/NAME"), or none.
std::optional<std::filesystem::path> wall_package_of(const std::filesystem::path& file);

// ---- the gifts, each a function of the scene, the reach and `WallSeen` ----

// The agent's own login, configuration and session state (`wall_agent_own.cpp`).
// Where the homes have layers, its folders as `wall_agent_folders` gives them: each
// file in one a copy, each configuration folder a copy or read-only, its sessions
// folders of its own for the task, its script folders its own, its other folders
// writable; without layers, all of them writable, and the folder its variable names
// for its login.
WallGift wall_give_login(const Scene& scene, const Reach& reach, const WallSeen& seen);
// In each home: the agent's own places, writable where the home has no layer; the
// files of its own the copies' table names in the home itself, copies in the home's
// layer; and the program folders in its own places, read-only.
WallGift wall_give_home_own(const Scene& scene, const Reach& reach, const WallSeen& seen);
// The agent's own caches: each cache place of each home, and each place a cache
// variable or a tool's home variable names outside them, as a folder in the agent's
// caches (a tool home's programs put back read-only in it); a variable whose place
// cannot be the agent's own taken out.
WallGift wall_give_caches(const Scene& scene, const Reach& reach, const WallSeen& seen);

// The toolchains (`wall_toolchains.cpp`): the folders of the program's PATH and those
// it is started from, the toolchain homes and what the toolchain variables name,
// read-only, with the installations the links in the PATH's folders lead to.
WallGift wall_give_toolchains(const Scene& scene, const Reach& reach, const WallSeen& seen);
// The programs the run found, read-only: each one's folder (or the file alone), and
// what its link leads to.
WallGift wall_give_programs(const Scene& scene, const Reach& reach, const WallSeen& seen);

}  // namespace quorb_boundary::wall
