// The wall's part for what a home is given (a part of `wall`): `given`, the one place
// where the per-run half of the policy (`wall_policy.h`) is filled from a run's scene and
// reach: what the run gives, the agent's own login, configuration and caches, the
// toolchains, git's identity files and the programs the run found.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_links.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The package folder of a file inside `node_modules` (".../node_modules/NAME" or
// ".../node_modules/@SCOPE/NAME"), or none.
std::optional<fs::path> wall_package_of(const fs::path& file) {
  std::optional<fs::path> out;
  fs::path at;
  int after = -1;  // parts taken since the last node_modules
  bool scoped = false;
  for (const fs::path& part : file.parent_path()) {
    at /= part;
    if (part == "node_modules") {
      after = 0;
      scoped = false;
      continue;
    }
    if (after < 0) continue;
    ++after;
    if (after == 1) scoped = part.native().starts_with('@');
    if ((after == 1 && !scoped) || (after == 2 && scoped)) out = at;
  }
  return out;
}

// Whether a file is one a shell runs by its name: a regular file someone may execute.
bool wall_runnable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool wall_in_system_folder(const fs::path& path) {
  const auto folders = plan::system_folders();
  return std::any_of(folders.begin(), folders.end(),
                     [&path](std::string_view folder) { return boundary::within(path, fs::path(folder)); });
}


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

// Why a place the settings name is never given, whatever it holds: it is, or holds,
// a home, of which the sandbox gives only what an agent needs; or it is, holds or
// lies in a folder the sandbox has of its own (`wall_policy::sandbox_own_folders`).
// None where it is none of them.
std::optional<std::string> wall_sandbox_own(const Scene& scene, const fs::path& path) {
  const auto of = [&scene](const fs::path& place) -> std::optional<std::string> {
    for (const fs::path& home : scene.homes) {
      if (place == home) return std::string("a home, of which the run's sandbox gives only what an agent needs");
      if (boundary::within(home, place)) {
        return fmt::format("a folder that holds the home {}, of which the run's sandbox gives only what an agent needs",
                           platform::text::path_text(home));
      }
    }
    for (std::string_view own : wall_policy::sandbox_own_folders) {
      const fs::path folder(own);
      if (place == folder) return std::string("which the run's sandbox has of its own");
      if (boundary::within(place, folder)) return fmt::format("inside {}, which the run's sandbox has of its own", own);
      if (boundary::within(folder, place)) {
        return fmt::format("a folder that holds {}, which the run's sandbox has of its own", own);
      }
    }
    return std::nullopt;
  };
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  if (auto why = of(normal)) return why;
  if (const auto real = wall_real(normal); real && *real != normal) return of(*real);
  return std::nullopt;
}

void wall_written_by_reach(const Scene& scene, const Reach& reach, Written& out) {
  for (const fs::path& place : written_places(scene, reach)) out.add(place);
}

// What `given` asks of the scene and the reach about a folder or program.
class WallGiving {
 public:
  WallGiving(const Scene& scene, const Reach& reach) : scene_(scene), given_root_(scene.given_root) {
    wall_written_by_reach(scene, reach, written_);
    const auto left = [this](const fs::path& real) { return shared(real) || wall_in_system_folder(real); };
    for (const fs::path& home : scene.homes) {
      for (std::string_view folder : wall_policy::home_folders) {
        home_folders_.push_back(home / folder);
        if (auto real = wall_real(home / folder)) home_folders_.push_back(std::move(*real));
      }
      for (const privacy::Place& place : privacy::places()) {
        if (place.shape == privacy::Shape::holder || wall_agents_own(place, reach.agent)) continue;
        const fs::path path = home / place.path;
        const bool secret = place.secret != privacy::Secret::none;
        private_.push_back(path);
        if (secret) secret_.push_back({path, path, SecretPlace::Way::named});
        if (!wall_entry_exists(path)) continue;
        // Where it lies for real, and where the links inside a private folder lead:
        // hidden as the place is, and never given.
        if (const auto real = wall_real(path); real && *real != path && !left(*real)) {
          private_.push_back(*real);
          if (secret) secret_.push_back({*real, path, SecretPlace::Way::real});
        }
        // (A personal folder, a browser's profile or another agent's state, none of
        // which holds its secrets as links to elsewhere, is not walked: each can be
        // large, and the walk is paid at every start.)
        if (place.shape != privacy::Shape::folder || !secret) continue;
        PrivateLinks links = private_link_targets(path, written_, left);
        if (links.unwalked) unwalked_.push_back(std::move(*links.unwalked));
        for (fs::path& target : links.targets) {
          private_.push_back(target);
          secret_.push_back({target, path, SecretPlace::Way::target});
          targets_.push_back(std::move(target));
        }
      }
    }
    // A link past where a walk stopped may lead anywhere: of the root only its system
    // folders and what the run gives are there.
    given_root_ = given_root_ || !unwalked_.empty();
  }

  // The places `given` gives writable so far, and the agent's own folders: the
  // agent's, where no link is followed.
  void note_written(const Given& so_far) {
    for (const Place& place : so_far.places) {
      if (place.write) written_.add(place.path);
    }
    for (const auto& [path, folder] : so_far.own) {
      written_.add(path);
      written_.add(folder);
    }
    for (const auto& [path, folder] : so_far.stand_ins) {
      written_.add(path);
      written_.add(folder);
    }
  }

  // The real places the links inside the private folders lead to, to be hidden, and
  // the private folders whose walk stopped short.
  const std::vector<fs::path>& private_targets() const { return targets_; }
  // The parts of the installations given whole that are the person's, to be hidden.
  const std::vector<fs::path>& personal_parts_given() const { return personal_; }
  const std::vector<Unwalked>& unwalked() const { return unwalked_; }
  // Whether of the root only its system folders and what is given are there.
  bool given_root() const { return given_root_; }

  // A folder that is not handed back as a whole: a home, a shared temporary
  // folder, the root.
  bool shared(const fs::path& folder) const {
    const fs::path normal = folder.lexically_normal();
    if (normal == normal.root_path() || normal.empty()) return true;
    const auto same = [&normal](const fs::path& other) { return other.lexically_normal() == normal; };
    return std::any_of(scene_.homes.begin(), scene_.homes.end(), same) ||
           std::any_of(scene_.temporary.begin(), scene_.temporary.end(), same);
  }

  // Whether the path lies in a private place of a home (hidden from this agent),
  // as named or as it really is.
  bool in_private(const fs::path& path) const { return in_private(path, wall_real(path)); }
  // The same for a path whose real one is known (none where it is not there).
  bool in_private(const fs::path& path, const std::optional<fs::path>& real) const {
    return wall_within_any(path.lexically_normal(), private_) || (real && wall_within_any(*real, private_));
  }

  // Why a place the run or the settings name is hidden, whatever gives it (a place
  // put back where a hiding is would show it again): it is, or lies in, a private
  // place that holds secrets or the real place one or a link in one leads to, by any
  // name; none where it is none of them.
  std::optional<std::string> secret_of(const fs::path& path) const {
    const fs::path normal = path.lexically_normal();
    const std::optional<fs::path> real = wall_real(path);
    for (const SecretPlace& secret : secret_) {
      if (!boundary::within(normal, secret.path) && !(real && boundary::within(*real, secret.path))) continue;
      const std::string place = platform::text::path_text(secret.place);
      switch (secret.way) {
        case SecretPlace::Way::named:
          if (normal == secret.path || real == secret.path) return std::string("a private place that holds secrets");
          return fmt::format("inside the private place {}, which holds secrets", place);
        case SecretPlace::Way::real: return fmt::format("where the private place {} really lies", place);
        case SecretPlace::Way::target: return fmt::format("where a link in the private place {} leads", place);
      }
    }
    return std::nullopt;
  }

  // Whether a folder is one of a home's own, never a tool's installation: a home or a
  // folder above one, a folder of `wall_policy::home_folders`, or one that holds a
  // private place or the real place one or a link in one leads to (a dotfiles folder).
  bool home_folder(const fs::path& folder) const {
    const fs::path normal = folder.lexically_normal();
    const auto holds = [&normal](const fs::path& path) { return boundary::within(path, normal); };
    return shared(normal) || std::any_of(scene_.homes.begin(), scene_.homes.end(), holds) ||
           std::find(home_folders_.begin(), home_folders_.end(), normal) != home_folders_.end() ||
           std::any_of(private_.begin(), private_.end(), holds);
  }

  // The folder a program installed as a tool keeps what it runs with in: its package
  // inside `node_modules`, else the folder above the `bin` that holds it, where that is
  // a tool's installation by what it is (`install_prefix`: a pipx or `uv tool` virtual
  // environment, a Python or Node installation, a tool unpacked in a version folder
  // of its own) and none of a home's own folders; none for a file elsewhere, nor for
  // a `bin` in any other folder (a person's dotfiles, `~/.local`).
  std::optional<fs::path> package_folder(const fs::path& file) const {
    if (auto package = wall_package_of(file)) return package;
    const fs::path folder = file.parent_path();
    if (folder.filename() == "bin" && folder.has_parent_path() && tool_folder(folder.parent_path())) {
      return folder.parent_path();
    }
    return std::nullopt;
  }

  bool in_home(const fs::path& path) const {
    const fs::path normal = path.lexically_normal();
    return std::any_of(scene_.homes.begin(), scene_.homes.end(),
                       [&](const fs::path& home) { return normal != home && boundary::within(normal, home); });
  }

  // A folder of programs, read-only, where it is neither one of a home's own (a
  // toolchain variable or the PATH naming `~/.local` itself gives nothing of it) nor
  // private, nor reached through a link the agent may have made (which leads inside
  // where the agent chose, and no further).
  void folder(const fs::path& path, std::vector<Place>& out, Why why = Why::toolchain) const {
    if (path.is_absolute()) folder(path, follow_links(path), out, why);
  }
  // The same for a path already followed.
  void folder(const fs::path& path, const Followed& followed, std::vector<Place>& out, Why why = Why::toolchain) const {
    if (home_folder(path) || (followed.real && home_folder(*followed.real)) || in_private(path, followed.real) ||
        written_.through(followed)) {
      return;
    }
    out.push_back({path.lexically_normal(), false, why});
  }

  // A folder of the PATH: read-only where it is neither shared nor private, and
  // beside a "bin" folder in a home its "lib" (the libraries of a prefix there:
  // Python's user site of `pip install --prefix`) where the folder above is a prefix,
  // none of the home's own and holding nothing of the person's at its top, or the
  // whole of a tool's installation above it. One the agent may write (a virtual
  // environment in its workspace, a step's checkout) is the agent's: it is there as
  // the writable place it lies in shows it, and neither its links nor a "lib"
  // beside it lead anywhere else.
  void path_folder(const fs::path& path, std::vector<Place>& out) const {
    if (!path.is_absolute()) return;
    const Followed followed = follow_links(path);
    const std::size_t before = out.size();
    folder(path, followed, out);
    const fs::path normal = path.lexically_normal();
    if (written_.made(followed) || written_.holds(normal)) return;
    // (Where that folder is a tool unpacked in a version folder of its own, `bin` with
    // its `share` or `lib`, all of it.)
    if (normal.filename() == "bin" && in_home(normal) && followed.real) {
      const fs::path above = followed.real->parent_path();
      if (tool_folder(above)) {
        installation(normal.parent_path(), above, out);
      } else if (!home_folder(normal.parent_path()) && !home_folder(above) && !holds_dot_entries(above)) {
        folder(normal.parent_path() / "lib", out);
      }
    }
    // (Those of a system folder lead into the system folders but where the root is
    // given: `/usr/local/bin/node` to `/opt/node`.)
    if (out.size() > before && (given_root_ || !wall_in_system_folder(normal))) linked(normal, out, 1);
  }

  // An agent's folder of its login and state, as it is given where the run copies of
  // it: each file in it (its configuration, and its login, which the run may take
  // back) and each of its configuration folders a copy, or where one is too large to
  // copy, read-only; its sessions folders of its own for the task; the person's
  // prompt history not at all; each other folder of its session state the person's,
  // writable; its program folders as `given` gives them.
  void agent_folder(const WallAgentFolder& folder, const Reach& reach, Given& out) const {
    const privacy::Agent agent = reach.agent;
    std::error_code error;
    if (!fs::is_directory(folder.path, error)) return;
    if (folder.stand_in) out.stand_ins.emplace_back(folder.path, folder.copy);
    if (folder.link) out.links.push_back(*folder.link);
    // (Where the run keeps none, they are the run's own, in the layer.)
    if (const auto sessions = task_folder(reach)) {
      for (const wall_policy::AgentFolder& row : wall_policy::agent_task_folders) {
        if (row.agent == agent) out.own.emplace_back(folder.path / row.name, *sessions / row.name);
      }
    }
    for (fs::directory_iterator it(folder.path, error), end; !error && it != end; it.increment(error)) {
      const fs::path name = it->path().filename();
      const fs::path path = folder.path / name;
      // (Its sessions are its own, below; the person's history of every project is not
      // there at all.)
      if (program_folder(path) || wall_row_named(wall_policy::agent_task_folders, agent, name) ||
          wall_row_named(wall_policy::agent_history_files, agent, name)) {
        continue;
      }
      std::error_code kind;
      const bool is_folder = it->is_directory(kind);
      if (!is_folder || folder.whole || wall_copy_row(agent, wall_policy::CopyOf::folder, name)) {
        if (is_folder && !wall_small_folder(path)) {
          out.places.push_back({path, false, Why::configuration});
        } else {
          const Copy::Kind kind = is_folder ? Copy::Kind::configuration : wall_file_copy_kind(agent, name);
          out.copied.push_back({path, folder.copy / name, kind});
        }
        continue;
      }
      if (const auto scripts = script_folder(agent, name)) {
        out.own.emplace_back(path, *scripts);
        continue;
      }
      out.places.push_back({path, true, Why::login});
    }
  }

  // A program the run found: its folder read-only, or where that folder is shared or
  // private, the file alone; and the same for the file a link names, whose whole
  // package is given where it lies in a `node_modules` folder. One reached through a
  // link the agent may have made is given nothing, and where it lies in a place the
  // agent may write, what its link leads to is not.
  void program(const fs::path& path, std::vector<Place>& out) const {
    if (!path.is_absolute()) return;
    const fs::path named = path.lexically_normal();
    const Followed followed = follow_links(named);
    if (written_.through(followed)) return;
    file_or_folder(named, out, Why::program);
    const std::optional<fs::path>& real = followed.real;
    if (!real || *real == named || written_.holds(*real)) return;
    if (const auto package = wall_package_of(*real); package && !in_private(*package)) {
      out.push_back({*package, false, Why::program});
    } else {
      file_or_folder(*real, out, Why::program);
    }
  }

 private:
  // The agent's own folder of its sessions on the run's task
  // (`wall_policy::agent_task_sessions`, named by its worktree); none where the run
  // keeps no caches or names no worktree.
  std::optional<fs::path> task_folder(const Reach& reach) const {
    if (scene_.caches.empty() || !reach.workspace) return std::nullopt;
    const fs::path worktree = wall_real(*reach.workspace).value_or(reach.workspace->lexically_normal());
    return scene_.caches / agent_name(reach.agent) / wall_policy::agent_task_sessions / repository_key(worktree);
  }

  // The agent's own folder for one of its session folders `name` that holds scripts
  // it runs (`wall_policy::agent_script_folders`); none for another folder, or where
  // the run keeps no caches.
  std::optional<fs::path> script_folder(privacy::Agent agent, const fs::path& name) const {
    if (scene_.caches.empty()) return std::nullopt;
    for (const wall_policy::AgentFolder& scripts : wall_policy::agent_script_folders) {
      if (scripts.agent == agent && name == scripts.name) {
        return scene_.caches / agent_name(agent) / wall_policy::agent_session_scripts / scripts.name;
      }
    }
    return std::nullopt;
  }

  // Whether `path` is a program folder of an agent's own places in a home.
  bool program_folder(const fs::path& path) const {
    for (const fs::path& home : scene_.homes) {
      for (std::string_view folder : wall_policy::agent_program_folders) {
        if (path == home / folder) return true;
      }
    }
    return false;
  }

  // A file's folder, read-only, or where that folder is shared or private, the file
  // alone.
  void file_or_folder(const fs::path& file, std::vector<Place>& out, Why why) const {
    const fs::path parent = file.parent_path();
    if (shared(parent) || in_private(parent)) {
      out.push_back({file, false, why});
    } else {
      out.push_back({parent, false, why});
    }
  }

  // The packages of the programs a folder of the PATH holds as links (pipx's and
  // `uv tool`'s in `~/.local/bin`, npm's with a prefix in the home): each package
  // folder a link leads to, read-only, and with `more` the same for the links in its
  // own `bin` (a virtual environment's interpreter, installed by uv or pyenv),
  // nothing else around them; a target in a system folder or a private place is
  // left as it is, and so is one that is no program (a key's file, a shell's history
  // linked there), which the agent has no reason to run.
  void linked(const fs::path& folder, std::vector<Place>& out, int more) const {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind;
      if (!it->is_symlink(kind)) continue;
      // (A link whose way passes a place the agent may write leads where the agent
      // chose: nothing of it is given.)
      const Followed followed = follow_links(it->path());
      const std::optional<fs::path>& real = followed.real;
      if (!real || written_.made(followed) || boundary::within(*real, folder) || wall_in_system_folder(*real) ||
          !wall_runnable(*real)) {
        continue;
      }
      hops(it->path(), out);
      const auto package = package_folder(*real);
      if (!package || in_private(*package)) {
        // (A program of no package: its `bin`, or where it lies elsewhere, a script in
        // a project's folder, the file alone.)
        if (in_private(*real)) continue;
        if (real->parent_path().filename() == "bin") {
          file_or_folder(*real, out, Why::toolchain);
        } else {
          out.push_back({*real, false, Why::toolchain});
        }
        continue;
      }
      if (!linked_.insert(package->native()).second) continue;
      installation(*package, *package, out);
      if (more > 0) linked(*package / "bin", out, more - 1);
    }
  }

  // The links a link leads through before its target (`~/bin/X` to `~/links/X` to
  // a package's program), each put back as the same link, and each as it is named
  // where a folder on its way is a link (uv's Python through the link of its minor
  // version): where neither shared nor private, so that the first one leads inside
  // where it does outside.
  void hops(const fs::path& link, std::vector<Place>& out) const {
    fs::path at = link;
    for (int hop = 0; hop < link_hops; ++hop) {
      std::error_code error;
      const fs::path target = fs::read_symlink(at, error);
      if (error) return;
      at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
      if (shared(at) || in_private(at)) return;
      const bool more = wall_is_link(at);
      if (more || wall_real(at) != at) out.push_back({at, false, Why::toolchain});
      if (!more) return;
    }
  }

  // Whether the real folder above a `bin` is a tool's installation: by what it is,
  // and none of a home's own.
  bool tool_folder(const fs::path& folder) const {
    return !home_folder(folder) && install_prefix(folder, home_folder(folder.parent_path()));
  }

  // A tool's installation given whole, as `path` names it (`real` where it lies), and
  // what in it is the person's hidden (a Homebrew prefix's `var`).
  void installation(const fs::path& path, const fs::path& real, std::vector<Place>& out) const {
    const std::size_t before = out.size();
    folder(path, out);
    if (out.size() == before) return;
    for (fs::path& part : personal_parts(real)) personal_.push_back(std::move(part));
  }

  // A place of `private_` that holds secrets, the private place it belongs to, and
  // how: by its name, where it really lies, where a link in it leads.
  struct SecretPlace {
    enum class Way { named, real, target };
    fs::path path;
    fs::path place;
    Way way;
  };

  const Scene& scene_;
  Written written_;
  std::vector<fs::path> private_;
  std::vector<SecretPlace> secret_;
  std::vector<fs::path> targets_;
  std::vector<fs::path> home_folders_;  // `wall_policy::home_folders` of each home, named and real
  std::vector<Unwalked> unwalked_;
  bool given_root_;
  mutable std::unordered_set<std::string> linked_;  // the package folders given so far
  mutable std::vector<fs::path> personal_;          // the person's parts of the installations given
};

// The agent's own caches: each cache place of each home, and each place a cache
// variable names outside them, as a folder in the agent's caches.
void wall_caches(const Scene& scene, const Reach& reach, const WallGiving& giving, Given& out) {
  const std::optional<fs::path> folder = caches_folder(scene, reach);
  std::vector<fs::path> places;
  for (const fs::path& home : scene.homes) {
    for (std::string_view cache : wall_policy::cache_places) {
      const fs::path place = home / cache;
      places.push_back(place);
      // (Each is one mount more at every start: one of a tool the home has no folder
      // of is the run's own in the home's layer, thrown away with it.)
      const auto among = [cache](std::span<const std::string_view> list) {
        return std::find(list.begin(), list.end(), cache) != list.end();
      };
      const bool always = among(wall_policy::fresh_cache_places) ||
                          (reach.agent == privacy::Agent::none && among(wall_policy::command_cache_places));
      const bool tool = wall_entry_exists(place) ||
                        (place.parent_path() != home && wall_entry_exists(place.parent_path()));
      if (folder && (always || tool)) out.own.emplace_back(place, *folder / cache);
    }
  }
  for (std::string_view name : wall_policy::cache_variables) {
    const auto named = wall_absolute(wall_variable(reach.environment, name));
    if (!named) continue;
    const fs::path path = named->lexically_normal();
    if (wall_within_any(path, places) || wall_within_any(path, scene.temporary)) continue;
    const auto real = wall_real(path);
    if (!folder || !real || !wall_is_folder(*real) || giving.home_folder(path) || giving.home_folder(*real)) {
      // Missing, or one of a home's own folders (the home, `~/.local`), which would
      // be the agent's and kept between its runs: the tool falls back to its place in
      // the home, which is the agent's.
      out.unset.emplace_back(name);
      continue;
    }
    const fs::path own = *folder / wall_policy::agent_cache_variables / name;
    out.own.emplace_back(giving.in_home(path) ? path : *real, own);
  }
  for (const wall_policy::ToolHome& tool : wall_policy::tool_homes) {
    const auto named = wall_absolute(wall_variable(reach.environment, tool.name));
    if (!named) continue;
    const fs::path path = named->lexically_normal();
    const auto at_home = [&](const fs::path& home) { return path == home / tool.place; };
    if (std::any_of(scene.homes.begin(), scene.homes.end(), at_home)) continue;
    const auto real = wall_real(path);
    if (!folder || !real || !wall_is_folder(*real) || giving.home_folder(path) || giving.home_folder(*real)) {
      out.unset.emplace_back(tool.name);
      continue;
    }
    const fs::path place = giving.in_home(path) ? path : *real;
    out.own.emplace_back(place, *folder / wall_policy::agent_cache_variables / tool.name);
    out.places.push_back({place / tool.programs, false, Why::toolchain});
  }
}


// ---- the gifts: what a home is given, one function a gift ----

// What the run gives, and a step's output: its places, read-only or writable. A
// check's checkout is read-only and sealed, so that no write of the check's reaches
// the change; what the check builds goes to the writable places the run names,
// outside it.
// (A place of the run's or the settings' that is a private place holding secrets,
// or lies in one, by whatever name, is not given: the private places stay hidden
// in every place given.)
void wall_give_run(const Scene&, const Reach& reach, WallGiving& giving, Given& out) {
  for (const privacy::Allowed& place : reach.allowed) {
    const bool work = reach.workspace && place.path.lexically_normal() == reach.workspace->lexically_normal();
    if (!work && giving.secret_of(place.path)) continue;
    out.places.push_back({place.path, place.write, work ? Why::workspace : Why::given});
  }
  for (const fs::path& path : reach.output) out.places.push_back({path, true, Why::output});
}

// The places the person's settings give every agent (one that is not given is said:
// the run's record and its output name the setting): none that is or holds a home or
// a folder the sandbox has of its own, none in a private place that holds secrets,
// and none at all where a private folder's walk for its links stopped short, whose
// links past its bound may lead into any of them.
void wall_give_settings(const Scene& scene, const Reach& reach, WallGiving& giving, Given& out) {
  for (const privacy::Allowed& place : reach.settings) {
    if (!giving.unwalked().empty()) {
      out.refused.push_back(
          {place, fmt::format("where a link in the private place {} may lead, past the bound its look for links "
                              "stopped at",
                              platform::text::path_text(giving.unwalked().front().place))});
    } else if (auto why = wall_sandbox_own(scene, place.path)) {
      out.refused.push_back({place, std::move(*why)});
    } else if (auto why = giving.secret_of(place.path)) {
      out.refused.push_back({place, std::move(*why)});
    } else {
      out.places.push_back({place.path, place.write, Why::settings});
    }
  }
}

// The run's sealed paths, and a check's checkout, read-only and sealed.
void wall_give_sealed(const Scene&, const Reach& reach, WallGiving&, Given& out) {
  for (const fs::path& path : reach.sealed) out.sealed.push_back({path, false, Why::sealed});
  if (reach.checkout) {
    out.places.push_back({*reach.checkout, false, Why::checkout});
    out.sealed.push_back({*reach.checkout, false, Why::checkout});
  }
}

// The agent's own login, configuration and session state. Where the homes have
// layers, its folders as `agent_folder` gives them (its configuration and login
// copies); without layers, all of them writable, and the folder its variable names
// for its login.
void wall_give_login(const Scene& scene, const Reach& reach, WallGiving& giving, Given& out) {
  if (reach.layers.empty()) {
    for (const wall_policy::ConfigVariable& config : wall_policy::config_variables) {
      if (config.agent != reach.agent) continue;
      if (auto folder = wall_absolute(wall_variable(reach.environment, config.name))) {
        out.places.push_back({folder->lexically_normal(), true, Why::login});
      }
    }
  }
  for (const WallAgentFolder& folder : wall_agent_folders(scene, reach)) giving.agent_folder(folder, reach, out);
}

// In each home: the agent's own places, writable where the home has no layer; the
// files of its own the copies' table names in the home itself (Claude Code's
// configuration file), copies in the home's layer; and the program folders in its
// own places, read-only.
void wall_give_home_own(const Scene& scene, const Reach& reach, WallGiving&, Given& out) {
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    const fs::path& home = scene.homes[at];
    std::vector<fs::path> own_folders;
    for (const privacy::Place& place : privacy::places()) {
      if (!wall_agents_own(place, reach.agent)) continue;
      const fs::path path = home / place.path;
      if (place.shape != privacy::Shape::file) own_folders.push_back(path);
      if (at >= reach.layers.size()) out.places.push_back({path, true, Why::login});
    }
    if (at < reach.layers.size()) {
      for (const wall_policy::AgentCopy& row : wall_policy::agent_copies) {
        if (row.agent == reach.agent && row.of == wall_policy::CopyOf::home_file) {
          out.copied.push_back({home / row.path, reach.layers[at] / row.path, row.kind});
        }
      }
    }
    // (Only in an own folder the person has: one that lies in the home's layer is
    // thrown away with it, and nothing outside runs from there.)
    std::erase_if(own_folders, [](const fs::path& path) { return !wall_entry_exists(path); });
    for (std::string_view folder : wall_policy::agent_program_folders) {
      if (wall_within_any(home / folder, own_folders)) out.programs.push_back(home / folder);
    }
  }
}

// The toolchains: the folders of the program's PATH and those it is started from,
// the toolchain homes and what the toolchain variables name, read-only; the places
// given writable so far are the agent's, where no link is followed.
void wall_give_toolchains(const Scene& scene, const Reach& reach, WallGiving& giving, Given& out) {
  giving.note_written(out);
  std::vector<fs::path> folders = reach.readable;
  if (auto path = wall_variable(reach.environment, "PATH")) {
    for (fs::path& folder : path_folders(*path)) folders.push_back(std::move(folder));
  }
  folders.insert(folders.end(), scene.searched.begin(), scene.searched.end());
  for (const fs::path& folder : folders) giving.path_folder(folder, out.places);
  for (const fs::path& home : scene.homes) {
    for (std::string_view place : wall_policy::toolchain_places) giving.folder(home / place, out.places);
  }
  // (Outside the homes most are in sight already, and such a mount is left out; not
  // where the root is given, nor in a shared temporary folder, which the run's own
  // replaces.)
  for (std::string_view name : wall_policy::toolchain_variables) {
    if (auto folder = wall_absolute(wall_variable(reach.environment, name))) giving.folder(*folder, out.places);
  }
}

// git's identity: its ignore and attribute files read-only; its configuration, and
// every other git configuration file in sight, the run's copies without credentials
// in their places, as `wrap` made them (none made: none given).
void wall_give_identity(const Scene& scene, const Reach& reach, WallGiving&, Given& out) {
  for (const fs::path& home : scene.homes) {
    for (std::string_view file : wall_policy::git_identity) out.places.push_back({home / file, false, Why::identity});
  }
  out.git_configs = reach.git_copies;
}

// The programs the run found, read-only.
void wall_give_programs(const Scene&, const Reach& reach, WallGiving& giving, Given& out) {
  for (const fs::path& program : reach.programs) giving.program(program, out.places);
}

// What is hidden beside the private places: what the program's environment names of
// outside services, and the real places the links in the private folders lead to;
// and the private folders whose walk stopped short.
void wall_give_hidden(const Scene&, const Reach& reach, WallGiving& giving, Given& out) {
  out.hidden = outside_services([&reach](std::string_view name) { return wall_variable(reach.environment, name); });
  out.hidden.insert(out.hidden.end(), giving.private_targets().begin(), giving.private_targets().end());
  out.hidden.insert(out.hidden.end(), giving.personal_parts_given().begin(), giving.personal_parts_given().end());
  out.unwalked = giving.unwalked();
  out.given_root = giving.given_root();
}

// What a home is given, one gift a line, in the order `given` fills them.
using WallGift = void (*)(const Scene&, const Reach&, WallGiving&, Given&);
constexpr WallGift wall_gifts[] = {
    wall_give_run,
    wall_give_settings,
    wall_give_sealed,
    wall_give_login,
    wall_give_home_own,
    [](const Scene& scene, const Reach& reach, WallGiving& giving, Given& out) {
      wall_caches(scene, reach, giving, out);
    },
    wall_give_toolchains,
    wall_give_identity,
    wall_give_programs,
    wall_give_hidden,
};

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

std::vector<fs::path> written_places(const Scene& scene, const Reach& reach) {
  std::vector<fs::path> out;
  if (reach.workspace) out.push_back(*reach.workspace);
  for (const std::vector<privacy::Allowed>* places : {&reach.allowed, &reach.settings}) {
    for (const privacy::Allowed& place : *places) {
      // (A place of the settings that is never given is nobody's to write.)
      if (place.write && (places != &reach.settings || !wall_sandbox_own(scene, place.path))) {
        out.push_back(place.path);
      }
    }
  }
  out.insert(out.end(), reach.output.begin(), reach.output.end());
  if (reach.checkout) out.push_back(*reach.checkout);
  out.insert(out.end(), reach.written.begin(), reach.written.end());
  out.insert(out.end(), reach.layers.begin(), reach.layers.end());
  if (!reach.own.empty()) out.push_back(reach.own);
  if (!scene.caches.empty()) out.push_back(scene.caches);
  return out;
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

Given given(const Scene& scene, const Reach& reach) {
  Given out;
  WallGiving giving(scene, reach);
  for (const WallGift give : wall_gifts) give(scene, reach, giving, out);
  return out;
}

}  // namespace quorb_boundary::wall
