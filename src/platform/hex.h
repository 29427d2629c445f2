#pragma once
// Lower-case hexadecimal text of bytes, two digits per byte, high nibble first.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::hex {

std::string encode_lower(std::span<const std::uint8_t> bytes);
// The same for bytes held in a text.
std::string encode_lower(std::string_view bytes);
// Appends to `out` instead of returning a new text.
void append_lower(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace platform::hex
