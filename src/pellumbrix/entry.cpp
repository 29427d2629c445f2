#include "pellumbrix/entry.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "knowledge/cli.h"
#include "orwick_hosted/resolve.h"
#include "pellumbrix/go.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/kbstudy.h"
#include "pellumbrix/options.h"
#include "pellumbrix/repository/agent_stages.h"
#include "pellumbrix/repository/execute.h"
#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/launch.h"
#include "pellumbrix/repository/mode.h"
#include "pellumbrix/repository/task_host.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "pellumbrix_loop/failover.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "quorb/identity.h"
#include "quorb/issue/run.h"
#include "quorb/runs/autostart.h"
#include "quorb/runs/host_resources.h"
#include "quorb/runs/runner.h"
#include "quorb/runs/settings.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/local_checks.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/states.h"
#include "quorb/task/store.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/delegate/turn.h"
#include "quorb_delegate/recipe.h"
#include "user_home/user_home.h"

namespace pellumbrix {
namespace {

using Args = std::span<const std::string>;

// The JSON {"error": text}, compact, on standard error.
void print_error_object(std::string_view text) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["error"] = std::string(text);
  platform::stream::write(stderr, platform::json::compact(value) + "\n");
}

// ---- repository ----

constexpr std::string_view kRepositoryHelp =
    "pellumbrix repository --grant FILE [--store DIRECTORY] [--detach]\n\n"
    "Runs an explicitly admitted repository task through the common owner.\n"
    "The profile requires acceptance=false, route=never, and off or explicitly frozen knowledge context, "
    "with no hard dollar limit.\n"
    "--detach starts a separate model host and returns a pending launch receipt.\n"
    "FILE is the task's execution grant (strict JSON, at most 64 KiB, with its adapter configuration);\n"
    "DIRECTORY is the task store that holds the task (default ~/.velquarine/tasks), where it stays.\n"
    "The finished task is printed as one line of JSON; a failure as {\"error\": ...} on standard error.\n"
    "Exit status: 0 the task's execution finished; 1 it failed (its engine did not complete, or the\n"
    "run's pin tripped), was stopped or its end is unknown, or the run was interrupted; 2 the run\n"
    "could not start, or its record could not be written whole.\n";

// One byte more than the grant reader accepts, so an oversized grant reaches the
// reader over its ceiling and is refused there rather than read in part.
constexpr std::size_t kGrantReadBytes = 65'537;

struct RepositoryArgs {
  std::optional<std::string> grant;
  std::optional<std::string> store;
  bool detach = false;
};

// A path option's value as an absolute path, resolved against the folder the
// command runs in, where it is read: what the run hands on (to its own detached
// process, into its sandbox, into its build slots) then names the same place from
// any folder. Empty when the working folder cannot be read.
std::filesystem::path absolute_option(std::string_view value) {
  std::error_code error;
  std::filesystem::path out = std::filesystem::absolute(std::filesystem::path(std::string(value)), error);
  if (error) return {};
  return out.lexically_normal();
}

// Each refusal names the argument it is about after the sentence that says what is wrong.
// A word that is no option is named as such, also as the last argument.
std::expected<RepositoryArgs, std::string> read_repository_args(Args args) {
  RepositoryArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--detach") {
      if (out.detach) return std::unexpected(std::string("give --detach only once"));
      out.detach = true;
      continue;
    }
    const bool grant = name == "--grant";
    const bool store = name == "--store";
    if (!grant && !store) {
      return std::unexpected(fmt::format(
          "unknown or repeated repository option: {} (the options are --grant FILE, --store DIRECTORY and --detach)",
          name));
    }
    if ((grant && out.grant) || (store && out.store)) {
      return std::unexpected(fmt::format("unknown or repeated repository option: {} is given twice", name));
    }
    if (i + 1 >= args.size()) {
      return std::unexpected(fmt::format("an option needs a value: {} is the last argument", name));
    }
    (grant ? out.grant : out.store) = args[++i];
  }
  if (!out.grant) return std::unexpected(std::string("repository requires --grant"));
  return out;
}

std::expected<std::string, std::string> read_grant(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, kGrantReadBytes, platform::files::Links::follow);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large) {
    // Over the ceiling: the grant reader refuses it whatever its first bytes say.
    return std::string(kGrantReadBytes, '\0');
  }
  return std::unexpected(fmt::format("can't read the grant file {}: {}", path.string(), bytes.error().message()));
}

// A failure's diagnostic as its one JSON line on standard error. When the grant
// itself is refused (its bytes do not read as a grant, or a member breaks its
// bounds), a last member "problem" says what in it is wrong; "error" keeps the
// refusal's own sentence, which launchers compare.
void print_grant_failure(nlohmann::ordered_json diagnostic, const std::filesystem::path& path,
                         std::string_view grant_bytes) {
  const auto* error = diagnostic.contains("error") ? diagnostic["error"].get_ptr<const std::string*>() : nullptr;
  if (error == nullptr || !error->starts_with("the execution grant ")) {
    platform::stream::write(stderr, platform::json::compact(diagnostic) + "\n");
    return;
  }
  if (auto problem = quorb::task::owner::Grant::problem(grant_bytes)) {
    diagnostic["problem"] = fmt::format("the grant file {}: {}", path.string(), *problem);
  }
  platform::stream::write(stderr, platform::json::compact(diagnostic) + "\n");
}

// The line of a repository run that an interrupt stopped and whose end the store
// could not take: the interrupt, then `rest` (what was not recorded, and why).
std::string interrupted_unrecorded(std::string_view rest) {
  return fmt::format("the run was interrupted by a signal to its owner (Ctrl-C, SIGTERM or SIGHUP){}", rest);
}

// What the task adapter host of a repository run uses of this computer.
quorb::task::adapter::Settings repository_host_settings() {
  quorb::task::adapter::Settings settings;
  settings.services = quorb::task::adapter::system_services();
  settings.services.running_program = []() -> quorb::task::Result<std::filesystem::path> {
    auto program = quorb::task::autostart::running_program();
    if (!program) return std::unexpected(quorb::task::Error::io(program.error()));
    return std::move(*program);
  };
  // What the person's settings give every agent beside its work; settings that
  // cannot be read give nothing more, and the run's record says why.
  auto given = quorb::task::settings::agent_places();
  settings.agent_places = std::move(given.places);
  settings.agent_places_problem = std::move(given.problem);
  return settings;
}

// Completes the independent checks of a finished run and gives the task as it
// then stands.
std::expected<quorb::task::Task, std::string> complete_repository_checks(const std::filesystem::path& store,
                                                                         std::string_view task_id) {
  // Each check is given what the person's settings give every agent.
  quorb::task::local_checks::CompleteSettings settings;
  settings.run.given = quorb::task::settings::agent_places().places;
  if (auto done = quorb::task::local_checks::complete(store, task_id, settings); !done) {
    return std::unexpected(done.error().message());
  }
  auto opened = quorb::task::Store::open(store);
  if (!opened) return std::unexpected(opened.error().message());
  auto task = opened->show(task_id);
  if (!task) return std::unexpected(task.error().message());
  return std::move(*task);
}

}  // namespace

std::expected<repository::Decision, repository::Failure> repository::repository_decision(std::string_view grant_bytes) {
  auto grant = quorb::task::owner::Grant::parse(grant_bytes);
  if (!grant || !grant->adapter_configuration)
    return repository::Decision(std::string("the grant names no decision door"));
  const auto& configuration = *grant->adapter_configuration;
  auto folder = orwick_hosted::velquarine_dir();
  if (!folder) return std::unexpected(repository::Failure::of("no home directory"));
  const auto lookup = orwick_hosted::environment();
  auto route = orwick_hosted::resolve(
      lookup, *folder, orwick_hosted::Base{configuration.decision_endpoint, configuration.decision_model},
      orwick_hosted::unchanged());
  if (route) {
    // The door and model are those the resolved client calls, which the run then
    // compares with the grant's.
    std::string door = route->client.inner().base_url;
    std::string model = route->client.inner().model;
    return repository::Decision(
        repository::DecisionClient{std::move(route->client), std::move(door), std::move(model)});
  }
  if (orwick_hosted::local_key(lookup, *folder)) {
    return std::unexpected(repository::Failure::of(route.error().message(), repository::cause::configuration));
  }
  return repository::Decision(route.error().message());
}

repository::Services repository::repository_services(std::shared_ptr<platform::clock::Clock> sessions) {
  repository::Services services;
  services.admit = repository::admit_task_host(repository_host_settings());
  services.admit_refused = repository::admit_refused_task_host(repository_host_settings());
  services.environment = [](std::string_view name) { return orwick_hosted::environment()(name); };
  services.unix_now = [] { return pellumbrix_loop::failover::unix_now(); };
  services.engines.native = repository::run_native_stage;
  repository::AgentStageServices agents;
  agents.claude = repository::claude_sdk::TurnServices{};
  agents.lean.runner = std::make_shared<quorb_delegate::delegate::Turns>(quorb_delegate::adapter::Wrap{},
                                                                         std::move(sessions));
  repository::add_agent_stages(services.engines, agents);
  services.preparer = std::make_shared<quorb_delegate::recipe::HousePreparer>();
  services.complete_checks = complete_repository_checks;
  services.retire = [](const std::filesystem::path& store, std::string_view task_id) {
    (void)quorb::task::local::retire_worktree(store, task_id);
  };
  return services;
}

namespace {

// Whether a mode's arguments ask for its help alone: -h, --help, or help as its one word,
// as every mode's help is asked for.
bool asks_for_mode_help(Args args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help");
}

int repository_mode(Args args) {
  if (asks_for_mode_help(args)) {
    platform::stream::write(stdout, kRepositoryHelp);
    return 0;
  }
  auto parsed = read_repository_args(args);
  if (!parsed) {
    print_error_object(parsed.error());
    return 2;
  }
  std::filesystem::path store;
  if (parsed->store) {
    store = absolute_option(*parsed->store);
    if (store.empty()) {
      print_error_object(
          fmt::format("cannot resolve the task store {}: the working folder cannot be read", *parsed->store));
      return 2;
    }
  } else if (auto home = user_home::home_dir()) {
    store = *home / ".velquarine/tasks";
  } else {
    print_error_object("no task store path");
    return 2;
  }
  auto grant = read_grant(*parsed->grant);
  if (!grant) {
    print_error_object(grant.error());
    return 2;
  }
  if (parsed->detach) {
    // A run this computer cannot hold in the run's sandbox is refused before its owner
    // starts, and its task says why.
    if (auto refused = repository::launch_refusal(store, *grant, repository::repository_services())) {
      print_grant_failure(refused->diagnostic(), *parsed->grant, *grant);
      return 2;
    }
    auto launched = repository::launch::start(store, *grant);
    if (!launched) {
      print_grant_failure(repository::Failure::of(launched.error()).diagnostic(), *parsed->grant, *grant);
      return 2;
    }
    platform::stream::write(stdout, platform::json::compact(launched->to_json()) + "\n");
    return 0;
  }
  // Ctrl-C, SIGTERM and SIGHUP, and a write to a closed standard output or error,
  // cancel the admitted run as `quorb task cancel` does: its engine is stopped and
  // the run records the cancel before the mode ends, which then prints the task
  // (where it still can) and exits 1, as an interrupted benchmark run does.
  if (auto installed = platform::signals::install_interrupt_handler(true); !installed) {
    print_error_object(fmt::format("cannot watch for signals: {}", installed.error()));
    return 2;
  }
  repository::Services services = repository::repository_services();
  services.admit = repository::admit_task_host(repository_host_settings(), repository::Interrupts::cancel);
  // The owner a detached launch started: its task, not only its diagnostic file,
  // says why a run that cannot start did not.
  services.record_refusals = orwick_hosted::environment()(repository::launch::detached_owner_variable) == "1";
  auto decision = repository::repository_decision(*grant);
  if (!decision) {
    if (services.record_refusals) repository::record_refusal(store, *grant, decision.error(), services);
    platform::stream::write(stderr, platform::json::compact(decision.error().diagnostic()) + "\n");
    return 2;
  }
  auto task = repository::execute(std::move(*decision), store, *grant, services);
  if (!task) {
    // An interrupt the store could not record (a full disk, whose wait it ended) is
    // said as an interrupt, with why its end is not recorded.
    repository::Failure failure = std::move(task.error());
    if (platform::signals::interrupted() && !failure.cause) {
      failure.message = interrupted_unrecorded(fmt::format(", and its end could not be recorded: {}", failure.message));
    }
    print_grant_failure(failure.diagnostic(), *parsed->grant, *grant);
    return 2;
  }
  platform::stream::write(stdout, task->compact() + "\n");
  // A run whose record is not whole is not a success, though the record it has is printed.
  if (auto incomplete = repository::incomplete_record(store, *task)) {
    print_error_object(platform::signals::interrupted() ? interrupted_unrecorded(". " + *incomplete) : *incomplete);
    return 2;
  }
  // 0 only for an execution that finished: one that failed (the engine did not
  // complete, the pin tripped), was stopped or whose end is unknown is a failed task,
  // and the mode says why in one line.
  if (auto unfinished = repository::unfinished_execution(store, *task)) print_error_object(*unfinished);
  if (platform::signals::interrupted()) return 1;
  return task->execution == quorb::task::Execution::finished ? 0 : 1;
}

// ---- issue flow ----

constexpr std::string_view kIssueFlowUsage = "usage: pellumbrix issue-flow --store DIRECTORY --task ID\n";
constexpr std::string_view kIssueFlowHelp =
    "\n"
    "Drives one GitHub issue that another process handed to the task ID of the task\n"
    "store DIRECTORY: it waits for each coding turn, checks the change, starts fix\n"
    "turns, then commits and lands the change as the job's policy says, through git\n"
    "and a logged-in gh. It reads the job DIRECTORY/local/ID.issue-job.json once and\n"
    "keeps the flow record DIRECTORY/local/ID.issue.json current; a file\n"
    "DIRECTORY/local/ID.issue-stop asks a running flow to stop.\n"
    "The ending is printed as one line of JSON ({\"task\", \"outcome\", \"closing\",\n"
    "\"commits\"}); a failure as {\"error\": ...} on standard error.\n"
    "\n"
    "Exit status: 0 the change landed, or went to a pull request or the landing queue,\n"
    "or the flow stopped as asked; 1 interrupted; 2 the flow could not run; 3 it\n"
    "failed; 4 the turns changed nothing.\n";

// The exit status of a flow that ended: 0 only when the change landed or went where
// the job's policy sends it (a pull request, the landing queue), or the flow stopped
// as the person asked; 3 when it failed, 4 when the turns changed nothing; 1 when
// this program was interrupted, as for a benchmark run, and for any other outcome.
// 2 stays the status of a flow that could not run.
int issue_flow_status(const quorb::task::issue_run::Flow& flow) {
  if (platform::signals::interrupted()) return 1;
  struct OutcomeStatus {
    std::string_view outcome;
    int status;
  };
  static constexpr std::array<OutcomeStatus, 6> statuses = {
      {{"landed", 0}, {"pull_request", 0}, {"queued", 0}, {"stopped", 0}, {"failed", 3}, {"unchanged", 4}}};
  for (const auto& [outcome, status] : statuses) {
    if (flow.link.outcome == outcome) return status;
  }
  return 1;
}

// The usage line, then what is wrong with the arguments, on standard error.
int issue_flow_refusal(std::string_view why) {
  platform::stream::write(stderr, fmt::format("{}pellumbrix issue-flow: {}\n", kIssueFlowUsage, why));
  return 2;
}

int issue_flow_mode(Args args) {
  std::optional<std::string> task;
  std::optional<std::string> store;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] == "--help" || args[i] == "-h" || (i == 0 && asks_for_mode_help(args))) {
      platform::stream::write(stdout, fmt::format("{}{}", kIssueFlowUsage, kIssueFlowHelp));
      return 0;
    }
    std::optional<std::string>* slot = args[i] == "--task" ? &task : args[i] == "--store" ? &store : nullptr;
    if (slot == nullptr) return issue_flow_refusal(fmt::format("unknown option {}", args[i]));
    if (slot->has_value()) return issue_flow_refusal(fmt::format("{} is given twice", args[i]));
    if (i + 1 >= args.size()) return issue_flow_refusal(fmt::format("{} needs a value", args[i]));
    *slot = args[i + 1];
  }
  if (!store) return issue_flow_refusal("--store is missing");
  if (!task) return issue_flow_refusal("--task is missing");
  // The store is named by its absolute path from here on: the build slots of the
  // gate, the turns it starts and the sandbox's places lie in it.
  const std::filesystem::path absolute = absolute_option(*store);
  if (absolute.empty()) {
    print_error_object(fmt::format("cannot resolve the task store {}: the working folder cannot be read", *store));
    return 2;
  }
  store = absolute.string();
  // A store that is not there holds no flow: say so before anything is driven.
  std::error_code no_store;
  if (!std::filesystem::is_directory(*store, no_store)) {
    print_error_object(fmt::format("This task has no issue flow. The task store {} does not exist.", *store));
    return 2;
  }
  // Its turns run their agents inside the run's sandbox: a kernel that cannot hold
  // it drives nothing.
  if (auto lacks = quorb_boundary::wall::kernel_lacks()) {
    print_error_object(fmt::format("The issue flow cannot start its agents inside the run's sandbox: {}",
                                   quorb_boundary::wall::reason(*lacks)));
    return 2;
  }
  // Ctrl-C, SIGTERM and SIGHUP, and a write to a closed standard output or error,
  // stop the flow at once: the task's turn is cancelled as on the person's stop
  // request, the outside program running (`gh`, any git of the flow's, the gate's
  // `cargo`) is stopped, and the flow ends through its stopped ending without
  // reaching the network again; the mode prints the ending (where it still can) and
  // exits 1, as an interrupted benchmark run does.
  if (auto installed = platform::signals::install_interrupt_handler(true); !installed) {
    print_error_object(fmt::format("cannot watch for signals: {}", installed.error()));
    return 2;
  }
  // Runs on the interrupt's watching thread once the interrupt is seen, so the flow
  // knows it was interrupted by the time the stop marker is there.
  const std::stop_callback stopper(platform::signals::interrupt_token(), [&task, &store] {
    (void)quorb::task::local::Local::here(*store).stop(*task, quorb::task::issue_run::interrupted_stop);
  });
  // The drive runs on a thread of its own; an exception escaping it ends the mode.
  std::optional<std::expected<quorb::task::issue_run::Flow, std::string>> ended;
  {
    std::jthread worker([&ended, &task, &store] {
      try {
        ended = quorb::task::issue_run::drive(*store, *task);
      } catch (...) {
        ended.reset();
      }
    });
  }
  if (!ended) {
    print_error_object("the issue flow ended unexpectedly");
    return 2;
  }
  if (!*ended) {
    print_error_object(ended->error());
    return 2;
  }
  const quorb::task::issue_run::Flow& flow = **ended;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["task"] = flow.task;
  out["outcome"] = flow.link.outcome;
  out["closing"] = flow.closing;
  out["commits"] = flow.link.commits;
  platform::stream::write(stdout, platform::json::compact(out) + "\n");
  return issue_flow_status(flow);
}

// ---- kb study and sharing ----

int print_outcome(const knowledge::cli::Outcome& outcome) {
  std::fflush(stdout);
  if (outcome) return *outcome;
  platform::stream::write(stderr, outcome.error() + "\n");
  return 2;
}

// `kb study` takes no options: -h or --help (or help as the command) asks for its
// usage, and any other word that starts with "--" is an unknown option, named after
// the usage.
int study_mode(Args words) {
  if (knowledge::cli::asks_for_help(words)) {
    platform::stream::write(stdout, fmt::format("{}\n", kbstudy::usage()));
    return 0;
  }
  for (const std::string& word : words) {
    if (word.size() >= 2 && word.starts_with("--")) {
      platform::stream::write(
          stderr, fmt::format("knowledge study: {}\nknowledge study: unknown option {}\n", kbstudy::usage(), word));
      return 2;
    }
  }
  return kbstudy::main(words);
}

int knowledge_mode(Args words) {
  if (!words.empty() && words[0] == "study") return study_mode(words.subspan(1));
  if (!words.empty() && knowledge::cli::is_sharing_command(words[0])) return kbnet::main(words[0], words.subspan(1));
  return print_outcome(knowledge::cli::run(words));
}

// ---- the benchmark run ----

int benchmark_mode(Args args) {
  auto options = parse(args);
  if (!options) {
    platform::stream::write(stderr, options.error() + "\n");
    return 2;
  }
  // Asked for, the usage is an answer: standard output and status 0.
  if (options->help) {
    platform::stream::write(stdout, fmt::format("{}\n", usage()));
    return 0;
  }
  auto code = go(*options);
  if (!code) {
    platform::stream::write(stderr, fmt::format("pellumbrix: {}\n", code.error()));
    return 2;
  }
  return *code;
}

}  // namespace

bool answers_alone(std::span<const std::string> args) {
  return (!args.empty() && args[0] == "quorb-hook") || asks_for_version(args);
}

namespace {

constexpr std::string_view kVersionUsage = "usage: pellumbrix version (or pellumbrix --version)\n"
                                           "\n"
                                           "Prints the program's name and version on one line.\n";

// `version` with more words: its help, asked for as every mode's is (standard
// output, status 0), or the words it does not take. It is never a task's name.
int version_mode(Args args) {
  if (asks_for_mode_help(args)) {
    platform::stream::write(stdout, kVersionUsage);
    return 0;
  }
  platform::stream::write(
      stderr, fmt::format("{}pellumbrix version: it takes no other words; {} is extra\n", kVersionUsage, args.front()));
  return 2;
}

}  // namespace

int run(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "quorb-hook") {
    // A hook result outside an exit status's range is a failure.
    const int status = repository::hooks::main(args.subspan(1));
    return status >= 0 && status <= 255 ? status : 1;
  }
  if (asks_for_version(args)) {
    const std::string line = quorb::identity::program_line(program_name, program_version) + "\n";
    platform::stream::write(stdout, line);
    return 0;
  }
  if (!args.empty() && args[0] == "version") return version_mode(args.subspan(1));
  if (!args.empty() && args[0] == "repository") return repository_mode(args.subspan(1));
  if (!args.empty() && args[0] == "issue-flow") return issue_flow_mode(args.subspan(1));
  if (!args.empty() && args[0] == "kb") return knowledge_mode(args.subspan(1));
  if (!args.empty() && args[0] == "xp") {
    std::fflush(stdout);
    auto outcome = xpnet::main(args.subspan(1));
    std::fflush(stdout);
    if (!outcome) {
      platform::stream::write(stderr, outcome.error() + "\n");
      return 2;
    }
    return *outcome;
  }
  return benchmark_mode(args);
}

}  // namespace pellumbrix
