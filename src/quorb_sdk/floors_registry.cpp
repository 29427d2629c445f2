// The floor hook and the standard registry of built-in guards. Apart from the
// floors' pure reading (floors.cpp), since the registry reaches every guard and the
// hook program links the reading alone. The guards of one registry share the
// reading of each shell call: the floors read it, and the fence and the Git
// guard behind it judge that same reading (`detail::SharedReadings`).
#include <memory>
#include <string>
#include <utility>

#include "quorb_sdk/checkout_fence.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/floors_judge.h"

namespace quorb_sdk::floors {

namespace detail {

registry::Hook floor_hook(FloorPolicy policy, bool deny, std::shared_ptr<SharedReadings> readings,
                          std::optional<std::filesystem::path> folder) {
  const std::string failure(floor_failure_text);
  auto answer = [deny](std::string text) {
    return deny ? outcome::HookOutcome::deny(std::move(text)) : outcome::HookOutcome::ask(std::move(text));
  };
  return registry::Hook::floor_hook(
      "floors", events::Event::PreToolUse,
      deny ? outcome::Permission::deny(failure) : outcome::Permission::ask(failure),
      [policy = std::move(policy), answer, readings = std::move(readings),
       session = std::move(folder)](const events::Call& call) -> decide::Decision {
        const std::string_view tool = call.tool ? std::string_view(*call.tool) : std::string_view();
        // The folder the agent runs the tool in, else the session's: the same
        // place every guard of the registry reads the call in.
        const std::optional<std::filesystem::path> folder =
            call.folder ? std::optional<std::filesystem::path>(*call.folder) : session;
        const FloorAnswer found = answer_from(tool, *call.input, Place::at(folder), readings.get());
        if (found.refusal) return outcome::HookOutcome::deny(std::string(*found.refusal));
        const std::optional<HeldStep>& held = found.held;
        if (!held) return outcome::HookOutcome{};
        const FloorVerdict verdict = policy && *policy ? (*policy)(held->category) : FloorVerdict::Hold;
        switch (verdict) {
          case FloorVerdict::Pass: return outcome::HookOutcome{};
          case FloorVerdict::Hold: return answer(held_text(*held));
          case FloorVerdict::Forbid: return answer(forbidden_text(*held));
        }
        return answer(held_text(*held));
      });
}

}  // namespace detail

registry::Hook hook(FloorPolicy policy, bool deny) { return detail::floor_hook(std::move(policy), deny, nullptr); }

registry::Registry held_registry(std::optional<worktree::Guard> guard) {
  registry::Registry registry;
  auto readings = std::make_shared<detail::SharedReadings>();
  (void)registry.add(
      detail::floor_hook(hold_everything(), true, readings, guard ? std::optional(guard->root) : std::nullopt));
  if (guard) {
    (void)registry.add(checkout_guard::detail::hook(guard->root, checkout_guard::process_lookup, readings));
    (void)registry.add(std::move(*guard).hook());
  }
  return registry;
}

}  // namespace quorb_sdk::floors
