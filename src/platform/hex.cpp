/*
 * Writes bytes as lower-case hex; both encode_lower forms end in append_lower.
 */
#include "platform/hex.h"

namespace platform::hex {

void append_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Grows the text once, then fills it through a pointer: the byte 0xa7 appended to "x" gives
  // "xa7".
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (std::uint8_t b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 0x0f];
  }
}

std::string encode_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_lower(out, bytes);
  return out;
}

std::string encode_lower(std::string_view bytes) {
  return encode_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace platform::hex
