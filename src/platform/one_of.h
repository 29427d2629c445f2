#pragma once
// `OneOf` is the base of a value that is exactly one of several records, as the
// program's error types are: each record converts to it implicitly, `kind()` names
// the record by an enumeration listed in the same order, and `get<T>()` gives the
// record's fields, or null when the value is another record.
//
//   struct LoginErrorCases { struct Missing {...}; struct Mode {...}; enum class Kind { Missing, Mode }; };
//   class LoginError : public LoginErrorCases, public platform::OneOf<LoginErrorCases::Kind, ...> {
//    public:
//     using OneOf::OneOf;
//     std::string message() const;
//   };
//
// The records are held in a `platform::Variant`, so the source that defines the
// value's functions also instantiates its copies, moves and destruction, once:
//
//   template class platform::Variant<LoginErrorCases::Missing, LoginErrorCases::Mode>;
//
// A plain value: copyable when its records are; any thread may read it.
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/variant.h"

namespace platform {

template <class Kind, class... Records>
class OneOf {
 public:
  using Variant = platform::Variant<Records...>;

  template <class V>
    requires(!std::is_base_of_v<OneOf, std::remove_cvref_t<V>> && std::is_constructible_v<Variant, V &&>)
  OneOf(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: every record converts

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

 private:
  Variant value_;
};

}  // namespace platform
