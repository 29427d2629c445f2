// Bring-up of a Compose environment, collection, artifact copies and teardown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "pellumbrix/tbench/internal.h"
#include "pellumbrix_loop/state.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace pellumbrix::tbench {
namespace {

using detail::seconds_limit;
using pellumbrix_loop::state::cut;

// How often a running build says that it still runs.
constexpr std::chrono::seconds kBuildHeartbeat{15};

// The scratch folders of this process lie in a folder of its own in the shared
// temporary folder (`scratch`), and bring-up deletes below it: it must be a folder
// of this user's that nobody else may write, never a link.
platform::files::Result private_scratch_root(const std::filesystem::path& root) {
  if (auto made = platform::files::ensure_private_dir(root); !made) return made;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

std::string cant_make(const std::filesystem::path& folder, const std::error_code& error) {
  return fmt::format("can't make {}: {}", platform::text::path_text(folder), platform::files::io_error_text(error));
}

// The common start of the `docker compose` calls of one bring-up.
std::vector<std::string> compose_prefix(const ComposeSpec& spec, const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> args{"compose", "-p", project(spec.name), "--project-directory",
                                platform::text::path_text(spec.dir)};
  for (const auto& file : files) {
    args.emplace_back("-f");
    args.push_back(platform::text::path_text(file));
  }
  return args;
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string_view> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Why a `docker compose` call that failed could never work here: a docker without
// Compose, whose own options then swallow Compose's ("unknown shorthand flag: 'p'
// in -p"). Nothing when Compose answers, docker itself can't start (its own message
// says so) or the run is ending.
std::optional<std::string> compose_missing(const Context& context) {
  if (context.stop.stop_requested()) return std::nullopt;
  const Ran version = docker({"compose", "version"}, context);
  if (version.ok || !version.started || context.stop.stop_requested()) return std::nullopt;
  return fmt::format(
      "the docker on PATH has no Compose (`docker compose version` says: {}); a task's environment starts through "
      "Docker Compose: install Docker's Compose plugin (the docker-compose-plugin package), or run the tasks on "
      "podman through this checkout's scripts/podman-docker (scripts/setup, then "
      "PATH=\"$PWD/scripts/podman-docker:$PATH\")",
      cut(platform::text::trim_white_space(version.text), 300, 300));
}

// The first notice the engine's `docker` gave on bringing a project up (the podman
// shim's "podman-docker: notice: ..." lines: what it could not keep apart), without
// its prefix.
std::optional<std::string> engine_notice(std::string_view output) {
  constexpr std::string_view prefix = "podman-docker: notice: ";
  for (const auto line : platform::text::split_lines(output)) {
    if (line.starts_with(prefix)) return std::string(platform::text::trim_white_space(line.substr(prefix.size())));
  }
  return std::nullopt;
}

// A failed compose call's message, unless Compose itself is missing.
Error compose_failure(std::string message, const Context& context) {
  if (auto missing = compose_missing(context)) return Error::unavailable(std::move(*missing));
  return Error::malformed(std::move(message));
}

// The services of the task's own Compose file, or the message that it doesn't load.
std::expected<std::vector<ServiceEntry>, Error> compose_services(const ComposeSpec& spec,
                                                                 const std::filesystem::path& file,
                                                                 const Context& context) {
  const std::string dir = platform::text::path_text(spec.dir);
  const std::string path = platform::text::path_text(file);
  const Ran config = docker({"compose", "--project-directory", dir, "-f", path, "config", "--no-normalize",
                             "--no-interpolate", "--format", "json"},
                            context);
  if (config.ok) {
    if (auto document = platform::json::read_text(config.text)) return task_services(*document);
    return std::unexpected(Error::malformed("the task's Compose file doesn't load:\n" + cut(config.text, 500, 1500)));
  }
  return std::unexpected(
      compose_failure("the task's Compose file doesn't load:\n" + cut(config.text, 500, 1500), context));
}

// Writes the documents and gives the Compose file list: base, the task's file, overlays.
std::expected<std::vector<std::filesystem::path>, Error> write_documents(
    const Documents& documents, const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& task_file) {
  std::vector<std::filesystem::path> files;
  auto write = [&](const std::filesystem::path& file,
                   const nlohmann::ordered_json& value) -> std::expected<void, Error> {
    if (auto written = platform::files::write_json_record(file, value); !written) {
      return std::unexpected(Error::io(fmt::format("can't write {}: {}", platform::text::path_text(file),
                                                   platform::files::io_error_text(written.error()))));
    }
    files.push_back(file);
    return {};
  };
  if (auto written = write(folder / "base.json", *documents.base); !written) return std::unexpected(written.error());
  if (task_file) files.push_back(*task_file);
  for (std::size_t i = 0; i < documents.overlays.size(); ++i) {
    auto written = write(folder / fmt::format("overlay-{}.json", i), *documents.overlays[i]);
    if (!written) return std::unexpected(written.error());
  }
  return files;
}

// Builds the images, once more after a pause when the first build fails (not when
// the run was stopped, which ends the build for good, nor when docker itself could
// not start or has no Compose, which would fail the same way).
std::expected<void, Error> build_images(const std::vector<std::string>& prefix, const Vars& env,
                                        std::chrono::nanoseconds limit, const Progress& progress,
                                        const Context& context) {
  const auto args = with(prefix, {"--progress", "plain", "build"});
  const Ran first = docker_with(args, env, limit, context);
  if (first.ok) return {};
  if (context.stop.stop_requested() || !first.started) {
    return std::unexpected(Error::unavailable("the image build failed:\n" + cut(first.text, 300, 2500)));
  }
  if (auto missing = compose_missing(context)) return std::unexpected(Error::unavailable(std::move(*missing)));
  detail::tell(progress, "the build failed; trying once more");
  context.clock->sleep_for(std::chrono::seconds(5), context.stop);
  const Ran again = docker_with(args, env, limit, context);
  if (again.ok) return {};
  return std::unexpected(Error::unavailable("the image build failed:\n" + cut(again.text, 300, 2500)));
}

std::string first_line(std::string_view text) {
  return std::string(platform::text::trim_white_space(text.substr(0, text.find('\n'))));
}

// Prints when the shell itself started, in the kernel's clock ticks since boot:
// field 22 of /proc/self/stat, counted after the name, which ends at the last ") ".
constexpr std::string_view kTicksNowScript =
    "read -r line </proc/self/stat && set -f && set -- ${line##*) } && shift 19 && echo \"$1\"";

// Marks the moment the environment is ready in the scratch folder; any later
// process of the container is the agent's (or grading's). Without a mark, grading
// takes every process but PID 1 for the agent's.
void mark_ready(std::string_view name, const std::string& container, const Context& context) {
  const Ran now = docker({"exec", "-u", "root", container, "sh", "-c", kTicksNowScript}, context);
  const std::string ticks(platform::text::trim_white_space(now.text));
  if (!now.ok || !platform::text::ascii_digits(ticks)) return;
  (void)platform::files::write_atomic(detail::ready_mark(name), ticks + "\n");
}

// The temporary folder of a project's image builds, in its scratch folder `folder`:
// what a stopped build leaves there goes with the scratch folder.
std::filesystem::path build_temporary_folder(const std::filesystem::path& folder) { return folder / "build"; }

// The variables of a build: the project's, and the build's own temporary folder.
Vars build_vars(const Vars& env, const std::filesystem::path& folder) {
  Vars out = env;
  out.emplace_back("TMPDIR", platform::text::path_text(build_temporary_folder(folder)));
  return out;
}

// Where the engine keeps the builder's record of a working container: podman's
// storage (`docker info` as podman answers it: its graph root and driver), the
// container's "userdata" folder, "buildah.json". None for another engine.
std::optional<std::filesystem::path> builder_records(const Context& context) {
  const Ran info = docker({"info", "--format", "json"}, context);
  if (!info.ok) return std::nullopt;
  const auto document = platform::json::read_text(info.text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto store = document->find("store");
  if (store == document->end() || !store->is_object()) return std::nullopt;
  const auto root = store->find("graphRoot");
  const auto driver = store->find("graphDriverName");
  if (root == store->end() || !root->is_string() || driver == store->end() || !driver->is_string()) {
    return std::nullopt;
  }
  const std::string& name = driver->get_ref<const std::string&>();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  return std::filesystem::path(root->get<std::string>()) / (name + "-containers");
}

// The most of a builder record that is read.
constexpr std::size_t kBuilderRecordBytes = 16 << 20;

// Whether the builder's record of a working container holds the project's build
// mark among the build's arguments.
bool built_for(const std::filesystem::path& record, std::string_view mark) {
  auto text = platform::files::read_file(record, kBuilderRecordBytes, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!text) return false;
  const auto value = platform::json::read_text(*text);
  if (!value || !value->is_object()) return false;
  const auto args = value->find("Args");
  if (args == value->end() || !args->is_object()) return false;
  const auto found = args->find(std::string(kBuildMarkArgument));
  return found != args->end() && found->is_string() && found->get_ref<const std::string&>() == mark;
}

// Whether `id` names a working container of the project's build: 64 hexadecimal
// digits, whose builder record in `records` holds the build's mark.
bool build_container_of(const std::filesystem::path& records, std::string_view id, std::string_view mark) {
  const bool hex = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  return hex && built_for(records / id / "userdata" / "buildah.json", mark);
}

// The working containers that a stopped build of the project left behind: the
// engine's storage containers (podman's `ps --external`) whose builder record in
// `records` holds the project's build mark. None when no build of the project ran
// (its temporary folder is gone once a build ends by itself). No answer when the
// engine could not list its storage: its listing fails while another of its
// commands removes a working container of any build, so that a failed listing says
// nothing of what is there.
std::optional<std::vector<std::string>> build_leftovers(const std::filesystem::path& folder,
                                                        const std::filesystem::path& records, const Context& context) {
  std::error_code error;
  if (!std::filesystem::is_directory(build_temporary_folder(folder), error)) return std::vector<std::string>{};
  const Ran listed = docker({"ps", "--all", "--external", "--no-trunc", "--format", "{{.ID}}"}, context);
  if (!listed.ok) return std::nullopt;
  const std::string mark = detail::build_mark_at(folder);
  std::vector<std::string> ids;
  for (const auto line : platform::text::split_lines(listed.text)) {
    const std::string id(platform::text::trim_white_space(line));
    if (std::find(ids.begin(), ids.end(), id) == ids.end() && build_container_of(records, id, mark)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// The working containers of a stopped build whose folders stay in the engine's
// storage, read from the storage itself: what is said when the engine's listing
// never answered.
std::vector<std::string> build_leftover_folders(const std::filesystem::path& folder,
                                                const std::filesystem::path& records) {
  const std::string mark = detail::build_mark_at(folder);
  std::vector<std::string> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator entries(records, error), end; !error && entries != end;
       entries.increment(error)) {
    std::string id = entries->path().filename().string();
    if (build_container_of(records, id, mark)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// How often the working containers of a stopped build are removed before those
// still listed are given up on, and the pause between two tries.
constexpr int kBuildRemovalTries = 5;
constexpr std::chrono::seconds kBuildRemovalPause{1};

// Removes what a stopped build left behind in the engine's storage, even while the
// run is ending: its working containers, until none is listed or the tries are
// spent (the engine may refuse one whose step's processes are still ending, or
// while another of its commands holds the storage, and its listing may fail while
// another removal runs). Gives those still there: listed, or where the listing
// never answered, those whose folders stay in the storage.
std::vector<std::string> remove_build_leftovers(const std::filesystem::path& folder, const Context& context) {
  std::error_code error;
  if (!std::filesystem::is_directory(build_temporary_folder(folder), error)) return {};
  const Context teardown{std::stop_token(), context.clock};
  // None for an engine that keeps no builder records.
  const auto records = builder_records(teardown);
  if (!records) return {};
  std::optional<std::vector<std::string>> left = build_leftovers(folder, *records, teardown);
  for (int tried = 0; (!left || !left->empty()) && tried < kBuildRemovalTries; ++tried) {
    if (tried > 0) teardown.clock->sleep_for(kBuildRemovalPause);
    if (!left) {
      left = build_leftovers(folder, *records, teardown);
      if (!left) continue;
    }
    for (const std::string& id : *left) (void)docker({"rm", "-f", id}, teardown);
    left = build_leftovers(folder, *records, teardown);
  }
  if (left) return *left;
  return build_leftover_folders(folder, *records);
}

// This process's own folder of scratch folders in the temporary folder
// (`detail::own_scratch_root`) while a project of the process is in it: held
// (`platform::files::hold_private_dir`), so that no other run's sweep
// (`remove_killed_runs`) takes it, and let go with its last project. One lock guards
// the making and the removal of the process's projects' folders.
struct HeldScratchRoot {
  std::mutex mutex;
  std::filesystem::path path;
  platform::Fd held;
  pid_t by = 0;  // the process that holds it: a forked child holds none of its parent's
};

HeldScratchRoot& held_scratch_root() {
  static HeldScratchRoot root;
  return root;
}

// Whether the folder holds nothing but its lock file.
bool holds_only_its_lock(const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename() != platform::files::held_folder_lock) return false;
  }
  return !error;
}

// `drop_scratch` under the lock of `state`.
void drop_scratch_held(const std::filesystem::path& folder, HeldScratchRoot& state) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  const std::filesystem::path root = folder.parent_path();
  if (state.held && state.by == ::getpid() && state.path == root) {
    if (!holds_only_its_lock(root)) return;
    (void)::unlink((root / std::string(platform::files::held_folder_lock)).c_str());
    (void)::rmdir(root.c_str());
    state.held.reset();
    state.path.clear();
    return;
  }
  (void)::rmdir(root.c_str());
}

// Removes a project's scratch folder, and the process's folder of scratch folders
// with its last one (a kept environment's folder holds it); the process's own root
// in the temporary folder is let go then.
void drop_scratch(const std::filesystem::path& folder) {
  HeldScratchRoot& state = held_scratch_root();
  const std::lock_guard lock(state.mutex);
  drop_scratch_held(folder, state);
}

// Makes the project's scratch folder `folder` anew in its root, which must be a
// private folder of this user's (`private_scratch_root`); the process's own root in
// the temporary folder is held from now on. Nothing of it stays on a failure.
std::expected<void, Error> make_scratch(const std::filesystem::path& folder) {
  const std::filesystem::path root = folder.parent_path();
  HeldScratchRoot& state = held_scratch_root();
  const std::lock_guard lock(state.mutex);
  if (auto made = private_scratch_root(root); !made) return std::unexpected(Error::io(cant_make(root, made.error())));
  if (root == detail::own_scratch_root() && (state.by != ::getpid() || state.path != root || !state.held)) {
    auto held = platform::files::hold_private_dir(root);
    if (!held) return std::unexpected(Error::io(cant_make(root, held.error())));
    state.path = root;
    state.held = std::move(*held);
    state.by = ::getpid();
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (auto made = platform::files::ensure_private_dir(folder); !made) {
    drop_scratch_held(folder, state);
    return std::unexpected(Error::io(cant_make(folder, made.error())));
  }
  return {};
}

// Refuses a task's Compose file that reaches the host, judged on the configuration
// that will run: the task's file between the harness's documents, its variables
// filled in as for the start.
std::expected<void, Error> confine(const ComposeSpec& spec, const std::vector<std::string>& prefix, const Vars& env,
                                   const std::vector<Mount>& mounts, const std::filesystem::path& task_file,
                                   const Context& context) {
  const Ran config = docker_with(with(prefix, {"config", "--format", "json"}), env, std::nullopt, context);
  if (!config.ok) {
    return std::unexpected(
        compose_failure("the task's Compose file doesn't load:\n" + cut(config.text, 500, 1500), context));
  }
  const auto document = platform::json::read_text(config.text);
  if (!document || !document->is_object()) {
    return std::unexpected(Error::malformed("the task's Compose file doesn't load:\n" + cut(config.text, 500, 1500)));
  }
  Confinement confinement{.task_dir = spec.dir.parent_path(),
                          .project_dir = spec.dir,
                          .harness_dirs = {},
                          .host_network = spec.network == "host",
                          .project = project(spec.name),
                          .outside_network = outside_network(spec).value_or("")};
  for (const auto& mount : mounts) confinement.harness_dirs.emplace_back(mount.first);
  const auto problems = host_reach(*document, confinement);
  if (problems.empty()) return {};
  return std::unexpected(
      Error::refused(fmt::format("the task's Compose file {} reaches the host, which a task may not do: {}",
                                 platform::text::path_text(task_file), fmt::join(problems, "; "))));
}

// What the compose calls of one bring-up need, its files written.
struct PreparedProject {
  std::vector<std::string> prefix;
  Vars env;
  bool task_file = false;
};

// The scratch and mount folders, the task's services and the documents around them,
// the task's file checked; on a failure the scratch folder is gone again.
std::expected<PreparedProject, Error> prepare_project(const ComposeSpec& spec, const Context& context) {
  const std::filesystem::path folder = scratch(spec.name);
  const auto failed = [&folder](Error error) -> std::expected<PreparedProject, Error> {
    drop_scratch(folder);
    return std::unexpected(std::move(error));
  };
  if (auto made = make_scratch(folder); !made) return std::unexpected(made.error());
  std::error_code error;
  std::vector<Mount> mounts;
  for (const auto& path : spec.mounts) {
    const std::filesystem::path host = host_path(spec.name, path);
    if (auto made = platform::files::ensure_dir(host, 0777, platform::files::Links::refuse); !made) {
      return failed(Error::io(cant_make(host, made.error())));
    }
    std::filesystem::permissions(host, std::filesystem::perms::all, error);
    mounts.emplace_back(platform::text::path_text(host), path);
  }

  std::optional<std::filesystem::path> task_file;
  if (std::filesystem::is_regular_file(spec.dir / "docker-compose.yaml", error)) {
    task_file = spec.dir / "docker-compose.yaml";
  }
  std::vector<ServiceEntry> services;
  if (task_file) {
    auto found = compose_services(spec, *task_file, context);
    if (!found) return failed(found.error());
    services = std::move(*found);
  }
  auto files = write_documents(overlays(spec, mounts, services), folder, task_file);
  if (!files) return failed(files.error());
  PreparedProject prepared{compose_prefix(spec, *files), compose_env(spec, mounts), task_file.has_value()};
  if (task_file) {
    if (auto kept = confine(spec, prepared.prefix, prepared.env, mounts, *task_file, context); !kept) {
      return failed(kept.error());
    }
  }
  return prepared;
}

}  // namespace

std::expected<void, Error> detail::vet_compose(const ComposeSpec& spec, const Context& context) {
  auto prepared = prepare_project(spec, context);
  if (!prepared) return std::unexpected(prepared.error());
  drop_scratch(scratch(spec.name));
  return {};
}

std::expected<Up, Error> bring_up(const ComposeSpec& spec, const std::optional<std::string>& workdir,
                                  const Progress& progress, const Context& context) {
  auto prepared = prepare_project(spec, context);
  if (!prepared) return std::unexpected(prepared.error());
  const std::filesystem::path folder = scratch(spec.name);
  const auto& prefix = prepared->prefix;
  const Vars& env = prepared->env;
  // A failure before the start leaves nothing behind: no project runs yet.
  const auto failed_early = [&folder](Error error) -> std::expected<Up, Error> {
    drop_scratch(folder);
    return std::unexpected(std::move(error));
  };

  // A clean slate, the build and the start. A clean slate that fails may be the
  // first compose call of the run: a docker that cannot be run at all, or one
  // without Compose, is said before a build is announced.
  const Ran cleared = docker_with(with(prefix, {"down", "--remove-orphans"}), env, std::chrono::seconds(120), context);
  if (!cleared.ok && !cleared.started) return failed_early(Error::unavailable(cleared.text));
  if (!cleared.ok) {
    if (auto missing = compose_missing(context)) return failed_early(Error::unavailable(std::move(*missing)));
  }
  const std::chrono::nanoseconds limit = seconds_limit(std::max<std::uint64_t>(60, spec.build_timeout));
  if (spec.build) {
    detail::tell(progress, fmt::format("building {} from {} (this can take minutes)", spec.image,
                                       platform::text::path_text(spec.dir)));
  }
  if (spec.build || prepared->task_file) {
    // A build runs for minutes: a line every period says it still does. The lines
    // and the build's own notices come from two threads, one at a time.
    std::mutex saying;
    const Progress said = [&](std::string_view line) {
      const std::lock_guard lock(saying);
      detail::tell(progress, line);
    };
    std::expected<void, Error> built;
    std::error_code unmade;
    (void)platform::files::ensure_dir(build_temporary_folder(folder), 0777, platform::files::Links::refuse);
    {
      const platform::clock::Heartbeat heartbeat(
          *context.clock, kBuildHeartbeat, [&](platform::clock::Duration elapsed) {
            said(fmt::format("still building, {} so far", platform::clock::elapsed_text(elapsed)));
          });
      built = build_images(prefix, build_vars(env, folder), limit, said, context);
    }
    if (!built) {
      // Working containers that stay keep the build's temporary folder, so that the
      // teardown (`remove`) looks for them again and says which stay.
      if (!remove_build_leftovers(folder, context).empty()) return std::unexpected(built.error());
      return failed_early(built.error());
    }
    // A build that ended by itself left nothing: the teardown need not look.
    std::filesystem::remove_all(build_temporary_folder(folder), unmade);
  }
  const Ran started = docker_with(with(prefix, {"up", "--detach", "--wait"}), env, limit, context);
  if (!started.ok) {
    if (auto missing = compose_missing(context)) return failed_early(Error::unavailable(std::move(*missing)));
    const Ran logs = docker_with(with(prefix, {"logs", "--tail", "30"}), env, std::chrono::seconds(60), context);
    remove(spec.name, context);
    return std::unexpected(Error::unavailable(fmt::format(
        "the environment didn't start: {}\n{}", cut(platform::text::trim_white_space(started.text), 300, 1500),
        cut(platform::text::trim_white_space(logs.text), 0, 1500))));
  }
  // An engine that could not keep the task's network apart says so; the run says it once.
  if (auto notice = engine_notice(started.text)) detail::tell(progress, *notice);

  // The main container, its mount folders and its working folder.
  const auto container = service_container(spec.name, "main", context);
  if (!container) {
    remove(spec.name, context);
    return std::unexpected(Error::unavailable("the environment started without a running main service"));
  }
  if (!spec.mounts.empty()) {
    std::string paths;
    for (const auto& path : spec.mounts) paths += (paths.empty() ? "" : " ") + path;
    (void)docker({"exec", "-u", "root", *container, "sh", "-c", fmt::format("mkdir -p {0} && chmod 777 {0}", paths)},
                 context);
  }
  mark_ready(spec.name, *container, context);
  std::string folder_inside;
  if (workdir) {
    folder_inside = *workdir;
  } else {
    folder_inside = std::string(platform::text::trim_white_space(
        docker({"inspect", "-f", "{{.Config.WorkingDir}}", *container}, context).text));
    if (folder_inside.empty()) folder_inside = "/";
  }
  return Up{*container, folder_inside};
}

std::optional<std::string> service_container(std::string_view name, std::string_view service, const Context& context) {
  const std::string project_label = "label=com.docker.compose.project=" + project(name);
  const std::string service_label = "label=com.docker.compose.service=" + std::string(service);
  const Ran listed = docker({"ps", "--filter", project_label, "--filter", service_label, "--format", "{{.Names}}"},
                            context);
  if (!listed.ok) return std::nullopt;
  std::string line = first_line(listed.text);
  if (line.empty()) return std::nullopt;
  return line;
}

std::expected<void, Error> fetch(std::string_view name, const Artifact& artifact,
                                 const std::filesystem::path& destination, const Context& context) {
  const auto container = service_container(name, artifact.service, context);
  if (!container) return std::unexpected(Error::unavailable(fmt::format("no running {} service", artifact.service)));
  if (destination.has_parent_path()) {
    (void)platform::files::ensure_dir(destination.parent_path(), 0777, platform::files::Links::follow);
  }
  std::string_view source = artifact.source;
  while (source.ends_with('/')) source.remove_suffix(1);
  const Ran copied = docker({"cp", fmt::format("{}:{}", *container, source), platform::text::path_text(destination)},
                            context);
  if (copied.ok) return {};
  return std::unexpected(Error::io(std::string(platform::text::trim_white_space(copied.text))));
}

void collect(std::string_view name, const Task& task, const Progress& progress, const Context& context) {
  for (const auto& entry : task.collect) {
    const auto container = service_container(name, entry.service, context);
    if (!container) {
      detail::tell(progress, fmt::format("collect: no running {} service", entry.service));
      continue;
    }
    std::vector<std::string> args{"exec"};
    if (entry.user) args.insert(args.end(), {"-u", *entry.user});
    if (entry.service == "main" && task.environment.workdir) args.insert(args.end(), {"-w", *task.environment.workdir});
    args.push_back(*container);
    args.emplace_back(entry.service == "main" ? "bash" : "sh");
    args.emplace_back("-c");
    args.push_back("umask 022; " + entry.command);
    const Ran ran = docker_with(std::move(args), {}, seconds_limit(std::max<std::uint64_t>(entry.timeout_sec, 1)),
                                context);
    if (!ran.ok) {
      detail::tell(progress, fmt::format("collect in {} failed: {}", entry.service,
                                         cut(platform::text::trim_white_space(ran.text), 200, 300)));
    }
  }
}

std::vector<Artifact> artifact_list(const Task& task) {
  std::vector<Artifact> list = task.artifacts;
  const bool listed = std::any_of(list.begin(), list.end(), [](const Artifact& artifact) {
    std::string_view source = artifact.source;
    while (source.ends_with('/')) source.remove_suffix(1);
    return artifact.service == "main" && source == "/logs/artifacts";
  });
  if (!listed) list.insert(list.begin(), Artifact{"/logs/artifacts", "main"});
  return list;
}

namespace {

// The container names a listing prints, one a line, trimmed, empty lines left out.
std::vector<std::string> listed_names(const Ran& listed) {
  std::vector<std::string> names;
  if (!listed.ok) return names;
  for (const auto line : platform::text::split_lines(listed.text)) {
    std::string name(platform::text::trim_white_space(line));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::optional<NameHolders> name_holders(std::string_view name, const Context& context) {
  const Ran all = docker({"ps", "--all", "--format", "{{.Names}}"}, context);
  // Without docker there is nothing to ask; the start says what is missing.
  if (!all.started) return std::nullopt;
  const std::string slug = project(name);
  const std::vector<std::string> members = listed_names(docker(
      {"ps", "--all", "--filter", "label=com.docker.compose.project=" + slug, "--format", "{{.Names}}"}, context));
  const std::vector<std::string> every = listed_names(all);
  const bool named = std::find(every.begin(), every.end(), name) != every.end();
  const bool member = std::find(members.begin(), members.end(), name) != members.end();
  if (!named && members.empty()) return std::nullopt;

  NameHolders held;
  held.holders = members;
  if (named && !member) held.holders.emplace_back(name);
  std::sort(held.holders.begin(), held.holders.end());
  if (!members.empty()) held.commands.push_back(down_command(name));
  if (named && !member) held.commands.push_back(fmt::format("docker rm -f {}", platform::text::shell_word(name)));
  return held;
}

std::string down_command(std::string_view name) {
  return fmt::format("docker compose -p {} down --volumes --remove-orphans", platform::text::shell_word(project(name)));
}

std::optional<std::string> name_in_use(std::string_view name, const Context& context,
                                       const std::function<std::string()>& otherwise) {
  const auto held = name_holders(name, context);
  if (!held) return std::nullopt;
  const bool one = held->holders.size() == 1;
  return fmt::format(
      "the container name {} is taken: {} {} {} already (an environment kept with --keep, or another run's); "
      "remove {} with `{}`, or {}",
      name, one ? "the container" : "the containers", fmt::join(held->holders, ", "), one ? "exists" : "exist",
      one ? "it" : "them", fmt::join(held->commands, "` and `"), otherwise());
}

namespace {

// Hands what the main container wrote into its mount folders to the owner of the
// scratch folder `folder`.
void give_back_mounts(std::string_view name, const std::filesystem::path& folder, const Context& teardown) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  if (const auto container = service_container(name, "main", teardown)) {
    (void)docker({"exec", "-u", "root", *container, "sh", "-c",
                  fmt::format("chown -R {} {} {} {} 2>/dev/null; true", owner_of(st), "/logs/verifier", "/logs/agent",
                              "/logs/artifacts")},
                 teardown);
  }
}

// What a teardown left: whether Compose took the project down, and the stopped
// build's working containers that stay.
struct TakenDown {
  bool down = false;
  std::vector<std::string> stayed;
};

// Tears the project `name` down, its scratch folder `folder` last (`remove`).
TakenDown take_down(std::string_view name, const std::filesystem::path& folder, const Context& context) {
  // Teardown runs to its end, also when the run was stopped.
  const Context teardown{std::stop_token(), context.clock};
  give_back_mounts(name, folder, teardown);
  TakenDown out;
  out.down = docker_with({"compose", "-p", project(name), "down", "--volumes", "--remove-orphans"}, {},
                         std::chrono::seconds(180), teardown)
                 .ok;
  (void)docker({"rm", "-f", name}, teardown);
  out.stayed = remove_build_leftovers(folder, teardown);
  drop_scratch(folder);
  return out;
}

// The project folders in a killed run's folder of scratch folders, by name.
std::vector<std::filesystem::path> left_projects(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code unread;
    if (entry->is_directory(unread) && !entry->is_symlink(unread)) folders.push_back(entry->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace

std::vector<std::string> remove(std::string_view name, const Context& context) {
  return take_down(name, scratch(name), context).stayed;
}

void remove_killed_runs(const Progress& progress, const Context& context) {
  platform::files::sweep_held_folders(
      detail::own_scratch_root().parent_path(), detail::kScratchRootPrefix, [&](const std::filesystem::path& root) {
        for (const std::filesystem::path& folder : left_projects(root)) {
          const std::string name = platform::text::path_text(folder.filename());
          const TakenDown taken = take_down(name, folder, context);
          detail::tell(progress, taken.down ? fmt::format("removed the environment {}, which a killed run left", name)
                                            : fmt::format("the environment {}, which a killed run left, may still be "
                                                          "there: remove it with `{}`",
                                                          name, down_command(name)));
          if (!taken.stayed.empty()) detail::tell(progress, stayed_text(taken.stayed));
        }
      });
}

std::string stayed_text(const std::vector<std::string>& ids) {
  const bool one = ids.size() == 1;
  return fmt::format(
      "the stopped image build's working {} {} {} still in the container engine's storage; remove {} with "
      "`docker rm -f {}`",
      one ? "container" : "containers", fmt::join(ids, ", "), one ? "is" : "are", one ? "it" : "them",
      fmt::join(ids, " "));
}

void keep(std::string_view name, const Context& context) {
  give_back_mounts(name, scratch(name), Context{std::stop_token(), context.clock});
}

}  // namespace pellumbrix::tbench
