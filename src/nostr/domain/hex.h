#pragma once
// Fixed-length lower-case hexadecimal fields of the event core. Ids, keys and
// signatures travel as text and become bytes only through `decode_lower_hex`,
// which takes exactly 2N characters of 0-9 and a-f (no prefix, no blanks, no
// upper case) for N of 20, 32, 33 or 64 bytes; anything else is
// `InvalidHex { field, N }`. Pure functions; any thread may call them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nostr/domain/error.h"

namespace nostr::domain::hex {

template <std::size_t N>
concept FieldWidth = N == 20 || N == 32 || N == 33 || N == 64;

// Decodes into `out` (N bytes); false when `text` is not 2N lower-case hex digits.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
  requires FieldWidth<N>
std::expected<std::array<std::uint8_t, N>, error::DomainError> decode_lower_hex(std::string_view text,
                                                                                std::string_view field) {
  std::array<std::uint8_t, N> out;
  if (!decode_into(text, out)) return std::unexpected(error::InvalidHex{std::string(field), N});
  return out;
}

// True when `text` is exactly 2N lower-case hex digits (the check alone).
bool is_lower_hex(std::string_view text, std::size_t bytes);

// Two lower-case digits per byte, high nibble first.
std::string encode_lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace nostr::domain::hex
