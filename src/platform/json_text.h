#pragma once
// Writing JSON values as text, the way every record and line of output is written:
// compact (no blanks at all) or pretty (two-space indentation, "key": value, empty
// arrays and objects as [] and {}). Members keep their insertion order. Strings
// escape only the double quote, the backslash and control characters (\b \f \n \r \t,
// the rest as \u00XX); "/" and non-ASCII stay as they are, and ill-formed UTF-8 in a
// string built by code is written as U+FFFD. Integers are exact; floats use the
// plain shortest form ("1.0", "1e21"), and NaN or an infinity is written as null.
// Writing never throws and never fails. Pure; any thread may call these.
// A `Form` changes key order and exponent text for formats that need it.
//
// This is not a canonical form: digests and signatures use
// nostr::contracts::json::jcs instead.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Variations of the compact form that other record formats build on.
struct Form {
  // Members sorted by the bytes of their keys (code point order) at every level,
  // instead of insertion order.
  bool sort_keys = false;
  // Positive float exponents written with "+" ("1e+16" rather than "1e16").
  bool explicit_exponent_sign = false;
  // Strings keep every byte, ill-formed UTF-8 included, instead of having it
  // replaced by U+FFFD: for canonical texts that are hashed.
  bool keep_bytes = false;
};

// True when one of the eight bytes of `word` (in any order) must be escaped in a
// JSON string: a byte below 0x20, the double quote or the backslash. Bytes of
// 0x80 and above need none. For scanning plain runs of string text a word at a time.
constexpr bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (word - ones * 0x20) & ~word;
  const std::uint64_t q = word ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = word ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return ((below_space | quote | backslash) & highs) != 0;
}

std::string compact(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::ordered_json& value);

void append_compact(std::string& out, const nlohmann::ordered_json& value);
void append_compact(std::string& out, const nlohmann::ordered_json& value, Form form);
void append_pretty(std::string& out, const nlohmann::ordered_json& value);
void append_pretty(std::string& out, const nlohmann::ordered_json& value, Form form);
// One JSON string with its quotes.
void append_string(std::string& out, std::string_view text);
// The same escapes, but every other byte is copied unchanged, ill-formed UTF-8
// included: for canonical texts that are hashed and must keep every byte.
void append_string_bytes(std::string& out, std::string_view text);

}  // namespace platform::json
