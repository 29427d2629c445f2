// The floor hook and the standard registry of built-in guards. Apart from the
// floors' pure reading (floors.cpp), since the registry reaches every guard and the
// hook program links the reading alone.
#include <string>
#include <utility>

#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors {

registry::Hook hook(FloorPolicy policy, bool deny) {
  const std::string failure(floor_failure_text);
  auto answer = [deny](std::string text) {
    return deny ? outcome::HookOutcome::deny(std::move(text)) : outcome::HookOutcome::ask(std::move(text));
  };
  return registry::Hook::floor_hook(
      "floors", events::Event::PreToolUse,
      deny ? outcome::Permission::deny(failure) : outcome::Permission::ask(failure),
      [policy = std::move(policy), answer](const events::Call& call) -> decide::Decision {
        const std::string_view tool = call.tool ? std::string_view(*call.tool) : std::string_view();
        std::optional<std::filesystem::path> folder;
        if (call.folder) folder = std::filesystem::path(*call.folder);
        const FloorAnswer found = floors::answer(tool, *call.input, Place::at(std::move(folder)));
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

registry::Registry held_registry(std::optional<worktree::Guard> guard) {
  registry::Registry registry;
  (void)registry.add(hook(hold_everything(), true));
  if (guard) {
    (void)registry.add(checkout_guard::hook(guard->root));
    (void)registry.add(std::move(*guard).hook());
  }
  return registry;
}

}  // namespace quorb_sdk::floors
