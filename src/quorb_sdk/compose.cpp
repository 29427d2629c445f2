#include "quorb_sdk/compose.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorb_sdk::compose {
namespace {

using outcome::HookOutcome;
using outcome::Permission;
using outcome::StopRequest;

// What a hook's thread hands back: its outcome, its error text, or word that its
// decision function threw.
struct Thrown {};
using HookResult = std::variant<HookOutcome, std::string, Thrown>;

// The one-value channel between a hook's thread and the composer. The thread
// fills `value` (or marks the channel closed) and then wakes the waiter through
// `wake`; whoever of the two leaves last frees it.
struct HookChannel {
  std::mutex mutex;
  std::optional<HookResult> value;
  bool closed = false;
  std::stop_source wake;
};

// Marks the channel closed and wakes the waiter when the thread leaves, with or
// without a value.
struct ChannelCloser {
  std::shared_ptr<HookChannel> channel;
  ~ChannelCloser() {
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->wake.request_stop();
  }
};

// Most hooks answer within microseconds: the caller looks for the answer for a
// moment, letting the hook's thread run, before it goes to sleep until the time-out
// (a sleep and a wake-up cost far more than that on a busy machine). Never longer
// than the hook's own time-out.
void answered_soon(const HookChannel& channel, std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  const auto spin = std::min<std::chrono::steady_clock::duration>(std::chrono::microseconds(200), timeout);
  while (!channel.wake.stop_requested() && std::chrono::steady_clock::now() - started < spin) {
    std::this_thread::yield();
  }
}

// The system keeps 15 bytes of a thread's name; a longer name is cut at a
// character boundary, and a name the system refuses leaves the thread unnamed.
void name_hook_thread(const std::string& hook) {
  const std::string name = fmt::format("hook {}", hook);
  const std::string cut(platform::text::first_bytes(name, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Threads that run the hooks' decision functions, kept from call to call so that
// a hook costs no thread start. A hook takes an idle thread, or starts one when
// none is idle; a hook that runs past its time-out keeps its thread until it
// returns, and the thread is idle again only then. Up to `kept_idle` threads wait
// for work; the others end when their hook returns. Any thread may call `run`.
class HookThreads {
 public:
  // The one pool of the process. Never destroyed: its threads may outlive main.
  static HookThreads& shared() {
    static HookThreads* const pool = new HookThreads;
    return *pool;
  }

  // Runs `job` (which must not throw) on a pool thread; the system's text when no
  // thread could start.
  std::optional<std::string> run(std::function<void()> job) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (slot) {
      {
        std::lock_guard lock(slot->mutex);
        slot->job = std::move(job);
      }
      slot->ready.notify_one();
      return std::nullopt;
    }
    slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    try {
      std::thread([this, slot] { work(slot); }).detach();
    } catch (const std::system_error& error) {
      return error.code().message();
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kept_idle = 4;

  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::function<void()> job;
  };

  void work(const std::shared_ptr<Slot>& slot) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(slot->mutex);
        slot->ready.wait(lock, [&slot] { return static_cast<bool>(slot->job); });
        job = std::move(slot->job);
        slot->job = nullptr;
      }
      job();
      job = nullptr;  // what the hook holds goes before the thread waits again
      std::lock_guard lock(mutex_);
      if (idle_.size() >= kept_idle) return;
      idle_.push_back(slot);
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> idle_;
};

HookResult call_decider(const decide::Decider& decider, const events::Call& call) {
  try {
    if (!decider || !*decider) return Thrown{};
    decide::Decision decision = (*decider)(call);
    if (decision) return std::move(*decision);
    return std::move(decision.error());
  } catch (...) {
    return Thrown{};
  }
}

int permission_rank(const std::optional<Permission>& permission) {
  if (!permission) return 0;
  switch (permission->kind) {
    case Permission::Kind::Deny: return 3;
    case Permission::Kind::Ask: return 2;
    case Permission::Kind::Allow: return 1;
  }
  return 0;
}

int stop_rank(const StopRequest& stop) {
  switch (stop.kind) {
    case StopRequest::Kind::Halt: return 2;
    case StopRequest::Kind::Block: return 1;
    case StopRequest::Kind::Proceed: return 0;
  }
  return 0;
}

// One hook's outcome with the hook's name.
struct Answer {
  HookOutcome outcome;
  std::string hook;
};

// A context piece offered by a hook, before the budget is applied.
struct OfferedPiece {
  outcome::Context piece;
  std::string hook;
};

void admit_context(Runner& runner, std::vector<Answer>& answers, Applied& applied) {
  std::vector<OfferedPiece> offered;
  for (Answer& answer : answers) {
    if (answer.outcome.context) offered.push_back({std::move(*answer.outcome.context), answer.hook});
  }
  std::stable_sort(offered.begin(), offered.end(),
                   [](const OfferedPiece& a, const OfferedPiece& b) { return a.piece.priority > b.piece.priority; });
  std::size_t event_used = 0;
  for (OfferedPiece& offer : offered) {
    const std::size_t chars = platform::text::char_count(offer.piece.text);
    if (event_used + chars > runner.event_limit) {
      applied.dropped.push_back(
          {offer.hook, offer.piece.label,
           fmt::format("Left out: more than the {} characters one event may add.", runner.event_limit), chars});
    } else if (runner.session_used + chars > runner.session_limit) {
      applied.dropped.push_back(
          {offer.hook, offer.piece.label,
           fmt::format("Left out: more than the {} characters a session may add.", runner.session_limit), chars});
    } else {
      event_used += chars;
      runner.session_used += chars;
      applied.context.push_back(std::move(offer.piece));
    }
  }
}

// Whether a PreToolUse hook's changed input is used, by its change rule.
bool change_used(const registry::Hook& hook) {
  switch (hook.change_rule) {
    case registry::ChangeRule::Apply:
    case registry::ChangeRule::ApplyAlso: return true;
    case registry::ChangeRule::Discard: return false;
    case registry::ChangeRule::Vetted: return hook.may_change_input;
  }
  return false;
}

}  // namespace

HookOutcome run(const registry::Hook& hook, const events::Call& call, std::vector<Failure>& failures,
                const platform::clock::Clock& clock) {
  auto channel = std::make_shared<HookChannel>();
  std::optional<FailureReason> reason;
  std::optional<std::string> not_started;
  try {
    not_started = HookThreads::shared().run([channel, decider = hook.decide, call, name = hook.name] {
      ChannelCloser closer{channel};
      try {
        name_hook_thread(name);
        HookResult result = call_decider(decider, call);
        std::lock_guard lock(channel->mutex);
        channel->value = std::move(result);
      } catch (...) {
        // The channel closes without a value: the hook counts as panicked.
      }
    });
  } catch (const std::bad_alloc&) {
    not_started = std::string("Cannot allocate memory");
  }
  if (not_started) reason = FailureReason{FailureReason::Kind::Error, std::move(*not_started)};
  if (!reason) {
    const auto deadline = clock.now() + hook.timeout;
    answered_soon(*channel, hook.timeout);
    if (!channel->wake.stop_requested()) clock.sleep_until(deadline, channel->wake.get_token());
    std::lock_guard lock(channel->mutex);
    if (channel->value) {
      if (auto* outcome = std::get_if<HookOutcome>(&*channel->value)) return std::move(*outcome);
      if (auto* error = std::get_if<std::string>(&*channel->value)) {
        reason = FailureReason{FailureReason::Kind::Error, std::move(*error)};
      } else {
        reason = FailureReason{FailureReason::Kind::Panicked, {}};
      }
    } else if (channel->closed) {
      reason = FailureReason{FailureReason::Kind::Panicked, {}};
    } else {
      reason = FailureReason{FailureReason::Kind::TimedOut, {}};
    }
  }
  failures.push_back(Failure{hook.failure_answer, hook.name, std::move(*reason)});
  HookOutcome answer;
  answer.permission = hook.failure_answer;
  return answer;
}

Applied Runner::fire(const events::Call& call) {
  const std::vector<const registry::Hook*> hooks = registry.matching(call.event, call.tool);
  events::Call working = call;
  Applied applied;
  std::vector<Answer> ordinary;
  std::vector<Answer> safety;

  for (const registry::Hook* hook : hooks) {
    if (hook->failure_answer) continue;
    HookOutcome outcome = run(*hook, working, applied.failures, *clock);
    if (auto changed = std::move(outcome.updated_input)) {
      outcome.updated_input.reset();
      if (call.event == events::Event::PreToolUse && change_used(*hook)) {
        working.input = std::move(*changed);
        applied.changed_by.push_back(hook->name);
      }
    }
    if (hook->change_rule == registry::ChangeRule::Vetted && outcome.permission &&
        outcome.permission->kind == Permission::Kind::Allow) {
      outcome.permission.reset();
    }
    ordinary.push_back({std::move(outcome), hook->name});
  }
  for (const registry::Hook* hook : hooks) {
    if (!hook->failure_answer) continue;
    HookOutcome outcome = run(*hook, working, applied.failures, *clock);
    outcome.updated_input.reset();
    safety.push_back({std::move(outcome), hook->name});
  }

  std::vector<Answer> answers = std::move(safety);
  for (Answer& answer : ordinary) answers.push_back(std::move(answer));

  for (Answer& answer : answers) {
    if (permission_rank(answer.outcome.permission) > permission_rank(applied.permission)) {
      applied.permission = answer.outcome.permission;
      applied.decided_by = answer.hook;
    }
    if (stop_rank(answer.outcome.stop) > stop_rank(applied.stop)) applied.stop = answer.outcome.stop;
  }
  admit_context(*this, answers, applied);
  applied.tool = call.tool;
  applied.input = std::move(working.input);
  applied.event = call.event;
  return applied;
}

Applied Applied::unchanged(const events::Call& call) {
  Applied applied;
  applied.tool = call.tool;
  applied.input = call.input;
  applied.event = call.event;
  return applied;
}

std::vector<std::string> Applied::context_lines() const {
  std::vector<std::string> lines;
  lines.reserve(context.size());
  for (const outcome::Context& piece : context) lines.push_back(piece.line());
  return lines;
}

std::string_view display_name(agent_hooks::HookBackend backend) {
  using agent_hooks::HookBackend;
  switch (backend) {
    case HookBackend::ClaudeCode: return "Claude Code";
    case HookBackend::QuorbLoop: return "the Quorb loop";
    case HookBackend::Recorded: return "a recorded session";
    case HookBackend::CodexCommand:
    case HookBackend::CodexNative: return "Codex";
    case HookBackend::Acp:
    case HookBackend::AcpNative:
    case HookBackend::AcpCommand: return "an ACP agent";
    case HookBackend::OpenCode: return "OpenCode";
  }
  return "an agent";
}

std::optional<std::vector<Refused>> check_backend(const registry::Registry& registry,
                                                  agent_hooks::HookBackend backend) {
  using agent_hooks::HookTier;
  std::vector<Refused> refused;
  for (const auto& [event, hooks] : registry.events()) {
    for (const registry::Hook& hook : hooks) {
      if (!hook.floor) continue;
      const HookTier tier = agent_hooks::hook_tier(backend, events::name(event));
      if (tier != HookTier::Emulated && tier != HookTier::None) continue;
      refused.push_back({hook.name, event, tier,
                         fmt::format("{} can't stop a step before it runs, so the {} check can't be kept there.",
                                     display_name(backend), hook.name)});
    }
  }
  if (refused.empty()) return std::nullopt;
  return refused;
}

std::string to_string(const Refused& refused) {
  return fmt::format("Refused {{ hook: {}, event: {}, tier: {}, message: {} }}",
                     platform::text::debug_quoted(refused.hook), events::name(refused.event),
                     agent_hooks::to_string(refused.tier), platform::text::debug_quoted(refused.message));
}

std::string to_string(const std::vector<Refused>& refused) {
  std::string text = "[";
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i > 0) text += ", ";
    text += to_string(refused[i]);
  }
  text += "]";
  return text;
}

}  // namespace quorb_sdk::compose
