#pragma once
// The error of the lease library: a kind, which callers test, and the sentence that
// says what failed (`message()`), which a caller records or shows as it is. `Io`
// keeps the operating system's code unchanged (`code()`), worded as the system words
// it unless the error names what it was doing. `Busy` and `TimedOut` carry what
// blocked an acquisition; only the acquiring side (the maker's separate lease
// program) makes them, this library never does.
//
// A value type; any thread may use it.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/kinded_error.h"

namespace quorb_lease {

namespace table {
struct Entry;
}

namespace broker {
// What held up an acquisition: a text and the table entries in the way.
struct Blocked {
  std::string text;
  std::vector<table::Entry> entries;
  Blocked();
  Blocked(std::string text, std::vector<table::Entry> entries);
  Blocked(const Blocked&);
  Blocked& operator=(const Blocked&);
  ~Blocked();
};
}  // namespace broker

enum class ErrorKind : std::uint8_t {
  Io,           // the system failed: a folder, a lock, a read, a write (`code()` says how)
  Malformed,    // a file does not read as what it must be: the lease table, an issue claim
  Invalid,      // a value does not do: a repository name, a priority, a limit, a folder that is not one, a path
  Unavailable,  // what a default needs is not here: the user folder
  Busy,         // an acquisition found the resource held
  TimedOut,     // an acquisition waited past its limit
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error io(std::error_code code);
  // The system's failure in a sentence that names what was being done.
  static Error io(std::error_code code, std::string message) { return Error(Kind::Io, code, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, {}, std::move(message)); }
  static Error invalid(std::string message) { return Error(Kind::Invalid, {}, std::move(message)); }
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, {}, std::move(message)); }

  // The operating system's code of `Io`; none for the other kinds.
  const std::error_code& code() const { return code_; }
  // The same failure with `context` before its sentence.
  Error after(std::string_view context) const { return Error(kind(), code_, std::string(context).append(message())); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::error_code code, std::string message) : KindedError(kind, std::move(message)), code_(code) {}
  std::error_code code_;
};

}  // namespace quorb_lease
