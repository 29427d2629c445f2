/*
 * Translates the failure kinds of the task store and of the work beside it into this module's own,
 * so callers test one set of kinds while the sentence travels along.
 */
#include "quorb/runs/error.h"

#include "quorb/task/error.h"
#include "quorb/task/failure.h"

namespace quorb::runs {

Error Error::of_store(const quorb::task::Error& error, std::string_view before) {
  using Kind = quorb::task::Error::Kind;
  std::string message = std::string(before).append(error.message());
  switch (error.kind()) {
    case Kind::NotFound: return not_found(std::move(message));
    case Kind::Busy:
    case Kind::WorkspaceBusy: return busy(std::move(message));
    case Kind::Io: return io(std::move(message));
    // A store kind added later lands here without a compiler warning, so decide its case by hand.
    default: return refused(std::move(message));
  }
}

Error Error::of_failure(const quorb::task::Failure& failure) {
  using Kind = quorb::task::FailureKind;
  const std::string& message = failure.message();
  switch (failure.kind()) {
    case Kind::Invalid: return invalid(message);
    case Kind::NotFound: return not_found(message);
    case Kind::Unavailable:
    case Kind::Changed: return unavailable(message);
    case Kind::Refused: return refused(message);
    case Kind::TimedOut: return timed_out(message);
    case Kind::Malformed: return malformed(message);
    // These leave the switch for the `io` return below, which also ends the function for a value
    // outside the enumerators.
    case Kind::Failed:
    case Kind::Interrupted:
    case Kind::Io: break;
  }
  return io(message);
}

}  // namespace quorb::runs
