#include "quorb_boundary/wall.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/text.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The order of mounts at one depth: a hiding first, then a guard's read-only rule,
// then what is put back, then a sealed path.
enum class WallRank { hide = 0, guard_deny = 1, put_back = 2, sealed = 3 };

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

class WallPlan {
 public:
  void hide(const fs::path& path) {
    const auto real = wall_real(path);
    if (!real) return;
    add({wall_is_folder(*real) ? Mount::How::empty_folder : Mount::How::empty_file, *real, {}}, WallRank::hide);
  }

  // An empty folder over the holder, and every entry of it that is not a private
  // place put back: a link as the same link, anything else bound as it is.
  void hide_holder(const fs::path& path, std::string_view relative, privacy::Agent agent) {
    const auto real = wall_real(path);
    if (!real) return;
    if (!wall_is_folder(*real)) {
      hide(*real);
      return;
    }
    add({Mount::How::empty_folder, *real, {}}, WallRank::hide);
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
      add({Mount::How::keep, entry->path(), {}}, WallRank::put_back);
    }
  }

  // Puts `path` back when it lies inside something hidden.
  void put_back(const fs::path& path, bool write) {
    const auto real = wall_real(path);
    if (!real) return;
    const bool covered = std::any_of(ops_.begin(), ops_.end(), [&](const WallOp& op) {
      return op.rank == WallRank::hide && boundary::within(*real, op.mount.path);
    });
    if (covered) add({write ? Mount::How::keep : Mount::How::keep_read_only, *real, {}}, WallRank::put_back);
  }

  void guard_rule(const source::Rule& rule) {
    add({rule.writable ? Mount::How::keep : Mount::How::keep_read_only, rule.path, {}},
        rule.writable ? WallRank::put_back : WallRank::guard_deny);
  }

  void seal(const fs::path& path) {
    if (const auto real = wall_real(path)) add({Mount::How::keep_read_only, *real, {}}, WallRank::sealed);
  }

  std::vector<Mount> ordered() && {
    std::stable_sort(ops_.begin(), ops_.end(), [](const WallOp& a, const WallOp& b) {
      return std::pair(a.depth, a.rank) < std::pair(b.depth, b.rank);
    });
    std::vector<Mount> out;
    out.reserve(ops_.size());
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (already_gone(i)) continue;
      if (std::find(out.begin(), out.end(), ops_[i].mount) == out.end()) out.push_back(ops_[i].mount);
    }
    return out;
  }


 private:
  // Whether the hiding at `i` (ops sorted) lies inside an earlier empty folder and
  // nothing put back between them holds it: it is gone already, and a mount there
  // would only make an empty entry in its place.
  bool already_gone(std::size_t i) const {
    const WallOp& op = ops_[i];
    if (op.rank != WallRank::hide) return false;
    for (std::size_t j = i; j-- > 0;) {
      const WallOp& before = ops_[j];
      if (before.depth >= op.depth || !boundary::within(op.mount.path, before.mount.path)) continue;
      if (before.rank != WallRank::hide) return false;
      if (before.mount.how == Mount::How::empty_folder) return true;
    }
    return false;
  }


  void add(Mount mount, WallRank rank) {
    const std::size_t depth = wall_depth(mount.path);
    ops_.push_back({std::move(mount), depth, rank});
  }

  std::vector<WallOp> ops_;
};

#if defined(__linux__)
std::vector<std::string> wall_arguments(const fs::path& sandbox, const fs::path& program,
                                        std::span<const Mount> mounts) {
  std::vector<std::string> args = boundary::powerless_arguments(sandbox);
  args.insert(args.end(), {"--bind", "/", "/", "--dev", "/dev"});
  const std::span<const std::string_view> proc = boundary::own_proc_arguments();
  args.insert(args.end(), proc.begin(), proc.end());
  const std::vector<std::string> mounted = mount_arguments(mounts);
  args.insert(args.end(), mounted.begin(), mounted.end());
  for (std::string_view name : privacy::private_variables) args.insert(args.end(), {"--unsetenv", std::string(name)});
  args.insert(args.end(), {"--die-with-parent", "--"});
  const std::span<const std::string_view> notice = boundary::notice_arguments();
  args.insert(args.end(), notice.begin(), notice.end());
  args.push_back(program.string());
  return args;
}
#endif

}  // namespace

fs::path runtime_folder() { return fs::path("/run/user") / std::to_string(::getuid()); }

std::vector<fs::path> terminal_server_folders() {
  const auto variable = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || *value != '/') return std::nullopt;
    return fs::path(value);
  };
  std::vector<fs::path> out;
  out.push_back(variable("TMUX_TMPDIR").value_or("/tmp") / fmt::format("tmux-{}", ::getuid()));
  if (auto screen = variable("SCREENDIR")) {
    out.push_back(std::move(*screen));
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
    out.push_back(fs::path("/run/screen") / fmt::format("S-{}", entry->pw_name));
  }
  return out;
}

std::vector<Mount> hiding(const std::optional<fs::path>& home, const fs::path& runtime, const Reach& reach,
                          const source::Guard* guard) {
  WallPlan plan;
  if (home) {
    for (const privacy::Place& place : privacy::places()) {
      if (wall_agents_own(place, reach.agent)) continue;
      const fs::path path = *home / place.path;
      if (place.shape == privacy::Shape::holder) {
        plan.hide_holder(path, place.path, reach.agent);
      } else {
        plan.hide(path);
      }
    }
  }
  for (std::string_view name : privacy::private_runtime_places) plan.hide(runtime / name);
  for (const fs::path& path : reach.hidden) {
    if (path.is_absolute()) plan.hide(path);
  }
  for (const privacy::Allowed& allowed : reach.allowed) plan.put_back(allowed.path, allowed.write);
  if (guard) {
    for (const source::Rule& rule : guard->rules()) plan.guard_rule(rule);
  }
  for (const fs::path& path : reach.sealed) plan.seal(path);
  return std::move(plan).ordered();
}

std::vector<std::string> mount_arguments(std::span<const Mount> mounts) {
  std::vector<std::string> args;
  for (const Mount& mount : mounts) {
    const std::string path = mount.path.string();
    switch (mount.how) {
      case Mount::How::empty_folder: args.insert(args.end(), {"--tmpfs", path}); break;
      // The null device reads as empty and takes writes to nowhere; bubblewrap binds
      // it with its device kept usable.
      case Mount::How::empty_file: args.insert(args.end(), {"--dev-bind", "/dev/null", path}); break;
      case Mount::How::keep: args.insert(args.end(), {"--bind", path, path}); break;
      case Mount::How::keep_read_only: args.insert(args.end(), {"--ro-bind", path, path}); break;
      case Mount::How::link: args.insert(args.end(), {"--symlink", mount.target.string(), path}); break;
    }
  }
  return args;
}

std::expected<source::Wrapped, boundary::Error> wrap(const fs::path& program, const Reach& reach,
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
  const std::optional<fs::path> home = system.home ? system.home() : std::nullopt;
  Reach walled = reach;
  for (fs::path& folder : terminal_server_folders()) walled.hidden.push_back(std::move(folder));
  const std::vector<Mount> mounts = hiding(home, runtime_folder(), walled, guard);
  return source::Wrapped{system.sandbox_program, wall_arguments(system.sandbox_program, program, mounts), true,
                         boundary::start_notice_descriptor};
#else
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

std::optional<int> notice_of(std::span<const std::string> arguments) {
  const std::span<const std::string_view> notice = boundary::notice_arguments();
  const auto end = std::find(arguments.begin(), arguments.end(), "--");
  if (end == arguments.end() || static_cast<std::size_t>(arguments.end() - end) <= notice.size()) return std::nullopt;
  if (!std::equal(notice.begin(), notice.end(), end + 1)) return std::nullopt;
  return boundary::start_notice_descriptor;
}

std::string refusal(std::string_view what, const boundary::Error& error) {
  return fmt::format(
      "cannot start {} inside the run's sandbox: {} (the package bubblewrap provides it; it keeps the agent's "
      "processes away from this account's keys and other processes)",
      what, error.message());
}

}  // namespace quorb_boundary::wall
