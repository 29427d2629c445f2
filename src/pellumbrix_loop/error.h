#pragma once
// The error of the step loop's books, reports and generator set-up: a kind, which
// callers test, and the sentence that says what failed (`message()`), which a
// command or a trace shows as it is. A generation that fails is no such error: its
// record's action carries the failure's text.
//
// Plain values; any thread may use them.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/kinded_error.h"

namespace pellumbrix_loop {

enum class ErrorKind : std::uint8_t {
  Io,            // a book or token file cannot be made, opened, locked, read or written
  NotSetUp,      // a generator lacks what it needs from the machine: its program, key or token
  Malformed,     // a report or document does not read as what it must be
  InvalidInput,  // a value the caller gave cannot be used
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error not_set_up(std::string message) { return Error(Kind::NotSetUp, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  static Error invalid_input(std::string message) { return Error(Kind::InvalidInput, std::move(message)); }

 private:
  using KindedError::KindedError;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace pellumbrix_loop
