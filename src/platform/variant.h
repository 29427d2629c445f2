#pragma once
// `Variant<Ts...>` is a `std::variant<Ts...>` whose copies, moves, destruction and
// comparison are compiled once, in the one source that instantiates it, instead of
// in every source that copies or destroys a record holding it. A record that many
// sources pass around holds one in place of a bare `std::variant`; everything else
// (`std::visit`, `std::get_if`, `index()`, `std::variant_size_v`, construction and
// assignment from an alternative) works on it as on the variant it derives from.
//
// The member definitions are in "platform/variant_members.h", which only the
// instantiating source includes, followed by an explicit instantiation:
//
//   // messages.h
//   using Record = platform::Variant<SystemInit, StatusUpdate>;
//   // messages.cpp
//   #include "platform/variant_members.h"
//   template class platform::Variant<SystemInit, StatusUpdate>;
//
// A plain value: copyable, movable and comparable as its alternatives are; moving
// is noexcept when it is for every alternative. One thread at a time may change it.
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace platform {

template <class... Ts>
class Variant : public std::variant<Ts...> {
 public:
  using Base = std::variant<Ts...>;
  using Base::Base;
  using Base::operator=;

  Variant()
    requires std::is_default_constructible_v<Base>;
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept(std::is_nothrow_move_constructible_v<Base>);
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept(std::is_nothrow_move_assignable_v<Base>);
  ~Variant();

  bool operator==(const Variant& other) const
    requires(std::equality_comparable<Ts> && ...);
};

}  // namespace platform

// So that `std::variant_size_v` and `std::variant_alternative_t` name a Variant's
// alternatives as they do the std::variant's.
template <class... Ts>
struct std::variant_size<platform::Variant<Ts...>> : std::variant_size<std::variant<Ts...>> {};

template <std::size_t I, class... Ts>
struct std::variant_alternative<I, platform::Variant<Ts...>> : std::variant_alternative<I, std::variant<Ts...>> {};
