#pragma once
// The error of the transcript mirrors: a kind, which callers test, and the
// sentence that says what failed (`message()`), which a caller records or shows
// as it is. Plain values; any thread may use them.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/kinded_error.h"

namespace quorb_history {

enum class ErrorKind : std::uint8_t {
  Io,            // a transcript file could not be read, written or appended to
  Store,         // the agent's session store could not be opened or read
  NotFound,      // no such session, or a session without messages
  InvalidInput,  // not a session ID of the agent
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error store(std::string message) { return Error(Kind::Store, std::move(message)); }
  static Error not_found(std::string message) { return Error(Kind::NotFound, std::move(message)); }
  static Error invalid_input(std::string message) { return Error(Kind::InvalidInput, std::move(message)); }

 private:
  using KindedError::KindedError;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quorb_history
