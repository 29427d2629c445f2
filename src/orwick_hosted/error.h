#pragma once
// The error of the decision routes' set-up (a route resolved, the decision key
// read or made, an exchange built): a kind, which callers test, and the sentence
// that says what is wrong (`message()`), which a caller shows or keeps as it is. A
// call that fails on the way is no such error: it is the exchange's `Failure`.
//
// Plain values; any thread may use them.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/kinded_error.h"

namespace orwick_hosted {

enum class ErrorKind : std::uint8_t {
  Unavailable,  // no route serves this base here: the keyless or hosted service is turned off, or answers elsewhere
  Access,       // the user's own model access does not open
  Invalid,      // a setting does not make a route: an address, a worker key or a client setting
  Io,           // the decision key cannot be read, made or written
  Malformed,    // the decision key file holds no valid key
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }
  static Error access(std::string message) { return Error(Kind::Access, std::move(message)); }
  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }

 private:
  using KindedError::KindedError;
};

}  // namespace orwick_hosted
