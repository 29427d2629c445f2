#pragma once
// The shape of a component's error where other components meet it: a kind, which
// callers test, and the sentence that says what is wrong (`message()`), which a
// command shows as it is. A component names its kinds and its makers:
//
//   enum class ErrorKind : std::uint8_t { Io, Malformed };
//   class Error : public platform::KindedError<ErrorKind> {
//    public:
//     static Error io(std::string m) { return Error(Kind::Io, std::move(m)); }
//     ...
//    private:
//     using KindedError::KindedError;  // protected in the base: the makers use it
//   };
//
// Plain values; any thread may use them.
#include <string>
#include <utility>

namespace platform {

template <class KindType>
class KindedError {
 public:
  using Kind = KindType;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  friend bool operator==(const KindedError&, const KindedError&) = default;

 protected:
  // Only the component's makers build one, so that every error has a kind it names.
  KindedError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace platform
