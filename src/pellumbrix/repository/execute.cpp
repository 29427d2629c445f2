#include "pellumbrix/repository/execute.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "pellumbrix/repository/runner.h"
#include "pellumbrix_loop/images.h"
#include "platform/text.h"
#include "quorb/runs/record.h"
#include "quorb/runs/runner.h"
#include "quorb/runs/settings.h"
#include "quorb/task/local.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/states.h"
#include "quorb/task/store.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/say.h"
#include "user_home/user_home.h"

namespace pellumbrix::repository {

namespace {

void note_decision(Host& host, const Decision& decision) {
  if (const auto* reason = std::get_if<std::string>(&decision)) {
    Json value = Json::object();
    value["reason"] = *reason;
    note(host, "Quorb runs without Orwick's judgments: " + *reason, "decision_unavailable", value);
    return;
  }
  const auto& client = std::get<DecisionClient>(decision);
  const auto service = client.client.service();
  const auto doors = client.client.doors();
  std::string message;
  if (service) {
    message = "Orwick answers through the Velquarine hosted decision service.";
  } else if (doors) {
    message = fmt::format(
        "Orwick answers under this computer's Vantelby key first, and through the next of its {} when a door cannot "
        "answer.",
        *doors);
  } else {
    message = "Orwick answers directly under this computer's Vantelby key.";
  }
  Json value = Json::object();
  value["door"] = client.door;
  value["model"] = client.model;
  value["via"] = service ? "hosted" : "direct";
  value["service"] = service ? Json(*service) : Json();
  value["doors"] = doors ? Json(*doors) : Json();
  note(host, message, "decision_service", value);
}

// The task's images and the stages that take them (noted in the trace); without
// images, the stages as listed. Images the run cannot take refuse its start: the
// task says why, and the mode says that the run could not start.
struct ImagedStages {
  std::vector<pellumbrix_loop::images::InputImage> images;
  std::vector<Stage> list;
};

std::expected<ImagedStages, Failure> execute_images(Host& host, std::vector<Stage> list, std::vector<Json>& unavailable,
                                                    Access access, const std::string& label, const Engines& engines) {
  const auto refused = [&host](std::string message, std::optional<StartCause> why) {
    (void)refuse_images(host, message);
    return std::unexpected(Failure{std::move(message), why});
  };
  ImagedStages out;
  auto attached = host.images();
  if (!attached) return refused("Quorb couldn't read the attached images: " + attached.error().message(), std::nullopt);
  for (auto& image : *attached) out.images.emplace_back(std::move(image.media_type), std::move(image.bytes));
  if (!out.images.empty()) {
    for (auto& stage : list) stage = native_form(stage, access, label, engines);
    list = image_stages(std::move(list), unavailable);
    if (list.empty()) {
      return refused("This computer's Quorb routes can't take images. Use Codex or Claude Code for a task with images.",
                     cause::configuration);
    }
    Json records = Json::array();
    for (const auto& image : out.images) records.push_back(image.record());
    note(host, "The person's attached images go with each step's message.", "images", records);
  }
  out.list = std::move(list);
  return out;
}

}  // namespace

std::string session_label(std::string_view task_id) { return fmt::format("repository-{}-1", task_id); }

std::optional<std::string> incomplete_record(const std::filesystem::path& store, const quorb::task::Task& task) {
  if (!task.run || !task.run->result || task.run->result->ending != "disk_full") return std::nullopt;
  return fmt::format(
      "The disk is full, so the run's record could not be written whole: {} is incomplete, and the run ends "
      "\"disk_full\".",
      (store / task.run->admission.trace_file).string());
}

std::optional<std::string> unfinished_execution(const std::filesystem::path& store, const quorb::task::Task& task) {
  using quorb::task::Execution;
  if (task.execution == Execution::finished) return std::nullopt;
  const std::string_view how = task.execution == Execution::failed    ? "the run failed"
                               : task.execution == Execution::stopped ? "the run was stopped"
                               : task.execution == Execution::unknown ? "the run's end is unknown"
                                                                      : "the run did not finish";
  if (!task.run || !task.run->result) return fmt::format("{}: it has no result", how);
  // A cancel names who stopped the run and why (a signal, `quorb task cancel`); the
  // chat side's words for a stop cannot tell that from a host that refused to go on.
  if (task.execution == Execution::stopped && task.cancellation_reason &&
      !platform::text::trim_white_space(*task.cancellation_reason).empty()) {
    return fmt::format("{}: {}", how, *task.cancellation_reason);
  }
  const auto ended = quorb::task::local::run_ending(store, *task.run, task.earlier.size() + 1,
                                                    task.run->admission.workspace.path());
  using Kind = velquarine_chat::quorb_events::QuorbEvent::Kind;
  if (ended && ended->event.kind() == Kind::Failure) {
    return fmt::format("{}: {}", how, ended->event.get<velquarine_chat::quorb_events::Failure>()->message);
  }
  if (ended && ended->event.kind() == Kind::Stopped) {
    return fmt::format("{}: {}", how, ended->event.get<velquarine_chat::quorb_events::Stopped>()->message);
  }
  return fmt::format("{}: it ended {}", how, task.run->result->ending);
}

namespace {

// Marks, before this process's first search for a program by its name (the agents'
// programs, the step loop's `claude`, which runs outside the run's sandbox), what of
// the task's run is there before it is admitted (`wall::mark_lasting_places`): what an
// earlier run's agent left there, a script in the activated `.venv/bin` of the task's
// worktree or of another task's of the store, say, is never taken.
void mark_agents_places(const std::filesystem::path& store, std::string_view task_id) {
  std::vector<std::filesystem::path> worktrees;
  // (A store that is not there holds no task, and is not made for this.)
  std::error_code error;
  if (std::filesystem::is_directory(store, error)) {
    if (auto opened = quorb::task::Store::open(store)) {
      if (auto task = opened->show(task_id)) worktrees.emplace_back(task->intent.workspace.path);
      if (auto tasks = opened->list()) {
        for (const quorb::task::Task& task : *tasks) worktrees.emplace_back(task.intent.workspace.path);
      }
    }
    for (std::filesystem::path& worktree : quorb::task::local::worktrees(store))
      worktrees.push_back(std::move(worktree));
  }
  quorb_boundary::wall::mark_lasting_places(
      quorb_boundary::wall::scene_of(quorb_boundary::source::this_computer(), user_home::env_lookup), worktrees,
      quorb::task::settings::agent_places().places);
}

}  // namespace

std::optional<Failure> sandbox_refusal(const std::vector<Stage>& stages, Access access, const Services& services) {
  const auto engine = walled_engine(stages, access);
  if (!engine) return std::nullopt;
  std::optional<std::string> lacks;
  if (services.sandbox_lacks) {
    lacks = services.sandbox_lacks();
  } else if (auto error = quorb_boundary::wall::sandbox_lacks()) {
    lacks = quorb_boundary::wall::reason(*error);
  }
  if (!lacks) return std::nullopt;
  return Failure::of(fmt::format("cannot start {} inside the run's sandbox: {}", *engine, *lacks), cause::admission);
}

std::optional<Failure> launch_refusal(const std::filesystem::path& store, std::string_view grant_bytes,
                                      const Services& services) {
  auto grant = quorb::task::owner::Grant::read(grant_bytes);
  if (!grant || !grant->adapter_configuration || !grant->validate()) return std::nullopt;
  const auto& configuration = *grant->adapter_configuration;
  mark_agents_places(store, grant->task_id);
  auto listed = stages(configuration.routes(), configuration.access, session_label(grant->task_id), services.engines);
  if (!listed) return std::nullopt;
  auto refused = sandbox_refusal(listed->stages, configuration.access, services);
  if (refused) record_refusal(store, grant_bytes, *refused, services);
  return refused;
}

void record_refusal(const std::filesystem::path& store, std::string_view grant_bytes, const Failure& failure,
                    const Services& services) {
  quorb::task::Result<std::unique_ptr<Host>> admitted =
      std::unexpected(quorb::task::Error::invalid_command("the task adapter host is not available in this build"));
  if (services.admit_refused) {
    admitted = services.admit_refused(store, grant_bytes, failure.message);
  } else if (services.admit) {
    admitted = services.admit(store, grant_bytes);
  }
  if (!admitted) return;
  (void)refuse_start(**admitted, failure.message);
}

std::expected<quorb::task::Task, Failure> execute(Decision decision, const std::filesystem::path& store,
                                                  std::string_view grant_bytes, const Services& services) {
  // The mode's standard output is the task record alone. The delegate's progress
  // lines, written for a person at a terminal, stay off it; the trace keeps what
  // the run did.
  const quorb_delegate::say::Captured quiet = quorb_delegate::say::capture([](std::string_view) {});
  // A grant without a configuration is refused for that before its bounds are
  // checked: its missing wall time would otherwise be the only complaint.
  auto grant = quorb::task::owner::Grant::read(grant_bytes);
  if (!grant) return std::unexpected(Failure::of(grant.error().message(), cause::configuration));
  if (!grant->adapter_configuration) {
    return std::unexpected(Failure::of("missing repository configuration", cause::configuration));
  }
  if (auto valid = grant->validate(); !valid) {
    return std::unexpected(Failure::of(valid.error().message(), cause::configuration));
  }
  const auto& configuration = *grant->adapter_configuration;
  if (auto valid = configuration.validate(); !valid) {
    return std::unexpected(Failure::of(valid.error().message(), cause::configuration));
  }
  // From here on the grant is the task's: a detached run that cannot start says so
  // in its task as well.
  const auto unstarted = [&](Failure failure) -> std::expected<quorb::task::Task, Failure> {
    if (services.record_refusals) record_refusal(store, grant_bytes, failure, services);
    return std::unexpected(std::move(failure));
  };
  if (const auto* client = std::get_if<DecisionClient>(&decision)) {
    if (client->door != configuration.decision_endpoint || client->model != configuration.decision_model) {
      return unstarted(
          Failure::of("The configured decision client differs from the execution grant.", cause::configuration));
    }
  }
  const std::string label = session_label(grant->task_id);
  mark_agents_places(store, grant->task_id);
  auto listed = stages(configuration.routes(), configuration.access, label, services.engines);
  if (!listed) return unstarted(Failure::of(listed.error().message, listed.error().cause));
  // A computer that cannot hold the run's sandbox (no bubblewrap, a kernel without the
  // Landlock it needs) starts nothing and builds nothing of it: the task says why at
  // once.
  if (auto refused = sandbox_refusal(listed->stages, configuration.access, services)) {
    record_refusal(store, grant_bytes, *refused, services);
    return std::unexpected(std::move(*refused));
  }

  auto admitted = services.admit
                      ? services.admit(store, grant_bytes)
                      : quorb::task::Result<std::unique_ptr<Host>>(std::unexpected(quorb::task::Error::invalid_command(
                            "the task adapter host is not available in this build")));
  if (!admitted) {
    // "another Quorb task is still running in this project"
    const bool busy = admitted.error().kind() == quorb::task::Error::Kind::WorkspaceBusy;
    return std::unexpected(Failure::of(admitted.error().message(), busy ? cause::busy : cause::admission));
  }
  Host& host = **admitted;
  // The delegate's git (its gate, its judge's questions of the workspace) runs
  // through the shared runner, under the workspace's pin: the person's filters and
  // drivers inside the wall, no submodule of the workspace looked into.
  const quorb_delegate::host_git::Use delegate_git(&quorb::task::local::delegate_git);
  // A workspace no run may work in (a repository's main checkout), or a command
  // boundary this computer cannot build: the run was admitted only to end it with why.
  if (auto why = host.start_refusal()) {
    (void)refuse_start(host, *why);
    return std::unexpected(Failure::of(std::move(*why), cause::admission));
  }
  // An agent in the run's sandbox is given the repository's origin on this computer;
  // one it cannot be given refuses the start, saying why and what to do.
  if (const auto engine = walled_engine(listed->stages, configuration.access)) {
    if (auto unfit = host.origin_refusal()) {
      std::string why = fmt::format("cannot start {} inside the run's sandbox: {}", *engine, *unfit);
      (void)refuse_start(host, why);
      return std::unexpected(Failure::of(std::move(why), cause::admission));
    }
  }
  std::vector<Json> unavailable = std::move(listed->unavailable);
  auto imaged = execute_images(host, std::move(listed->stages), unavailable, configuration.access, label,
                               services.engines);
  if (!imaged) return std::unexpected(std::move(imaged.error()));
  auto& [images, list] = *imaged;
  if (!unavailable.empty()) {
    Json records = Json::array();
    for (auto& entry : unavailable) records.push_back(std::move(entry));
    note(host, "Some fallback routes cannot be used on this host and are left out.", "routes_unavailable", records);
  }
  note_decision(host, decision);

  // Without a preparer of the delegate's turn the run starts from the request
  // alone, whatever `recipe::enabled` says.
  std::optional<recipe::Recipe> prepared;
  const bool recipe_on = !services.environment || recipe::enabled(services.environment);
  if (services.preparer && recipe_on) {
    const auto* first = list.empty() ? nullptr : std::get_if<AgentStage>(&list.front());
    const bool first_stage = first == nullptr || first->kind != Kind::claude_session;
    const auto* client = std::get_if<DecisionClient>(&decision);
    prepared = recipe::Recipe::prepare(host, client != nullptr ? &client->client : nullptr, first_stage,
                                       *services.preparer, *services.clock);
  } else {
    note(host, "The delegate recipe is off for this run: the engine starts from the request alone.");
  }

  auto ran =
      run_stages_with(RunInput{host, prepared ? &*prepared : nullptr, host.store_directory(), std::move(list),
                               services.engines, services.unix_now, std::move(decision), label, std::move(images)});
  admitted->reset();  // the owner lock goes with the host
  if (!ran) return std::unexpected(Failure::of(std::move(ran.error())));
  quorb::task::Task task = std::move(*ran);
  if (task.checks == quorb::task::Checks::running) {
    if (!services.complete_checks) {
      return std::unexpected(Failure::of("the independent checks are not available in this build"));
    }
    auto completed = services.complete_checks(store, task.task_id);
    if (!completed) return std::unexpected(Failure::of(std::move(completed.error())));
    task = std::move(*completed);
  }
  if (services.retire) services.retire(store, task.task_id);
  return task;
}

}  // namespace pellumbrix::repository
