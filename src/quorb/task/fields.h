#pragma once
// The field rules shared across the task store and the records around it: the
// identifier rule, the bounded-text rule and the digest forms. Pure tests that
// accept or refuse a text; any thread may call them.
#include <cstddef>
#include <string_view>

namespace quorb::task {

// 1 to 128 bytes; the first an ASCII letter or digit; every other an ASCII letter,
// digit, "-", "." or "_", and "/" too when `slash_allowed`.
bool identifier(std::string_view text, bool slash_allowed);

// At most `limit` bytes (the whole text, before trimming); not empty once Unicode
// white space is trimmed from both ends; well-formed UTF-8 without a control
// character (U+0000 to U+001F, U+007F to U+009F), except tab, line feed and
// carriage return when `line_breaks` is true. The text itself is never changed.
bool text(std::string_view text, std::size_t limit, bool line_breaks);

// Exactly `count` lower-case hexadecimal digits.
bool lower_hex(std::string_view text, std::size_t count);

}  // namespace quorb::task
