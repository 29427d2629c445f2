#pragma once
// The error of Quorb on this computer (the autostart policy and its launch, this
// computer's settings, the local record, the local runner's operations): a kind,
// which callers test, and the sentence for the person (`message()`), which a chat,
// a command or an issue's comment shows as it is.
//
// A failure of the task store, or of the task's work beside it, keeps its kind as
// the nearest of these (`of_store`, `of_failure`); a step that names what failed
// ("Quorb could not start: {}") keeps the kind of the failure under its words
// (`after`).
//
// Plain values; any thread may use them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kinded_error.h"

namespace quorb::task {
class Error;
class Failure;
}  // namespace quorb::task

namespace quorb::runs {

enum class ErrorKind : std::uint8_t {
  Invalid,      // what was given breaks a rule: a route, a choice, a policy or settings value, a message
  Unavailable,  // what the run needs is not here: the engine program, a shell, an allowed or signed-in provider
  Stale,        // the person's choice no longer holds (their login, the coding choices, the project folder changed)
  Busy,         // the task is still working, checking or holding its session: wait, then ask again
  NotRunning,   // the task is neither queued nor running, so there is nothing to stop
  NotFound,     // the task, its local record or its saved session is not on this computer
  Refused,      // the engine or the task store refused what was asked
  TimedOut,     // the engine did not answer in time
  Io,           // a file could not be read or written
  Malformed,    // a file or an answer does not read as what it must be: the settings, the engine's answer
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }
  static Error stale(std::string message) { return Error(Kind::Stale, std::move(message)); }
  static Error busy(std::string message) { return Error(Kind::Busy, std::move(message)); }
  static Error not_running(std::string message) { return Error(Kind::NotRunning, std::move(message)); }
  static Error not_found(std::string message) { return Error(Kind::NotFound, std::move(message)); }
  static Error refused(std::string message) { return Error(Kind::Refused, std::move(message)); }
  static Error timed_out(std::string message) { return Error(Kind::TimedOut, std::move(message)); }
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  // The task store's failure with its message (`before` first): not found, busy
  // and I/O keep those kinds, every other refusal is `Refused`.
  static Error of_store(const quorb::task::Error& error, std::string_view before = {});
  // A failure of the task's work beside its store (a retire lock, a restore, the
  // local checks) with its message: the kinds named alike here keep theirs; a step
  // that did not do its work, or was interrupted, is `Io`.
  static Error of_failure(const quorb::task::Failure& failure);

  // The same failure with `context` before its sentence.
  Error after(std::string_view context) const { return Error(kind(), std::string(context).append(message())); }

 private:
  using KindedError::KindedError;
};

}  // namespace quorb::runs
