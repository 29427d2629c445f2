#include "quorb_boundary/wall.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/wall_git.h"
#include "user_home/user_home.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The order of mounts at one depth: a hiding first, then a guard's read-only rule,
// then what is put back, then a sealed path.
enum class WallRank { hide = 0, guard_deny = 1, put_back = 2, sealed = 3 };

// What a mount leaves at its path and below for the mounts that follow.
enum class WallSight { hidden, read_only, writable };

struct WallOp {
  Mount mount;
  std::size_t depth;
  WallRank rank;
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

// Whether the place is the running agent's own.
bool wall_agents_own(const privacy::Place& place, privacy::Agent agent) {
  return place.owner != privacy::Agent::none && place.owner == agent;
}

// Whether `relative` is a private place hidden from `agent`.
bool wall_hidden_place(std::string_view relative, privacy::Agent agent) {
  return std::any_of(privacy::places().begin(), privacy::places().end(), [&](const privacy::Place& place) {
    return place.path == relative && !wall_agents_own(place, agent);
  });
}

WallSight wall_sight_of(Mount::How how) {
  switch (how) {
    case Mount::How::empty_folder:
    case Mount::How::cover:
    case Mount::How::replace: return WallSight::hidden;
    case Mount::How::keep_read_only: return WallSight::read_only;
    case Mount::How::keep:
    case Mount::How::link: break;
  }
  return WallSight::writable;
}

class WallPlan {
 public:
  explicit WallPlan(fs::path empty_file) : empty_file_(std::move(empty_file)) {}

  void hide(const fs::path& path) {
    const auto real = wall_real(path);
    if (!real) return;
    if (wall_is_folder(*real)) {
      add({Mount::How::empty_folder, *real}, WallRank::hide);
    } else {
      add({Mount::How::cover, *real, empty_file_}, WallRank::hide);
    }
  }

  // An empty folder over the holder, and every entry of it that is not a private
  // place put back read-only: a link as the same link, anything else bound as it is.
  void hide_holder(const fs::path& path, std::string_view relative, privacy::Agent agent) {
    const auto real = wall_real(path);
    if (!real) return;
    if (!wall_is_folder(*real)) {
      hide(*real);
      return;
    }
    add({Mount::How::empty_folder, *real}, WallRank::hide);
    std::error_code error;
    for (fs::directory_iterator entry(*real, error), end; !error && entry != end; entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (wall_hidden_place(fmt::format("{}/{}", relative, name), agent)) continue;
      std::error_code link_error;
      if (entry->is_symlink(link_error)) {
        const fs::path target = fs::read_symlink(entry->path(), link_error);
        if (!link_error) add({Mount::How::link, entry->path(), target}, WallRank::put_back);
        continue;
      }
      add({Mount::How::keep_read_only, entry->path()}, WallRank::put_back);
    }
  }

  // A folder of the run's own in the place of `path`.
  void replace(const fs::path& path, const fs::path& source) {
    if (const auto real = wall_real(path); real && wall_is_folder(*real)) {
      add({Mount::How::replace, *real, source}, WallRank::hide);
    }
  }

  // Puts `path` back as it is, where something before it hid it or (for a writable
  // one) left it read-only.
  void put_back(const fs::path& path, bool write) {
    if (const auto real = wall_real(path)) {
      add({write ? Mount::How::keep : Mount::How::keep_read_only, *real}, WallRank::put_back);
    }
  }

  void guard_rule(const source::Rule& rule) {
    add({rule.writable ? Mount::How::keep : Mount::How::keep_read_only, rule.path},
        rule.writable ? WallRank::put_back : WallRank::guard_deny);
  }

  void seal(const fs::path& path) {
    if (const auto real = wall_real(path)) add({Mount::How::keep_read_only, *real}, WallRank::sealed);
  }

  // The run's own empty file, or an empty folder, where nothing is yet: bubblewrap
  // leaves an empty file or folder there as the mount's point.
  void fill_missing(const fs::path& path, bool folder) {
    if (folder) {
      add({Mount::How::empty_folder, path}, WallRank::sealed);
    } else {
      add({Mount::How::cover, path, empty_file_}, WallRank::sealed);
    }
  }

  // Binds `path` onto itself, writable, so that it cannot be moved or removed.
  void anchor(const fs::path& path) {
    if (const auto real = wall_real(path)) add({Mount::How::keep, *real}, WallRank::sealed);
  }

  std::vector<Mount> ordered() && {
    std::stable_sort(ops_.begin(), ops_.end(), [](const WallOp& a, const WallOp& b) {
      return std::pair(a.depth, a.rank) < std::pair(b.depth, b.rank);
    });
    std::vector<const WallOp*> kept;
    for (const WallOp& op : ops_) {
      if (changes_something(op, kept)) kept.push_back(&op);
    }
    std::vector<Mount> out;
    out.reserve(kept.size());
    for (const WallOp* op : kept) out.push_back(op->mount);
    return out;
  }

 private:
  // What the mounts kept so far leave at `path`: the nearest of them at or above it
  // decides; the root is read-only.
  static WallSight sight_at(const fs::path& path, const std::vector<const WallOp*>& kept) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if ((*it)->mount.how != Mount::How::link && boundary::within(path, (*it)->mount.path)) {
        return wall_sight_of((*it)->mount.how);
      }
    }
    return WallSight::read_only;
  }

  // Whether the mount changes what the program sees: a hiding of what is gone
  // already, a writable path put back where it is writable, or a read-only one where
  // it is visible, would only add a mount point (which a rename cannot replace). A
  // guard's rule and a sealed path always apply.
  static bool changes_something(const WallOp& op, const std::vector<const WallOp*>& kept) {
    if (std::any_of(kept.begin(), kept.end(), [&](const WallOp* k) { return k->mount == op.mount; })) return false;
    const WallSight now = sight_at(op.mount.path, kept);
    switch (op.rank) {
      case WallRank::hide: return now != WallSight::hidden;
      case WallRank::put_back:
        if (op.mount.how == Mount::How::link) return true;
        return op.mount.how == Mount::How::keep ? now != WallSight::writable : now == WallSight::hidden;
      case WallRank::guard_deny:
      case WallRank::sealed: break;
    }
    return true;
  }

  void add(Mount mount, WallRank rank) {
    const std::size_t depth = wall_depth(mount.path);
    ops_.push_back({std::move(mount), depth, rank});
  }

  fs::path empty_file_;
  std::vector<WallOp> ops_;
};

// The writable places of the entry's rules, each once.
class WallWrites {
 public:
  // Adds a place unless it lies in one added before.
  void add(const fs::path& path) {
    const auto real = wall_real(path);
    if (!real || std::any_of(beneath_.begin(), beneath_.end(),
                             [&](const fs::path& folder) { return boundary::within(*real, folder); })) {
      return;
    }
    auto& list = wall_is_folder(*real) ? beneath_ : files_;
    if (std::find(list.begin(), list.end(), *real) == list.end()) list.push_back(*real);
  }
  const std::vector<fs::path>& folders() const { return beneath_; }
  const std::vector<fs::path>& files() const { return files_; }

 private:
  std::vector<fs::path> beneath_;
  std::vector<fs::path> files_;
};

bool wall_within_any(const fs::path& path, std::span<const fs::path> bases) {
  return std::any_of(bases.begin(), bases.end(), [&](const fs::path& base) { return boundary::within(path, base); });
}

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

#if defined(__linux__)
// Why the kernel cannot hold the wall, or nothing.
std::optional<boundary::Error> wall_kernel_lacks(int version) {
  if (version < 1) {
    return boundary::Error::kernel_lacks(
        "Landlock, which keeps the agent's writes where its work is (Linux 5.13 or later, with landlock among "
        "the security modules it starts)");
  }
  if (version < landlock::scope_abi) {
    return boundary::Error::kernel_lacks(fmt::format(
        "Landlock's scope of abstract Unix sockets and signals (Landlock version {}, Linux 6.12 or later; this "
        "kernel has version {}), which keeps the agent from this account's services",
        landlock::scope_abi, version));
  }
  return std::nullopt;
}

// The folders under the shared temporary folders that the program is started
// from: its own, the entry's, and its PATH's.
std::vector<fs::path> wall_start_folders(const Scene& scene, const fs::path& program, const fs::path& entry,
                                         const Reach& reach) {
  std::vector<fs::path> out = reach.readable;
  if (program.is_absolute()) out.push_back(program.parent_path());
  out.push_back(entry.parent_path());
  out.insert(out.end(), scene.searched.begin(), scene.searched.end());
  return out;
}
#endif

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
  for (const char* name : {"SSH_AUTH_SOCK", "XDG_RUNTIME_DIR", "SCREENDIR", "DOCKER_HOST", "CONTAINER_HOST"}) {
    std::optional<std::string> value = variable(name);
    if (value && value->starts_with("unix://")) value = value->substr(7);
    if (auto path = wall_absolute(value)) out.push_back(std::move(*path));
  }
  // tmux names its server's socket first, then its process and session.
  if (auto tmux = variable("TMUX")) {
    if (auto socket = wall_absolute(tmux->substr(0, tmux->find(',')))) out.push_back(socket->parent_path());
  }
  out.push_back(wall_absolute(variable("TMUX_TMPDIR")).value_or("/tmp") / fmt::format("tmux-{}", ::getuid()));
  if (!variable("SCREENDIR")) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
      out.push_back(fs::path("/run/screen") / fmt::format("S-{}", entry->pw_name));
    }
  }
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    if (auto address = variable(name)) wall_bus_paths(*address, out);
  }
  if (auto display = variable("WAYLAND_DISPLAY"); display && !display->empty()) {
    if (auto path = wall_absolute(display)) {
      out.push_back(std::move(*path));
    } else if (auto runtime = wall_absolute(variable("XDG_RUNTIME_DIR"))) {
      out.push_back(*runtime / *display);
    }
  }
  return out;
}

Scene scene_of(const privacy::System& system, const Variable& variable) {
  Scene scene;
  for (const auto& home :
       {system.home ? system.home() : std::nullopt, system.variable_home ? system.variable_home() : std::nullopt}) {
    if (!home || !home->is_absolute()) continue;
    const fs::path real = wall_real(*home).value_or(*home);
    if (std::find(scene.homes.begin(), scene.homes.end(), real) == scene.homes.end()) scene.homes.push_back(real);
  }
  scene.runtime = ::getuid() == 0 ? fs::path("/run/user") : runtime_folder();
  for (std::string_view place : privacy::service_places) scene.outside.emplace_back(std::string(place));
  for (fs::path& path : outside_services(variable)) scene.outside.push_back(std::move(path));
  if (const auto path = variable("PATH")) scene.searched = path_folders(*path);
  return scene;
}

namespace {

// The writable places but the temporary folders and the sandbox's own /dev and /proc:
// the paths the agent writes that `reach` names, what the guard allows back, and in
// each home the agent's own login and the caches.
WallWrites wall_writable_places(const Scene& scene, const Reach& reach, const source::Guard* guard) {
  WallWrites writes;
  for (const privacy::Allowed& allowed : reach.allowed) {
    if (allowed.write) writes.add(allowed.path);
  }
  if (guard) {
    for (const fs::path& path : guard->allowed()) writes.add(path);
  }
  for (const fs::path& home : scene.homes) {
    for (const privacy::Place& place : privacy::places()) {
      if (wall_agents_own(place, reach.agent)) writes.add(home / place.path);
    }
    for (std::string_view cache : privacy::cache_places) writes.add(home / cache);
  }
  return writes;
}

}  // namespace

Layout layout(const Scene& scene, const Reach& reach, const source::Guard* guard) {
  WallPlan plan(Folder::empty_file_in(reach.own));
  for (const fs::path& home : scene.homes) {
    for (const privacy::Place& place : privacy::places()) {
      if (wall_agents_own(place, reach.agent)) continue;
      const fs::path path = home / place.path;
      if (place.shape == privacy::Shape::holder) {
        plan.hide_holder(path, place.path, reach.agent);
      } else {
        plan.hide(path);
      }
    }
  }
  if (!scene.runtime.empty()) plan.hide(scene.runtime);
  for (const fs::path& path : scene.outside) plan.hide(path);
  for (const fs::path& path : reach.hidden) {
    if (path.is_absolute()) plan.hide(path);
  }
  std::vector<fs::path> temporary;
  for (const fs::path& shared : scene.temporary) {
    const auto real = wall_real(shared);
    if (!real || std::find(temporary.begin(), temporary.end(), *real) != temporary.end()) continue;
    plan.replace(*real, Folder::temporary_in(reach.own));
    temporary.push_back(*real);
  }
  // What the program is started from and its homes, where the temporary folder took
  // their place.
  for (const fs::path& path : scene.homes) {
    if (wall_within_any(path, temporary)) plan.put_back(path, false);
  }
  for (const fs::path& path : reach.readable) {
    if (wall_within_any(path, temporary)) plan.put_back(path, false);
  }
  for (const privacy::Allowed& allowed : reach.allowed) plan.put_back(allowed.path, allowed.write);

  const WallWrites writes = wall_writable_places(scene, reach, guard);
  for (const fs::path& path : writes.folders()) plan.put_back(path, true);
  for (const fs::path& path : writes.files()) plan.put_back(path, true);
  if (guard) {
    for (const source::Rule& rule : guard->rules()) plan.guard_rule(rule);
  }
  for (const fs::path& path : reach.sealed) plan.seal(path);
  const GitPlaces git = git_places(reach.workspace, guard, reach.own);
  if (git.anchored) plan.anchor(*git.anchored);
  for (const auto& [path, copy] : git.replaced) plan.replace(path, copy);
  for (const fs::path& path : git.sealed) plan.seal(path);
  for (const fs::path& path : git.missing_files) plan.fill_missing(path, false);
  for (const fs::path& path : git.missing_folders) plan.fill_missing(path, true);

  Layout out;
  out.mounts = std::move(plan).ordered();
  out.write_beneath = writes.folders();
  out.write_beneath.insert(out.write_beneath.end(), git.writable.begin(), git.writable.end());
  out.write_beneath.insert(out.write_beneath.end(), temporary.begin(), temporary.end());
  out.write_beneath.insert(out.write_beneath.end(), {"/dev", "/proc"});
  out.write_files = writes.files();
  return out;
}

std::expected<source::Wrapped, boundary::Error> wrap_in(const Scene& scene, const fs::path& program, const Reach& reach,
                                                        const source::Guard* guard, const privacy::System& system) {
#if defined(__linux__)
  if (program == system.sandbox_program) return source::Wrapped{program, {}, false};
  std::error_code error;
  if (!fs::is_regular_file(system.sandbox_program, error)) {
    return std::unexpected(boundary::Error::not_installed(system.sandbox_program));
  }
  if (auto usable = boundary::probe(system.sandbox_program); !usable) {
    return std::unexpected(boundary::Error::unusable(system.sandbox_program, usable.error()));
  }
  if (!fs::is_regular_file(system.entry, error)) {
    return std::unexpected(boundary::Error::missing(system.entry, "the run's sandbox entry is not there"));
  }
  if (!fs::is_directory(Folder::temporary_in(reach.own), error)) {
    return std::unexpected(boundary::Error::missing(reach.own, "the run has no folder of its own for its sandbox"));
  }
  if (auto lacks = wall_kernel_lacks(system.landlock_abi ? system.landlock_abi() : landlock::abi())) {
    return std::unexpected(std::move(*lacks));
  }
  if (guard) {
    if (auto kept = keep_private_refs(reach.own, *guard); !kept) return std::unexpected(std::move(kept.error()));
  }
  Reach walled = reach;
  walled.readable = wall_start_folders(scene, program, system.entry, reach);
  const Layout placed = layout(scene, walled, guard);
  plan::Plan wall;
  wall.user_namespace = boundary::in_user_namespace(system.sandbox_program);
  // Read-only, so that not even root inside changes a mode, an owner's time or an
  // attribute of a file outside the writable places (Landlock keeps writes, not
  // those); the writable places are bound writable in its place.
  wall.root = plan::Root::read_only;
  wall.mounts = placed.mounts;
  for (std::string_view name : privacy::private_variables) wall.unset.emplace_back(name);
  for (std::string_view name : privacy::service_variables) wall.unset.emplace_back(name);
  // Its temporary folder is the run's own at /tmp, whatever folder the outside names.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) wall.unset.emplace_back(name);
  wall.entry = plan::Entry{system.entry, placed.write_beneath, placed.write_files};
  std::vector<std::string> leading = plan::arguments(wall);
  leading.push_back(program.string());
  return source::Wrapped{system.sandbox_program, std::move(leading), true, boundary::start_notice_descriptor};
#else
  (void)scene;
  std::vector<fs::path> allowed;
  for (const privacy::Allowed& path : reach.allowed) allowed.push_back(path.path);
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
