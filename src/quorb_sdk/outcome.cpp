/*
 * Writes permissions and stop requests to streams and context pieces as labelled lines; Allow,
 * Proceed and Halt print bare, so a message or reason held with them does not show.
 */
#include "quorb_sdk/outcome.h"

#include <fmt/format.h>

namespace quorb_sdk::outcome {

std::ostream& operator<<(std::ostream& out, const Permission& permission) {
  switch (permission.kind) {
    case Permission::Kind::Allow: return out << "Allow";
    case Permission::Kind::Deny: return out << "Deny(" << permission.message << ")";
    case Permission::Kind::Ask: return out << "Ask(" << permission.message << ")";
  }
  // Reached only by a kind outside the enumerators, which writes nothing.
  return out;
}

std::string Context::line() const { return fmt::format("[{}] {}", label, text); }

std::ostream& operator<<(std::ostream& out, const StopRequest& stop) {
  switch (stop.kind) {
    case StopRequest::Kind::Proceed: return out << "Proceed";
    case StopRequest::Kind::Block: return out << "Block(" << stop.reason << ")";
    case StopRequest::Kind::Halt: return out << "Halt";
  }
  return out;
}

}  // namespace quorb_sdk::outcome
