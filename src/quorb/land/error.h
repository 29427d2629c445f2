#pragma once
// The error of the landing side's own operations (the landing queue and its
// stores, git in a landing worktree, the review diff, run artifacts' uploads, the
// steps a landing asks of its caller): a kind, which callers test, and the sentence
// that says what failed (`message()`), which a caller records or shows as it is.
// GitHub's operations have an error of their own (`quorb::claim::Error`).
//
// Plain values; any thread may use them.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/kinded_error.h"

namespace quorb::land {

enum class ErrorKind : std::uint8_t {
  Unavailable,  // a program it runs cannot be started here (git, gcloud, a program not on the confined PATH)
  Refused,      // the program ran and failed: its own words follow
  TimedOut,     // the call outlived the network deadline and was stopped
  Interrupted,  // the call was stopped by an interrupt to this program
  Io,           // a file or folder could not be read or written, or a program's input or wait failed
  Exists,       // what it would create is there already: an entry of that id is queued
  Invalid,      // what the caller gave cannot be used: a queue location that names no place
  Malformed,    // a program's answer cannot be used: git named no tree, a diff git did not finish
  Failed,       // a step the caller runs for the landing did not do its work (the conflict fix turn)
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }
  static Error refused(std::string message) { return Error(Kind::Refused, std::move(message)); }
  static Error timed_out(std::string message) { return Error(Kind::TimedOut, std::move(message)); }
  static Error interrupted(std::string message) { return Error(Kind::Interrupted, std::move(message)); }
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error exists(std::string message) { return Error(Kind::Exists, std::move(message)); }
  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  static Error failed(std::string message) { return Error(Kind::Failed, std::move(message)); }

  // The same failure in other words (its sentence cut, or put in context).
  Error reworded(std::string message) const { return Error(kind(), std::move(message)); }

 private:
  using KindedError::KindedError;
};

}  // namespace quorb::land
