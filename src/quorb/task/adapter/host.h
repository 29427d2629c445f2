#pragma once
// `Host`: the host side of one admitted repository run of a Quorb task. Engines
// reach the task only through it: every command, file read, observation and trace
// step of the run goes through a `Host`, written to the run's trace as an intent
// before it happens and as a result after it.
//
//   auto host = Host::admit(store_dir, grant_bytes);       // checks, owner lock, trace
//   if (!host) return report(host.error().message());
//   auto seen = host->command("cargo test", std::chrono::minutes(10));
//   auto bytes = host->read("src/lib.rs", 65'536);
//   host->set_cost(owner::Cost::from_usd(engine, decision));
//   auto task = Host::finish(std::move(*host), "model_finished", true, summary);
//
// `admit` is the only way to make one. The host holds the task's owner lock from
// admission until it is dropped (or finished); dropping it releases, in order, the
// build-slot lease, the install prefix, the owner lock, the command boundary, the
// login capture, the trace file and the workspace's git pin.
//
// The first failure the host cannot pass to a caller becomes the run's host fault
// (`fail`); from then on `cancelled` answers true, so no further effect is
// admitted, and the finish writes the fault into the closing step and the ending.
//
// Admission pins the workspace's git (`quorb::task::local::GitPin`) before any
// agent of the run starts, and the host keeps the pin in force while it lives:
// this program's own git calls in the workspace after that (the checks' package
// list, the recipe's watch, the delegate's reads through `host_git`) run with
// hooks off and the git folders as admitted, and a workspace whose git changed is
// the run's host fault at its finish. The run's sandbox gives the agent a Git
// folder of its own, a copy of the repository's (`quorb_boundary::wall::own_git`):
// the task's branch is taken from it into the repository, its objects checked as a
// fetch checks a stranger's, after each of the run's own commands, before each of
// this program's git calls there, and at the finish, before the finish records
// anything; a branch there that names no commit, or whose objects git refuses, is
// the run's host fault. What the agent changed of its copy's alternates, grafts,
// shallow file or HEAD is named in the run's record of its sandboxes, and goes with
// the copy.
//
// Threads: a `Host` belongs to the owner's thread. Everything blocks that thread
// (the store's 5-second waits, commands, the full-disk waits); the only other
// thread is the login capture of a full-access run, which admission joins before
// it returns, so the login shell never runs once an agent may have run. Services that belong to other layers (build
// slots, run leases, remote overrides, steering, task media, seat confinement, protected suites) come in through
// `Services`; each has a plain default.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "atif/document.h"
#include "atif/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/task/adapter.h"
#include "quorb/task/adapter/installs.h"
#include "quorb/task/adapter/login.h"
#include "quorb/task/adapter/policy.h"
#include "quorb/task/checks.h"
#include "quorb/task/error.h"
#include "quorb/task/files.h"
#include "quorb/task/local.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/record.h"
#include "quorb/task/steer.h"
#include "quorb_access/media.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/snapshot.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/toolchains.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/host_step.h"
#include "route_contract/observation.h"
#include "route_contract/pending.h"
#include "supervise/supervise.h"

namespace quorb::task::adapter {

using Json = nlohmann::ordered_json;

// What a command gave the engine.
struct CommandObservation {
  std::string output;                     // standard output, then the marked standard error
  std::optional<std::int32_t> exit_code;  // when it exited by itself with a code
  double seconds = 0;
  bool timed_out = false;  // ended "timed out": its time-out, or stopped by the host
};

// One turn of the task's earlier conversation.
struct EarlierTurn {
  std::string prompt;
  std::optional<std::string> reply;
  std::uint64_t turn = 0;

  // The user step and, with a reply, the agent step, both noting "carried_from".
  std::vector<atif::document::Step> steps() const;
  bool operator==(const EarlierTurn&) const = default;
};

// A text of at most 4,096 bytes as it is, else its longest prefix of at most 4,096
// bytes on a character boundary followed by "…".
std::string cut_turn_text(std::string_view text);
// The last agent reply (or generated reply or rationale) in a trace file, cut.
std::optional<std::string> last_reply(const std::filesystem::path& trace);
// The newest 8 earlier turns of the task, oldest first.
std::vector<EarlierTurn> earlier_turns(const std::filesystem::path& store, const Task& task);
// The new prompt, prefixed by the earlier conversation when there is one.
std::string conversation_prompt(const std::vector<EarlierTurn>& turns, std::string_view prompt);

// None when the snapshot is complete and (when one is given) has the expected
// digest; else the refusal's text. The expected digest is compared in its
// normalised form (no "sha256:", lower case).
std::optional<std::string> source_snapshot_refusal(const quorb_boundary::snapshot::Snapshot& snapshot,
                                                   const std::optional<std::string>& expected);

// The PATH of bounded commands: the toolchains' entries, then
// "/usr/bin:/bin:/run/current-system/sw/bin", filtered by the boundary.
std::string command_path(const quorb_boundary::boundary::Boundary& boundary,
                         std::span<const std::filesystem::path> toolchain_path);

// The label key that ties a container to its effect.
inline constexpr std::string_view container_label_key = "io.velquarine.quorb.task-effect";

// A build slot the run holds: its target folder and the lease that keeps it.
struct BuildSlot {
  std::filesystem::path target;
  std::shared_ptr<void> lease;
};

// The services of other layers that a run uses, as functions.
struct Services {
  // The controller program's path (default: this process's executable).
  std::function<Result<std::filesystem::path>()> running_program;
  // Git remote-override variables for the workspace, numbered from the index given
  // (default: none).
  std::function<EnvList(const std::filesystem::path& workspace, std::uint64_t first)> remote_overrides;
  // Takes the task's waiting steering messages, and says what it set aside
  // (default: none).
  std::function<Result<steer::Taken>(const std::filesystem::path& store, std::string_view task_id)> take_steers;
  // Loads one attached image (default: `NotFound`).
  std::function<Result<std::string>(const std::filesystem::path& store, std::string_view task_id,
                                    const quorb_access::media::ImageRef& image)>
      load_image;
  // Leases a build slot: none when busy (default: none).
  std::function<Result<std::optional<BuildSlot>>(const std::filesystem::path& store,
                                                 const std::filesystem::path& git_common_dir)>
      build_slot;
  // The store's run-lease settings (default: none).
  std::function<std::optional<LeaseSettings>(const std::filesystem::path& store)> run_leases;
  LeaseEnvironment lease_environment;
  // The run's lease priority (default "normal").
  std::function<std::string(const Task& task)> lease_priority;
  // The seat's Git confinement of an environment, and its guard additions.
  std::function<void(EnvList& list, std::string_view seat, const std::filesystem::path& workspace)> seat_confine;
  std::function<EnvList(std::string_view seat, const std::filesystem::path& workspace)> seat_additions;
  // The protected suites of the grant's requirements.
  checks::SuiteSource suites;
};

// The services of this computer: the Git remote overrides, steering, task media,
// build slots, run leases with their variables and priority, and a seat's Git
// confinement. `running_program` and `suites` are left to the caller (admission
// fills what stays unset with its defaults).
Services system_services();

// Settings of a run's host; tests shorten the time-outs and inject disks and clocks.
struct Settings {
  Services services;
  Seams store_seams;                                      // the task store's disk and clock
  std::shared_ptr<platform::files::Writer> trace_writer;  // none: the system's
  std::shared_ptr<platform::clock::Clock> clock;          // full-disk pauses; none: the system's
  std::chrono::nanoseconds login_timeout = login::shell_timeout;
  std::chrono::nanoseconds docker_create_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds docker_step_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds group_wait = std::chrono::seconds(10);
  platform::clock::Duration evidence_limit = std::chrono::seconds(600);
  platform::clock::Duration evidence_pause = std::chrono::seconds(2);
  std::optional<std::filesystem::path> install_parent;  // none: the system's temporary folder
  // What the person's settings give every agent of the run beside its work
  // (`quorb::task::settings::Quorb::agent_reads` and `agent_writes`), and, where the
  // settings could not be read, why (the run's record of its sandboxes says so).
  std::vector<quorb_boundary::privacy::Allowed> agent_places;
  std::optional<std::string> agent_places_problem;
  // The sandbox program the run's command boundary is built with; none: this
  // computer's (`quorb_boundary::boundary::default_program`).
  std::optional<std::filesystem::path> sandbox_program;
  // Admission keeps a start it refuses for where or how the run would be held (the
  // workspace is a repository's main checkout; the command boundary cannot be built
  // here, for want of a sandbox program that can confine a command) rather than
  // give it as its error: it records the run all the same, with none of the
  // confinement left to build, and the host says why (`start_refusal`), so that
  // the caller ends the run at once and its task keeps the reason. Off: the refusal
  // is admission's error and the task stays queued.
  bool keep_start_refusals = false;
};

class Host {
 public:
  // Admits a repository run: parses the grant bytes, checks the configuration,
  // task, workspace, shell, Git checkout, snapshot, image and controller, takes the
  // owner lock, builds the boundary, records "admitted", opens and seeds the trace
  // and records the command's "effect_intent".
  static Result<Host> admit(const std::filesystem::path& store, std::string_view grant_bytes, Settings settings = {});
  // Admits a run only to record that its start is refused for `why` (a reason the
  // caller found first: this computer cannot hold the run's sandbox): the checks,
  // owner events and trace of `admit`, with none of the run's confinement (no source
  // guard, build slot, run leases, login capture, toolchains, boundary, container
  // image or install prefix). `start_refusal` then holds `why`.
  static Result<Host> admit_refused(const std::filesystem::path& store, std::string_view grant_bytes, std::string why,
                                    Settings settings = {});

  Host(Host&&) noexcept;
  Host& operator=(Host&&) = delete;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // ---- accessors ----
  const Configuration& configuration() const;
  std::filesystem::path execution_workspace() const;
  Result<std::string> workspace_identity() const;
  route_contract::observation::Scope observations();
  void freeze_checks(std::vector<std::string> names) { frozen_checks_ = std::move(names); }
  Result<std::vector<std::pair<quorb_access::media::ImageRef, std::string>>> images() const;
  Result<std::filesystem::path> scratch() const;
  void fail(std::string message);

  const owner::Admission& admission() const { return admission_; }
  const Task& task() const { return task_; }
  const std::string& task_id() const { return task_.task_id; }
  std::uint64_t run_number() const { return task_.earlier.size() + 1; }
  const std::filesystem::path& store() const { return owner_.store_directory(); }
  std::filesystem::path workspace() const { return admission_.workspace.path(); }
  const CommandPolicy& policy() const { return policy_; }
  const std::optional<std::string>& fault() const { return fault_; }
  // Why the run may not start, for a host admitted only to record that (a kept
  // refusal, `admit_refused`): nothing runs through it (commands, checks and
  // sandboxed programs are refused as host faults), and the caller finishes it at
  // once. None for a run that may start.
  const std::optional<std::string>& start_refusal() const { return refusal_; }
  // Why the run's sandbox cannot give its programs the workspace's origin
  // (`find_origin`: not a Git repository, or in a private place), what to do
  // included; none when it can or there is nothing to give. Asked before the first
  // program is wrapped, so that a run that starts one can be refused at admission;
  // the programs then get the same answer.
  std::optional<std::string> origin_refusal();
  const std::vector<EarlierTurn>& turns() const { return turns_; }
  std::uint64_t trace_bytes() const { return trace_bytes_; }
  std::uint64_t effect_sequence() const { return effect_sequence_; }
  void set_cost(owner::Cost cost) { cost_ = cost; }
  const Settings& settings() const { return settings_; }
  void mark_evidence_incomplete() { marks_.evidence_incomplete = true; }

  struct Marks {
    bool stop_seen = false;
    bool group_clear = true;
    bool evidence_incomplete = false;
    bool capped = false;
    bool disk_full = false;
    bool cleanup_unknown = false;
  };
  const Marks& marks() const { return marks_; }
  // For tests that need the trace near its bounds.
  void charge_for_tests(std::uint64_t bytes) { trace_bytes_ = bytes; }

  // ---- stop ----
  bool cancelled();
  void wait_cancelled(std::stop_token stop = {});
  bool stop_asked();

  // ---- trace ----
  Result<void> append(const atif::document::Step& step);
  Result<std::uint64_t> effect(std::string_view kind, Json arguments);
  Result<void> result(std::uint64_t sequence, std::string_view kind, Json result);
  Result<void> observe(const route_contract::observation::Observation& observation);
  // The checks of a pending request of this run and the authority its pending book
  // is begun with (the pending service itself, `pending::Service::begin`, belongs to
  // the pending-requests layer): `InvalidCommand` "this request is for another run"
  // unless the scope is this run's current generation.
  Result<route_contract::pending::Authority> pending_authority(const route_contract::observation::Scope& scope) const;

  // ---- reads and steering ----
  Result<std::optional<std::string>> read(std::string_view path, std::uint64_t max_bytes);
  std::vector<std::string> steering();

  // ---- commands ----
  // Whom a command serves: the agent (its own commands, in its sandbox), or a check
  // of the agent's work (a recipe's check command: inside the run's sandbox with the
  // workspace read-only, `check_step`).
  enum class CommandFor { agent, check };
  Result<CommandObservation> command(std::string_view text, std::chrono::nanoseconds timeout,
                                     CommandFor purpose = CommandFor::agent);
  // The program as a step that checks the agent's work: inside the run's sandbox
  // (`quorb_boundary::step`), the workspace read-only, the run's build slot writable,
  // the toolchains' folders readable. A sandbox that cannot be made here is a host
  // fault that says why, and `InvalidTransition`; the program never runs outside it.
  Result<quorb_boundary::step::Walled> check_step(const std::filesystem::path& program,
                                                  std::span<const std::string> arguments);
  // The program outside the command boundary, inside the run's sandbox
  // (`quorb_boundary::wall`): with the source guard's rules when the run has one,
  // the homes given as the wall gives them, the workspace, the run's scratch and its
  // install prefix writable, the task store readable, the places of the person's
  // settings, and what `reach` adds (a program without an environment of its own is
  // given what the login environment names); its temporary folder, the homes'
  // folders and the stand-in of private files are a folder of the run's own, made at
  // the first program and removed with the host. Each program's plan is added to
  // the run's record of its sandboxes ("{task}.{run}.wall.jsonl" in the task store).
  // A sandbox that cannot start here is a host fault that says why (naming
  // bubblewrap's package where it is missing) and `InvalidTransition`, never an
  // unconfined program.
  Result<platform::process::Command> private_command(const std::filesystem::path& program,
                                                     const quorb_boundary::wall::Reach& reach = {});
  // A step of the delegate's on the worktree before the agent's turns (its probes'
  // programs, its setup gate's clones and installs): the program (absolute) with its
  // arguments as one of the run's programs in its sandbox (`private_command`, the
  // wall reading this process's environment, which the step inherits), each with the
  // variables of the run's install prefix where it has one, and an install into it
  // (pip's as a user install into its user base). An install in a run without an
  // install prefix, which has no place of its own that its agent sees, and a step of
  // a run whose start is refused are refused with why; a sandbox that cannot start
  // here is, as for every program of the run, its host fault, and the error its
  // sentence.
  std::expected<quorb_delegate::host_step::Walled, std::string> delegate_step(
      const quorb_delegate::host_step::Request& request);

  // ---- environments and confinement ----
  Result<EnvList> bounded_environment(const quorb_boundary::boundary::Boundary& boundary) const;
  EnvList guard_environment() const;
  // `private_command`'s program and leading arguments as texts, then `arguments`.
  Result<std::vector<std::string>> private_argv(const std::filesystem::path& program,
                                                std::vector<std::string> arguments,
                                                const quorb_boundary::wall::Reach& reach = {});
  Result<quorb_boundary::boundary::Boundary> engine_boundary(std::span<const std::filesystem::path> extra) const;
  void confine(EnvList& list) const;
  const std::optional<login::Environment>& login_environment();

  // ---- earlier turns ----
  std::string engine_prompt() const;
  std::optional<Json> earlier_note(std::string_view key) const;

  // ---- finish ----
  EnvList check_environment() const;
  static Result<Task> finish(Host host, std::string_view ending, bool succeeded, Json summary);

 private:
  explicit Host(owner::Owner owner) : owner_(std::move(owner)) {}

  // `admit`, with the start already refused for `refusal` when there is one.
  static Result<Host> admit_run(const std::filesystem::path& store, std::string_view grant_bytes, Settings settings,
                                std::optional<std::string> refusal);
  // Admission's confinement of the run: the source guard, the build slot, the run
  // leases and the login capture, the snapshot (which every admission takes), the
  // toolchains, the command policy and boundary, and the container image. A kept
  // refusal (`Settings::keep_start_refusals`) stops it where it is met.
  Result<void> admit_confinement(const owner::Grant& grant, const std::filesystem::path& root,
                                 const std::filesystem::path& workspace, const std::filesystem::path& shell,
                                 const std::filesystem::path& git_common_dir);
  // A refused start met by a command, a check or a sandboxed program: the run's host
  // fault, and `InvalidTransition`.
  Error refused_start_fault();

  Result<void> keep_evidence(const std::function<atif::log::Result<void>(atif::log::Log&)>& write);
  void evidence_failed(const Error& error);
  Result<Task> read_task(Wait wait) const;
  Result<CommandObservation> host_command(std::string_view text, std::chrono::nanoseconds timeout, CommandFor purpose);
  Result<CommandObservation> container_command(std::string_view text, std::chrono::nanoseconds timeout);
  // Takes the task's branch from the agent's copy of the refs into the repository
  // (`local::GitPin::take_agent_branch`); a branch that cannot be taken is the run's
  // host fault, and a take whose worktree's index could not follow is added to the
  // run's record of its sandboxes (`record_takes`).
  void take_agent_branch();
  void record_takes();
  // The Git folder of the workspace's origin that the run's sandbox gives its
  // programs read-only (`quorb_boundary::wall::origin_place`), none where the origin
  // is no path on this computer, or why it cannot be given.
  std::expected<std::optional<std::filesystem::path>, quorb_boundary::boundary::Error> find_origin() const;
  // What every program in the run's sandbox keeps, with `reach` added.
  quorb_boundary::wall::Reach private_reach(quorb_boundary::wall::Reach reach) const;
  // The facts every program of the run's sandbox starts from, an agent's or a step's:
  // the run's record of its sandboxes, what the person's settings give every agent,
  // and the environment the wall reads (`quorb_boundary::step::reach` makes the reach).
  quorb_boundary::step::Step run_step(quorb_boundary::step::Environment environment) const;
  Result<quorb_boundary::source::Wrapped> private_wrapped(const std::filesystem::path& program,
                                                          const quorb_boundary::wall::Reach& reach);
  // The run's record of its sandboxes, "{task}.{run}.wall.jsonl" beside its trace, led
  // by a note on the person's settings where they could not be read; named to the
  // pin, whose git programs' walls record there too. Made at admission.
  void open_wall_record();
  void record_wall(std::string_view plan);
  friend struct ContainerRun;

  // Released last to first: declared in the reverse of the release order.
  std::shared_ptr<local::GitPin> git_pin_;
  std::unique_ptr<quorb_delegate::host_git::Use> delegate_git_;
  std::optional<atif::log::Log> trace_;
  std::jthread login_capture_;
  std::shared_ptr<std::optional<login::Environment>> captured_;
  std::optional<quorb_boundary::boundary::Boundary> boundary_;
  // The run's own folder of its sandbox (its /tmp and the stand-in of private
  // files), made when the first program is wrapped.
  std::optional<quorb_boundary::wall::Folder> wall_folder_;
  // `find_origin`, as found when the first program is wrapped: a run whose origin
  // cannot be given starts none.
  std::optional<std::expected<std::optional<std::filesystem::path>, quorb_boundary::boundary::Error>> origin_;
  owner::Owner owner_;
  std::optional<installs::Prefix> prefix_;
  std::optional<BuildSlot> build_slot_;

  Settings settings_;
  Task task_;
  owner::Admission admission_;
  quorb_boundary::snapshot::Snapshot snapshot_;
  CommandPolicy policy_;
  std::optional<quorb_boundary::toolchains::Toolchains> toolchains_;
  std::optional<quorb_boundary::source::Guard> guard_;
  bool login_done_ = false;
  quorb_boundary::step::Record wall_record_ = quorb_boundary::step::Record::none();
  std::optional<login::Environment> login_;
  std::vector<EarlierTurn> turns_;
  std::optional<std::string> fault_;
  std::optional<std::string> refusal_;
  std::vector<std::string> frozen_checks_;
  platform::clock::Time started_{};
  std::uint64_t trace_bytes_ = 0;
  std::uint64_t effect_sequence_ = 0;
  std::uint64_t generation_ = 0;
  owner::Cost cost_;
  Marks marks_;
};

}  // namespace quorb::task::adapter
