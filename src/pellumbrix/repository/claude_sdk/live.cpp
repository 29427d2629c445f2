// The Claude Code stage's live permission handler.
#include "pellumbrix/repository/claude_sdk/live.h"

#include <nlohmann/json.hpp>

#include <stop_token>
#include <utility>
#include <variant>

#include "quorb_sdk/claude.h"
#include "quorb_sdk/registry.h"

namespace pellumbrix::repository::claude_sdk::live {

namespace {

namespace sdk_permissions = claude_agent_sdk::permissions;
using claude_agent_sdk::protocol::control::PermissionResult;
using quorb_sdk::outcome::HookOutcome;
using quorb_sdk::outcome::Permission;

// Both budgets go to Claude::make when the handler is built; if that call fails, the handler
// refuses every request.
constexpr std::size_t kLiveEventBudget = 4'000;
constexpr std::size_t kLiveSessionBudget = 32'000;

// The floor hook's decision: asks the gate about one call.
quorb_sdk::decide::Decision live_gate_decision(Gate& gate, const quorb_sdk::events::Call& call) {
  const std::string tool = call.tool.value_or("");
  const Json& input = *call.input;
  const Request request = Request::of(tool, input);
  // The state is held through all the checks below, so they judge one call against one unchanging
  // state, and gate.inside runs while it is held.
  auto state = gate.state();
  // Tested first on purpose: once a request or a questionnaire is left unanswered, even a call
  // inside the worktree is refused, and the halt asks for the turn to stop.
  if (state->asked || state->questions) {
    auto out = HookOutcome::deny(std::string(turn_ending_text));
    out.stop = quorb_sdk::outcome::StopRequest::halt();
    return out;
  }
  // A repeat of the denied call, compared by tool and input, is refused without troubling the
  // person again. Only the latest denial is kept, since live_ask overwrites it.
  if (state->denied && *state->denied == request) return HookOutcome::deny(std::string(denied_text));
  // This only looks at the one-time permission; live_record_allowed uses it up when the call
  // finally passes.
  if (state->allowed_once && *state->allowed_once == request) return HookOutcome::allow();
  if (gate.inside(tool, input)) return HookOutcome::allow();
  return HookOutcome::ask(std::string(ask_text));
}

// Puts one call to the person and takes the answer into the gate.
Permission live_ask(Gate& gate, PendingBook& book, const std::function<std::uint64_t()>& now,
                    const quorb_sdk::claude::PermissionIdentity& identity, const quorb_sdk::compose::Applied& applied) {
  const std::string tool = applied.tool.value_or("");
  const Json& input = *applied.input;
  // Made once and used twice, so the step kept in the gate for an unanswered request is the one
  // the person was shown.
  const auto shown = step(tool, input, gate.worktree());
  auto opened = book.open(
      identity.tool_use_id, identity.agent_id, tool, input,
      route_contract::pending::Prompt{shown.command, shown.reason, route_contract::pending::Risk::High}, std::nullopt,
      now());
  if (!opened) return Permission::deny(std::string(changed_text));
  // This can block until the person answers, so the gate's state is taken only afterwards; held
  // here, it would stall the other request threads.
  const auto answer = book.wait(*opened);
  // Read before the gate's state is taken. live_record_allowed takes the state from inside
  // with_active, so the order is book first, then gate; asking the book with the state held would
  // reverse it and risk a deadlock.
  const bool open = book.active();
  auto state = gate.state();
  if (!answer) {
    // With the run still active, the kept request makes live_gate_decision refuse all later calls.
    // With the run over, the gate stays untouched and the call is merely denied.
    if (open) {
      state->asked = Pending{Request::of(tool, input), shown};
      state->decisions.push_back(DecisionEntry{tool, brief(input), Decision::asked});
    }
    return Permission::deny(std::string(turn_ending_text));
  }
  switch (answer->kind()) {
    case route_contract::pending::Answer::Kind::AllowOnce:
      // The answer is tied to this tool use, agent and generation, and it keeps the request for
      // comparison. No decision is logged yet: live_record_allowed does that once the call really
      // passes.
      state->once_answers[OnceKey{identity.tool_use_id, identity.agent_id, opened->scope.generation}] = Request::of(
          tool, input);
      return Permission::allow();
    case route_contract::pending::Answer::Kind::Deny:
      state->denied = Request::of(tool, input);
      state->decisions.push_back(DecisionEntry{tool, brief(input), Decision::denied});
      return Permission::deny(std::string(denied_text));
    // Other kinds of answer leave no denial behind, so the same call may be put to the person
    // again.
    default: return Permission::deny(std::string(cancelled_text));
  }
}

// Records an allowed call in the gate: allowed once or inside; false when neither.
bool live_record_allowed(Gate& gate, const std::string& tool, const Json& input, const OnceKey& key) {
  const Request request = Request::of(tool, input);
  auto state = gate.state();
  std::optional<Decision> decision;
  // The answer is erased whether or not the request matches, so it serves at most one call. The
  // comparison comes first because erasing invalidates the iterator.
  if (auto found = state->once_answers.find(key); found != state->once_answers.end()) {
    const bool same = found->second == request;
    state->once_answers.erase(found);
    if (same) decision = Decision::allowed_once;
  }
  if (!decision && state->allowed_once && *state->allowed_once == request) {
    state->allowed_once.reset();
    decision = Decision::allowed_once;
  }
  // Checked last, so a one-time permission is used up and logged as such even for a call that is
  // also inside the worktree.
  if (!decision && gate.inside(tool, input)) decision = Decision::inside;
  if (!decision) return false;
  state->decisions.push_back(DecisionEntry{tool, brief(input), *decision});
  return true;
}

PermissionResult live_deny(std::string_view message, bool interrupt) {
  auto out = PermissionResult::deny(std::string(message));
  if (interrupt) std::get<PermissionResult::Deny>(out.decision).interrupt = true;
  return out;
}

// The pending book over the task's pending-request service.
class ServiceBook final : public PendingBook {
 public:
  explicit ServiceBook(quorb::task::pending::Service service) : service_(std::move(service)) {}

  std::expected<route_contract::pending::Request, std::string> open(
      std::string_view native_call, const std::optional<std::string>& child, std::string_view tool, const Json& input,
      const route_contract::pending::Prompt& prompt,
      const std::optional<route_contract::pending::Questionnaire>& questions, std::uint64_t now) override {
    route_contract::pending::Form form;
    // Without questions the form keeps its default value, which is how live_ask opens an approval.
    if (questions) form.value = route_contract::pending::Form::Questions{*questions};
    auto opened = service_.open(std::string(native_call), child, std::string(tool), input, prompt, std::move(form),
                                now);
    if (!opened) return std::unexpected(opened.error().message());
    return std::move(*opened);
  }
  std::optional<route_contract::pending::Answer> wait(const route_contract::pending::Request& request) override {
    // A stop and a service error both end as no answer; callers then use active() to tell whether
    // the run goes on.
    auto answer = service_.wait(request, stop_.get_token());
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }
  bool active() override { return service_.active(); }
  std::expected<void, std::string> with_active(const std::function<void(std::uint64_t generation)>& work) override {
    // The inner function always succeeds, so an error here comes from the service, not from the
    // work.
    auto done = service_.with_active([&]() -> quorb::task::Result<void> {
      work(service_.scope().generation);
      return {};
    });
    if (!done) return std::unexpected(done.error().message());
    return {};
  }
  std::expected<void, std::string> close() override {
    // The stop comes before the close so that waits in progress are released first. It can't be
    // undone: later waits on this book get an already stopped token.
    stop_.request_stop();
    auto closed = service_.close();
    if (!closed) return std::unexpected(closed.error().message());
    return {};
  }

 private:
  const quorb::task::pending::Service service_;
  std::stop_source stop_;
};

}  // namespace

std::shared_ptr<PendingBook> service_book(quorb::task::pending::Service service) {
  return std::make_shared<ServiceBook>(std::move(service));
}

std::shared_ptr<sdk_permissions::PermissionHandler> handler(std::shared_ptr<Gate> gate,
                                                            std::shared_ptr<PendingBook> book,
                                                            std::function<std::uint64_t()> now) {
  quorb_sdk::registry::Registry registry;
  (void)registry.add(quorb_sdk::registry::Hook::floor_hook(
      "worktree", quorb_sdk::events::Event::PreToolUse, Permission::deny(std::string(no_check_text)),
      [gate](const quorb_sdk::events::Call& call) { return live_gate_decision(*gate, call); }));
  auto claude = quorb_sdk::claude::Claude::make(std::move(registry), kLiveEventBudget, kLiveSessionBudget);
  if (!claude) {
    // Without a working Claude object the caller still gets a handler, but one that denies each
    // request without interrupting.
    return std::make_shared<sdk_permissions::CallbackPermissionHandler>(
        [](std::string, sdk_permissions::JsonValue, std::string, sdk_permissions::PermissionContext,
           std::stop_token) -> sdk_permissions::Decision { return live_deny(no_check_text, false); });
  }
  // Two steps are needed because the identity is known per request and the applied call only when
  // a hook asks. The closures copy the shared pointers, which keeps gate and book alive.
  auto asker = std::make_shared<
      const std::function<quorb_sdk::hooks::Hooks::Asker(const quorb_sdk::claude::PermissionIdentity&)>>(
      [gate, book, now](const quorb_sdk::claude::PermissionIdentity& identity) -> quorb_sdk::hooks::Hooks::Asker {
        return [gate, book, now, identity](const quorb_sdk::compose::Applied& applied) {
          return live_ask(*gate, *book, now, identity, applied);
        };
      });
  auto inner = claude->permission_handler_with_asker(std::move(asker));
  return std::make_shared<sdk_permissions::CallbackPermissionHandler>(
      [inner, gate, book](std::string tool_name, sdk_permissions::JsonValue input, std::string tool_use_id,
                          sdk_permissions::PermissionContext context,
                          std::stop_token stop) -> sdk_permissions::Decision {
        // Name, input and agent are copied now because the originals are moved into the inner
        // handler, and the recording below still needs them.
        const std::string tool = tool_name;
        const Json call_input = *input;
        const auto agent = context.agent_id;
        auto decided = inner->can_use_tool(std::move(tool_name), std::move(input), tool_use_id, std::move(context),
                                           std::move(stop));
        if (!decided) return decided;
        if (std::holds_alternative<PermissionResult::Allow>(decided->decision)) {
          // An allow stands only if the run is still active and the gate finds a ground for it. If
          // the person allows a call but the run closes before this point, the work never runs,
          // recorded stays false and the call is denied.
          bool recorded = false;
          auto active = book->with_active([&](std::uint64_t generation) {
            recorded = live_record_allowed(*gate, tool, call_input, OnceKey{tool_use_id, agent, generation});
          });
          if (!active || !recorded) return live_deny(changed_text, false);
          return decided;
        }
        // An unanswered request turns a refusal into an interrupting one. After a plain denial by
        // the person neither field is set by that answer, so Claude Code may go on another way.
        const bool ending = gate->asked().has_value() || gate->state()->questions.has_value();
        if (ending) return live_deny(turn_ending_text, true);
        return decided;
      });
}

}  // namespace pellumbrix::repository::claude_sdk::live
