/*
 * Checks and decodes fixed-length lower-case hex text through one lookup table, and leaves
 * encoding to the platform helper. Both readers test length and ASCII first, so the loops index
 * within the text.
 */
#include "nostr/domain/hex.h"

#include "platform/hex.h"

namespace nostr::domain::hex {
namespace {

// 0-15 for a lower-case hex digit, 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> digit_values = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

bool shape_ok(std::string_view text, std::size_t bytes) {
  if (text.size() != bytes * 2) return false;
  // The whole text must be ASCII before anything is converted.
  unsigned char high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  return (high & 0x80) == 0;
}

}  // namespace

// On failure the output may already hold meaningless bytes, so callers must discard it.
bool decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (!shape_ok(text, out.size())) return false;
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = digit_values[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = digit_values[static_cast<unsigned char>(text[2 * i + 1])];
    // A valid digit is at most 15, so its upper four bits are zero, while the 0xff marker sets
    // them. For "4g" the values are 0x04 and 0xff, which leaves bad at 0xf0.
    bad |= static_cast<std::uint8_t>((hi | lo) & 0xf0);
    out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
  }
  return bad == 0;
}

bool is_lower_hex(std::string_view text, std::size_t bytes) {
  if (!shape_ok(text, bytes)) return false;
  for (char c : text) {
    if (digit_values[static_cast<unsigned char>(c)] == 0xff) return false;
  }
  return true;
}

std::string encode_lower_hex(std::span<const std::uint8_t> bytes) { return platform::hex::encode_lower(bytes); }

}  // namespace nostr::domain::hex
