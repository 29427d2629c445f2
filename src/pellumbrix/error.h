#pragma once
// The error that passes between the engine's parts (a benchmark run's set-up, a
// study's trials, the issue flow's stages, the relay client of the kb and xp
// commands): a kind, which callers test, and the sentence that says what is wrong
// (`message()`), which a command shows as it is.
// The command-line edge (a mode's exit status, option parsing) keeps plain text.
//
// Plain values; any thread may use them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kinded_error.h"

namespace pellumbrix {

enum class ErrorKind : std::uint8_t {
  Io,           // a file or folder could not be made, read or written
  Malformed,    // a file, document or relay answer does not read or verify as what it must be
  Refused,      // what is asked cannot be: a conflict, an unsupported pairing, an event or query a relay refuses
  Unavailable,  // something the work needs is not there: a login, a key, a program, a route, a relay that answers
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  static Error refused(std::string message) { return Error(Kind::Refused, std::move(message)); }
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }

  // The same failure with `context` before its sentence ("{task}: ").
  Error after(std::string_view context) const { return Error(kind(), std::string(context).append(message())); }

 private:
  using KindedError::KindedError;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace pellumbrix
