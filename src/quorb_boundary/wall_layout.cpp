// The wall's part for the mount order (a part of `wall`): `layout` lays out what `given`
// gives, with the homes' covers, the hidings, the run's temporary folder, a guard's rules
// and the workspace's Git, as mounts in one order, and the entry's writable places.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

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
  bool always;   // applies whatever is there already
  bool tighten;  // applies only where what is there is writable
};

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

  // A guard's rule: a writable one put back as what is put back is; a read-only one
  // keeps its place read-only where the program would write there, and shows nothing
  // the wall does not give.
  void guard_rule(const source::Rule& rule) {
    if (rule.writable) {
      add({Mount::How::keep, rule.path, {}, Why::guard}, WallRank::put_back);
    } else {
      add({Mount::How::keep_read_only, rule.path, {}, Why::guard}, WallRank::guard_deny, false, true);
    }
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
  // replace). A home's cover, the agent's own folders and a sealed path always apply;
  // a guard's read-only rule only where the program could write.
  bool changes_something(const WallOp& op, const WallMounted& kept) const {
    if (kept.has(op.mount)) return false;
    if (op.always) return true;
    const WallSight now = sight_at(op.mount.path, kept);
    if (op.tighten) return now == WallSight::writable;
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

  void add(Mount mount, WallRank rank, bool always = false, bool tighten = false) {
    const std::size_t depth = wall_depth(mount.path);
    ops_.push_back({std::move(mount), depth, rank, always, tighten});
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


// The folders of `reach.connect` that exist, by their real paths, each once.
std::vector<fs::path> wall_connect_folders(const Reach& reach) {
  std::vector<fs::path> out;
  for (const fs::path& path : reach.connect) {
    const auto real = wall_real(path);
    if (real && wall_is_folder(*real) && std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(*real);
  }
  return out;
}

// The phases of `layout`, in the order their mounts are added (at one depth and rank
// the first added comes first).

// Of a root that is given, the system folders, read-only (a link among them as the
// same link); then each home covered by its layer, or an empty folder.
void wall_cover_homes(WallPlan& plan, const Scene& scene, const Reach& reach, Layout& out) {
  if (out.given_root) {
    for (std::string_view folder : wall_policy::given_root_places) plan.put_back(fs::path(folder), false, Why::system);
  }
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    const std::optional<fs::path> layer = at < reach.layers.size() ? std::optional(reach.layers[at]) : std::nullopt;
    plan.cover_home(scene.homes[at], layer);
    if (!layer) continue;
    if (!wall_real(scene.homes[at])) {
      // A home that is not there (a service account's "/nonexistent") is covered
      // only where its mount point is made in the sandbox alone (its own root where
      // the root is given, a folder of the run's own), never on this computer: its
      // layer, at the layer's own path, is the program's home where it names none
      // that is there.
      plan.put_back(*layer, true, Why::home);
      out.home = *layer;
    }
  }
}

// The copies of the agent's own (into a layer, or a stand-in folder in the place of
// its folder outside the homes), and the links to its folders.
void wall_place_copies(WallPlan& plan, const Given& gift, Layout& out) {
  for (const Copy& copy : gift.copied) {
    if (wall_entry_exists(copy.from)) out.copies.push_back(copy);
  }
  for (const auto& [path, folder] : gift.stand_ins) {
    plan.replace(path, folder, Why::login, true);
    out.stand_ins.push_back(folder);
  }
  for (const fs::path& link : gift.links) plan.link(link, Why::login);
}

// Whether a folder is one the wall lays out on its own, which no hiding of the run's
// or a guard's takes away: the root, or a folder that is or holds a home, a shared
// temporary folder or a system folder.
bool wall_laid_out_alone(const Scene& scene, const fs::path& folder) {
  const fs::path path = wall_real(folder).value_or(folder.lexically_normal());
  if (path == path.root_path()) return true;
  const auto held = [&path](const fs::path& place) { return boundary::within(place, path); };
  return std::any_of(scene.homes.begin(), scene.homes.end(), held) ||
         std::any_of(scene.temporary.begin(), scene.temporary.end(), held) ||
         std::any_of(wall_policy::given_root_places.begin(), wall_policy::given_root_places.end(),
                     [&held](std::string_view system) { return held(fs::path(system)); });
}

// The private places wherever a given place holds one (elsewhere the home's cover
// hides them already, and such a hiding is left out), the runtime folder, the
// outside services and what else the run and the reach hide.
void wall_hide_private(WallPlan& plan, const Scene& scene, const Reach& reach, const Given& gift) {
  for (const fs::path& home : scene.homes) {
    for (const privacy::Place& place : privacy::places()) {
      if (!wall_agents_own(place, reach.agent)) plan.hide(home / place.path);
    }
  }
  if (!scene.runtime.empty()) plan.hide(scene.runtime);
  for (const fs::path& path : scene.outside) plan.hide(path);
  for (const fs::path& path : gift.hidden) plan.hide(path);
  for (const fs::path& path : reach.hidden) {
    if (path.is_absolute() && !wall_laid_out_alone(scene, path)) plan.hide(path);
  }
}

// The main checkout of a linked worktree hidden: nothing of its work tree is there
// (its untracked and ignored files, a `.env`, what `.git/info/exclude` keeps out,
// among it); the repository's Git folder in it is the run's own copy, and what the
// run gives inside it (the worktree) comes back as given.
void wall_hide_source_checkout(WallPlan& plan, const Scene& scene, const source::Guard* guard,
                               const std::optional<GitFolders>& folders) {
  if (!guard) return;
  for (const source::Rule& rule : guard->rules()) {
    if (rule.writable || (folders && boundary::within(rule.path, folders->common))) continue;
    if (!wall_laid_out_alone(scene, rule.path)) plan.hide(rule.path);
  }
}

// The main checkouts of the linked worktrees a step without a source guard runs on
// (its checkout, its workspace, the agent's worktree a copy of the tree comes from)
// hidden as the guard hides the agent's: nothing of their work trees is there. Where
// the root is given whole, each one's Git folder comes back read-only, as the root
// showed it, so that the step's git reads the repository as before.
void wall_hide_main_checkouts(WallPlan& plan, const Scene& scene, const Reach& reach, const source::Guard* guard,
                              bool given_root) {
  if (guard) return;
  std::vector<fs::path> worktrees = reach.written;
  if (reach.checkout) worktrees.push_back(*reach.checkout);
  if (reach.workspace) worktrees.push_back(*reach.workspace);
  for (const fs::path& worktree : worktrees) {
    const std::optional<GitFolders> folders = checkout_git_folders(worktree);
    // (A bare repository's worktrees have no main checkout.)
    if (!folders || !folders->linked() || folders->common.filename() != ".git") continue;
    const fs::path main = folders->common.parent_path();
    if (wall_laid_out_alone(scene, main)) continue;
    plan.hide(main);
    if (!given_root) plan.put_back(folders->common, false, Why::git);
  }
}

// The shared temporary folders replaced by the run's own; their real paths, each once.
std::vector<fs::path> wall_replace_temporary(WallPlan& plan, const Scene& scene, const Reach& reach) {
  std::vector<fs::path> temporary;
  for (const fs::path& shared : scene.temporary) {
    const auto real = wall_real(shared);
    if (!real || std::find(temporary.begin(), temporary.end(), *real) != temporary.end()) continue;
    plan.replace(*real, Folder::temporary_in(reach.own), Why::temporary, true);
    temporary.push_back(*real);
  }
  return temporary;
}

// What `given` gives put back, the agent's own caches in place and its program folders
// sealed.
void wall_put_back_given(WallPlan& plan, const Given& gift, Layout& out) {
  for (const Place& place : gift.places) plan.put_back(place.path, place.write, place.why);
  for (const auto& [path, folder] : gift.own) {
    plan.own(path, folder);
    out.caches.push_back(folder);
  }
  for (const fs::path& folder : gift.programs) plan.seal_or_fill(folder);
}

// Whether `path` lies inside the run's own copy of the repository's Git folder, where
// no rule of the guard applies.
bool wall_in_git_copy(const GitPlaces& git, const fs::path& path) {
  return git.copy && boundary::within(path, git.copy->first) && path != git.copy->first;
}

// A guard's rules, the sealed paths, and the workspace's Git: the run's own copy in
// the common folder's place, what it borrows read-only and its pointers sealed; and
// the run's copies of git's configuration files in their places.
void wall_seal_guard_and_git(WallPlan& plan, const Given& gift, const source::Guard* guard, const GitPlaces& git) {
  if (guard) {
    for (const source::Rule& rule : guard->rules()) {
      if (!wall_in_git_copy(git, rule.path)) plan.guard_rule(rule);
    }
  }
  for (const Place& place : gift.sealed) plan.seal(place.path, place.why);
  if (git.copy) plan.own(git.copy->first, git.copy->second, Why::git);
  for (const auto& [path, source] : git.borrowed) plan.borrow(path, source, Why::git);
  for (const fs::path& path : git.sealed) plan.seal(path, Why::git);
  // Each git configuration file in sight is the run's copy without credentials.
  for (const GitConfigCopy& config : gift.git_configs) plan.borrow(config.path, config.copy, config.why);
}

// The writable places of the entry's rules: those given first, so that each is named
// in the rules (and the run's record) even where it lies in a home's layer, which is
// writable too; then the homes' layers, the agent's own folders, the guard's writable
// places and the run's Git copy.
WallWrites wall_writable(const Scene& scene, const Reach& reach, const Given& gift, const source::Guard* guard,
                         const GitPlaces& git, const Layout& out) {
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
  if (guard) {
    for (const fs::path& path : guard->allowed()) {
      if (!wall_in_git_copy(git, path)) writes.add(path);
    }
  }
  if (git.copy) writes.add(git.copy->first);
  return writes;
}

}  // namespace

Layout layout(const Scene& scene, const Reach& reach, const source::Guard* guard) {
  const Given gift = given(scene, reach);
  std::vector<fs::path> own = reach.layers;
  own.push_back(reach.own);
  WallPlan plan(Folder::empty_file_in(reach.own), std::move(own), gift.given_root);
  Layout out;
  out.given_root = gift.given_root;
  wall_cover_homes(plan, scene, reach, out);
  wall_place_copies(plan, gift, out);
  wall_hide_private(plan, scene, reach, gift);
  const std::optional<GitFolders> folders = git_folders(reach.workspace, guard);
  wall_hide_source_checkout(plan, scene, guard, folders);
  wall_hide_main_checkouts(plan, scene, reach, guard, gift.given_root);
  const std::vector<fs::path> temporary = wall_replace_temporary(plan, scene, reach);
  wall_put_back_given(plan, gift, out);
  // The repository's Git folder is the run's own copy inside.
  const GitPlaces git = git_places(folders, reach.own);
  wall_seal_guard_and_git(plan, gift, guard, git);
  const WallWrites writes = wall_writable(scene, reach, gift, guard, git, out);

  auto [mounts, made] = std::move(plan).ordered();
  out.mounts = std::move(mounts);
  out.made = std::move(made);
  out.unset = gift.unset;
  out.write_beneath = writes.folders();
  out.write_beneath.insert(out.write_beneath.end(), temporary.begin(), temporary.end());
  for (std::string_view folder : wall_policy::sandbox_folders) out.write_beneath.emplace_back(std::string(folder));
  out.write_files = writes.files();
  out.connect = wall_connect_folders(reach);
  out.refused = gift.refused;
  out.unwalked = gift.unwalked;
  return out;
}

}  // namespace quorb_boundary::wall
