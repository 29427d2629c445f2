/*
 * Builds the launch policy of a workspace from this computer's settings, sends commands to the
 * task store, and works out from files on disk how a run was refused or ended. here() fills in the
 * host functions and loads the settings, keeping a load failure inside the object; policy then
 * finds the engine program, policy_with turns the settings into a policy, and shaped narrows it to
 * what one turn asks for. stop goes through cancel, which reads the task and sends its command
 * through apply. The engine program, once found, is shared by the whole process and guarded by the
 * mutex in its cell.
 */
#include "quorb/runs/runner.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "atif/log.h"
#include "background/task_paths.h"
#include "pellumbrix_loop/account.h"
#include "platform/digest.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/found_program.h"
#include "platform/hex.h"
#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "quorb/runs/host_resources.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/store.h"
#include "user_home/user_home.h"

namespace quorb::task::local {

namespace {

// The longest that apply waits for the store to open.
constexpr auto kApplyWait = std::chrono::seconds(120);
// In seconds, and exclusive: a start 120 seconds old is still given time, one of 121 is reported
// by unadmitted.
constexpr std::uint64_t kNeverAdmitted = 120;

// The `error` text of the last line of the file that holds one, with its `cause`
// where it names one, or none; the lines are read from the end, so a long launch
// file costs only its tail.
std::expected<std::optional<LaunchRefusal>, std::error_code> runner_launch_error(const std::filesystem::path& file) {
  std::optional<LaunchRefusal> found;
  // Returning true goes on to the line before, false ends the reading. Lines that are not JSON
  // objects, such as a half-written last one, are passed over.
  auto read = platform::files::read_lines_backward(file, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = platform::json::read_text(platform::text::utf8_lossy(line));
    if (!value || !value->is_object()) return true;
    if (auto error = value->find("error"); error != value->end() && error->is_string()) {
      found = LaunchRefusal{error->get<std::string>(), std::nullopt};
      // The cause is taken only from the line that holds the error. One that is not text is left
      // out and the error still counts.
      if (auto cause = value->find("cause"); cause != value->end() && cause->is_string()) {
        found->cause = cause->get<std::string>();
      }
      return false;
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return found;
}

}  // namespace

std::string_view display_name(Provider provider) {
  // Without a default case, a compiler that warns about unhandled enumerators can point out a new
  // provider here. A value outside the list gives an empty name.
  switch (provider.value()) {
    case Provider::codex: return "Codex";
    case Provider::claude: return "Claude Code";
    case Provider::vertex: return "the Velquarine cloud";
    case Provider::devin: return "Devin";
    case Provider::opencode: return "OpenCode";
    case Provider::grok: return "Grok Build";
  }
  return "";
}

Local Local::here(std::filesystem::path store) {
  Local out;
  // Derived before the next line moves store away.
  out.worktrees = background::task_paths::task_worktrees(store);
  out.store = std::move(store);
  out.launcher = std::make_shared<autostart::Process>();
  out.probe = [](Provider provider) { return pellumbrix_loop::capacity::probe(provider); };
  out.installed = [](Provider provider) { return autostart::installed(provider); };
  out.opencode_model = [] { return settings::opencode_model(); };
  out.clock = [] { return autostart::unix_now(); };
  out.identify = [](Provider provider) { return pellumbrix_loop::account::identify(provider); };
  out.codex_api_key_only = [] { return pellumbrix_loop::capacity::codex_api_key_only(); };
  out.retire_lock = [](const std::filesystem::path& folder,
                       std::string_view task) -> std::expected<RetireHold, runs::Error> {
    auto held = retire::lock(folder, task);
    if (!held) return std::unexpected(runs::Error::of_failure(held.error()));
    // The pointer is handed out as shared_ptr<void> but still destroys the Fd when its last copy
    // goes, so callers can hold the lock without knowing its type.
    return std::make_shared<platform::Fd>(std::move(*held));
  };
  out.retire_restore = [](const std::filesystem::path& folder, Record& record) {
    return restore_worktree(folder, record);
  };
  // Read once: a later edit of the settings file does not reach this object. A failed load is kept
  // as the other alternative and comes out when a policy is asked for.
  auto loaded = settings::Settings::load(settings::path());
  Settings held = loaded ? Settings(std::move(loaded->quorb)) : Settings(std::move(loaded.error()));
  return std::move(out).with_settings_result(std::move(held));
}

// Consumes the object it is called on. Afterwards settings holds either a section that passed
// validate or an error, which policy_with relies on.
Local Local::with_settings_result(Settings given) && {
  if (auto* section = std::get_if<settings::Quorb>(&given)) {
    // The assignment destroys the section that the pointer refers to, so section must not be used
    // after it.
    if (auto valid = section->validate(); !valid) given = std::move(valid.error());
  }
  settings = std::move(given);
  return std::move(*this);
}

std::expected<autostart::Policy, runs::Error> Local::policy(std::string_view workspace) const {
  std::filesystem::path program;
  // A controller set on the object is used as it is, without the search and without the check that
  // the file is unchanged.
  if (controller) {
    program = *controller;
  } else {
    // The qualifier is needed: inside the class, the plain name means the data member.
    auto found = local::controller();
    if (!found) return std::unexpected(std::move(found.error()));
    program = std::move(*found);
  }
  return policy_with(workspace, program);
}

std::expected<autostart::Policy, runs::Error> Local::policy_with(std::string_view workspace,
                                                                 const std::filesystem::path& program) const {
  // The error is copied, not moved, so that each later call can report it again.
  if (const auto* problem = std::get_if<runs::Error>(&settings)) return std::unexpected(*problem);
  const auto& section = std::get<settings::Quorb>(settings);
  // An unset function counts as no OpenCode model.
  auto routes = section.routes_with(opencode_model ? opencode_model() : std::nullopt);
  if (!routes) return std::unexpected(std::move(routes.error()));
  autostart::Policy policy;
  policy.enabled = true;
  // The policy covers this one workspace and one run at a time.
  policy.workspaces = {std::string(workspace)};
  policy.max_running = 1;
  policy.changed_at = clock ? clock() : autostart::unix_now();
  policy.engine.controller = program;
  // Read before routes is moved into the policy below. It relies on a successful routes_with
  // giving at least one route.
  policy.engine.model = routes->front().model;
  policy.engine.effort = "medium";
  // 4 GiB: 4 * 1024 * 1024 * 1024 bytes.
  policy.engine.memory_bytes = 4'294'967'296;
  policy.engine.write_workspace = true;
  policy.engine.decision_endpoint = endpoints.decision;
  policy.engine.decision_model = "orwick-1.13.0";
  policy.engine.routes = std::move(*routes);
  if (section.usage_threshold_percent)
    policy.engine.usage_probe = autostart::UsageProbe{*section.usage_threshold_percent};
  policy.engine.claude = section.claude;
  // A login that is only an API key overrides the choice in the settings; an unset function leaves
  // that choice in force.
  policy.engine.codex = codex_api_key_only && codex_api_key_only() ? autostart::CodexRuns::session : section.codex;
  policy.engine.access = section.access;
  // Comes last because it judges the finished policy, so a field set after it would go unchecked.
  if (auto valid = policy.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return policy;
}

// Works on its own copy of the policy. The read-only limits come first, so that the provider
// choice below starts from routes that already respect them.
std::expected<Shaped, runs::Error> Local::shaped(autostart::Policy policy, std::optional<Provider> provider, bool only,
                                                 bool read_only) const {
  if (read_only) {
    policy.engine.write_workspace = false;
    // Only full access is lowered; a lesser access stays and so do its routes. When it is lowered,
    // session and sdk routes become loop routes, and the other engines keep theirs.
    if (policy.engine.access == autostart::Access::full) {
      policy.engine.access = autostart::Access::toolchains;
      for (auto& route : policy.engine.routes)
        if (route.engine == autostart::RouteEngine::session || route.engine == autostart::RouteEngine::sdk)
          route.engine = autostart::RouteEngine::loop;
    }
  }
  if (!provider) return Shaped{std::move(policy), Routing::none, std::nullopt};
  // A provider that cannot be had is an error under only. As a mere preference it is not: the
  // policy is still returned, marked unmet so that the caller can tell the person.
  if (only) {
    auto narrowed = policy.only(*provider);
    if (!narrowed)
      return std::unexpected(runs::Error::unavailable(
          fmt::format("{} is not allowed in this computer's Quorb settings.", display_name(*provider))));
    return Shaped{std::move(*narrowed), Routing::applied, provider};
  }
  auto preferred = policy.preferring(*provider);
  if (!preferred) return Shaped{std::move(policy), Routing::unmet, provider};
  return Shaped{std::move(*preferred), Routing::applied, provider};
}

std::expected<void, runs::Error> Local::apply(const std::filesystem::path& store, const Command& command) {
  // Encoded before the store is opened, so a command that cannot be encoded fails without waiting.
  auto bytes = command.compact();
  if (!bytes) return std::unexpected(runs::Error::of_store(bytes.error()));
  auto opened = Store::open_waiting(store, kApplyWait);
  if (!opened) return std::unexpected(runs::Error::of_store(opened.error()));
  auto receipt = opened->apply(*bytes);
  if (!receipt) return std::unexpected(runs::Error::of_store(receipt.error()));
  return {};
}

std::expected<void, runs::Error> Local::stop(std::string_view task, std::string_view reason) const {
  bool flow = false;
  if (auto found = issue_run::load(store, task); found && !found->finished) {
    // The marker comes before the cancel. If it cannot be written, the task is left uncancelled
    // and the caller gets the error.
    if (auto written = autostart::write_private(issue_run::stop_path(store, task), "stop\n"); !written)
      return std::unexpected(std::move(written.error()));
    flow = true;
  }
  auto cancelled = cancel(store, task, reason);
  // A flow can be unfinished while its task is neither queued nor running. The marker alone is
  // then a successful stop, where without a flow the same answer is an error.
  if (!cancelled && cancelled.error().kind() == runs::ErrorKind::NotRunning && flow) return {};
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  return {};
}

std::expected<void, runs::Error> Local::cancel(const std::filesystem::path& store, std::string_view task,
                                               std::string_view reason) {
  std::optional<Task> shown;
  {
    auto opened = Store::open_waiting(store, interactive_wait);
    if (!opened) return std::unexpected(runs::Error::of_store(opened.error()));
    auto read = opened->show(task);
    if (!read) return std::unexpected(runs::Error::of_store(read.error()));
    shown = std::move(*read);
  }
  if (shown->status != Status::queued && shown->status != Status::running) {
    return std::unexpected(runs::Error::not_running("This task is not running."));
  }
  Command command;
  // Made from task and revision, so repeating the cancel at the same revision gives the same id:
  // task t1 at revision 7 hashes "cancel:t1:7". The reason plays no part in it.
  command.command_id = identity(fmt::format("cancel:{}:{}", task, shown->revision));
  command.task_id = std::string(task);
  // The task may change between the reading above and the command, so the command names the
  // revision it was decided on.
  command.expected_revision = shown->revision;
  command.action = Action{Action::Cancel{std::string(reason)}};
  auto applied = apply(store, command);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

namespace {

// The engine program as this process first found it: for which setting, home and
// running program, at which path, and which file it was.
struct FoundController {
  std::string asked;
  std::filesystem::path path;
  std::optional<platform::found_program::Identity> identity;
};

struct ControllerCell {
  std::mutex mutex;
  std::optional<FoundController> found;
};

ControllerCell& controller_cell() {
  // Made on first use, and the language makes that first use safe from several threads at once.
  static ControllerCell cell;
  return cell;
}

// The search itself: VELQUARINE_QUORB_CONTROLLER made canonical, else the default.
std::expected<std::filesystem::path, runs::Error> controller_search(const char* named) {
  // An empty variable counts as unset. One that names a missing file is an error and does not fall
  // back to the default.
  if (named != nullptr && *named != '\0') {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(named, ec);
    if (ec) return std::unexpected(runs::Error::unavailable("VELQUARINE_QUORB_CONTROLLER names no file"));
    return canonical;
  }
  auto found = autostart::default_controller();
  if (!found) return std::unexpected(std::move(found.error()));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*found, ec);
  if (ec) return std::unexpected(runs::Error::unavailable("the pellumbrix engine is missing"));
  return canonical;
}

}  // namespace

std::expected<std::filesystem::path, runs::Error> controller() {
  const char* named = std::getenv("VELQUARINE_QUORB_CONTROLLER");
  // What the search depends on that no agent can change in this process: the
  // setting, the home folder and this program.
  std::string asked = named != nullptr ? named : "";
  // A zero byte cannot occur in these values, so it keeps the three parts apart: "a" with "bc"
  // never equals "ab" with "c".
  asked += '\0';
  if (auto home = user_home::home_dir()) asked += home->string();
  asked += '\0';
  if (auto own = platform::process::own_program()) asked += own->string();
  ControllerCell& cell = controller_cell();
  // Held through the search as well, so two first callers cannot both search and store different
  // results.
  std::lock_guard lock(cell.mutex);
  if (cell.found && cell.found->asked == asked) {
    // The cell is not cleared on a mismatch, so later calls with the same inputs go on failing
    // while the file differs. Changed inputs lead to a new search, whose result replaces this one.
    if (platform::found_program::identity_of(cell.found->path) != cell.found->identity) {
      return std::unexpected(runs::Error::unavailable(
          fmt::format("The engine program {} changed since Quorb found it; restart Velquarine to use the new one.",
                      cell.found->path.string())));
    }
    return cell.found->path;
  }
  auto found = controller_search(named);
  if (!found) return std::unexpected(std::move(found.error()));
  cell.found = FoundController{std::move(asked), *found, platform::found_program::identity_of(*found)};
  return std::move(*found);
}

std::optional<LaunchRefusal> launch_refusal(const std::filesystem::path& folder, std::string_view task,
                                            std::uint64_t since) {
  // The closing dash keeps task t1 from matching the files of t10.
  const std::string prefix = fmt::format("repository-launch-{}-", task);
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  bool searched = !ec;
  for (; searched && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = platform::text::utf8_lossy(entries->path().filename().string());
    if (!name.starts_with(prefix) || name.size() < 6 || !name.ends_with(".jsonl")) continue;
    struct stat st {};
    // A file whose time cannot be read, or lies before 1970, counts as changed at second 1.
    const std::uint64_t modified =
        ::stat(entries->path().c_str(), &st) == 0 && st.st_mtime >= 0 ? static_cast<std::uint64_t>(st.st_mtime) : 1;
    // Allows one second of slack, as the times are whole seconds: with since 100, a file from 99
    // is read and one from 98 is skipped. With since 0 no file is too old.
    if (modified + 1 < since) continue;
    auto error = runner_launch_error(entries->path());
    // A file that cannot be read ends the search with no refusal, while one that holds no error
    // only passes the turn to the next.
    if (!error) break;
    if (*error) return std::move(**error);
  }
  return std::nullopt;
}

std::string refused_start(const LaunchRefusal& refusal) {
  if (!refusal.cause) return fmt::format("Quorb did not start: {}", refusal.error);
  return fmt::format("Quorb did not start: {} (cause: {})", refusal.error, *refusal.cause);
}

std::optional<std::string> unadmitted(const std::filesystem::path& folder, std::string_view task, std::uint64_t since,
                                      std::uint64_t now) {
  // A written refusal is told at once, whatever the time; the time limit matters only when there
  // is none.
  if (auto refusal = launch_refusal(folder, task, since)) return refused_start(*refusal);
  // A since of 0 switches the limit off. The numbers are unsigned, so a clock that went back is
  // caught first: now 90 and since 100 count as 0 seconds, not as a huge wait.
  if (since != 0 && (now > since ? now - since : 0) > kNeverAdmitted)
    return "Quorb did not start: the engine never admitted the task.";
  return std::nullopt;
}

std::optional<RunEnding> run_ending(const std::filesystem::path& store, const owner::Run& run, std::uint64_t turn,
                                    const std::filesystem::path& worktree) {
  if (!run.result) return std::nullopt;
  velquarine_chat::quorb_events::Mapper mapper(turn, std::nullopt);
  const std::filesystem::path trace = store / run.admission.trace_file;
  // A trace that cannot be read is no failure: the event is then made from the run's result alone.
  if (auto recording = atif::log::read(trace)) {
    const Json document = recording->document();
    const auto steps = document.find("steps");
    if (steps != document.end() && steps->is_array()) {
      for (const Json& step : *steps) (void)mapper.step(step);
    }
  }
  auto event = mapper.end(run.result->ending, {}, worktree.string(), trace.string(), std::nullopt);
  // The refusal is asked for after the steps and the end have gone through the mapper, since it
  // gathers its answer from them.
  return RunEnding{std::move(event), mapper.refusal()};
}

std::expected<bool, runs::Error> await_checks(const std::filesystem::path& store, std::string_view task,
                                              const std::function<bool()>& stopped, std::chrono::milliseconds poll,
                                              const platform::clock::Clock& clock, std::stop_token wake) {
  Reading reading(interactive_wait, std::chrono::seconds(120));
  for (;;) {
    // Asked before the store is looked at, so a stop wins even when the checks have already
    // finished.
    if (stopped()) return false;
    // A store that does not open, or a failed settle, is ignored here; the next round tries again.
    if (auto opened = Store::open_waiting(store, interactive_wait)) (void)opened->settle(task);
    auto shown = reading.show(store, task);
    if (!shown) return std::unexpected(runs::Error::of_store(shown.error(), "Quorb's task could not be read: "));
    // A task that is not found does not end the wait, only one whose checks are no longer running.
    if (*shown && (*shown)->checks != Checks::running) return true;
    // A wake only shortens this pause. The loop ends through stopped, so whoever requests the wake
    // must also make stopped return true.
    clock.sleep_for(poll, wake);
  }
}

// Routes for codex, claude and codex again give codex, claude.
std::vector<Provider> names(const autostart::Policy& policy) {
  std::vector<Provider> out;
  for (const auto& route : policy.routes())
    if (std::ranges::find(out, route.provider) == out.end()) out.push_back(route.provider);
  return out;
}

std::string nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random::secure_bytes(bytes)) {
    // The system's generator failed: fall back to the fast one rather than repeat.
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(platform::random::index(256));
  }
  return platform::hex::encode_lower(bytes);
}

// Equal bytes give equal text, which cancel relies on for its command ids.
std::string identity(std::string_view bytes) { return platform::digest::Sha256::of(bytes).hex(); }

std::filesystem::path hooks_log(const std::filesystem::path& store, std::string_view task, std::string_view phase) {
  return store / "hooks" / fmt::format("{}.{}.log", task, phase);
}

std::string one_line(std::string_view text) {
  std::string out;
  // Counts characters that were kept, not bytes: 200 two-byte letters give 400 bytes, and dropped
  // characters use up nothing.
  std::size_t kept = 0;
  while (!text.empty() && kept < 200) {
    auto [code_point, length] = platform::text::decode(text);
    // A length of 0 would leave the text as it is and the loop would not end, so one byte is
    // taken.
    if (length == 0) length = 1;
    // Drops 0 to 31 and 127 to 159. Line breaks vanish without a space in their place, so "a", a
    // line feed and "b" become "ab".
    if (!(code_point < 32 || (code_point >= 127 && code_point <= 159))) {
      out.append(text.substr(0, length));
      ++kept;
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace quorb::task::local
