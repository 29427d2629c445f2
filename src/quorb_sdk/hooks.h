#pragma once
// `Hooks` is a backend's handle on its session's hooks: it checks once, when it is
// made, that the backend can enforce every floor of the registry, owns the
// session's composer, and fires one call at a time through it.
//
// `fire` blocks the calling thread while the hooks run (each on a pooled thread,
// see `compose::Runner::fire`). When the verdict asks the person, the asker
// (a blocking callable) is asked and its answer replaces the permission; without
// an asker an ask becomes a deny with the same message.
//
// Copies share the runner and the asker. Any thread may call `fire` on any copy:
// the runner sits behind one mutex, so a session's verdicts are computed one at a
// time and its context budget is counted in one place.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/compose.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/outcome.h"
#include "quorb_sdk/registry.h"

namespace quorb_sdk::hooks {

// The step loop's fatal error when its held hooks cannot be kept on its backend.
inline constexpr std::string_view loop_refused_text = "the floors and the guard fire natively on the Quorb loop";

// A session's composer behind the one mutex that serialises its verdicts. Shared
// by every copy of a `Hooks` and by the threads of a hook bridge over it; whoever
// uses the runner holds the mutex.
struct SharedRunner {
  std::mutex mutex;
  compose::Runner runner;
};
using RunnerHandle = std::shared_ptr<SharedRunner>;

class Hooks {
 public:
  // Asks the person about a verdict whose permission is an ask; returns their answer.
  using Asker = std::function<outcome::Permission(const compose::Applied&)>;

  // A handle for `backend` over `registry`, or every floor the backend cannot keep
  // (the registry is then dropped). `clock` is where the hooks' time-outs are read.
  static std::expected<Hooks, std::vector<compose::Refused>> make(
      registry::Registry registry, std::size_t event_limit, std::size_t session_limit, agent_hooks::HookBackend backend,
      std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system());

  // A handle over the whole registry without the backend check: for a caller that
  // runs the check itself and keeps every hook whatever it finds.
  static Hooks unchecked(registry::Registry registry, std::size_t event_limit, std::size_t session_limit,
                         std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system());

  // The shared runner, for a hook bridge that answers from it.
  const RunnerHandle& runner() const { return shared_; }

  // The same handle with an asker (shared by its later copies).
  Hooks with_asker(Asker asker) const;

  // The verdict for one call, the person's answer in place of an ask. Never fails.
  compose::Applied fire(events::Call call) const;

 private:
  explicit Hooks(RunnerHandle shared) : shared_(std::move(shared)) {}

  RunnerHandle shared_;
  std::shared_ptr<const Asker> asker_;
};

}  // namespace quorb_sdk::hooks
