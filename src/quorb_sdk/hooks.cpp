#include "quorb_sdk/hooks.h"

namespace quorb_sdk::hooks {

std::expected<Hooks, std::vector<compose::Refused>> Hooks::make(registry::Registry registry, std::size_t event_limit,
                                                                std::size_t session_limit,
                                                                agent_hooks::HookBackend backend,
                                                                std::shared_ptr<const platform::clock::Clock> clock) {
  if (auto refused = compose::check_backend(registry, backend)) return std::unexpected(std::move(*refused));
  return unchecked(std::move(registry), event_limit, session_limit, std::move(clock));
}

Hooks Hooks::unchecked(registry::Registry registry, std::size_t event_limit, std::size_t session_limit,
                       std::shared_ptr<const platform::clock::Clock> clock) {
  auto shared = std::make_shared<SharedRunner>();
  shared->runner.event_limit = event_limit;
  shared->runner.session_limit = session_limit;
  shared->runner.registry = std::move(registry);
  if (clock) shared->runner.clock = std::move(clock);
  return Hooks(std::move(shared));
}

Hooks Hooks::with_asker(Asker asker) const {
  Hooks copy = *this;
  copy.asker_ = std::make_shared<const Asker>(std::move(asker));
  return copy;
}

namespace {

// The verdict when the composer itself could not run (it ran out of memory): the
// call unchanged, but held by the strongest failure answer of the safety rules
// that match it, so that a floor never lets a step through unchecked.
compose::Applied unchecked_verdict(const compose::Runner& runner, const events::Call& call) {
  compose::Applied applied = compose::Applied::unchanged(call);
  for (const registry::Hook* hook : runner.registry.matching(call.event, call.tool)) {
    if (!hook->failure_answer) continue;
    const bool stronger = !applied.permission || (applied.permission->kind == outcome::Permission::Kind::Ask &&
                                                  hook->failure_answer->kind == outcome::Permission::Kind::Deny);
    if (stronger) {
      applied.permission = hook->failure_answer;
      applied.decided_by = hook->name;
    }
  }
  return applied;
}

}  // namespace

compose::Applied Hooks::fire(events::Call call) const {
  compose::Applied applied;
  {
    std::lock_guard lock(shared_->mutex);
    try {
      applied = shared_->runner.fire(call);
    } catch (...) {
      applied = unchecked_verdict(shared_->runner, call);
    }
  }
  if (applied.permission && applied.permission->kind == outcome::Permission::Kind::Ask) {
    std::optional<outcome::Permission> answer;
    if (asker_ && *asker_) {
      try {
        answer = (*asker_)(applied);
      } catch (...) {
        // An asker that fails gave no answer: the step is refused as without one.
      }
    }
    applied.permission = answer ? std::move(*answer) : outcome::Permission::deny(applied.permission->message);
  }
  return applied;
}

}  // namespace quorb_sdk::hooks
