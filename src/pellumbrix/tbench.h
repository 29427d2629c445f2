#pragma once
// The Terminal-Bench task harness: it finds a task and reads its task file, runs the
// `docker` command line, starts the task's Compose environment between overlay
// files of its own, runs the task's collection commands, copies artifacts out,
// grades the run with the task's own tests and tears everything down. It also
// reports how the reference agent fared on a task.
//
// A benchmark run uses it in this order:
//   1. `tasks_dir` and `find`, before anything else touches the task;
//   2. `bring_up` of the agent's environment (`ComposeSpec` filled from the `Task`),
//      then the step loop talks to the returned container;
//   3. `collect` (only when `Task::separate_verifier`), `fetch` of each artifact of
//      `artifact_list`, then `verify`;
//   4. `remove` of the agent's project, unless the run keeps it (also when the run
//      is interrupted); `fable` for the baseline lines.
//
// Every Docker action goes through `docker_with` / `docker`, which never fail as a
// value: they give a success flag and the child's text. Operations that wait on
// Docker block the calling thread; a `Context` carries the run's stop token (a stop
// kills the running `docker` child, and the operation goes on with a failed step)
// and the clock of the time-outs and of the one pause between two builds, so tests
// drive time by hand. Progress lines and non-fatal failures go to the caller's
// `Progress` callback, called on the calling thread (a build's "still building"
// lines on a thread of its own, never two calls at once); nothing here prints but
// `say`.
//
// The functions hold no state between calls: nothing is cached and every call reads
// its files afresh. Any thread may call them; two runs on one computer never share
// a scratch folder, and their Compose projects do not collide as long as their
// project names differ. The process environment is read
// (task-file references, the inherited environment of `docker`), never written.
//
// A step that fails gives a `pellumbrix::Error` whose sentence stops the run or
// becomes its record's problem: `Refused` for what the harness does not do (a name
// outside the tasks folder, a multi-step task, a credential for a container, a
// Compose file that reaches the host, a reference solution that fails), `Malformed`
// for a task file or Compose file that does not read, `Unavailable` for what is not
// there or does not answer (a task, a host variable, Docker or its Compose, a
// service, an environment that does not start, tests past their limit), `Io` for a
// file or copy that fails.
//
// Credentials stay on the host: variables whose names `secret_screen` flags are
// neither inherited by `docker` nor expanded into a task's environment tables.
#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellumbrix/error.h"
#include "pellumbrix_loop/env.h"
#include "platform/clock.h"
#include "platform/json_box.h"

namespace pellumbrix::tbench {

// Ordered (name, value) variables.
using Vars = std::vector<std::pair<std::string, std::string>>;
// Takes one line of progress or of a non-fatal failure; an empty one drops them.
using Progress = std::function<void(std::string_view line)>;

// How the harness waits: the run's stop token and the clock of time-outs and pauses.
struct Context {
  std::stop_token stop;
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
};

// ---------------------------------------------------------------------------
// Task lookup and task file.

// A network policy: its task-file value ("public", "no-network", "allowlist",
// compared exactly) and its name in notices ("Public", "NoNetwork", "Allowlist").
class Network {
 public:
  enum Case { Public, NoNetwork, Allowlist };
  constexpr Network(Case value = Public) : value_(value) {}
  // The case of a task-file value; else "unknown network_mode {debug-quoted}".
  static std::expected<Network, Error> parse(std::string_view text);
  Case value() const { return value_; }
  std::string_view name() const;
  // The Compose network of bring-up: "none" for `NoNetwork`, else "bridge".
  std::string_view compose() const { return value_ == NoNetwork ? "none" : "bridge"; }
  friend bool operator==(Network, Network) = default;

 private:
  Case value_;
};

// One container environment of a task (the table `environment` or
// `verifier.environment`).
struct Environment {
  Vars env;  // in ascending byte order of the names, values expanded by `resolve`
  std::optional<std::string> workdir;
  std::optional<std::string> docker_image;
  std::uint64_t build_timeout_sec = 600;
  Network network = Network::Public;
  bool operator==(const Environment&) const = default;
};

// A path copied out of a container after the agent's run.
struct Artifact {
  std::string source;
  std::string service = "main";
  bool operator==(const Artifact&) const = default;
};

// A command run in a container after the agent's run.
struct Collect {
  std::string command;
  std::string service = "main";
  std::optional<std::string> user;
  std::uint64_t timeout_sec = 60;
  bool operator==(const Collect&) const = default;
};

// A parsed task. `find` builds it; the caller owns it and lends it by reference.
struct Task {
  std::string name;
  std::filesystem::path dir;
  std::string instruction;
  Environment environment;
  Environment verifier_environment;
  bool separate_verifier = false;
  Vars verifier_env;  // for the tests alone, credentials included
  Vars solution_env;
  std::vector<Artifact> artifacts;
  std::vector<Collect> collect;
  std::optional<std::string> agent_user;
  std::optional<std::string> verifier_user;
  std::uint64_t verifier_timeout = 600;
  std::optional<std::uint64_t> agent_timeout;  // [agent] timeout_sec
  Network agent_network = Network::Public;
  Network verifier_network = Network::Public;
  bool compose = false;  // "environment/docker-compose.yaml" is a regular file
};

// PELLUMBRIX_TASKS when set and not empty, else the tasks folder of Terminal-Bench
// 4.0.0 under the user's folder (relative to the working folder without one).
std::filesystem::path tasks_dir();

// The task `name` in `tasks`, or the message that stops the run. A name that is not
// one entry of the tasks folder (empty, "." or "..", a "/" or "\" in it, so an
// absolute path too, a NUL, a leading "-") is refused before anything is read, with
// the advice to set PELLUMBRIX_TASKS to the folder that holds the task; a missing
// task names the close names in the folder; errors of the task file start with the
// name.
std::expected<Task, Error> find(const std::filesystem::path& tasks, std::string_view name);

// Where the variables of a task file's `env` table go. Host credentials (the names
// `secret_screen` flags) never reach a container's environment; the verifier's own
// `[verifier.env]` goes to the tests' command alone, so it may name them.
enum class EnvFor {
  agent,     // [environment.env], [solution.env]: the agent's container
  verifier,  // [verifier.environment.env]: the separate verifier's container
  tests,     // [verifier.env]: the tests' command, credentials included
};

// Expands one value of a task file's `env` table: "${NAME}" and "${NAME:-default}"
// read the host's environment (a set variable wins, also when empty). For a
// container, a credential's default is taken and a credential without one is
// refused: "{} is a credential and is not passed to the agent's environment" (or
// "... to the verifier's environment; [verifier.env] passes it to the tests"). A
// variable the host lacks, without a default, gives "task.toml needs {} from the
// host's environment".
std::expected<std::string, Error> resolve(std::string_view value, EnvFor destination = EnvFor::agent);

// One service of a task's resolved Compose configuration.
struct ServiceEntry {
  std::string name;
  bool own_network = false;  // it has the key `network_mode` or `networks`
  bool builds = false;       // it has the key `build`
  bool operator==(const ServiceEntry&) const = default;
};

// The services of the JSON that "compose config --format json" prints, in order.
std::vector<ServiceEntry> task_services(const nlohmann::ordered_json& config);

// "{uid}:{gid}" of a host folder, for a `chown`.
std::string owner_of(const struct stat& metadata);

// ---------------------------------------------------------------------------
// The docker command runner.

// What one `docker` run gave: `ok` exactly for an exit with code 0; `text` its
// standard output then its standard error (UTF-8, invalid bytes replaced), or
// "couldn't run docker: {}" / "timed out after {} seconds". A stream longer than
// a few MiB keeps its head and its last MiB around a truncation line. `started` is
// false only when the program itself could not be started (no `docker` on PATH,
// no permission): running it again fails the same way. `timed_out` marks the run
// that its time-out ended.
struct Ran {
  bool ok = false;
  std::string text;
  bool started = true;
  bool timed_out = false;
  bool operator==(const Ran&) const = default;
};

// Runs `docker ARGS`, found through PATH, with this process's environment (less the
// credential-flagged names) plus `env` on top, standard input the null device, and
// the time-out when one is given. A stop on the context kills the child; once it
// is requested, no child starts ("docker was stopped: the run is ending").
Ran docker_with(std::vector<std::string> args, const Vars& env, std::optional<std::chrono::nanoseconds> timeout,
                const Context& context = {});
// The same without extra variables and without a time-out.
Ran docker(std::span<const std::string_view> args, const Context& context = {});
Ran docker(std::initializer_list<std::string_view> args, const Context& context = {});

// ---------------------------------------------------------------------------
// Compose overlays and project environment.

// One environment to bring up; the caller builds it.
struct ComposeSpec {
  std::filesystem::path dir;        // the Compose project folder
  std::string name;                 // project, scratch folder and main container name
  std::string image;                // what the `main` service runs
  std::string network;              // "none", "bridge", "host", "default" or an outside network
  Vars env;                         // the environment table's variables
  std::vector<std::string> mounts;  // container paths backed by host folders
  std::uint64_t build_timeout = 600;
  bool build = false;  // the image is to be built here
};

// (host folder, container path)
using Mount = std::pair<std::string, std::string>;

// The sanitised Compose project name: lower-cased, every character but ASCII
// letters, digits, "-" and "_" turned into "-", "0" in front unless it starts with
// a letter or digit.
std::string project(std::string_view name);
// The temporary folder, this process's own folder in it ("pellumbrix-compose-" and a
// random token drawn once per process), then the name unchanged; while a
// `ScratchRoot` is alive, its folder, then the name. It touches no file: bring-up
// makes the folders (0700, links refused) and the teardown of the process's last
// project removes its own folder again. The process holds the lock of its own folder
// while a project of its is in it, so that `remove_killed_runs` of another run
// leaves it.
std::filesystem::path scratch(std::string_view name);

// While alive, this process's scratch folders lie in `root` instead of its own
// folder in the temporary folder: a run that keeps its environment running (--keep)
// keeps the environment's folders, which its containers mount, with the run's
// record, so that nothing of it stays in the temporary folder once the person takes
// the environment down. One at a time; made and dropped on one thread, before and
// after the environment's bring-up and teardown.
class ScratchRoot {
 public:
  explicit ScratchRoot(std::filesystem::path root);
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
};
// The host folder for a container path: scratch, "mounts", the path without its
// leading "/".
std::filesystem::path host_path(std::string_view name, std::string_view container_path);
// The variables of the `docker compose` calls that name the project's files.
Vars compose_env(const ComposeSpec& spec, const std::vector<Mount>& mounts);

// The build argument that every image build of a project gets, and its value for
// the project `name`: a digest of the project's scratch folder, which no other run
// shares. podman's builder keeps a build's arguments with each working container it
// makes and, when the build is stopped, removes none of them: the argument is what
// ties them to the run (`remove`). A Dockerfile that does not declare the argument
// never sees it, and it changes no build's cache.
inline constexpr std::string_view kBuildMarkArgument = "PELLUMBRIX_BUILD";
std::string build_mark(std::string_view name);

// The base document and the overlays 0 (environment), 1 (mounts) and, when the
// network asks for one, 2 (network). The base gives every service that is built
// (`main` with `ComposeSpec::build`, each service of `services` that `builds`) the
// build argument of `build_mark`.
struct Documents {
  platform::json::Box base;
  std::vector<platform::json::Box> overlays;
};
Documents overlays(const ComposeSpec& spec, const std::vector<Mount>& mounts,
                   const std::vector<ServiceEntry>& services);
// The outside network the network overlay joins `main` to: the run's network unless
// it is "none", "bridge", "host" or "default".
std::optional<std::string> outside_network(const ComposeSpec& spec);

// What a task's Compose configuration may reach on the host. Its binds, build
// contexts, Dockerfiles, env files, secrets and configs stay inside the task's
// folder or the harness's own mount folders, after links (and `..` after a link)
// are resolved; relative paths lie in the project folder.
struct Confinement {
  std::filesystem::path task_dir;
  std::filesystem::path project_dir;
  std::vector<std::filesystem::path> harness_dirs;
  bool host_network = false;    // --network host was given
  std::string project;          // the sanitised project name, which the project's own volumes and networks carry
  std::string outside_network;  // the outside network the harness's overlay joins `main` to, if any
};

// The settings of a resolved Compose configuration (what "compose config --format
// json" prints, as Docker Compose or the podman shim gives it) that reach the host,
// each "service \"{}\", key \"{}\": {}" (or "volume", "secret", "config",
// "network"): a host path outside the confinement, `~`, a socket; `privileged`,
// `devices`, `device_cgroup_rules`, `gpus`, `cap_add`, `security_opt` (but
// no-new-privileges); `network_mode` other than none or
// service:NAME (host only with `host_network`); `pid`, `ipc`, `uts`,
// `userns_mode` or `cgroup` set to host, container:NAME or ns:PATH; `volumes_from`
// a container:NAME; a build's ssh, host network, privileges or entitlements; a named
// volume on a host folder, device or network file system; `label_file`, `init-path`
// and a log `path` outside; podman's `pod` and a `provider`; `extends` of another
// file and `include`, which Docker Compose resolves before it prints and the shim
// leaves unread; `ports` (on any host address), `cgroup_parent` and `sysctls`; and
// what reaches another project: a volume or network that is `external` (but the host's
// network, judged as above, the empty one and `outside_network`) or carries a `name`
// other than "{project}_{key}", and a secret or config taken from the host's
// `environment`. A service that uses such an entry names it ("service "{}", key
// "volumes": volume "{}" is external: ..."; a service without network settings
// uses "default"); an entry no service uses is refused as it stands ("volume "{}",
// key "external": it is ..."). A single entry where a list belongs counts as a list,
// as podman-compose takes it. Empty when the configuration stays in.
std::vector<std::string> host_reach(const nlohmann::ordered_json& config, const Confinement& confinement);

// ---------------------------------------------------------------------------
// Bring-up, collection, artifacts and teardown.

// A started environment: the main container and the working folder inside it.
struct Up {
  std::string container;
  std::string workdir;
};

// Starts the environment: scratch and mount folders, the task's services, the
// documents, the check that the task's Compose file, merged with them as it will
// run, keeps to the task's folder ("the task's Compose file {} reaches the host,
// which a task may not do: {}" with `host_reach`'s problems joined by "; "), a clean
// slate, a build when needed (saying "still building, {} so far" every 15 seconds of
// the context's clock, from a thread of its own, one progress line at a time; one
// retry after 5 seconds, none when the run was stopped), the start and the main
// container. A compose call that fails on a docker without Compose ("docker compose
// version" fails) ends it with a message that says so and where to get it. Last it marks the
// moment the environment was ready in the scratch folder: grading stops every
// process of the main container started after it. On a failure from the start on,
// the project is removed before the message returns; an earlier failure removes the
// scratch folder.
std::expected<Up, Error> bring_up(const ComposeSpec& spec, const std::optional<std::string>& workdir,
                                  const Progress& progress, const Context& context = {});

// The running container of a service of the project, if any.
std::optional<std::string> service_container(std::string_view name, std::string_view service,
                                             const Context& context = {});

// Copies an artifact out of the project's containers to `destination`.
std::expected<void, Error> fetch(std::string_view name, const Artifact& artifact,
                                 const std::filesystem::path& destination, const Context& context = {});

// The image the harness builds from a folder of the task: "{repository}:{tag}", the
// tag the first 16 hex digits of the folder's digest (paths, contents, link texts and
// permission bits; no times), so that a changed or a different folder builds an
// image of its own while an unchanged one is reused.
std::string own_image(std::string_view repository, const std::filesystem::path& folder);

// The image to run the task in: a kept "tbench-warm/{task}" image whose listing
// line holds ":environment-", else the task's own image, else
// `own_image("pellumbrix-env/{task}", environment folder)`. Says which one it took
// (not for the last).
std::string image(const Task& task, const Progress& say, const Context& context = {});

// The running environment of a started task, and the image it runs.
struct Started {
  std::string image;
  pellumbrix_loop::env::Docker environment;
};
// Chooses the image, inspects it (an own image that is missing is built), checks a
// separate verifier's own Compose file as its bring-up will, brings the task's
// project up under `name` with the run's scratch folders, and names the services
// beside main. Errors: bring-up's text (the project and its scratch folder
// already removed).
std::expected<Started, Error> start(const Task& task, std::string_view name, std::string_view network,
                                    const Progress& say, const Context& context = {});

// "{task} has no reference solution" (`Unavailable`) when the task has no
// `solution/solve.sh`, which a grading check runs; none when it has one.
std::optional<Error> missing_solution(const Task& task);

// Copies the task's reference solution in and runs it as the agent would, under the
// task's agent time-out (at most 7,200 seconds). Errors: `missing_solution`'s,
// "couldn't copy the solution in: {}", "the reference solution failed: {}\n{}" with
// the tail of its output file.
std::expected<void, Error> solve(const Task& task, std::string_view name,
                                 const pellumbrix_loop::env::Docker& environment, const Context& context = {});

// Copies the task's declared output paths out of the project's containers into
// `destination` (the service's own folder unless it is `main`, then the path without
// its leading "/"), says "saved {} of {} output paths to {}" and returns the paths
// copied. A path with a ".." component, or a service name that is empty, "." or
// ".." or holds a "/", could write outside `destination`: it is left out, like a
// failed copy. It does not fail.
std::vector<std::string> save_artifacts(const Task& task, std::string_view name,
                                        const std::filesystem::path& destination, const Progress& say,
                                        const Context& context = {});

// The benchmark driver's two output forms. `indent_block`: the lines of `text` (a
// carriage return before a line feed dropped, a final line feed starting no new
// line), each after eight spaces, joined with line feeds. `say`: the driver's line
// printer, the one function here that prints: eight spaces, the text
// (terminal-safe) and a line feed on standard output.
std::string indent_block(std::string_view text);
void say(std::string_view text);

// Runs the task's collection commands in order; failures become progress notices.
void collect(std::string_view name, const Task& task, const Progress& progress, const Context& context = {});

// The task's artifacts, with "/logs/artifacts" of `main` in front unless listed.
std::vector<Artifact> artifact_list(const Task& task);

// The containers that hold the name a run would give its environment (the
// container `name` itself and every container of its Compose project, running or
// not), in byte order, and the commands that remove them: "docker compose -p {}
// down --volumes --remove-orphans" for the project's, "docker rm -f {}" for the
// container of that name outside it. Nothing when the name is free, or when
// docker can't be run at all.
struct NameHolders {
  std::vector<std::string> holders;
  std::vector<std::string> commands;
};
std::optional<NameHolders> name_holders(std::string_view name, const Context& context = {});
// The command that removes the environment of the name by hand, as the teardown
// would: "docker compose -p {project} down --volumes --remove-orphans".
std::string down_command(std::string_view name);

// Whether containers already hold the name a run would give its environment: the
// container `name` itself or any container of its Compose project, running or not
// (an environment kept with --keep, or another run's), which bring-up would
// otherwise clear and the teardown remove. The message names them and the commands
// that remove them ("docker compose -p {} down --volumes --remove-orphans",
// "docker rm -f {}"), then what `otherwise` gives (asked only then), what else the
// caller may do. Nothing when the name is free, or when docker can't be run at all.
inline constexpr std::string_view kOtherContainerName = "give this run another --container-name";
std::optional<std::string> name_in_use(
    std::string_view name, const Context& context = {},
    const std::function<std::string()>& otherwise = [] { return std::string(kOtherContainerName); });

// Tears the project down and deletes its scratch folder; every failure is ignored.
// It runs to its end whatever the context's stop token says, so that an
// interrupted run still cleans up. The working containers that a stopped image
// build left behind go too: podman's builder removes neither them (one for each
// step it reached) nor its run folders when it is stopped. The build runs with its
// temporary folder in the scratch folder, which takes the run folders with it; the
// containers are the engine's storage containers whose builder record holds the
// project's `build_mark` among the build's arguments (the builder's own record, in
// the engine's storage, which no build step can write): they are removed until none
// is listed, a few tries a pause apart on the context's clock, and the ids of those
// that stay after the last try are given (none once they are gone).
std::vector<std::string> remove(std::string_view name, const Context& context = {});

// The sentence that names a stopped build's working containers that `remove` could
// not remove, and the command that removes them.
std::string stayed_text(const std::vector<std::string>& ids);

// Takes away what runs killed before their teardown left in the temporary folder:
// each process's folder of scratch folders there ("pellumbrix-compose-" and more)
// that no live process holds goes, and before it each project in it is torn down as
// `remove` does (its containers, network and volumes, found by the project's label,
// and a stopped build's working containers). Each is said through `progress`:
// "removed the environment {name}, which a killed run left", or, where Compose could
// not take it down, "the environment {name}, which a killed run left, may still be
// there: remove it with `{down_command}`", then `stayed_text` of what stays. A
// benchmark run calls it before it starts anything.
void remove_killed_runs(const Progress& progress, const Context& context = {});

// Leaves the environment running for the person (--keep): what its containers
// wrote into the mount folders (as their root, perhaps) is handed to the owner of
// the scratch folder, who may then remove it. Every failure is ignored.
void keep(std::string_view name, const Context& context = {});

// ---------------------------------------------------------------------------
// Grading with the task's tests.

// The grading of one run. It passed when `reward` is at least 1.0 (NaN never).
struct Verdict {
  std::optional<double> reward;
  std::string output;  // the tests' output shortened, or the failed step's text
  std::optional<std::string> problem;
  std::optional<platform::json::Box> document;  // reward.json, or {"reward": x} from reward.txt

  static Verdict unknown(std::string problem, std::string output);
  bool passed() const;
  // The reward in plain decimal notation ("1", "0.5"); "unknown" without reward and
  // problem; "unknown ({problem})" with a problem only.
  std::string reward_text() const;
};

// Grades the run in the agent's container `container` of project `name` (shared
// verifier) or in a verifier environment of its own (separate). Never fails. In the
// agent's container, every process that started after the environment was ready
// (whatever the agent left running) is stopped first; then the verifier's log
// folder is emptied as root, so a reward file written by the agent or left by an
// earlier run never counts. Processes that can't be stopped, or a container that
// shares its process namespace, give an unknown verdict. The separate verifier's
// image is `own_image("pellumbrix-verify/{task}", tests folder)` unless a kept or
// named one is there.
Verdict verify(const Task& task, std::string_view container, std::string_view name, const Progress& progress,
               const Context& context = {});

// Runs "/tests/test.sh" in the container, its output into the verifier's log
// folder; the error is "the tests ran past the verifier's {}-second limit". The
// variables' values reach `docker` through its environment ("-e NAME"), never its
// command line, where every user of the computer could read them.
std::expected<void, Error> run_tests(std::string_view container, const Vars& env,
                                     const std::optional<std::string>& user, const std::optional<std::string>& workdir,
                                     std::uint64_t limit_sec, const Context& context = {});

// The verdict from the project's verifier log folder on the host and the result of
// `run_tests`. "test-stdout.txt" is read piece by piece: only its first 1,500 and
// last 3,000 characters are kept, however long it is.
Verdict verdict(std::string_view name, const std::expected<void, Error>& tests);

// The reward, problem and document from "reward.json" (which wins whenever it
// exists) or "reward.txt" in `logs`. Links and files over a few MiB are refused.
struct Reward {
  std::optional<double> reward;
  std::optional<std::string> problem;
  std::optional<platform::json::Box> document;
};
Reward read_reward(const std::filesystem::path& logs);

// ---------------------------------------------------------------------------
// The reference agent's record.

// How the reference agent's "low" trials of one task fared.
struct Baseline {
  std::uint64_t passed = 0;
  std::uint64_t total = 0;      // at least 1
  double median_seconds = 0.0;  // of the passing trials with readable times
  double median_usd = 0.0;      // of the passing trials with a cost
  bool operator==(const Baseline&) const = default;
};

// The replay file of the source tree, fixed when the program is built:
// "bench/terminal-bench/reference/fable-5.1-replays.json" at its top.
std::filesystem::path fable_file();

// The record of task `name` in the replay file; nothing when the file, its trials
// or the task's "low" trials are missing. The run driver prints the lines
// "Fable 5.1 low on this task: {} of {} passed, median {} and ${} a pass" (before
// the loop) and "Fable 5.1 low: ..." (after the result), with the time as mm:ss.
std::optional<Baseline> fable(const std::filesystem::path& file, std::string_view name);

}  // namespace pellumbrix::tbench
