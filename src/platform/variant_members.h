#pragma once
// The member definitions of `platform::Variant`: included only by the source that
// explicitly instantiates one (see "platform/variant.h"), so that no other source
// compiles them.
#include <concepts>
#include <type_traits>
#include <variant>

#include "platform/variant.h"

namespace platform {

template <class... Ts>
Variant<Ts...>::Variant()
  requires std::is_default_constructible_v<Base>
= default;

template <class... Ts>
Variant<Ts...>::Variant(const Variant& other) = default;

template <class... Ts>
Variant<Ts...>::Variant(Variant&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) = default;

template <class... Ts>
Variant<Ts...>& Variant<Ts...>::operator=(const Variant& other) = default;

template <class... Ts>
Variant<Ts...>& Variant<Ts...>::operator=(Variant&& other) noexcept(std::is_nothrow_move_assignable_v<Base>) = default;

template <class... Ts>
Variant<Ts...>::~Variant() = default;

template <class... Ts>
bool Variant<Ts...>::operator==(const Variant& other) const
  requires(std::equality_comparable<Ts> && ...)
{
  return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
}

}  // namespace platform
