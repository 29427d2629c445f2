#pragma once
// The error of the task's work beside its store (git in a task's folders, the
// worktree hooks and worktree retirement, the issue flow's files, steering, the
// local run's check files, finding the engine program): a kind, which callers
// test, and the sentence that says what failed (`message()`), which a caller
// records or shows as it is. The store's own failures are `quorb::task::Error`.
//
// Plain values; any thread may use them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kinded_error.h"

namespace quorb::task {

enum class FailureKind : std::uint8_t {
  Invalid,      // what was given cannot be used: a task id that names no file, a message that is not UTF-8
  NotFound,     // what it reads is not there: the flow's job, the task's local record
  Unavailable,  // what it needs cannot be had here: git, the engine program, a guard for the hooks, a record writer
  Refused,      // git ran and failed: its own words follow
  Failed,       // a step ran and did not do its work: a worktree hook, recreating a retired worktree
  TimedOut,     // git or a phase of worktree hooks ran past its limit and was stopped
  Interrupted,  // git was stopped by an interrupt to this program
  Io,           // a file, folder, lock, socket, child process or wait failed
  Malformed,    // a file does not read as what it must be: the flow's record or job, the checks' files
  Changed,      // the worktree's git changed since it was pinned (`local::GitPin`), and git ran no more there
};

class Failure : public platform::KindedError<FailureKind> {
 public:
  static Failure invalid(std::string message) { return Failure(Kind::Invalid, std::move(message)); }
  static Failure not_found(std::string message) { return Failure(Kind::NotFound, std::move(message)); }
  static Failure unavailable(std::string message) { return Failure(Kind::Unavailable, std::move(message)); }
  static Failure refused(std::string message) { return Failure(Kind::Refused, std::move(message)); }
  static Failure failed(std::string message) { return Failure(Kind::Failed, std::move(message)); }
  static Failure timed_out(std::string message) { return Failure(Kind::TimedOut, std::move(message)); }
  static Failure interrupted(std::string message) { return Failure(Kind::Interrupted, std::move(message)); }
  static Failure io(std::string message) { return Failure(Kind::Io, std::move(message)); }
  static Failure malformed(std::string message) { return Failure(Kind::Malformed, std::move(message)); }
  static Failure changed(std::string message) { return Failure(Kind::Changed, std::move(message)); }

  // The same failure with `context` before its sentence.
  Failure after(std::string_view context) const { return Failure(kind(), std::string(context).append(message())); }

 private:
  using KindedError::KindedError;
};

}  // namespace quorb::task
