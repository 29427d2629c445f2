#pragma once
// The error of the experience ledger: a kind, which callers test, and the sentence
// that says what is wrong (`message()`), which a command shows or a ledger records
// as it is.
//
// Plain values; any thread may use them.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/kinded_error.h"

namespace xp_ledger {

enum class ErrorKind : std::uint8_t {
  Malformed,    // a text, document or event does not read as what it must be
  Refused,      // a rule refuses: an award that does not hold, a check that cannot count
  Unavailable,  // an event or document it names is not among those given
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  static Error refused(std::string message) { return Error(Kind::Refused, std::move(message)); }
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }

 private:
  using KindedError::KindedError;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace xp_ledger
