/*
 * Asks the installed runner for a step; the outer optional tells no runner from a refusal.
 */
#include "quorb_delegate/host_step.h"

namespace quorb_delegate::host_step {

std::optional<std::expected<Walled, std::string>> wrap(const Request& request) {
  const Runner runner = Use::current();
  if (!runner) return std::nullopt;
  return runner(request);
}

}  // namespace quorb_delegate::host_step
