#include "quorb_boundary/wall.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/append.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/program_search.h"
#include "platform/text.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"
#include "user_home/user_home.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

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

// The phases of `wrap_in`, in its order.

// The Landlock version the wall stands on here, for a run whose own folder is `own`:
// `NotInstalled` or `Unusable` as bubblewrap is, `Missing` without the entry or the
// run's own folder, `KernelLacks` or `Setting` as `kernel_lacks` says.
std::expected<int, boundary::Error> wall_stands(const privacy::System& system, const fs::path& own) {
  if (auto lacks = wall_program_lacks(system)) return std::unexpected(std::move(*lacks));
  std::error_code error;
  if (!fs::is_regular_file(system.entry, error)) {
    return std::unexpected(boundary::Error::missing(system.entry, "the run's sandbox entry is not there"));
  }
  if (!fs::is_directory(Folder::temporary_in(own), error)) {
    return std::unexpected(boundary::Error::missing(own, "the run has no folder of its own for its sandbox"));
  }
  const auto landlock_version = wall_landlock_version(system);
  if (!landlock_version) return std::unexpected(landlock_version.error());
  if (auto lacks = wall_kernel_lacks(*landlock_version)) return std::unexpected(std::move(*lacks));
  return landlock_version->used;
}

// What the wall lays out for `program` with Landlock `version`, made ready on this
// computer, the notes on the git configuration files it gives and the copies of the
// agent's configuration that start empty.
struct WallLaidOut {
  Layout placed;
  std::vector<GitConfigNote> notes;
  std::vector<CopyNote> copies = {};
};

// The layout of `program`'s wall, with what it needs made first: the run's own copy
// of the workspace's Git folder, the homes' layers, the copies of every git
// configuration file in sight; what an earlier program of the run may give back
// taken back, so that this one starts with the login as it now is, and its session
// folders made, so that it may resume; then the places it may write marked for the
// product's searches, the product's folder of the agents' caches made, and the
// copies the layout names prepared.
std::expected<WallLaidOut, boundary::Error> wall_lay_out(const Scene& scene, const fs::path& program,
                                                         const Reach& reach, const source::Guard* guard,
                                                         const privacy::System& system, int version) {
  if (const std::optional<GitFolders> folders = git_folders(reach.workspace, guard)) {
    if (auto kept = keep_own_git(reach.own, *folders, scene.homes); !kept)
      return std::unexpected(std::move(kept.error()));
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
  auto configs = wall_keep_git_configs(reach.own, wall_git_configs(seen, walled, guard));
  if (!configs) return std::unexpected(std::move(configs.error()));
  walled.git_copies = std::move(configs->copies);
  wall_take_back(reach.own);
  wall_make_state_folders(wall_agent_folders(seen, walled), reach.agent);
  WallLaidOut out{layout(seen, walled, guard), std::move(configs->notes)};
  // No program this process finds by its name is taken from what this one may write.
  platform::program_search::mark_written(written_places(seen, walled));
  // The product's folder, where the agents' caches are, as people make folders.
  if (!scene.caches.empty() && !out.placed.caches.empty()) {
    if (auto made = platform::files::ensure_dir(scene.caches.parent_path(), platform::files::creation_mode(0777),
                                                platform::files::Links::follow);
        !made) {
      return std::unexpected(boundary::Error::io(made.error()));
    }
  }
  auto prepared = wall_prepare(out.placed, walled, scene.logins);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  out.copies = std::move(*prepared);
  return out;
}

// The variables taken out of the program's environment: the private and service
// variables, the temporary folder's (its temporary folder is the run's own at /tmp,
// whatever folder the outside names), those the layout takes out and, for an agent,
// the settings the environment gives git, which may carry a credential, and the
// agent's git needs none of the person's. (A run's own commands keep them: the run
// gives its commands settings of its own that way.)
std::vector<std::string> wall_unset(const Layout& placed, const Reach& reach) {
  std::vector<std::string> out;
  for (std::string_view name : privacy::private_variables) out.emplace_back(name);
  for (std::string_view name : privacy::service_variables) out.emplace_back(name);
  for (std::string_view name : wall_policy::temporary_variables) out.emplace_back(name);
  out.insert(out.end(), placed.unset.begin(), placed.unset.end());
  if (reach.agent == privacy::Agent::none) return out;
  for (const auto& [name, value] : reach.environment) {
    const bool numbered = std::ranges::any_of(wall_policy::git_config_numbered,
                                              [&name](std::string_view prefix) { return name.starts_with(prefix); });
    if (numbered || name == wall_policy::git_config_parameters || name == wall_policy::git_config_count) {
      out.push_back(name);
    }
  }
  return out;
}

// The plan of the laid-out wall. Its root read-only, so that not even root inside
// changes a mode, an owner's time or an attribute of a file outside the writable
// places (Landlock keeps writes, not those); the writable places are bound writable
// in its place. Where it is given (before Landlock's socket rule, or where a private
// folder's walk stopped short), only what the mounts give is there.
plan::Plan wall_plan_of(const Layout& placed, const Reach& reach, const privacy::System& system, int version) {
  plan::Plan wall;
  wall.user_namespace = boundary::in_user_namespace(system.sandbox_program);
  wall.root = placed.given_root ? plan::Root::given : plan::Root::read_only;
  wall.mounts = placed.mounts;
  wall.unset = wall_unset(placed, reach);
  wall.entry = plan::Entry{system.entry, placed.write_beneath, placed.write_files, placed.connect, version};
  wall.entry->own_network = !reach.network;
  wall.entry->home = placed.home;
  wall.pinned = reach.pinned;
  return wall;
}

#endif

// Says `line` on standard error, once in this process (a run's every program is given
// the same settings).
void wall_say_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    const std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  (void)platform::files::write_all(STDERR_FILENO, "pellumbrix: " + line + "\n");
}

}  // namespace

void say_settings_unread(std::string_view problem) {
  wall_say_once(
      fmt::format("{}, so the run's sandbox gives no place of quorb.agent_reads or quorb.agent_writes", problem));
}

std::string_view agent_name(privacy::Agent agent) {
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

std::expected<void, boundary::Error> wall_append(const fs::path& file, std::string_view lines,
                                                 platform::files::Writer& writer) {
  auto opened = wall_entry_exists(file) ? platform::append::open_existing(file) : platform::append::create_new(file);
  if (!opened) return std::unexpected(boundary::Error::io(opened.error()));
  if (auto written = platform::append::append_durable(*opened, lines, writer); !written) {
    return std::unexpected(boundary::Error::io(written.error()));
  }
  return {};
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

std::string_view setting_of(const privacy::Allowed& place) {
  return place.write ? "quorb.agent_writes" : "quorb.agent_reads";
}

std::string refused_sentence(const Refused& refused) {
  return fmt::format("{} names {}, {}: the run's sandbox does not give it", setting_of(refused.place),
                     platform::text::path_text(refused.place.path), refused.why);
}

namespace {

// What the wall noted of its places (the ones it refused, the walks it could not end,
// the configurations and copies it screened), in the plan's record.
void add_noted(nlohmann::ordered_json& record, const Noted& noted) {
  using Json = nlohmann::ordered_json;
  if (!noted.refused.empty()) {
    Json refused = Json::array();
    for (const Refused& place : noted.refused) {
      Json entry = Json::object();
      entry["setting"] = std::string(setting_of(place.place));
      entry["path"] = platform::text::path_text(place.place.path);
      entry["why"] = place.why;
      refused.push_back(std::move(entry));
    }
    record["refused"] = std::move(refused);
  }
  if (!noted.unwalked.empty()) {
    Json unwalked = Json::array();
    for (const Unwalked& walk : noted.unwalked) {
      Json entry = Json::object();
      entry["path"] = platform::text::path_text(walk.place);
      entry["bound"] = std::string(bound_name(walk.bound));
      entry["at"] = platform::text::path_text(walk.at);
      unwalked.push_back(std::move(entry));
    }
    record["unwalked"] = std::move(unwalked);
  }
  if (!noted.git_configs.empty()) {
    Json configs = Json::array();
    for (const GitConfigNote& note : noted.git_configs) {
      Json entry = Json::object();
      entry["path"] = platform::text::path_text(note.path);
      if (!note.left_out.empty()) entry["left_out"] = note.left_out;
      if (!note.userinfo_removed.empty()) entry["userinfo_removed"] = note.userinfo_removed;
      if (note.unread) entry["unread"] = *note.unread;
      configs.push_back(std::move(entry));
    }
    record["git_config"] = std::move(configs);
  }
  if (!noted.copies.empty()) {
    Json copies = Json::array();
    for (const CopyNote& note : noted.copies) {
      Json entry = Json::object();
      entry["path"] = platform::text::path_text(note.path);
      entry["unread"] = note.unread;
      copies.push_back(std::move(entry));
    }
    record["agent_config"] = std::move(copies);
  }
}

}  // namespace

std::string plan_record(const plan::Plan& plan, const fs::path& program, privacy::Agent agent, const Noted& noted) {
  using Json = nlohmann::ordered_json;
  const auto paths = [](const auto& list) {
    Json out = Json::array();
    for (const auto& path : list) out.push_back(platform::text::path_text(fs::path(path)));
    return out;
  };
  Json record = Json::object();
  record["program"] = platform::text::path_text(program);
  record["agent"] = std::string(agent_name(agent));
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
  for (const MountPoint& point : noted.made) points.push_back(platform::text::path_text(point.path));
  record["made"] = std::move(points);
  add_noted(record, noted);
  return platform::json::compact(record);
}

std::expected<void, boundary::Error> add_to_record(const fs::path& file, std::string_view lines) {
  return wall_append(file, lines, platform::files::system_writer());
}

std::expected<source::Wrapped, boundary::Error> wrap_in(const Scene& scene, const fs::path& program, const Reach& reach,
                                                        const source::Guard* guard, const privacy::System& system) {
#if defined(__linux__)
  if (program == system.sandbox_program) return source::Wrapped{program, {}, false};
  const auto version = wall_stands(system, reach.own);
  if (!version) return std::unexpected(version.error());
  auto laid = wall_lay_out(scene, program, reach, guard, system, *version);
  if (!laid) return std::unexpected(std::move(laid.error()));
  const Layout& placed = laid->placed;
  plan::Plan wall = wall_plan_of(placed, reach, system, *version);
  std::vector<std::string> leading = plan::arguments(wall);
  if (auto long_plan = wall_too_long(leading, wall.mounts)) return std::unexpected(std::move(*long_plan));
  if (auto held = wall_hold_made(reach.own, placed.made); !held) return std::unexpected(std::move(held.error()));
  leading.push_back(program.string());
  source::Wrapped out{system.sandbox_program, std::move(leading), true, boundary::start_notice_descriptor};
  out.record = plan_record(wall, program, reach.agent,
                           {placed.made, placed.unwalked, placed.refused, laid->notes, laid->copies});
  // (Each place of the settings the wall does not give is said.)
  for (const Refused& refused : placed.refused) wall_say_once(refused_sentence(refused));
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

void mark_lasting_places(const Scene& scene, std::span<const fs::path> worktrees,
                         std::vector<privacy::Allowed> settings) {
  Reach reach;
  reach.written.assign(worktrees.begin(), worktrees.end());
  reach.settings = std::move(settings);
  platform::program_search::mark_written(written_places(scene, reach));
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
