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

namespace xp_ledger {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Malformed,    // a text, document or event does not read as what it must be
    Refused,      // a rule refuses: an award that does not hold, a check that cannot count
    Unavailable,  // an event or document it names is not among those given
  };

  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  static Error refused(std::string message) { return Error(Kind::Refused, std::move(message)); }
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }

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

}  // namespace xp_ledger
