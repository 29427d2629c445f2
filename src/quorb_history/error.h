#pragma once
// The error of the transcript mirrors: a kind, which callers test, and the
// sentence that says what failed (`message()`), which a caller records or shows
// as it is. Plain values; any thread may use them.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace quorb_history {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,            // a transcript file could not be read, written or appended to
    Store,         // the agent's session store could not be opened or read
    NotFound,      // no such session, or a session without messages
    InvalidInput,  // not a session ID of the agent
  };

  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error store(std::string message) { return Error(Kind::Store, std::move(message)); }
  static Error not_found(std::string message) { return Error(Kind::NotFound, std::move(message)); }
  static Error invalid_input(std::string message) { return Error(Kind::InvalidInput, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quorb_history
