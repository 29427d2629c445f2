#include "quorb_boundary/wall.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/append.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_boundary/agent_kept.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_links.h"
#include "quorb_boundary/wall_policy.h"
#include "user_home/user_home.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The order of mounts at one depth: a hiding first, then a guard's read-only rule,
// then what is put back, then the agent's own folders, then a sealed path.
enum class WallRank { hide = 0, guard_deny = 1, put_back = 2, own = 3, sealed = 4 };

// What a mount leaves at its path and below for the mounts that follow.
enum class WallSight { hidden, read_only, writable };

struct WallOp {
  Mount mount;
  std::size_t depth;
  WallRank rank;
  bool always;  // applies whatever is there already
};

std::size_t wall_depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// The canonical form of a path that exists (links followed); none otherwise.
std::optional<fs::path> wall_real(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

bool wall_is_folder(const fs::path& real) {
  std::error_code error;
  return fs::is_directory(real, error);
}

// Whether anything is at `path`, a link included.
bool wall_entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool wall_is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the place is the running agent's own.
bool wall_agents_own(const privacy::Place& place, privacy::Agent agent) {
  return place.owner != privacy::Agent::none && place.owner == agent;
}

bool wall_within_any(const fs::path& path, std::span<const fs::path> bases) {
  return std::any_of(bases.begin(), bases.end(), [&](const fs::path& base) { return boundary::within(path, base); });
}

WallSight wall_sight_of(Mount::How how) {
  switch (how) {
    case Mount::How::empty_folder:
    case Mount::How::cover:
    case Mount::How::replace: return WallSight::hidden;
    case Mount::How::keep_read_only:
    case Mount::How::borrow: return WallSight::read_only;
    case Mount::How::keep:
    case Mount::How::link: break;
  }
  return WallSight::writable;
}

MountPoint::Kind wall_point_kind(const Mount& mount) {
  switch (mount.how) {
    case Mount::How::empty_folder:
    case Mount::How::replace:
    case Mount::How::borrow: return MountPoint::Kind::folder;
    case Mount::How::cover: return MountPoint::Kind::file;
    case Mount::How::link: return MountPoint::Kind::link;
    case Mount::How::keep:
    case Mount::How::keep_read_only: break;
  }
  return wall_is_folder(mount.path) ? MountPoint::Kind::folder : MountPoint::Kind::file;
}

// The mounts taken so far, by path: the nearest one at or above a path is found in
// steps of that path's depth, whatever their number, so that a plan of thousands of
// mounts is laid out in milliseconds.
class WallMounted {
 public:
  void add(const WallOp* op) {
    if (op->mount.how != Mount::How::link) nearest_[op->mount.path.native()] = op;
    taken_.insert(key(op->mount));
  }

  // Whether the same mount was taken already.
  bool has(const Mount& mount) const { return taken_.contains(key(mount)); }

  // The last mount taken at or above `path`, links aside.
  const WallOp* under(const fs::path& path) const {
    for (fs::path at = path;; at = at.parent_path()) {
      if (const auto found = nearest_.find(at.native()); found != nearest_.end()) return found->second;
      if (at.empty() || at == at.parent_path()) return nullptr;
    }
  }

 private:
  static std::string key(const Mount& mount) {
    std::string out(1, static_cast<char>('0' + static_cast<int>(mount.how)));
    out += mount.path.native();
    out += '\0';
    out += mount.source.native();
    return out;
  }

  std::unordered_map<std::string, const WallOp*> nearest_;
  std::unordered_set<std::string> taken_;
};

class WallPlan {
 public:
  // `own`: the folders of the run's own (its folder and the homes' layers), removed
  // with the run.
  // With `given_root`, nothing of the root is there but what the mounts give.
  WallPlan(fs::path empty_file, std::vector<fs::path> own, bool given_root)
      : empty_file_(std::move(empty_file)), own_(std::move(own)), given_root_(given_root) {}

  void hide(const fs::path& path) {
    const auto real = wall_real(path);
    if (!real) return;
    if (wall_is_folder(*real)) {
      add({Mount::How::empty_folder, *real, {}, Why::hidden}, WallRank::hide);
    } else {
      add({Mount::How::cover, *real, empty_file_, Why::hidden}, WallRank::hide);
    }
  }

  // A home's layer, or an empty folder, over the whole home, whatever is there.
  void cover_home(const fs::path& home, const std::optional<fs::path>& layer) {
    if (layer) {
      add({Mount::How::replace, home, *layer, Why::home}, WallRank::hide, true);
    } else {
      add({Mount::How::empty_folder, home, {}, Why::home}, WallRank::hide, true);
    }
  }

  // A folder of the run's own in the place of `path` (with `always`, also where
  // nothing before it is in sight).
  void replace(const fs::path& path, const fs::path& source, Why why, bool always = false) {
    if (const auto real = wall_real(path); real && wall_is_folder(*real)) {
      add({Mount::How::replace, *real, source, why}, WallRank::hide, always);
    }
  }

  // Puts `path` back as it is, where something before it hid it or (for a writable
  // one) left it read-only. The first link on the way to it is put back as the
  // same link where it is hidden, so that the path reads inside as it does outside.
  void put_back(const fs::path& path, bool write, Why why) {
    const fs::path named = path.lexically_normal();
    fs::path at;
    for (const fs::path& part : named) {
      at /= part;
      if (at.has_relative_path() && wall_is_link(at)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(at, error);
        if (!error) add({Mount::How::link, at, target, why}, WallRank::put_back);
        break;
      }
    }
    if (const auto real = wall_real(named)) {
      add({write ? Mount::How::keep : Mount::How::keep_read_only, *real, {}, why}, WallRank::put_back);
    }
  }

  // The link at `path` as the same link, where what lies under it is hidden.
  void link(const fs::path& path, Why why) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (!error) add({Mount::How::link, path.lexically_normal(), target, why}, WallRank::put_back);
  }

  // The agent's own folder in the place of `path`, whatever is there.
  void own(const fs::path& path, const fs::path& folder, Why why = Why::cache) {
    add({Mount::How::replace, path.lexically_normal(), folder, why}, WallRank::own, true);
  }

  void guard_rule(const source::Rule& rule) {
    add({rule.writable ? Mount::How::keep : Mount::How::keep_read_only, rule.path, {}, Why::guard},
        rule.writable ? WallRank::put_back : WallRank::guard_deny, !rule.writable);
  }

  void seal(const fs::path& path, Why why) {
    if (const auto real = wall_real(path)) add({Mount::How::keep_read_only, *real, {}, why}, WallRank::sealed, true);
  }

  // `source`, a place of this computer, read-only at `path`, whatever is there.
  void borrow(const fs::path& path, const fs::path& source, Why why) {
    if (const auto real = wall_real(source)) add({Mount::How::borrow, path, *real, why}, WallRank::sealed, true);
  }

  // `path` read-only where it is, an empty read-only folder where nothing is.
  // An empty one, or a missing one, is an empty read-only folder, whose mount point
  // (made, or left by another run's sandbox) is removed again with the run.
  void seal_or_fill(const fs::path& path) {
    std::error_code error;
    if (wall_entry_exists(path) && !(fs::is_directory(path, error) && fs::is_empty(path, error))) {
      seal(path, Why::program_folder);
      return;
    }
    fill_missing(path, true, Why::program_folder);
    if (wall_entry_exists(path)) emptied_.insert(path.native());
  }

  // The run's own empty file, or an empty folder, where nothing is yet: bubblewrap
  // makes an empty file or folder there as the mount's point.
  void fill_missing(const fs::path& path, bool folder, Why why) {
    if (folder) {
      add({Mount::How::empty_folder, path, {}, why}, WallRank::sealed, true);
    } else {
      add({Mount::How::cover, path, empty_file_, why}, WallRank::sealed, true);
    }
  }

  // The mounts in order, and the mount points they make on this computer.
  std::pair<std::vector<Mount>, std::vector<MountPoint>> ordered() && {
    std::stable_sort(ops_.begin(), ops_.end(), [](const WallOp& a, const WallOp& b) {
      return std::pair(a.depth, a.rank) < std::pair(b.depth, b.rank);
    });
    WallMounted kept;
    std::vector<const WallOp*> changing;
    for (const WallOp& op : ops_) {
      if (!changes_something(op, kept)) continue;
      kept.add(&op);
      changing.push_back(&op);
    }
    std::vector<Mount> out;
    std::vector<MountPoint> made;
    WallMounted placed;
    out.reserve(changing.size());
    for (const WallOp* op : changing) {
      if (!point_made(*op, placed, made)) continue;
      placed.add(op);
      out.push_back(op->mount);
    }
    std::stable_sort(made.begin(), made.end(),
                     [](const MountPoint& a, const MountPoint& b) { return wall_depth(a.path) > wall_depth(b.path); });
    return {std::move(out), std::move(made)};
  }

 private:
  // What the mounts kept so far leave at `path`: the nearest of them at or above it
  // decides; the root is read-only, or where it is given, empty.
  WallSight sight_at(const fs::path& path, const WallMounted& kept) const {
    const WallOp* nearest = kept.under(path);
    if (nearest) return wall_sight_of(nearest->mount.how);
    return given_root_ ? WallSight::hidden : WallSight::read_only;
  }

  // Whether the mount changes what the program sees: a hiding of what is gone
  // already, a writable path put back where it is writable, or a read-only one or a
  // link where it is visible, would only add a mount point (which a rename cannot
  // replace). A home's cover, the agent's own folders, a guard's read-only rule and a
  // sealed path always apply.
  bool changes_something(const WallOp& op, const WallMounted& kept) const {
    if (kept.has(op.mount)) return false;
    if (op.always) return true;
    const WallSight now = sight_at(op.mount.path, kept);
    switch (op.mount.how) {
      case Mount::How::empty_folder:
      case Mount::How::cover:
      case Mount::How::replace: return now != WallSight::hidden;
      case Mount::How::keep: return now != WallSight::writable;
      case Mount::How::keep_read_only:
      case Mount::How::link:
      case Mount::How::borrow: break;
    }
    return now == WallSight::hidden;
  }

  // Whether the mount's point is there or can be made: where the path is missing,
  // bubblewrap makes it (and the folders on the way) in whatever lies under it. In a
  // folder of the run's own or an empty folder that is the run's own; in a place of
  // this computer bound writable it is listed in `made`, to be removed after the
  // run; in a read-only place it cannot be made, and the mount is left out.
  bool point_made(const WallOp& op, const WallMounted& placed, std::vector<MountPoint>& made) const {
    const WallOp* below = placed.under(op.mount.path);
    fs::path host = op.mount.path;
    fs::path base = fs::path("/");
    bool writable = false;
    if (below) {
      switch (below->mount.how) {
        case Mount::How::empty_folder: return true;
        case Mount::How::cover: return false;
        case Mount::How::replace:
          if (wall_within_any(below->mount.source, own_)) return true;
          host = below->mount.source / op.mount.path.lexically_relative(below->mount.path);
          base = below->mount.source;
          writable = true;
          break;
        case Mount::How::keep: writable = true; [[fallthrough]];
        case Mount::How::keep_read_only: base = below->mount.path; break;
        case Mount::How::borrow:
          host = below->mount.source / op.mount.path.lexically_relative(below->mount.path);
          base = below->mount.source;
          break;
        case Mount::How::link: break;
      }
    } else if (given_root_) {
      return true;  // in the sandbox's own empty root
    }
    if (wall_entry_exists(host)) {
      if (emptied_.contains(host.native())) made.push_back({MountPoint::Kind::folder, host});
      return true;
    }
    if (!writable) return false;
    made.push_back({wall_point_kind(op.mount), host});
    for (fs::path folder = host.parent_path(); boundary::within(folder, base) && folder != base && !folder.empty();
         folder = folder.parent_path()) {
      if (wall_entry_exists(folder)) break;
      made.push_back({MountPoint::Kind::folder, folder});
      if (folder == folder.parent_path()) break;
    }
    return true;
  }

  void add(Mount mount, WallRank rank, bool always = false) {
    const std::size_t depth = wall_depth(mount.path);
    ops_.push_back({std::move(mount), depth, rank, always});
  }

  fs::path empty_file_;
  std::vector<fs::path> own_;
  bool given_root_;
  std::vector<WallOp> ops_;
  std::unordered_set<std::string> emptied_;  // empty program folders filled where they are
};

// The writable places of the entry's rules, each once.
class WallWrites {
 public:
  // Adds a place unless it lies in one added before.
  void add(const fs::path& path) {
    const auto real = wall_real(path);
    if (!real) return;
    for (fs::path at = *real;; at = at.parent_path()) {
      if (folder_set_.contains(at.native())) return;
      if (at.empty() || at == at.parent_path()) break;
    }
    if (wall_is_folder(*real)) {
      folder_set_.insert(real->native());
      beneath_.push_back(*real);
    } else if (file_set_.insert(real->native()).second) {
      files_.push_back(*real);
    }
  }
  const std::vector<fs::path>& folders() const { return beneath_; }
  const std::vector<fs::path>& files() const { return files_; }

 private:
  std::vector<fs::path> beneath_;
  std::vector<fs::path> files_;
  std::unordered_set<std::string> folder_set_;
  std::unordered_set<std::string> file_set_;
};

// The value of a service variable as a path: absolute, or none.
std::optional<fs::path> wall_absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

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

// The folder name of an agent's own caches.
std::string_view wall_agent_name(privacy::Agent agent) {
  switch (agent) {
    case privacy::Agent::claude: return "claude";
    case privacy::Agent::codex: return "codex";
    case privacy::Agent::devin: return "devin";
    case privacy::Agent::opencode: return "opencode";
    case privacy::Agent::grok: return "grok";
    case privacy::Agent::none: break;
  }
  return "commands";
}

// The last value of `name` in the environment, if set.
std::optional<std::string> wall_variable(const std::vector<std::pair<std::string, std::string>>& environment,
                                         std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [key, value] : environment) {
    if (key == name) out = value;
  }
  return out;
}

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

// The folder a program installed as a package keeps what it runs with in: its
// package inside `node_modules`, else the prefix above the `bin` folder that holds
// it where that is laid out as a tool's (`install_prefix`: a pipx or `uv tool`
// virtual environment, a Python or Node installation); none for a file elsewhere,
// nor for a `bin` in any other folder (a person's dotfiles).
std::optional<fs::path> wall_package_folder(const fs::path& file) {
  if (auto package = wall_package_of(file)) return package;
  const fs::path folder = file.parent_path();
  if (folder.filename() == "bin" && folder.has_parent_path() && install_prefix(folder.parent_path())) {
    return folder.parent_path();
  }
  return std::nullopt;
}

bool wall_in_system_folder(const fs::path& path) {
  const auto folders = plan::system_folders();
  return std::any_of(folders.begin(), folders.end(),
                     [&path](std::string_view folder) { return boundary::within(path, fs::path(folder)); });
}

// An agent's folder of its login and state, and where inside the wall what is
// copied of it goes: its place in the home's layer, or a folder of the run's own in
// its place (`stand_in`) where it lies outside the homes; `whole`: all of it is
// configuration.
// `link`: the link it is reached through (a `~/.claude` that leads elsewhere), put
// back as the same link; the folder is then its target, with a stand-in.
struct WallAgentFolder {
  fs::path path;
  fs::path copy;
  bool stand_in = false;
  bool whole = false;
  std::optional<fs::path> link = std::nullopt;
};

// The agent's folders of its login and state that the run copies of: those of each
// home with a layer, and the one its variable names (`wall_policy::config_variables`).
std::vector<WallAgentFolder> wall_agent_folders(const Scene& scene, const Reach& reach);

// Whether `name` is the name of one of the agent's login files (".credentials.json",
// "auth.json", ...).
bool wall_login_name(privacy::Agent agent, const fs::path& name) {
  for (const privacy::Place& place : privacy::places()) {
    if (place.owner == agent && place.shape == privacy::Shape::file && place.secret == privacy::Secret::whole &&
        fs::path(place.path).has_parent_path() && fs::path(place.path).filename() == name) {
      return true;
    }
  }
  return false;
}

bool wall_configuration_folder(privacy::Agent agent, const fs::path& name) {
  return std::any_of(
      wall_policy::agent_configuration_folders.begin(), wall_policy::agent_configuration_folders.end(),
      [&](const wall_policy::AgentFolder& folder) { return folder.agent == agent && name == fs::path(folder.name); });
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

// The places of the scene and the reach the agent may write in some wall of the run:
// its workspace, the writable places the run and the settings give, a step's output,
// a check's checkout and the checkout a check's copy is made from, the homes' layers
// and the run's own folder, and the agents' caches.
void wall_written_by_reach(const Scene& scene, const Reach& reach, Written& out) {
  if (reach.workspace) out.add(*reach.workspace);
  for (const std::vector<privacy::Allowed>* places : {&reach.allowed, &reach.settings}) {
    for (const privacy::Allowed& place : *places) {
      if (place.write) out.add(place.path);
    }
  }
  for (const fs::path& path : reach.output) out.add(path);
  if (reach.checkout) out.add(*reach.checkout);
  for (const fs::path& path : reach.written) out.add(path);
  for (const fs::path& layer : reach.layers) out.add(layer);
  if (!reach.own.empty()) out.add(reach.own);
  if (!scene.caches.empty()) out.add(scene.caches);
}

// What `given` asks of the scene and the reach about a folder or program.
class WallGiving {
 public:
  WallGiving(const Scene& scene, const Reach& reach) : scene_(scene) {
    wall_written_by_reach(scene, reach, written_);
    const auto left = [this](const fs::path& real) { return shared(real) || wall_in_system_folder(real); };
    for (const fs::path& home : scene.homes) {
      for (const privacy::Place& place : privacy::places()) {
        if (place.shape == privacy::Shape::holder || wall_agents_own(place, reach.agent)) continue;
        const fs::path path = home / place.path;
        private_.push_back(path);
        if (!wall_entry_exists(path)) continue;
        // Where it lies for real, and where the links inside a private folder lead:
        // hidden as the place is, and never given.
        if (const auto real = wall_real(path); real && *real != path && !left(*real)) private_.push_back(*real);
        // (A personal folder, a browser's profile or another agent's state, none of
        // which holds its secrets as links to elsewhere, is not walked: each can be
        // large, and the walk is paid at every start.)
        if (place.shape != privacy::Shape::folder || place.secret == privacy::Secret::none) continue;
        for (fs::path& target : private_link_targets(path, written_, left)) {
          private_.push_back(target);
          targets_.push_back(std::move(target));
        }
      }
    }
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

  // The real places the links inside the private folders lead to, to be hidden.
  const std::vector<fs::path>& private_targets() const { return targets_; }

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

  bool in_home(const fs::path& path) const {
    const fs::path normal = path.lexically_normal();
    return std::any_of(scene_.homes.begin(), scene_.homes.end(),
                       [&](const fs::path& home) { return normal != home && boundary::within(normal, home); });
  }

  // A folder of programs, read-only, where it is neither shared nor private, nor
  // reached through a link the agent may have made (which leads inside where the
  // agent chose, and no further).
  void folder(const fs::path& path, std::vector<Place>& out, Why why = Why::toolchain) const {
    if (path.is_absolute()) folder(path, follow_links(path), out, why);
  }
  // The same for a path already followed.
  void folder(const fs::path& path, const Followed& followed, std::vector<Place>& out, Why why = Why::toolchain) const {
    if (shared(path) || in_private(path, followed.real) || written_.through(followed)) return;
    out.push_back({path.lexically_normal(), false, why});
  }

  // A folder of the PATH: read-only where it is neither shared nor private, and
  // beside a "bin" folder in a home its "lib" (the libraries of a prefix there:
  // npm's packages, Python's user site). One the agent may write (a virtual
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
    if (normal.filename() == "bin" && in_home(normal)) folder(normal.parent_path() / "lib", out);
    // (Those of a system folder lead into the system folders but where the root is
    // given: `/usr/local/bin/node` to `/opt/node`.)
    if (out.size() > before && (scene_.given_root || !wall_in_system_folder(normal))) linked(normal, out, 1);
  }

  // An agent's folder of its login and state, as it is given where the run copies of
  // it: each file in it (its configuration, and its login, which the run may take
  // back) and each of its configuration folders a copy, or where one is too large to
  // copy, read-only; each other folder of its session state the person's, writable;
  // its program folders as `given` gives them.
  void agent_folder(const WallAgentFolder& folder, privacy::Agent agent, Given& out) const {
    std::error_code error;
    if (!fs::is_directory(folder.path, error)) return;
    if (folder.stand_in) out.stand_ins.emplace_back(folder.path, folder.copy);
    if (folder.link) out.links.push_back(*folder.link);
    for (fs::directory_iterator it(folder.path, error), end; !error && it != end; it.increment(error)) {
      const fs::path name = it->path().filename();
      const fs::path path = folder.path / name;
      if (program_folder(path)) continue;
      std::error_code kind;
      const bool is_folder = it->is_directory(kind);
      if (!is_folder || folder.whole || wall_configuration_folder(agent, name)) {
        if (is_folder && !wall_small_folder(path)) {
          out.places.push_back({path, false, Why::configuration});
        } else {
          const bool login = !is_folder && wall_login_name(agent, name);
          out.copied.push_back({path, folder.copy / name, login ? Copy::Kind::login : Copy::Kind::configuration});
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
  // The agent's own folder for one of its session folders `name` that holds scripts
  // it runs (`wall_policy::agent_script_folders`); none for another folder, or where
  // the run keeps no caches.
  std::optional<fs::path> script_folder(privacy::Agent agent, const fs::path& name) const {
    if (scene_.caches.empty()) return std::nullopt;
    for (const wall_policy::AgentFolder& scripts : wall_policy::agent_script_folders) {
      if (scripts.agent == agent && name == scripts.name) {
        return scene_.caches / wall_agent_name(agent) / wall_policy::agent_session_scripts / scripts.name;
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
  // left as it is.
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
          wall_is_folder(*real)) {
        continue;
      }
      hops(it->path(), out);
      const auto package = wall_package_folder(*real);
      if (!package || shared(*package) || in_private(*package)) {
        if (!in_private(*real)) file_or_folder(*real, out, Why::toolchain);
        continue;
      }
      if (!linked_.insert(package->native()).second) continue;
      out.push_back({*package, false, Why::toolchain});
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

  const Scene& scene_;
  Written written_;
  std::vector<fs::path> private_;
  std::vector<fs::path> targets_;
  mutable std::unordered_set<std::string> linked_;  // the package folders given so far
};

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
      const bool whole = std::find(wall_policy::agent_configuration_places.begin(),
                                   wall_policy::agent_configuration_places.end(),
                                   place.path) != wall_policy::agent_configuration_places.end();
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

// The agent's own caches: each cache place of each home, and each place a cache
// variable names outside them, as a folder in the agent's caches.
void wall_caches(const Scene& scene, const Reach& reach, const WallGiving& giving, Given& out) {
  const std::optional<fs::path> folder =
      scene.caches.empty() ? std::nullopt : std::optional(scene.caches / wall_agent_name(reach.agent));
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
    if (!folder || !real || !wall_is_folder(*real)) {
      // Missing: the tool falls back to its place in the home, which is the agent's.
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
    if (!folder || !real || !wall_is_folder(*real)) {
      out.unset.emplace_back(tool.name);
      continue;
    }
    const fs::path place = giving.in_home(path) ? path : *real;
    out.own.emplace_back(place, *folder / wall_policy::agent_cache_variables / tool.name);
    out.places.push_back({place / tool.programs, false, Why::toolchain});
  }
}

// How a mount is made, as the run's record names it.
std::string_view wall_how_name(Mount::How how) {
  switch (how) {
    case Mount::How::empty_folder: return "empty_folder";
    case Mount::How::cover: return "cover";
    case Mount::How::replace: return "replace";
    case Mount::How::keep: return "keep";
    case Mount::How::keep_read_only: return "keep_read_only";
    case Mount::How::link: return "link";
    case Mount::How::borrow: return "borrow";
  }
  return "other";
}

#if defined(__linux__)
// Why Landlock `version` cannot hold the wall, or nothing: the kernel's lack, or the
// setting's where it lowered the version.
std::optional<boundary::Error> wall_kernel_lacks(const landlock::Version& version) {
  if (version.used >= landlock::scope_abi) return std::nullopt;
  if (version.lowered && version.used < 1) {
    return boundary::Error::setting(fmt::format(
        "{}=0 turns Landlock off for the run's sandbox, which needs it to keep the agent's writes where its work is "
        "and the agent from this account's services (Landlock version {}; this kernel has version {}): unset it or "
        "set it to {} or more",
        landlock::version_variable, landlock::scope_abi, version.kernel, landlock::scope_abi));
  }
  if (version.lowered) {
    return boundary::Error::setting(fmt::format(
        "{}={} has the run's sandbox use Landlock version {}, which lacks the scope of abstract Unix sockets and "
        "signals (Landlock version {}; this kernel has version {}) that keeps the agent from this account's "
        "services: unset it or set it to {} or more",
        landlock::version_variable, version.used, version.used, landlock::scope_abi, version.kernel,
        landlock::scope_abi));
  }
  if (version.used < 1) {
    return boundary::Error::kernel_lacks(fmt::format(
        "Landlock, which keeps the agent's writes where its work is and the agent from this account's services "
        "(Landlock version {}, Linux 6.12 or later, with landlock among the security modules it starts)",
        landlock::scope_abi));
  }
  return boundary::Error::kernel_lacks(fmt::format(
      "Landlock's scope of abstract Unix sockets and signals (Landlock version {}, Linux 6.12 or later; this "
      "kernel has version {}), which keeps the agent from this account's services",
      landlock::scope_abi, version.used));
}

// Why the sandbox program of `system` cannot make the wall here, or nothing.
std::optional<boundary::Error> wall_program_lacks(const privacy::System& system) {
  std::error_code error;
  if (!fs::is_regular_file(system.sandbox_program, error)) {
    return boundary::Error::not_installed(system.sandbox_program);
  }
  if (auto usable = boundary::probe(system.sandbox_program); !usable) {
    return boundary::Error::unusable(system.sandbox_program, usable.error());
  }
  return std::nullopt;
}

// The Landlock version the wall uses on `system`: the kernel's, or the lower one the
// setting names; `Setting` for a setting that is no whole number.
std::expected<landlock::Version, boundary::Error> wall_landlock_version(const privacy::System& system) {
  const int kernel = system.landlock_abi ? system.landlock_abi() : landlock::abi();
  const std::optional<std::string> setting = system.landlock_setting ? system.landlock_setting() : std::nullopt;
  auto version = landlock::version_with(kernel, setting ? std::optional<std::string_view>(*setting) : std::nullopt);
  if (!version) return std::unexpected(boundary::Error::setting(std::move(version.error())));
  return *version;
}

// The folders of the run's own that stand for the scene's homes, new for this
// program, with the files copied into them.
std::expected<std::vector<fs::path>, boundary::Error> wall_layers(const Scene& scene, const fs::path& own) {
  std::vector<fs::path> out;
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    auto made = platform::files::make_temporary_dir(own, "home-");
    if (!made) return std::unexpected(boundary::Error::io(made.error()));
    out.push_back(std::move(*made));
  }
  return out;
}

// The largest file the run copies for the agent.
constexpr std::size_t wall_copy_limit = 64ULL << 20;

// Adds `lines` to the end of a list or record of the run's, made when missing,
// through `writer`.
std::expected<void, boundary::Error> wall_append(const fs::path& file, std::string_view lines,
                                                 platform::files::Writer& writer) {
  auto opened = wall_entry_exists(file) ? platform::append::open_existing(file) : platform::append::create_new(file);
  if (!opened) return std::unexpected(boundary::Error::io(opened.error()));
  if (auto written = platform::append::append_durable(*opened, lines, writer); !written) {
    return std::unexpected(boundary::Error::io(written.error()));
  }
  return {};
}

// Makes the folders an agent keeps its sessions in, in each of its folders that is
// there (`wall_policy::agent_state_folders`).
void wall_make_state_folders(const std::vector<WallAgentFolder>& folders, privacy::Agent agent) {
  for (const WallAgentFolder& folder : folders) {
    std::error_code error;
    if (folder.whole || !fs::is_directory(folder.path, error)) continue;
    for (const wall_policy::AgentFolder& state : wall_policy::agent_state_folders) {
      if (state.agent == agent) (void)platform::files::ensure_private_dir(folder.path / state.name);
    }
  }
}

// Writes a file of the run's own, thrown away with it: in a folder of its own that
// no other process writes, so nothing of it need be whole to others or outlive a
// crash (a write of the person's files is `write_atomic`'s).
std::expected<void, boundary::Error> wall_write_own(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto fd = platform::files::open_private_truncated(path);
  if (!fd) return std::unexpected(boundary::Error::io(fd.error()));
  if (auto written = platform::files::write_all(fd->get(), bytes); !written) {
    return std::unexpected(boundary::Error::io(written.error()));
  }
  if (mode != 0600 && ::fchmod(fd->get(), mode) != 0) {
    return std::unexpected(boundary::Error::io(std::error_code(errno, std::system_category())));
  }
  return {};
}

// What a file the run copied for the agent was (the person's bytes) and what its
// copy starts as (`agent_kept::start`).
struct WallCopied {
  std::string person;
  agent_kept::Start start;
};

agent_kept::What wall_kept_what(const Copy& copy) {
  return copy.kind == Copy::Kind::login ? agent_kept::What::login : agent_kept::What::saves;
}

// Copies one file or folder for the agent; a file that cannot be read is left out
// (the agent starts without it). A login or Claude Code's configuration file starts
// as what the agent kept of it in `kept` (none where empty). What was copied, for a
// file.
std::expected<std::optional<WallCopied>, boundary::Error> wall_copy(const Copy& copy, const fs::path& kept) {
  // (Inside the layer or stand-in folder, which is private already.)
  std::error_code error;
  fs::create_directories(copy.to.parent_path(), error);
  if (error) return std::unexpected(boundary::Error::io(error));
  if (fs::is_directory(copy.from, error)) {
    if (auto copied = platform::files::copy_folder(copy.from, copy.to); !copied) {
      return std::unexpected(boundary::Error::io(copied.error()));
    }
    return std::optional<WallCopied>();
  }
  auto bytes = platform::files::read_file(copy.from, wall_copy_limit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::optional<WallCopied>();
  struct stat st {};
  const mode_t mode = copy.kind == Copy::Kind::configuration && ::stat(copy.from.c_str(), &st) == 0
                          ? static_cast<mode_t>(st.st_mode & 0700)
                          : mode_t{0600};
  WallCopied out{std::move(*bytes), {}};
  out.start = copy.kind == Copy::Kind::configuration ? agent_kept::Start{out.person, {}}
                                                     : agent_kept::start(kept, wall_kept_what(copy), out.person);
  if (auto written = wall_write_own(copy.to, out.start.bytes, mode); !written) {
    return std::unexpected(written.error());
  }
  return std::optional<WallCopied>(std::move(out));
}

// The agent a name of `wall_agent_name` stands for.
privacy::Agent wall_agent_named(std::string_view name) {
  for (privacy::Agent agent : {privacy::Agent::claude, privacy::Agent::codex, privacy::Agent::devin,
                               privacy::Agent::opencode, privacy::Agent::grok}) {
    if (wall_agent_name(agent) == name) return agent;
  }
  return privacy::Agent::none;
}

// Makes the agent's cache and stand-in folders, copies the files and folders the
// layout names, and lists each copy the run may take back (its login, Claude Code's
// configuration file) in the run's own folder, with what it started as, what the
// person's file was and the state of what the agent kept of it in `logins` (none
// where empty).
std::expected<void, boundary::Error> wall_prepare(const Layout& placed, const Reach& reach, const fs::path& logins) {
  for (const std::vector<fs::path>* folders : {&placed.caches, &placed.stand_ins}) {
    for (const fs::path& folder : *folders) {
      if (auto made = platform::files::ensure_private_dir(folder); !made) {
        return std::unexpected(boundary::Error::io(made.error()));
      }
    }
  }
  std::string listed;
  for (const Copy& copy : placed.copies) {
    const fs::path kept = logins.empty() || copy.kind == Copy::Kind::configuration
                              ? fs::path()
                              : agent_kept::file_of(logins, reach.agent, wall_kept_what(copy), copy.from);
    auto copied = wall_copy(copy, kept);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (copy.kind == Copy::Kind::configuration || !*copied) continue;
    const fs::path baseline = Folder::given_in(reach.own) /
                              platform::hex::encode_lower(platform::sha256(copy.to.native()));
    if (std::error_code made; !fs::create_directory(baseline.parent_path(), made) && made) {
      return std::unexpected(boundary::Error::io(made));
    }
    for (const auto& [path, bytes] : {std::pair<fs::path, std::string_view>(baseline, (*copied)->start.bytes),
                                      {agent_kept::person_of(baseline), (*copied)->person},
                                      {agent_kept::state_of(baseline), (*copied)->start.state}}) {
      if (auto written = wall_write_own(path, bytes, 0600); !written) return std::unexpected(written.error());
    }
    const fs::path workspace = reach.workspace.value_or(fs::path());
    for (const std::string_view field :
         {std::string_view(copy.kind == Copy::Kind::login ? "l" : "s"), wall_agent_name(reach.agent),
          std::string_view(copy.from.native()), std::string_view(copy.to.native()), std::string_view(baseline.native()),
          std::string_view(workspace.native()), std::string_view(kept.native())}) {
      listed.append(field);
      listed.push_back('\0');
    }
  }
  if (listed.empty()) return {};
  return wall_append(Folder::copied_in(reach.own), listed, platform::files::unsynced_writer());
}

// Takes back into the person's files what the agent's copies listed in the run's
// own folder `own` may give, and keeps what the agent may keep of them as its own
// (`agent_kept::take_back`).
void wall_take_back(const fs::path& own) {
  auto list = platform::files::read_file(Folder::copied_in(own), wall_copy_limit, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!list) return;
  std::vector<std::string_view> fields;
  for (std::string_view rest = *list; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  constexpr std::size_t listed = 7;
  for (std::size_t at = 0; at + listed <= fields.size(); at += listed) {
    const auto path = [&](std::size_t field) { return fs::path(std::string(fields[at + field])); };
    agent_kept::take_back({fields[at] == "l" ? agent_kept::What::login : agent_kept::What::saves,
                           wall_agent_named(fields[at + 1]), path(2), path(3), path(4), path(5), path(6)});
  }
}

// Adds the mount points the plan makes on this computer to the run's own list, so
// that dropping the run's folder removes them.
std::expected<void, boundary::Error> wall_list_made(const fs::path& own, const std::vector<MountPoint>& made) {
  if (made.empty()) return {};
  std::string lines;
  for (const MountPoint& point : made) {
    lines += point.kind == MountPoint::Kind::folder ? 'd' : point.kind == MountPoint::Kind::file ? 'f' : 'l';
    lines += point.path.string();
    lines += '\0';
  }
  return add_to_record(Folder::made_in(own), lines);
}

// The plan's words refused where they are more than bubblewrap takes, naming the
// folder whose places took the most mounts.
std::optional<boundary::Error> wall_too_long(const std::vector<std::string>& words, const std::vector<Mount>& mounts) {
  if (words.size() <= wall_policy::bubblewrap_arguments) return std::nullopt;
  std::map<fs::path, std::size_t> counts;
  for (const Mount& mount : mounts) ++counts[mount.path.parent_path()];
  const auto most = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return boundary::Error::io_text(fmt::format(
      "the run's sandbox would need {} of bubblewrap's words, more than the {} it takes; {} alone takes {} mounts",
      words.size(), wall_policy::bubblewrap_arguments, most == counts.end() ? "" : most->first.string(),
      most == counts.end() ? 0 : most->second));
}
#endif

// Which runs of this account use a mount point the wall made on this computer:
// each holds a shared lock on the point's lock file from before its sandbox starts
// until its own folder is dropped, and a point is removed only under the exclusive
// lock, when no other run's sandbox can have it mounted (a point removed while it is
// mounted in another sandbox takes that mount away there). The lock files are in
// "/tmp/pellumbrix-walls-UID", which no sandbox shows; where that folder is not this
// account's alone, nothing is locked and nothing removed. A point's lock file goes
// with the point, under the exclusive lock; a run that opened it meanwhile finds it
// gone once it holds its lock and opens it anew. Any thread may call these.
class WallPointLocks {
 public:
  static WallPointLocks& one() {
    static WallPointLocks locks;
    return locks;
  }

  // Takes the shared lock of each point for the run whose own folder is `own`.
  void take(const fs::path& own, const std::vector<MountPoint>& points) {
    if (points.empty()) return;
    const auto folder = lock_folder();
    if (!folder) return;
    std::vector<platform::Fd> taken;
    for (const MountPoint& point : points) {
      const fs::path file = lock_file(*folder, point.path);
      // A few tries: each one that fails lost its file to a run that removed it.
      for (int tries = 0; tries < 8; ++tries) {
        auto fd = platform::locked_file::open_shared_file(file);
        if (!fd || !platform::locked_file::lock(fd->get(), platform::locked_file::Lock::shared)) break;
        if (still_at(fd->get(), file)) {
          taken.push_back(std::move(*fd));
          break;
        }
      }
    }
    const std::lock_guard guard(mutex_);
    auto& held = held_[own.native()];
    for (platform::Fd& fd : taken) held.push_back(std::move(fd));
  }

  // Lets go of the run's locks, then hands each point (in the order given) whose
  // exclusive lock it gets to `remove`, holding that lock meanwhile.
  void release(const fs::path& own, const std::vector<MountPoint>& points,
               const std::function<void(const MountPoint&)>& remove) {
    {
      const std::lock_guard guard(mutex_);
      held_.erase(own.native());
    }
    const auto folder = lock_folder();
    if (!folder) return;
    for (const MountPoint& point : points) {
      const fs::path file = lock_file(*folder, point.path);
      auto fd = platform::locked_file::open_shared_file(file);
      if (!fd) continue;
      auto alone = platform::locked_file::try_lock(fd->get());
      if (!alone || !*alone || !still_at(fd->get(), file)) continue;
      remove(point);
      (void)::unlink(file.c_str());
    }
  }

 private:
  static std::optional<fs::path> lock_folder() {
    const fs::path folder = fs::path("/tmp") / fmt::format("pellumbrix-walls-{}", ::geteuid());
    if (!platform::files::ensure_private_dir(folder)) return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      return std::nullopt;
    }
    return folder;
  }

  static fs::path lock_file(const fs::path& folder, const fs::path& point) {
    return folder / (platform::hex::encode_lower(platform::sha256(point.native())) + ".lock");
  }

  // Whether the lock file open at `fd` is still the one at `file`.
  static bool still_at(int fd, const fs::path& file) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(file.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<platform::Fd>> held_;
};

}  // namespace

std::expected<Folder, boundary::Error> Folder::make(const fs::path& parent) {
  auto made = platform::files::make_temporary_dir(parent, "pellumbrix-wall-");
  if (!made) return std::unexpected(boundary::Error::io(made.error()));
  Folder folder;
  folder.folder_ = boundary::Temporary(*made);
  if (auto tmp = platform::files::ensure_private_dir(folder.temporary()); !tmp) {
    return std::unexpected(boundary::Error::io(tmp.error()));
  }
  if (auto empty = platform::files::write_new(folder.empty_file(), {}, 0444); !empty) {
    return std::unexpected(boundary::Error::io(empty.error()));
  }
  return folder;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    take_back();
    remove_made();
    folder_ = std::move(other.folder_);
  }
  return *this;
}

Folder::~Folder() {
  take_back();
  remove_made();
}

void Folder::take_back() const {
#if defined(__linux__)
  if (!path().empty()) wall_take_back(path());
#endif
}

// Each mount point the wall made on this computer that is still as bubblewrap left
// it (an empty folder, an empty file, a link): removed, deepest first; anything else
// stays.
void Folder::remove_made() const {
  if (path().empty()) return;
  auto list = platform::files::read_file(made_in(path()), 64ULL << 20, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!list) return;
  std::vector<MountPoint> points;
  for (std::string_view rest = *list; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    if (line.size() > 1) {
      const auto kind = line.front() == 'd'   ? MountPoint::Kind::folder
                        : line.front() == 'f' ? MountPoint::Kind::file
                                              : MountPoint::Kind::link;
      points.push_back({kind, fs::path(std::string(line.substr(1)))});
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const MountPoint& a, const MountPoint& b) { return wall_depth(a.path) > wall_depth(b.path); });
  WallPointLocks::one().release(path(), points, [](const MountPoint& point) {
    struct stat st {};
    if (::lstat(point.path.c_str(), &st) != 0) return;
    if (point.kind == MountPoint::Kind::folder && S_ISDIR(st.st_mode)) {
      (void)::rmdir(point.path.c_str());
    } else if ((point.kind == MountPoint::Kind::file && S_ISREG(st.st_mode) && st.st_size == 0) ||
               (point.kind == MountPoint::Kind::link && S_ISLNK(st.st_mode))) {
      (void)::unlink(point.path.c_str());
    }
  });
}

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
  return out;
}

namespace {

// The folders of `reach.connect` that exist, by their real paths, each once.
std::vector<fs::path> wall_connect_folders(const Reach& reach) {
  std::vector<fs::path> out;
  for (const fs::path& path : reach.connect) {
    const auto real = wall_real(path);
    if (real && wall_is_folder(*real) && std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(*real);
  }
  return out;
}

}  // namespace
Given given(const Scene& scene, const Reach& reach) {
  Given out;
  WallGiving giving(scene, reach);
  // What the run gives, and the folder the agent's variable names for its login. A
  // check's checkout is read-only and sealed, so that no write of the check's reaches
  // the change; what the check builds goes to the writable places the run names,
  // outside it.
  for (const privacy::Allowed& place : reach.allowed) {
    const bool work = reach.workspace && place.path.lexically_normal() == reach.workspace->lexically_normal();
    out.places.push_back({place.path, place.write, work ? Why::workspace : Why::given});
  }
  for (const fs::path& path : reach.output) out.places.push_back({path, true, Why::output});
  for (const privacy::Allowed& place : reach.settings) out.places.push_back({place.path, place.write, Why::settings});
  for (const fs::path& path : reach.sealed) out.sealed.push_back({path, false, Why::sealed});
  if (reach.checkout) {
    out.places.push_back({*reach.checkout, false, Why::checkout});
    out.sealed.push_back({*reach.checkout, false, Why::checkout});
  }
  // The agent's own login, configuration and session state. Where the homes have
  // layers, its folders as `agent_folder` gives them (its configuration and login
  // copies), and a file of its own that lies in the home itself (Claude Code's
  // configuration file) a copy in the home's layer, of whose saves the run keeps
  // some; without layers, all of them writable.
  if (reach.layers.empty()) {
    for (const wall_policy::ConfigVariable& config : wall_policy::config_variables) {
      if (config.agent != reach.agent) continue;
      if (auto folder = wall_absolute(wall_variable(reach.environment, config.name))) {
        out.places.push_back({folder->lexically_normal(), true, Why::login});
      }
    }
  }
  for (const WallAgentFolder& folder : wall_agent_folders(scene, reach)) giving.agent_folder(folder, reach.agent, out);
  // And in each home the program folders in them, read-only.
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    const fs::path& home = scene.homes[at];
    std::vector<fs::path> own_folders;
    for (const privacy::Place& place : privacy::places()) {
      if (!wall_agents_own(place, reach.agent)) continue;
      const fs::path path = home / place.path;
      if (place.shape != privacy::Shape::file) own_folders.push_back(path);
      if (at < reach.layers.size()) {
        if (place.shape == privacy::Shape::file && path.parent_path() == home) {
          out.copied.push_back({path, reach.layers[at] / place.path, Copy::Kind::saves});
        }
        continue;
      }
      out.places.push_back({path, true, Why::login});
    }
    // (Only in an own folder the person has: one that lies in the home's layer is
    // thrown away with it, and nothing outside runs from there.)
    std::erase_if(own_folders, [](const fs::path& path) { return !wall_entry_exists(path); });
    for (std::string_view folder : wall_policy::agent_program_folders) {
      if (wall_within_any(home / folder, own_folders)) out.programs.push_back(home / folder);
    }
  }
  wall_caches(scene, reach, giving, out);
  giving.note_written(out);
  // The toolchains: the folders of the program's PATH and those it is started
  // from, the toolchain homes and what the toolchain variables name, read-only.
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
  // git's identity files, and the programs the run found.
  for (const fs::path& home : scene.homes) {
    for (std::string_view file : wall_policy::git_identity) out.places.push_back({home / file, false, Why::identity});
  }
  for (const fs::path& program : reach.programs) giving.program(program, out.places);
  // What the program's environment names of outside services, and the real places
  // the links in the private folders lead to.
  out.hidden = outside_services([&reach](std::string_view name) { return wall_variable(reach.environment, name); });
  out.hidden.insert(out.hidden.end(), giving.private_targets().begin(), giving.private_targets().end());
  return out;
}

Layout layout(const Scene& scene, const Reach& reach, const source::Guard* guard) {
  const Given gift = given(scene, reach);
  std::vector<fs::path> own = reach.layers;
  own.push_back(reach.own);
  WallPlan plan(Folder::empty_file_in(reach.own), std::move(own), scene.given_root);
  Layout out;
  // Of a root that is given, the system folders, read-only (a link among them as the
  // same link).
  if (scene.given_root) {
    for (std::string_view folder : wall_policy::given_root_places) plan.put_back(fs::path(folder), false, Why::system);
  }
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    const std::optional<fs::path> layer = at < reach.layers.size() ? std::optional(reach.layers[at]) : std::nullopt;
    plan.cover_home(scene.homes[at], layer);
    if (!layer) continue;
    if (!wall_real(scene.homes[at])) {
      // A home that is not there (a service account's "/nonexistent") cannot be
      // covered, nor is anything made for it: its layer is the program's home where
      // it names none that is there, at the layer's own path.
      plan.put_back(*layer, true, Why::home);
      out.home = *layer;
    }
  }
  // The copies of the agent's own (into a layer, or a stand-in folder in the place of
  // its folder outside the homes).
  for (const Copy& copy : gift.copied) {
    if (wall_entry_exists(copy.from)) out.copies.push_back(copy);
  }
  for (const auto& [path, folder] : gift.stand_ins) {
    plan.replace(path, folder, Why::login, true);
    out.stand_ins.push_back(folder);
  }
  for (const fs::path& link : gift.links) plan.link(link, Why::login);
  // The private places wherever a given place holds one (elsewhere the home's cover
  // hides them already, and such a hiding is left out).
  for (const fs::path& home : scene.homes) {
    for (const privacy::Place& place : privacy::places()) {
      if (!wall_agents_own(place, reach.agent)) plan.hide(home / place.path);
    }
  }
  if (!scene.runtime.empty()) plan.hide(scene.runtime);
  for (const fs::path& path : scene.outside) plan.hide(path);
  for (const fs::path& path : gift.hidden) plan.hide(path);
  for (const fs::path& path : reach.hidden) {
    if (path.is_absolute()) plan.hide(path);
  }
  std::vector<fs::path> temporary;
  for (const fs::path& shared : scene.temporary) {
    const auto real = wall_real(shared);
    if (!real || std::find(temporary.begin(), temporary.end(), *real) != temporary.end()) continue;
    plan.replace(*real, Folder::temporary_in(reach.own), Why::temporary, true);
    temporary.push_back(*real);
  }
  for (const Place& place : gift.places) plan.put_back(place.path, place.write, place.why);
  for (const auto& [path, folder] : gift.own) {
    plan.own(path, folder);
    out.caches.push_back(folder);
  }
  for (const fs::path& folder : gift.programs) plan.seal_or_fill(folder);

  // The writable places given first, so that each is named in the entry's rules (and
  // the run's record) even where it lies in a home's layer, which is writable too.
  WallWrites writes;
  for (const Place& place : gift.places) {
    if (place.write) writes.add(place.path);
  }
  if (!reach.layers.empty()) {
    for (const fs::path& home : scene.homes) writes.add(home);
  }
  if (out.home) writes.add(*out.home);
  for (const auto& [path, folder] : gift.stand_ins) writes.add(path);
  for (const auto& [path, folder] : gift.own) writes.add(path);
  // The repository's Git folder is the run's own copy inside: no rule of the guard
  // within it applies there.
  const GitPlaces git = git_places(git_folders(reach.workspace, guard), reach.own);
  const auto in_copy = [&git](const fs::path& path) {
    return git.copy && boundary::within(path, git.copy->first) && path != git.copy->first;
  };
  if (guard) {
    for (const fs::path& path : guard->allowed()) {
      if (!in_copy(path)) writes.add(path);
    }
    for (const source::Rule& rule : guard->rules()) {
      if (!in_copy(rule.path)) plan.guard_rule(rule);
    }
  }
  for (const Place& place : gift.sealed) plan.seal(place.path, place.why);
  if (git.copy) {
    plan.own(git.copy->first, git.copy->second, Why::git);
    writes.add(git.copy->first);
  }
  for (const auto& [path, source] : git.borrowed) plan.borrow(path, source, Why::git);
  for (const fs::path& path : git.sealed) plan.seal(path, Why::git);

  auto [mounts, made] = std::move(plan).ordered();
  out.mounts = std::move(mounts);
  out.made = std::move(made);
  out.unset = gift.unset;
  out.write_beneath = writes.folders();
  out.write_beneath.insert(out.write_beneath.end(), temporary.begin(), temporary.end());
  for (std::string_view folder : wall_policy::sandbox_folders) out.write_beneath.emplace_back(std::string(folder));
  out.write_files = writes.files();
  out.connect = wall_connect_folders(reach);
  return out;
}

std::optional<boundary::Error> kernel_lacks(const privacy::System& system) {
#if defined(__linux__)
  auto version = wall_landlock_version(system);
  if (!version) return std::move(version.error());
  return wall_kernel_lacks(*version);
#else
  (void)system;
  return std::nullopt;
#endif
}

std::optional<boundary::Error> sandbox_lacks(const privacy::System& system) {
#if defined(__linux__)
  if (auto lacks = wall_program_lacks(system)) return lacks;
#endif
  return kernel_lacks(system);
}

std::string plan_record(const plan::Plan& plan, const fs::path& program, privacy::Agent agent,
                        const std::vector<MountPoint>& made) {
  using Json = nlohmann::ordered_json;
  const auto paths = [](const auto& list) {
    Json out = Json::array();
    for (const auto& path : list) out.push_back(platform::text::path_text(fs::path(path)));
    return out;
  };
  Json record = Json::object();
  record["program"] = platform::text::path_text(program);
  record["agent"] = std::string(wall_agent_name(agent));
  Json mounts = Json::array();
  Json hidden = Json::array();
  for (const Mount& mount : plan.mounts) {
    Json entry = Json::object();
    entry["how"] = std::string(wall_how_name(mount.how));
    entry["path"] = platform::text::path_text(mount.path);
    if (!mount.source.empty()) entry["source"] = platform::text::path_text(mount.source);
    entry["why"] = std::string(plan::why_name(mount.why));
    mounts.push_back(std::move(entry));
    if (mount.how == Mount::How::empty_folder || mount.how == Mount::How::cover) {
      hidden.push_back(platform::text::path_text(mount.path));
    }
  }
  record["mounts"] = std::move(mounts);
  record["hidden"] = std::move(hidden);
  Json landlock = Json::object();
  landlock["write_beneath"] = plan.entry ? paths(plan.entry->write_beneath) : Json::array();
  landlock["write_files"] = plan.entry ? paths(plan.entry->write_files) : Json::array();
  landlock["connect"] = plan.entry ? paths(plan.entry->connect) : Json::array();
  landlock["scopes"] = Json::array({"abstract_unix_socket", "signal"});
  record["landlock"] = std::move(landlock);
  record["network"] = plan.entry && plan.entry->own_network ? "loopback" : "shared";
  if (plan.pinned) record["pinned"] = platform::text::path_text(*plan.pinned);
  record["unset"] = plan.unset;
  Json points = Json::array();
  for (const MountPoint& point : made) points.push_back(platform::text::path_text(point.path));
  record["made"] = std::move(points);
  return platform::json::compact(record);
}

std::expected<void, boundary::Error> add_to_record(const fs::path& file, std::string_view lines) {
  return wall_append(file, lines, platform::files::system_writer());
}

std::expected<source::Wrapped, boundary::Error> wrap_in(const Scene& scene, const fs::path& program, const Reach& reach,
                                                        const source::Guard* guard, const privacy::System& system) {
#if defined(__linux__)
  if (program == system.sandbox_program) return source::Wrapped{program, {}, false};
  if (auto lacks = wall_program_lacks(system)) return std::unexpected(std::move(*lacks));
  std::error_code error;
  if (!fs::is_regular_file(system.entry, error)) {
    return std::unexpected(boundary::Error::missing(system.entry, "the run's sandbox entry is not there"));
  }
  if (!fs::is_directory(Folder::temporary_in(reach.own), error)) {
    return std::unexpected(boundary::Error::missing(reach.own, "the run has no folder of its own for its sandbox"));
  }
  const auto landlock_version = wall_landlock_version(system);
  if (!landlock_version) return std::unexpected(landlock_version.error());
  if (auto lacks = wall_kernel_lacks(*landlock_version)) return std::unexpected(std::move(*lacks));
  const int version = landlock_version->used;
  if (const std::optional<GitFolders> folders = git_folders(reach.workspace, guard)) {
    if (auto kept = keep_own_git(reach.own, *folders); !kept) return std::unexpected(std::move(kept.error()));
  }
  Reach walled = reach;
  walled.programs.push_back(program);
  walled.programs.push_back(system.entry);
  if (walled.layers.empty()) {
    auto layers = wall_layers(scene, reach.own);
    if (!layers) return std::unexpected(std::move(layers.error()));
    walled.layers = std::move(*layers);
  }
  // Before Landlock keeps the program from sockets made outside, it sees only the
  // places it is given of the root: no path where a server outside listens later.
  Scene seen = scene;
  seen.given_root = seen.given_root || version < landlock::resolve_unix_abi;
  // What an earlier program of the run may give back first, so that this one starts
  // with the login as it now is; and its session folders, so that it may resume.
  wall_take_back(reach.own);
  wall_make_state_folders(wall_agent_folders(seen, walled), reach.agent);
  const Layout placed = layout(seen, walled, guard);
  // The product's folder, where the agents' caches are, as people make folders.
  if (!scene.caches.empty() && !placed.caches.empty()) {
    if (auto made = platform::files::ensure_dir(scene.caches.parent_path(), platform::files::creation_mode(0777),
                                                platform::files::Links::follow);
        !made) {
      return std::unexpected(boundary::Error::io(made.error()));
    }
  }
  if (auto prepared = wall_prepare(placed, walled, scene.logins); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  plan::Plan wall;
  wall.user_namespace = boundary::in_user_namespace(system.sandbox_program);
  // Read-only, so that not even root inside changes a mode, an owner's time or an
  // attribute of a file outside the writable places (Landlock keeps writes, not
  // those); the writable places are bound writable in its place. Where it is given,
  // only what the mounts give is there.
  wall.root = seen.given_root ? plan::Root::given : plan::Root::read_only;
  wall.mounts = placed.mounts;
  for (std::string_view name : privacy::private_variables) wall.unset.emplace_back(name);
  for (std::string_view name : privacy::service_variables) wall.unset.emplace_back(name);
  // Its temporary folder is the run's own at /tmp, whatever folder the outside names.
  for (std::string_view name : wall_policy::temporary_variables) wall.unset.emplace_back(name);
  wall.unset.insert(wall.unset.end(), placed.unset.begin(), placed.unset.end());
  wall.entry = plan::Entry{system.entry, placed.write_beneath, placed.write_files, placed.connect, version};
  wall.entry->own_network = !reach.network;
  wall.entry->home = placed.home;
  wall.pinned = reach.pinned;
  std::vector<std::string> leading = plan::arguments(wall);
  if (auto long_plan = wall_too_long(leading, wall.mounts)) return std::unexpected(std::move(*long_plan));
  if (auto listed = wall_list_made(reach.own, placed.made); !listed) return std::unexpected(std::move(listed.error()));
  WallPointLocks::one().take(reach.own, placed.made);
  leading.push_back(program.string());
  source::Wrapped out{system.sandbox_program, std::move(leading), true, boundary::start_notice_descriptor};
  out.record = plan_record(wall, program, reach.agent, placed.made);
  out.plan = std::move(wall);
  return out;
#else
  (void)scene;
  std::vector<fs::path> allowed;
  for (const privacy::Allowed& path : reach.allowed) allowed.push_back(path.path);
  for (const privacy::Allowed& path : reach.settings) allowed.push_back(path.path);
  allowed.insert(allowed.end(), reach.output.begin(), reach.output.end());
  if (guard) return guard->wrap(program, allowed, system);
  if (program == system.sandbox_program) return source::Wrapped{program, {}, false};
  auto wrapper = privacy::wrapper(allowed, system);
  if (!wrapper) return source::Wrapped{program, {}, false};
  return source::Wrapped{system.sandbox_program,
                         {std::move(wrapper->first), std::move(wrapper->second), platform::text::path_text(program)},
                         true};
#endif
}

std::expected<source::Wrapped, boundary::Error> wrap(const fs::path& program, const Reach& reach,
                                                     const source::Guard* guard, const privacy::System& system) {
  return wrap_in(scene_of(system, user_home::env_lookup), program, reach, guard, system);
}

std::optional<int> notice_of(std::span<const std::string> arguments) {
  const auto end = std::find(arguments.begin(), arguments.end(), "--");
  if (arguments.end() - end < 3 || *(end + 2) != plan::entry_word) return std::nullopt;
  return boundary::start_notice_descriptor;
}

std::string reason(const boundary::Error& error) {
#if defined(__linux__)
  if (error.kind() == boundary::Error::Kind::NotInstalled || error.kind() == boundary::Error::Kind::Unusable) {
    return fmt::format(
        "{} (the package bubblewrap provides it; it keeps the agent's processes away from this account's keys and "
        "other processes)",
        error.message());
  }
#endif
  return error.message();
}

std::string refusal(std::string_view what, const boundary::Error& error) {
  return fmt::format("cannot start {} inside the run's sandbox: {}", what, reason(error));
}

}  // namespace quorb_boundary::wall
