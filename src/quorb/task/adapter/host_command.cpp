// Host command effects, engine confinement, environments and the login
// environment of a run.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "fmt/format.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "quorb/task/adapter/container_run.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/store.h"
#include "quorb/task/take.h"
#include "quorb_boundary/cmdline.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "supervise/job.h"
#include "supervise/live.h"
#include "user_home/user_home.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;
namespace qb = quorb_boundary::boundary;
using atif::document::Source;
using atif::document::Step;

namespace {

constexpr std::string_view command_plain_path = "/usr/bin:/bin:/run/current-system/sw/bin";
constexpr std::size_t command_text_limit = 65'536;
constexpr std::size_t command_stdout_stop = 2'097'151;
constexpr auto command_poll = std::chrono::milliseconds(25);
constexpr auto command_group_step = std::chrono::milliseconds(50);

nlohmann::ordered_json command_bytes(std::string_view bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
  return out;
}

nlohmann::ordered_json command_gaps(const std::vector<supervise::live::Gap>& gaps) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& gap : gaps) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["offset"] = gap.at;
    entry["bytes"] = gap.len;
    out.push_back(std::move(entry));
  }
  return out;
}

// The `stream` step of one output chunk of effect `effect`.
Step command_stream_step(std::uint64_t effect, const supervise::live::Delivery& chunk) {
  nlohmann::ordered_json stream = nlohmann::ordered_json::object();
  stream["effect"] = effect;
  stream["name"] = "stdout";
  stream["offset"] = chunk.from;
  stream["bytes"] = command_bytes(chunk.bytes);
  stream["gaps"] = command_gaps(chunk.gaps);
  return Step::said(Source::System, platform::text::utf8_lossy(chunk.bytes)).noting("stream", std::move(stream));
}

double command_seconds(std::chrono::nanoseconds elapsed) { return static_cast<double>(elapsed.count()) / 1e9; }

// Joins path entries with ":"; none when an entry holds ":".
std::optional<std::string> command_join(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (entry.find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}


// Whether the granted shell still has the digest it was admitted with.
Result<bool> command_shell_unchanged(const fs::path& program, std::string_view admitted_digest) {
  auto shell = platform::files::read_file(program, 512ULL * 1024 * 1024, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!shell) return std::unexpected(Error::io(shell.error()));
  return nostr::contracts::json::digest_bytes(*shell) == admitted_digest;
}

// The child command of a host command, in the workspace: with a login environment
// the private command under it and the guard's variables, else the sandboxed
// command of the run's boundary under its environment; the shell arguments' own
// variables last.
Result<platform::process::Command> command_child(Host& host, const std::optional<qb::Boundary>& boundary,
                                                 const fs::path& program, const owner::ShellArguments& shell_arguments,
                                                 const std::optional<login::Environment>& login) {
  std::optional<platform::process::Command> command;
  EnvList environment;
  if (login) {
    auto wrapped = host.private_command(program);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    command = std::move(*wrapped);
    command->args(shell_arguments.arguments);
    environment = login->variables;
    for (auto& pair : host.guard_environment()) environment.push_back(std::move(pair));
  } else {
    if (!boundary) return std::unexpected(Error::unsafe_path());
    auto bounded = boundary->command(program, shell_arguments.arguments);
    if (!bounded) return std::unexpected(Error::unsafe_path());
    command = std::move(*bounded);
    auto variables = host.bounded_environment(*boundary);
    if (!variables) return std::unexpected(std::move(variables.error()));
    environment = std::move(*variables);
  }
  for (const auto& pair : shell_arguments.environment) environment.push_back(pair);
  command->env_clear();
  for (const auto& [name, value] : environment) command->env(name, value);
  command->current_dir(quorb_boundary::cmdline::plain_path(host.workspace().string()));
  return std::move(*command);
}

// The child command of a check of the agent's work, in the workspace: the check step
// of the run's sandbox (its own folder kept in `folder` until the command ends), under
// the login environment and the guard's variables, else under the run's bounded
// environment with the step's own /tmp as its home and temporary folder; the shell
// arguments' own variables last.
Result<platform::process::Command> command_check_child(Host& host, const std::optional<qb::Boundary>& boundary,
                                                       const fs::path& program,
                                                       const owner::ShellArguments& shell_arguments,
                                                       const std::optional<login::Environment>& login,
                                                       std::shared_ptr<const quorb_boundary::wall::Folder>& folder) {
  auto walled = host.check_step(program, shell_arguments.arguments);
  if (!walled) return std::unexpected(std::move(walled.error()));
  EnvList environment;
  if (login) {
    environment = login->variables;
    for (auto& pair : host.guard_environment()) environment.push_back(std::move(pair));
  } else {
    if (!boundary) return std::unexpected(Error::unsafe_path());
    auto variables = host.bounded_environment(*boundary);
    if (!variables) return std::unexpected(std::move(variables.error()));
    environment = std::move(*variables);
    replace_env(environment, {{"HOME", "/tmp"}, {"TMPDIR", "/tmp"}, {"TMP", "/tmp"}, {"TEMP", "/tmp"}});
  }
  for (const auto& pair : shell_arguments.environment) environment.push_back(pair);
  platform::process::Command command = std::move(walled->command);
  command.env_clear();
  for (const auto& [name, value] : environment) command.env(name, value);
  command.current_dir(quorb_boundary::cmdline::plain_path(host.workspace().string()));
  folder = std::move(walled->folder);
  return command;
}

// The command started live under the grant's caps, or the start's error.
std::expected<supervise::live::Live, std::string> command_start(platform::process::Command command,
                                                                std::chrono::nanoseconds timeout,
                                                                const owner::Grant& grant) {
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(timeout);
  job.limits.output = grant.stream_bytes;
  job.limits.memory = grant.memory_bytes;
  auto started = job.start(false);
  if (!started) return std::unexpected(started.error().message());
  return std::move(*started);
}

Step command_started_step(std::uint64_t effect, const supervise::live::Live& live) {
  nlohmann::ordered_json process = nlohmann::ordered_json::object();
  process["effect"] = effect;
  process["pid"] = live.pid() ? nlohmann::ordered_json(*live.pid()) : nlohmann::ordered_json(nullptr);
  return Step::said(Source::System, "Supervised command started.").noting("process", std::move(process));
}

// Whether the command's process group is gone: at once, or within `wait`, checked
// every 50 ms; never for a group whose id is unknown.
bool command_group_clear(const supervise::live::Stopped& stopped, std::chrono::nanoseconds wait) {
  if (stopped.group_clear) return true;
  return stopped.group.id() && stopped.group.empties_within(platform::clock::real(), wait, command_group_step);
}

// The command effect's result.
nlohmann::ordered_json command_effect_result(const supervise::live::Stopped& stopped, bool clear,
                                             const std::optional<std::int32_t>& exit_code, double seconds) {
  nlohmann::ordered_json observed = nlohmann::ordered_json::object();
  observed["ending"] = stopped.ending.display();
  observed["exit"] = exit_code ? nlohmann::ordered_json(*exit_code) : nlohmann::ordered_json(nullptr);
  observed["group_clear"] = clear;
  observed["requested_stop"] = stopped.requested_stop;
  observed["stdout_tail"] = command_bytes(stopped.last.bytes);
  observed["stdout_tail_offset"] = stopped.last.from;
  observed["stdout_bytes"] = stopped.stdout_bytes;
  observed["stderr"] = stopped.err.text;
  observed["stderr_bytes"] = stopped.err.total;
  observed["stderr_truncated"] = stopped.err.truncated;
  observed["seconds"] = seconds;
  observed["memory"] = stopped.memory ? stopped.memory->debug() : std::string("None");
  return observed;
}

// The host fault of a command whose processes could not be confirmed gone.
std::string command_unclear_fault(bool timed_out, std::chrono::nanoseconds timeout) {
  if (timed_out) {
    return fmt::format("a command ran past its {}s deadline and its processes could not be confirmed gone",
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  return "a command's processes could not be confirmed gone";
}

// The output text the engine sees: the kept standard output, then the marked
// standard error.
std::string command_output(std::string_view kept, const supervise::live::Stopped& stopped) {
  std::string output = platform::text::utf8_lossy(kept);
  if (!stopped.err.text.empty()) output += "\n" + stopped.err.marked();
  return output;
}

}  // namespace

CommandFollowed follow_command(Host& host, supervise::live::Live& live, std::uint64_t effect, CancelLook cancel_look) {
  std::string kept;
  std::optional<supervise::live::Stopped> stopped;
  for (;;) {
    supervise::live::Delivery chunk = live.take();
    if (!chunk.gaps.empty()) host.mark_evidence_incomplete();
    kept += chunk.bytes;
    if (!chunk.bytes.empty() || !chunk.gaps.empty()) {
      if (!host.append(command_stream_step(effect, chunk))) {
        stopped = std::move(live).stop();
        break;
      }
    }
    if (kept.size() > command_stdout_stop) {
      host.mark_evidence_incomplete();
      stopped = std::move(live).stop();
      break;
    }
    if (cancel_look == CancelLook::before_finished && host.cancelled()) {
      stopped = std::move(live).stop();
      break;
    }
    if (live.finished()) {
      stopped = std::move(live).wait();
      break;
    }
    if (cancel_look == CancelLook::after_finished && host.cancelled()) {
      stopped = std::move(live).stop();
      break;
    }
    live.await_output_for(command_poll);
  }
  // A job the host stopped counts as timed out here, whatever its leader did then.
  if (stopped->requested_stop) stopped->ending = supervise::Ending::timed_out();
  kept += stopped->last.bytes;
  if (stopped->err.truncated || !stopped->last.gaps.empty()) host.mark_evidence_incomplete();
  return CommandFollowed{std::move(kept), std::move(*stopped)};
}


std::string command_path(const qb::Boundary& boundary, std::span<const fs::path> toolchain_path) {
  std::vector<std::string> entries;
  for (const auto& entry : toolchain_path) entries.push_back(entry.string());
  for (std::string_view entry : {"/usr/bin", "/bin", "/run/current-system/sw/bin"}) entries.emplace_back(entry);
  return boundary.search_path(command_join(entries).value_or(""));
}

Error Host::refused_start_fault() {
  fail(*refusal_);
  return Error::invalid_transition();
}

Result<CommandObservation> Host::command(std::string_view text, std::chrono::nanoseconds timeout, CommandFor purpose) {
  if (text.size() > command_text_limit || text.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::limit_exceeded());
  }
  if (refusal_) return std::unexpected(refused_start_fault());
  if (configuration().container) return container_command(text, timeout);
  return host_command(text, timeout, purpose);
}

Result<quorb_boundary::step::Walled> Host::check_step(const fs::path& program, std::span<const std::string> arguments) {
  if (refusal_) return std::unexpected(refused_start_fault());
  // A check is given what the person's settings give the agent, and the wall reads
  // the toolchains and caches its login environment names.
  quorb_boundary::step::Environment environment;
  if (const auto& login = login_environment()) {
    environment = quorb_boundary::wall::environment_of(
        [&login](std::string_view name) { return env_value(login->variables, name); });
  }
  quorb_boundary::step::Step step = run_step(std::move(environment));
  step.checkout = workspace();
  // The check runs the agent's work: of the task store, which holds every task of
  // every project of the person's, it sees no more than the agent does, nothing.
  step.hidden.push_back(store());
  if (build_slot_) step.output.push_back(build_slot_->target);
  if (policy_.build_slot && (!build_slot_ || *policy_.build_slot != build_slot_->target)) {
    step.output.push_back(*policy_.build_slot);
  }
  if (toolchains_) step.readable = toolchains_->path;
  auto walled = quorb_boundary::step::command(step, program, arguments);
  if (!walled) {
    fail(quorb_boundary::wall::refusal(platform::text::path_text(program.filename()), walled.error()));
    return std::unexpected(Error::invalid_transition());
  }
  if (walled->unrecorded) mark_evidence_incomplete();
  return std::move(*walled);
}

Result<CommandObservation> Host::host_command(std::string_view text, std::chrono::nanoseconds timeout,
                                              CommandFor purpose) {
  const fs::path program = admission_.grant.program.path();
  auto unchanged = command_shell_unchanged(program, admission_.program_digest);
  if (!unchanged) return std::unexpected(std::move(unchanged.error()));
  if (!*unchanged) {
    fail("the admitted shell changed");
    return std::unexpected(Error::invalid_transition());
  }
  const owner::ShellArguments shell_arguments = owner::shell_arguments(text);
  const auto& login = login_environment();

  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  arguments["script"] = std::string(text);
  auto sequence = effect("command", std::move(arguments));
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // A check's own folder of the sandbox, kept until its command has ended.
  std::shared_ptr<const quorb_boundary::wall::Folder> check_folder;
  auto command = purpose == CommandFor::check
                     ? command_check_child(*this, boundary_, program, shell_arguments, login, check_folder)
                     : command_child(*this, boundary_, program, shell_arguments, login);
  if (!command) return std::unexpected(std::move(command.error()));

  auto now = read_task(owner_wait);
  if (!now) return std::unexpected(std::move(now.error()));
  if (now->status != Status::running) {
    marks_.stop_seen = true;
    return std::unexpected(Error::invalid_transition());
  }
  marks_.group_clear = false;
  auto started = command_start(std::move(*command), timeout, admission_.grant);
  if (!started) {
    fail(started.error());
    return std::unexpected(Error::invalid_transition());
  }
  supervise::live::Live live = std::move(*started);
  if (!append(command_started_step(*sequence, live))) {
    const supervise::live::Stopped stopped = std::move(live).stop();
    marks_.group_clear = stopped.group_clear;
    return std::unexpected(Error::limit_exceeded());
  }

  auto [kept, stopped] = follow_command(*this, live, *sequence, CancelLook::after_finished);
  const bool clear = command_group_clear(stopped, settings_.group_wait);
  marks_.group_clear = clear;

  const bool timed_out = stopped.ending.kind() == supervise::Ending::Kind::TimedOut;
  const double seconds = command_seconds(stopped.elapsed);
  std::optional<std::int32_t> exit_code;
  if (stopped.ending.kind() == supervise::Ending::Kind::Exited) exit_code = stopped.ending.code();
  auto written = result(*sequence, "command", command_effect_result(stopped, clear, exit_code, seconds));
  if (!written) return std::unexpected(std::move(written.error()));
  if (!clear) {
    marks_.cleanup_unknown = true;
    fail(command_unclear_fault(timed_out, timeout));
  }
  // What the command committed on the task's branch in its own Git folder.
  take_agent_branch();
  return CommandObservation{command_output(kept, stopped), exit_code, seconds, timed_out};
}

quorb_boundary::step::Step Host::run_step(quorb_boundary::step::Environment environment) const {
  return quorb_boundary::step::Step(wall_record_, settings_.agent_places, std::move(environment));
}

quorb_boundary::wall::Reach Host::private_reach(quorb_boundary::wall::Reach reach) const {
  // A program without an environment of its own (the run's own commands) runs
  // under the login environment: the wall reads its PATH, toolchains and caches.
  quorb_boundary::step::Environment environment;
  if (login_done_ && login_) {
    environment = quorb_boundary::wall::environment_of(
        [this](std::string_view name) { return env_value(login_->variables, name); });
  }
  quorb_boundary::step::Step step = run_step(std::move(environment));
  step.checkout = workspace();
  step.kind = quorb_boundary::step::Checkout::work;
  // The task store holds every task of every project of the person's: none of it is
  // there. What the agent reads of its own task there (its session's briefing and
  // system prompt) its engine gives, read-only.
  step.hidden.push_back(store());
  if (auto folder = scratch()) step.given.push_back({*folder, true});
  // The run's own install prefix, where its commands install what they need, and
  // its build slot, where they build (CARGO_TARGET_DIR).
  if (prefix_) step.given.push_back({prefix_->root(), true});
  if (build_slot_) step.given.push_back({build_slot_->target, true});
  // The SSH agents the agent's environment names: their variable is taken out, and
  // their sockets hidden, so that the person's keys cannot sign for the agent.
  auto agent_socket = [&step](std::string_view value) {
    if (!value.empty() && value.front() == '/') step.hidden.emplace_back(std::string(value));
  };
  if (const char* own = std::getenv("SSH_AUTH_SOCK")) agent_socket(own);
  if (login_done_ && login_) {
    for (const auto& [name, value] : login_->variables) {
      if (name == "SSH_AUTH_SOCK") agent_socket(value);
    }
  }
  // The repository's origin on this computer, read-only, so that the agent's git
  // fetches from it into its own copy.
  if (origin_ && *origin_ && **origin_) step.sealed.push_back(***origin_);
  const fs::path own = wall_folder_ ? wall_folder_->path() : reach.own;
  return quorb_boundary::step::reach(step, own, std::move(reach));
}

std::expected<std::optional<fs::path>, qb::Error> Host::find_origin() const {
  if (!git_pin_) return std::nullopt;
  const std::optional<fs::path> origin = take::agent_origin(workspace(), git_pin_->common_dir());
  if (!origin) return std::nullopt;
  const quorb_boundary::wall::Scene scene = quorb_boundary::wall::scene_of(quorb_boundary::source::this_computer(),
                                                                           user_home::env_lookup);
  return quorb_boundary::wall::origin_place(
      *origin, quorb_boundary::wall::git_folders(workspace(), guard_ ? &*guard_ : nullptr), scene.homes);
}

std::optional<std::string> Host::origin_refusal() {
  if (!origin_) origin_ = find_origin();
  if (*origin_) return std::nullopt;
  return quorb_boundary::wall::reason(origin_->error());
}

void Host::open_wall_record() {
  std::string lead;
  if (settings_.agent_places_problem) {
    nlohmann::ordered_json note = nlohmann::ordered_json::object();
    note["settings"] = *settings_.agent_places_problem;
    lead = platform::json::compact(note) + "\n";
    quorb_boundary::wall::say_settings_unread(*settings_.agent_places_problem);
  }
  wall_record_ = quorb_boundary::step::Record::in(store() / task().wall_file(run_number()), std::move(lead));
  if (git_pin_) git_pin_->record_walls(wall_record_, settings_.agent_places);
}

// Adds the plan a program of the run was started in to the run's record of its
// sandboxes: one line per program (a check's as well as an agent's), so that a person
// can see what each was given. A plan that cannot be recorded marks the run's
// evidence incomplete.
void Host::record_wall(std::string_view plan) {
  if (!wall_record_.add(plan)) mark_evidence_incomplete();
}

Result<quorb_boundary::source::Wrapped> Host::private_wrapped(const fs::path& program,
                                                              const quorb_boundary::wall::Reach& reach) {
  if (refusal_) return std::unexpected(refused_start_fault());
  const std::string what = platform::text::path_text(program.filename());
  if (!origin_) origin_ = find_origin();
  if (!*origin_) {
    fail(quorb_boundary::wall::refusal(what, origin_->error()));
    return std::unexpected(Error::invalid_transition());
  }
  if (!wall_folder_) {
    auto folder = quorb_boundary::wall::Folder::make(platform::files::temporary_folder());
    if (!folder) {
      fail(quorb_boundary::wall::refusal(what, folder.error()));
      return std::unexpected(Error::invalid_transition());
    }
    wall_folder_ = std::move(*folder);
  }
  auto wrapped = quorb_boundary::wall::wrap(program, private_reach(reach), guard_ ? &*guard_ : nullptr);
  if (!wrapped) {
    fail(quorb_boundary::wall::refusal(what, wrapped.error()));
    return std::unexpected(Error::invalid_transition());
  }
  record_wall(wrapped->record);
  // The wall binds the run's own copy of the repository's Git folder: the task's
  // branch is taken from it before this program's git calls in the workspace.
  const fs::path copy = quorb_boundary::wall::own_git(wall_folder_->path());
  std::error_code error;
  if (git_pin_ && fs::is_directory(copy, error)) git_pin_->keep_agent_git(copy);
  return std::move(*wrapped);
}

void Host::take_agent_branch() {
  if (!git_pin_) return;
  auto taken = git_pin_->take_agent_branch();
  record_takes();
  // A changed worktree is the finish's fault, named by the pin.
  if (!taken && taken.error().kind != local::GitError::Kind::changed) fail(taken.error().text);
}

void Host::record_takes() {
  if (!git_pin_) return;
  std::string lines;
  for (const std::string& sentence : git_pin_->take_notices()) lines += take::notice_line(sentence);
  const std::optional<fs::path> file = wall_record_.file();
  if (lines.empty() || !file) return;
  if (!quorb_boundary::wall::add_to_record(*file, lines)) mark_evidence_incomplete();
}

Result<platform::process::Command> Host::private_command(const fs::path& program,
                                                         const quorb_boundary::wall::Reach& reach) {
  auto wrapped = private_wrapped(program, reach);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  platform::process::Command command(wrapped->program.string());
  command.args(wrapped->leading);
  if (wrapped->guarded) command.new_session();
  if (wrapped->notice) command.confirm_start(*wrapped->notice);
  return command;
}

std::expected<quorb_delegate::host_step::Walled, std::string> Host::delegate_step(
    const quorb_delegate::host_step::Request& request) {
  using Purpose = quorb_delegate::host_step::Purpose;
  if (refusal_) return std::unexpected(fmt::format("the run may not start: {}", *refusal_));
  if (request.purpose == Purpose::install && !prefix_) {
    return std::unexpected(std::string("the run has no install prefix of its own that its agent sees"));
  }
  // The step inherits this process's environment: the wall reads its toolchains and
  // caches.
  quorb_boundary::wall::Reach reach;
  reach.environment = quorb_boundary::wall::environment_of(user_home::env_lookup);
  auto command = private_command(request.program, reach);
  if (!command) {
    return std::unexpected(fault_.value_or(fmt::format("cannot start {} inside the run's sandbox",
                                                       platform::text::path_text(request.program.filename()))));
  }
  command->args(request.arguments);
  quorb_delegate::host_step::Walled walled{std::move(*command), {}, nullptr};
  // Every step sees what the run's install prefix holds, as the agent does; an
  // install goes there: pip's is a user install, into the prefix's user base (where
  // the system's Python is marked as managed by its packages, a user install would be
  // refused, but this base is the run's own and changes nothing of the system's).
  if (prefix_) {
    EnvList list;
    if (auto path = user_home::env_lookup("PATH")) list.emplace_back("PATH", std::move(*path));
    prefix_->apply(list);
    if (request.purpose == Purpose::install) {
      list.emplace_back("PIP_USER", "1");
      list.emplace_back("PIP_BREAK_SYSTEM_PACKAGES", "1");
    }
    walled.environment = std::move(list);
  }
  return walled;
}

Result<std::vector<std::string>> Host::private_argv(const fs::path& program, std::vector<std::string> arguments,
                                                    const quorb_boundary::wall::Reach& reach) {
  auto wrapped = private_wrapped(program, reach);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  std::vector<std::string> out{wrapped->program.string()};
  for (const std::string& word : wrapped->leading) out.push_back(platform::text::utf8_lossy(word));
  for (auto& argument : arguments) out.push_back(std::move(argument));
  return out;
}

Result<EnvList> Host::bounded_environment(const qb::Boundary& boundary) const {
  if (!boundary.private_temporary) return std::unexpected(Error::unsafe_path());
  const std::string temporary = boundary.private_temporary->path().string();
  const std::string path = toolchains_ ? command_path(boundary, toolchains_->path) : std::string(command_plain_path);
  const EnvList leases = policy_.lease_environment(path, settings_.services.lease_environment);
  EnvList out{{"PATH", path}, {"HOME", temporary}, {"TMPDIR", temporary}, {"TMP", temporary}, {"TEMP", temporary}};
  if (toolchains_) {
    for (const auto& [name, folder] : toolchains_->environment) out.emplace_back(name, folder.string());
    out.emplace_back("xcrun_db", (boundary.private_temporary->path() / "xcrun_db").string());
  }
  if (policy_.build_slot) out.emplace_back("CARGO_TARGET_DIR", policy_.build_slot->string());
  replace_env(out, leases);
  for (auto& pair : settings_.services.remote_overrides(workspace(), 0)) out.push_back(std::move(pair));
  confine(out);
  return out;
}

EnvList Host::guard_environment() const {
  EnvList out;
  if (guard_) out = guard_->environment();
  const auto& seat = configuration().zembrel_seat;
  if (seat && settings_.services.seat_additions)
    replace_env(out, settings_.services.seat_additions(*seat, workspace()));
  return out;
}

Result<qb::Boundary> Host::engine_boundary(std::span<const fs::path> extra) const {
  if (configuration().access == Access::full || configuration().container) {
    return std::unexpected(
        Error::invalid_command("an engine boundary is for a run under the boundary or this computer's toolchains"));
  }
  if (refusal_) return std::unexpected(Error::invalid_transition());
  auto spec = policy_.spec(toolchains_, extra);
  if (settings_.sandbox_program) spec.program = *settings_.sandbox_program;
  auto built = std::move(spec).build();
  if (!built)
    return std::unexpected(
        Error::invalid_command("the engine boundary cannot be enforced", policy_.boundary_cause(built.error())));
  return std::move(*built);
}

void Host::confine(EnvList& list) const {
  const auto& seat = configuration().zembrel_seat;
  if (seat && settings_.services.seat_confine) settings_.services.seat_confine(list, *seat, workspace());
}

const std::optional<login::Environment>& Host::login_environment() {
  if (login_done_) return login_;
  login_done_ = true;
  if (!captured_) return login_;
  if (login_capture_.joinable()) login_capture_.join();
  // Captured at admission and never again: a shell run now would read what the
  // agent may have written into the login files.
  login::Environment environment =
      (captured_ && *captured_) ? std::move(**captured_) : login::finish(std::nullopt, "fallback", login::account());
  EnvList& list = environment.variables;
  if (build_slot_) replace_env(list, {{"CARGO_TARGET_DIR", build_slot_->target.string()}});
  const auto path = env_value(list, "PATH");
  replace_env(list, policy_.lease_environment(path.value_or(""), settings_.services.lease_environment));
  if (prefix_) prefix_->apply(list);
  std::uint64_t count = 0;
  if (auto value = env_value(list, "GIT_CONFIG_COUNT")) {
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool valid = !digits.empty() && digits.size() <= 19;
    std::uint64_t parsed = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        valid = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (valid) count = parsed;
  }
  EnvList overrides = settings_.services.remote_overrides(workspace(), count);
  if (!overrides.empty()) {
    std::erase_if(list, [](const auto& pair) { return pair.first == "GIT_CONFIG_COUNT"; });
    for (auto& pair : overrides) list.push_back(std::move(pair));
  }
  confine(list);
  const Step step = Step::said(Source::System, "The owner's login environment, read for the run's commands.")
                        .noting("command_environment", environment.record());
  if (auto written = append(step); !written) fail(written.error().message());
  login_ = std::move(environment);
  return login_;
}

}  // namespace quorb::task::adapter
