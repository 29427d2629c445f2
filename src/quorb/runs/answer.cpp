// Answering a session: the next coding turn of a task started on this computer.
#include <fmt/format.h>

#include <algorithm>

#include "pellumbrix_loop/account.h"
#include "platform/text.h"
#include "quorb/runs/runner.h"
#include "quorb/task/local.h"
#include "quorb/task/store.h"

namespace quorb::task::local {

namespace {

namespace control = route_contract::session::control;

// The limit counts the message as sent, before trimming: 32,768 bytes pass and 32,769 are refused,
// even when the extra byte is a space at the end.
constexpr std::size_t kMessageBytes = 32'768;

std::string_view answer_cut(std::string_view text, std::size_t bytes) {
  return platform::text::prefix_within(text, bytes);
}

// Opens the store for this one read and lets the handle go on return, so the caller holds no open
// store of its own while it applies a command or launches. answer_session reads the task through
// here twice, once before and once after the continue is applied.
std::expected<Task, runs::Error> answer_read_task(const std::filesystem::path& store, std::string_view task_id) {
  auto opened = Store::open_waiting(store, interactive_wait);
  if (!opened) return std::unexpected(runs::Error::of_store(opened.error()));
  auto shown = opened->show(task_id);
  if (!shown) return std::unexpected(runs::Error::of_store(shown.error()));
  return std::move(*shown);
}

}  // namespace

// Builds the text a new session gets in place of the old session's own history. The three budgets
// of 4096, 4096 and 5888 bytes add up to 14,080, with the headings on top.
std::string context_transfer_text(const Task& task, const Record& record, std::uint64_t turn) {
  std::string result;
  // A turn with no recorded end, or one that ended in another way than Finished, leaves the result
  // empty; the heading is still written.
  if (auto ended = record.ends.find(turn); ended != record.ends.end())
    if (const auto* finished = ended->second.get<velquarine_chat::quorb_events::Finished>()) result = finished->summary;
  return fmt::format("Original task:\n{}\n\nLatest message:\n{}\n\nLatest result:\n{}",
                     answer_cut(task.intent.prompt, 4096), answer_cut(task.effective_prompt(), 4096),
                     answer_cut(result, 5888));
}

// Narrows a copy of the policy to the one route the request names. The request has to match twice:
// a model in the offer, and a route this policy enables.
std::expected<Local::Selected, runs::Error> Local::select_session(autostart::Policy policy, const control::Offer& offer,
                                                                  const control::Request& request) const {
  using runs::Error;
  if (!offer.accepts(request))
    return std::unexpected(Error::stale("These coding choices changed. Check the model and try again."));
  // The adapter is part of the match because provider and model alone do not say which backend
  // runs them.
  const auto model = std::ranges::find_if(offer.models, [&](const control::Model& m) {
    return m.selection.provider == request.selection.provider && m.selection.model == request.selection.model &&
           m.adapter == request.adapter;
  });
  if (model == offer.models.end()) return std::unexpected(Error::unavailable("This model is unavailable."));
  std::optional<autostart::Route> picked;
  for (const auto& route : sessions::session_routes(policy)) {
    if (route.provider.name() != request.selection.provider || route.model != request.selection.model) continue;
    // A route does not carry its adapter, so each candidate is turned into a configuration and the
    // adapter is read off the backend that describes. The first route that matches wins.
    const auto configured = policy.configuration({route}, endpoints);
    const auto backend = describe_backend(configured.provider, configured.model, configured.effort,
                                          configured.generation_endpoint);
    if (backend.adapter == request.adapter) {
      picked = route;
      break;
    }
  }
  if (!picked) return std::unexpected(Error::unavailable("This model is not enabled on this computer."));
  // The requested effort replaces the route's own, even when the request names none. The engine's
  // model has to change together with the route list, since validate refuses a policy whose first
  // route has another model. With a single route left, the configuration has no fallbacks, so the
  // run cannot move to a model the person did not pick.
  picked->effort = request.selection.effort;
  policy.engine.model = picked->model;
  policy.engine.effort = picked->effort;
  policy.engine.routes = {*picked};
  if (auto valid = policy.validate(); !valid) return std::unexpected(std::move(valid.error()));
  control::Start start;
  start.selection = request.selection;
  start.request = request;
  start.account = model->account;
  return Selected{std::move(policy), std::move(start)};
}

// Continues a task in a fixed order: check that it is at rest, settle the session start and route,
// restore the worktree, apply the continue, then launch. The refusals come before the continue is
// applied, so a refused choice leaves the task at its old revision.
std::expected<Record, runs::Error> Local::answer_session(std::string_view task_id, std::string_view message,
                                                         const std::optional<control::Request>& given) const {
  using runs::Error;
  if (platform::text::trim_white_space(message).empty() || message.size() > kMessageBytes)
    return std::unexpected(Error::invalid("Write a message of at most 32 KiB to continue."));
  // Declared at function level so that the hold lasts until return and covers the restore and the
  // launch as well as the checks.
  RetireHold held;
  if (retire_lock) {
    auto lock = retire_lock(store, task_id);
    if (!lock) return std::unexpected(std::move(lock.error()));
    held = std::move(*lock);
  }
  auto found = record(store, task_id);
  if (!found) return std::unexpected(Error::not_found("This task was not started on this computer from a chat."));
  Record rec = std::move(*found);
  auto task = answer_read_task(store, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (task->status != Status::cancelled && task->status != Status::finished)
    return std::unexpected(Error::busy("Quorb is still working on this task; wait for it to finish."));
  if (task->checks == Checks::running)
    return std::unexpected(Error::busy("Quorb is still checking this task. Wait for the checks to finish."));
  // A task can be cancelled or finished while its processes are not confirmed gone, so status
  // alone is not enough to start another run.
  if (task->run && task->run->result && !task->run->result->group_clear)
    return std::unexpected(
        Error::busy("Quorb has not confirmed that this session stopped. Close it before continuing."));
  const std::optional<control::Native> native = native_session(store, rec.task, *task);
  std::optional<Provider> requested;
  if (rec.requested) requested = Provider::from_config(*rec.requested);
  auto policy = this->policy(rec.project);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto shaped = this->shaped(std::move(*policy), requested, rec.shape.only, rec.shape.read_only);
  if (!shaped) return std::unexpected(std::move(shaped.error()));

  // The session start: the caller's request, or a continue of the last turn's choice.
  std::optional<control::Request> request = given;
  // Without a request from the caller, the last turn's choice is repeated, provided that turn
  // recorded a session with a model name. Otherwise request and start both stay empty and the
  // shaped policy runs as it is.
  if (!request && !rec.turns.empty() && rec.turns.back().session && rec.turns.back().session->requested &&
      !rec.turns.back().session->requested->model.empty()) {
    // Digest, checkout and target come from a current offer, while adapter and selection come from
    // the last turn. The repeated choice is therefore still refused below when its model is no
    // longer offered or enabled.
    auto offer = session_options(task_id);
    if (!offer) return std::unexpected(std::move(offer.error()));
    control::Request fallback;
    fallback.schema = "velquarine.quorb.session-control.v1";
    fallback.offer = offer->digest;
    fallback.adapter = rec.turns.back().session->resolved.adapter;
    fallback.checkout = offer->checkout;
    fallback.target = offer->target;
    fallback.selection = *rec.turns.back().session->requested;
    fallback.mode = control::Mode::Continue;
    request = std::move(fallback);
  }
  autostart::Policy to_run = shaped->policy;
  std::optional<control::Start> start;
  if (request) {
    auto offer = session_options(task_id);
    if (!offer) return std::unexpected(std::move(offer.error()));
    auto selected = select_session(shaped->policy, *offer, *request);
    if (!selected) return std::unexpected(std::move(selected.error()));
    to_run = std::move(selected->policy);
    start = std::move(selected->start);
    // A resume has to name the very session saved for this task: the digest in the request is
    // compared with the saved session's id. A request without a resume id fails too, because an
    // empty optional never equals a filled one.
    if (request->mode == control::Mode::NativeResume) {
      const std::optional<route_contract::digest::Digest> id = native ? std::optional(native->id()) : std::nullopt;
      if (!native || id != request->resume)
        return std::unexpected(Error::not_found("This saved session is unavailable. Start a new session instead."));
      start->native = native;
    }
  }
  auto chosen = choose_asking(to_run, shaped->routing, shaped->provider);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // A turn on the Agent SDK that is not a fresh start is held to the login the saved session was
  // made under. Having no start counts as not fresh, so the check applies there too. A saved
  // session with no recorded account is let through.
  if (to_run.configuration(chosen->routes, endpoints).generation_endpoint == "local:claude-agent-sdk" &&
      !(start && start->fresh())) {
    if (native && native->account) {
      const auto current = pellumbrix_loop::account::current(store, chosen->routes.front().provider, identify);
      if (!current || *current != *native->account)
        return std::unexpected(Error::stale("Your Claude Code login changed. Start a new session to continue."));
    }
  }
  if (start) {
    start->task_model = task->intent.configuration.model;
    // The current turn's number is the count of earlier turns plus one: with two earlier turns it
    // is 3, and the summary is looked up under that same key.
    if (start->mode() == control::Mode::ContextTransfer)
      start->context = control::Context{std::string(task_id), task->earlier.size() + 1,
                                        context_transfer_text(*task, rec, task->earlier.size() + 1)};
  }
  // The restore comes before the continue is applied, so a worktree that cannot be brought back
  // does not leave the task continued with nowhere to run.
  if (!(request && request->mode == control::Mode::NativeResume)) {
    if (retire_restore) {
      if (auto restored = retire_restore(store, rec); !restored) return std::unexpected(std::move(restored.error()));
    } else if (rec.archived) {
      return std::unexpected(Error::unavailable("This task's worktree was retired, and this build cannot restore it."));
    }
  }
  Command command;
  // The nonce goes into the identity beside the task and revision, so that sending the same
  // message again is a new command and not a repeat of the first.
  command.command_id = identity(fmt::format("continue:{}:{}:{}", task_id, task->revision, nonce()));
  command.task_id = std::string(task_id);
  command.expected_revision = task->revision;
  command.action = Action{Action::Continue{std::string(platform::text::trim_white_space(message))}};
  if (auto applied = apply(store, command); !applied) return std::unexpected(std::move(applied.error()));
  // The continue has changed the stored task, so launch needs the new state and not the copy read
  // at the top.
  auto again = answer_read_task(store, task_id);
  if (!again) return std::unexpected(std::move(again.error()));
  // start is set only inside the request branch, so request holds a value here. Storing the
  // provider makes the next answer shape its policy around the same one.
  if (start) rec.requested = request->selection.provider;
  if (auto launched = launch(to_run, chosen->routes, chosen->runner, std::move(*again), rec, start); !launched)
    return std::unexpected(std::move(launched.error()));
  return rec;
}

}  // namespace quorb::task::local
