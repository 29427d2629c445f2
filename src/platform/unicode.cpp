/*
 * Answers questions about single code points and lower-cases text. ASCII is settled by range
 * checks without calling ICU, and other code points go to ICU's property data. Lower-casing
 * decodes UTF-8 to one code point, maps it through UTF-16, which ICU's string functions work on,
 * and appends the result as UTF-8. No state is kept between calls.
 */
#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "platform/text.h"

namespace platform::unicode {

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Not the same set as is_alphanumeric: "_" counts only here, while "²" (category No) counts only
// there.
bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const auto code_point = static_cast<UChar32>(c);
  switch (u_charType(code_point)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default:
      return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) != 0 ||
             u_hasBinaryProperty(code_point, UCHAR_JOIN_CONTROL) != 0;
  }
}

bool prints_on_its_own(char32_t c) {
  // The plain space prints, but U+00A0 is a space separator and falls under the false cases below.
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  const auto code_point = static_cast<UChar32>(c);
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND) == 0;
  }
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  // A code point above U+FFFF takes two UTF-16 units. One above U+10FFFF cannot be written, which
  // leaves length at 0.
  UChar source[2];
  int32_t length = 0;
  UBool unused_error = false;
  U16_APPEND(source, length, 2, static_cast<UChar32>(c), unused_error);
  (void)unused_error;
  // The longest full lower-case mapping is three code points; six units hold it.
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lower, 8, source, length, "", &status);
  // Covers that empty source too: n is then 0 and the code point is passed on unmapped.
  if (U_FAILURE(status) || n <= 0 || n > 8) {
    platform::text::append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 unit;
    U16_NEXT(lower, i, n, unit);
    platform::text::append_utf8(out, static_cast<char32_t>(unit));
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  // Only a first guess, as the output can grow: U+0130 takes two bytes and its lower-case form
  // three.
  out.reserve(text.size());
  while (!text.empty()) {
    if (const auto byte = static_cast<unsigned char>(text.front()); byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
      text.remove_prefix(1);
      continue;
    }
    const auto [c, length] = platform::text::decode(text);
    append_lower(out, c);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace platform::unicode
