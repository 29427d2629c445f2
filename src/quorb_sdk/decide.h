#pragma once
// A hook's decision function: takes the call and answers with an outcome or an
// error text. It is shared (copies of a hook share one function) and must be safe
// to call from any thread and from several threads at once: the composer calls it
// on a short-lived thread of its own and may leave a slow call running while the
// next call starts. An exception it throws counts as a failed answer, never
// reaches the composer's caller.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "quorb_sdk/events.h"
#include "quorb_sdk/outcome.h"

namespace quorb_sdk::decide {

using Decision = std::expected<outcome::HookOutcome, std::string>;
using Function = std::function<Decision(const events::Call&)>;
using Decider = std::shared_ptr<const Function>;

// Wraps a callable (any function of a call that gives a `Decision`) in a shared handle.
template <class F>
Decider make(F&& function) {
  return std::make_shared<const Function>(std::forward<F>(function));
}

}  // namespace quorb_sdk::decide
