#pragma once
// The composer: answers one call with the combined verdict of every hook that
// matches it.
//
// `Runner::fire` runs the matching hooks one at a time, each on a thread of a
// process-wide pool (named "hook <name>" while it runs the hook; a thread is
// started only when none is idle), and waits for it at most the hook's time-out,
// read off the runner's clock. A hook that fails (an error text,
// an exception, the time-out, a thread that cannot start) counts as its failure
// answer and is listed in `Applied::failures`; a late answer is dropped. Ordinary
// hooks run first and may change a PreToolUse call's input for the later hooks;
// the safety rules run next on the changed input. Permissions fold deny over ask
// over allow (the first of equal rank wins), the strongest stop request wins, and
// context pieces are admitted by priority within a per-event and a per-session
// character budget.
//
// A `Runner` belongs to one session and is used by one thread at a time (`fire`
// updates the session's budget); `hooks::Hooks` keeps it behind a mutex. Decision
// functions must be safe to call from several threads at once: a timed-out call
// may still run when the next starts.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/json_box.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/outcome.h"
#include "quorb_sdk/registry.h"

namespace quorb_sdk::compose {

// Why a hook failed to answer.
struct FailureReason {
  enum class Kind : std::uint8_t { Error, TimedOut, Panicked };
  Kind kind = Kind::Error;
  // The decision function's error text, or the system's text when the hook's
  // thread could not start.
  std::string error;

  friend bool operator==(const FailureReason&, const FailureReason&) = default;
};

// One hook that failed to answer, and the failure answer used in its place.
struct Failure {
  std::optional<outcome::Permission> answer;
  std::string hook;
  FailureReason reason;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// A context piece left out by the budget. Its text is not kept.
struct Dropped {
  std::string hook;
  std::string label;
  std::string reason;  // which budget left it out
  std::size_t chars = 0;

  friend bool operator==(const Dropped&, const Dropped&) = default;
};

// The combined verdict for one call, which every backend reads.
struct Applied {
  std::optional<outcome::Permission> permission;  // none: no hook decided
  std::vector<std::string> changed_by;            // hooks whose input change was used
  std::vector<outcome::Context> context;          // admitted pieces, in admission order
  std::vector<Dropped> dropped;
  std::vector<Failure> failures;  // in the order they happened
  std::optional<std::string> tool;
  std::optional<std::string> decided_by;  // the hook whose permission was adopted
  outcome::StopRequest stop;
  platform::json::Box input;  // the call's input after the changes used
  events::Event event = events::Event::PreToolUse;

  // The verdict for a call on which no hook ran.
  static Applied unchanged(const events::Call& call);
  // "[label] text" for each admitted piece, in order.
  std::vector<std::string> context_lines() const;
};

// A floor that a backend cannot keep.
struct Refused {
  std::string hook;
  events::Event event = events::Event::PreToolUse;
  agent_hooks::HookTier tier = agent_hooks::HookTier::None;
  std::string message;

  friend bool operator==(const Refused&, const Refused&) = default;
};
// Diagnostic texts: `Refused { hook: "floors", event: Stop, tier: Emulated, message: "..." }`,
// and a list of them between brackets, separated by ", ".
std::string to_string(const Refused& refused);
std::string to_string(const std::vector<Refused>& refused);

// The name a refusal message gives the backend ("Codex", "an ACP agent", ...).
std::string_view display_name(agent_hooks::HookBackend backend);

// The context budgets of every runner in the system.
inline constexpr std::size_t default_event_limit = 4'000;
inline constexpr std::size_t default_session_limit = 32'000;

// The composer's state for one session.
struct Runner {
  std::size_t event_limit = default_event_limit;
  std::size_t session_limit = default_session_limit;
  registry::Registry registry;
  std::size_t session_used = 0;  // characters of context admitted so far
  // Where the hooks' time-outs are read; the machine's clock unless a test sets one.
  std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system();

  // The combined verdict for `call`. Never fails: every failure of a hook is
  // folded into the result. Blocks while the matching hooks run.
  Applied fire(const events::Call& call);
};

// Runs one hook on a thread of the pool and waits for it until its time-out on
// `clock`. On a failure appends one `Failure` and returns the failure answer as
// an outcome (no decision when the hook has none).
outcome::HookOutcome run(const registry::Hook& hook, const events::Call& call, std::vector<Failure>& failures,
                         const platform::clock::Clock& clock = platform::clock::real());

// None when the backend can stop a step before it runs for the event of every
// floor of the registry; otherwise every floor it cannot keep, events in event
// order and hooks in registration order.
std::optional<std::vector<Refused>> check_backend(const registry::Registry& registry, agent_hooks::HookBackend backend);

}  // namespace quorb_sdk::compose
