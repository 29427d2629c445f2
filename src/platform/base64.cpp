/*
 * Turns bytes into base64 text and back through tables built at compile time. Both alphabets share
 * one encoder, which writes twelve bits at a time. Decoding knows the standard alphabet alone:
 * URL-safe text is first rewritten into it and padded, then goes through the strict decoder, so
 * both forms meet the same rule on unused bits.
 */
#include "platform/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/wipe.h"

namespace platform::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by any byte value, so a lookup needs no range check. Padding sits just above the digits:
// `>= 64` refuses padding and foreign bytes together, while `== 0xff` lets padding through.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (std::size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
  t['='] = 64;
  return t;
}();

// An alphabet: its 64 characters, and the two characters of each 12-bit value as
// they lie in memory, so that a group of three bytes is written as two pairs.
struct Alphabet {
  const char* chars;
  std::array<std::uint16_t, 4096> pairs;
};
constexpr Alphabet alphabet_of(const char* chars) {
  Alphabet a{chars, {}};
  for (std::size_t v = 0; v < 4096; ++v) {
    const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(chars[v >> 6]));
    const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(chars[v & 63]));
    // The first character must land at the lower address when the pair is copied out, so its place
    // in the integer follows the byte order. Value 1 is "AB": 0x4241 on a little-endian machine,
    // 0x4142 on a big-endian one.
    a.pairs[v] = static_cast<std::uint16_t>(std::endian::native == std::endian::little ? first | (second << 8)
                                                                                       : (first << 8) | second);
  }
  return a;
}
constexpr Alphabet kStandardAlphabet = alphabet_of(kStandard);
constexpr Alphabet kUrlAlphabet = alphabet_of(kUrl);

std::string encode_with(const std::uint8_t* bytes, std::size_t size, const Alphabet& alphabet, bool pad) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  // The whole groups written in place.
  out.resize(size / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    // The bytes of "Man" give 0x4D616E: the upper half 0x4D6 selects the pair "TW", the lower half
    // 0x16E the pair "Fu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const std::uint16_t high = alphabet.pairs[v >> 12], low = alphabet.pairs[v & 4095];
    std::memcpy(o, &high, 2);
    std::memcpy(o + 2, &low, 2);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    // Absent bytes count as zero bits. A lone 0x4D becomes 0x4D0000, whose top two digits are 19
    // and 16: "TQ", or "TQ==" when padded.
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += alphabet.chars[v >> 18];
    out += alphabet.chars[(v >> 12) & 63];
    if (rest == 2) out += alphabet.chars[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes.data(), bytes.size(), kStandardAlphabet, true);
}
std::string encode(std::string_view bytes) {
  return encode_with(bytes_of(bytes), bytes.size(), kStandardAlphabet, true);
}
std::string encode_url(std::string_view bytes) {
  return encode_with(bytes_of(bytes), bytes.size(), kUrlAlphabet, false);
}

std::uint8_t digit(unsigned char c) { return kValues[c]; }

std::expected<std::vector<std::uint8_t>, Fault> decode(std::string_view text, Rule rule) {
  if (text.size() % 4 != 0) return std::unexpected(Fault::length);
  std::vector<std::uint8_t> out;
  // A group yields at most three bytes, so the vector never reallocates; growth would leave
  // decoded bytes in an old buffer that `refuse` cannot reach.
  out.reserve(text.size() / 4 * 3);
  const auto refuse = [&out](Fault fault) {
    wipe(out);
    return std::unexpected(fault);
  };
  const std::uint8_t* s = bytes_of(text);
  if (rule == Rule::groups) {
    for (std::size_t g = 0; g < text.size(); g += 4) {
      const std::uint8_t a = kValues[s[g]], b = kValues[s[g + 1]], c = kValues[s[g + 2]], d = kValues[s[g + 3]];
      if (a >= 64 || b >= 64 || c == 0xff || d == 0xff) return refuse(Fault::character);
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                              (std::uint32_t{c == 64 ? 0u : c} << 6) | (d == 64 ? 0u : d);
      // Bytes are dropped from the low end, whichever place holds the "=". "AB=C" gives v = 0x1002
      // and a count of 2, so 0x00 and 0x10 come out and the bits of "C" are lost.
      const std::size_t count = 3 - (c == 64 ? 1 : 0) - (d == 64 ? 1 : 0);
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      if (count > 1) out.push_back(static_cast<std::uint8_t>(v >> 8));
      if (count > 2) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  }
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    const std::uint8_t a = kValues[s[g]], b = kValues[s[g + 1]], c = kValues[s[g + 2]], d = kValues[s[g + 3]];
    if (a >= 64 || b >= 64 || c == 0xff || d == 0xff) return refuse(Fault::character);
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    if (c == 64) {
      // One byte uses only the top two bits of the second digit, so its low four must be zero:
      // "TQ==" passes (Q is 16), "TR==" is refused (R is 17).
      if (!last || d != 64 || (b & 0x0f) != 0) return refuse(Fault::padding);
      continue;
    }
    out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
    if (d == 64) {
      if (!last || (c & 0x03) != 0) return refuse(Fault::padding);
      continue;
    }
    out.push_back(static_cast<std::uint8_t>((c << 6) | d));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Fault> decode_url(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(Fault::length);
  // Spelled in the standard alphabet and padded, then read by the strict decoder.
  std::string standard;
  WipeAtExit<std::string> wipe_standard(standard);
  // Reserved for the text and its padding, so that growth leaves no copy outside the buffer that
  // `wipe_standard` covers.
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::unexpected(Fault::character);
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Six characters get two "=", seven get one; the outer remainder keeps a full last group from
  // gaining four.
  standard.append((4 - text.size() % 4) % 4, '=');
  return decode(standard);
}

}  // namespace platform::base64
