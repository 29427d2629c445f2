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
};

std::string compact(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::ordered_json& value);

void append_compact(std::string& out, const nlohmann::ordered_json& value);
void append_compact(std::string& out, const nlohmann::ordered_json& value, Form form);
void append_pretty(std::string& out, const nlohmann::ordered_json& value);
// One JSON string with its quotes.
void append_string(std::string& out, std::string_view text);
// The same escapes, but every other byte is copied unchanged, ill-formed UTF-8
// included: for canonical texts that are hashed and must keep every byte.
void append_string_bytes(std::string& out, std::string_view text);

}  // namespace platform::json
