#pragma once
// A session's hooks: named decision functions filed under the event they answer,
// each with the rules that govern it (the tools it looks at, its time-out, its
// answer when it cannot answer, whether it is a floor).
//
// A hook with a failure answer is a safety rule: when its decision function fails,
// panics, runs out of time or cannot be started, the composer uses that answer
// (deny or ask, never allow). A floor is a safety rule that a backend must be able
// to enforce before a step runs (`compose::check_backend`).
//
// A registry is built once per session on one thread and then moved into the
// session's runner; it is not changed after that, and its hooks may then be read
// from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/decide.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/outcome.h"

namespace quorb_sdk::registry {

// Whether a hook's changed input is used on a PreToolUse call and whether its
// allow counts: rules 0 and 3 use the change; rule 1 discards it; rule 2 uses it
// only when `may_change_input` is set, and its allow counts as no decision.
enum class ChangeRule : std::uint8_t {
  Apply = 0,
  Discard = 1,
  Vetted = 2,
  ApplyAlso = 3,
};

struct Hook {
  std::string name;  // unique per event within a registry
  events::Event event = events::Event::PreToolUse;
  // The tools the hook looks at (see `matches`); none: every call of the event.
  std::optional<std::string> matcher;
  decide::Decider decide;
  std::chrono::milliseconds timeout{5000};
  // The answer when the hook cannot answer; none: such a failure is no decision.
  std::optional<outcome::Permission> failure_answer;
  bool floor = false;
  ChangeRule change_rule = ChangeRule::Apply;
  bool may_change_input = false;

  // A floor hook for every call of `event`: a 5-second time-out, change rule 0,
  // no input changes. `failure_answer` is a deny or an ask. The way the system
  // builds its hooks.
  template <class F>
  static Hook floor_hook(std::string name, events::Event event, outcome::Permission failure_answer, F&& function) {
    Hook hook;
    hook.name = std::move(name);
    hook.event = event;
    hook.decide = decide::make(std::forward<F>(function));
    hook.failure_answer = std::move(failure_answer);
    hook.floor = true;
    return hook;
  }

  // Whether the hook looks at a call of `tool`: without a matcher, with an empty
  // one or "*", always; otherwise only calls with a tool whose name equals one of
  // the matcher's "|"-separated pieces, each trimmed of white space.
  bool matches(const std::optional<std::string>& tool) const;
};

// Why `Registry::add` dropped a hook, with the sentence for people.
class Refusal {
 public:
  enum class Kind {
    AllowsOnFailure,  // a safety rule whose failure answer is an allow
    NameTaken,        // the event already has a hook of that name
  };

  Refusal(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

class Registry {
 public:
  // Files the hook under its event, after those already there. Refused (and the
  // hook dropped, the registry unchanged) when its failure answer is an allow
  // ("The safety rule {} must ask or refuse when it can't answer.", checked first)
  // or when the event already has a hook of that name ("A hook named {} is already
  // set for {}.").
  std::expected<void, Refusal> add(Hook hook);

  // The hooks of `event` that match `tool`, in the order they were registered.
  std::vector<const Hook*> matching(events::Event event, const std::optional<std::string>& tool) const;

  // Every event that has hooks, in event order, with its hooks in registration order.
  const std::map<events::Event, std::vector<Hook>>& events() const { return hooks_; }
  bool empty() const { return hooks_.empty(); }

 private:
  std::map<events::Event, std::vector<Hook>> hooks_;
};

}  // namespace quorb_sdk::registry
