#pragma once
// Unicode character properties and case mapping, from ICU: the Alphabetic and
// Uppercase properties, the Number categories (Nd, Nl, No) and the full lower-case
// mapping of one code point at a time (no context rules: a capital sigma always
// becomes σ). The one place of the program that includes ICU.
//
// Pure functions over code points and UTF-8 text; any thread may call them.
// Ill-formed UTF-8 in a text reads as U+FFFD, one per bad byte.
#include <string>
#include <string_view>

namespace platform::unicode {

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t code_point);
// The Unicode Uppercase property (Lu and Other_Uppercase: "A", "É", "Ⅻ", "Ⓐ").
bool is_uppercase(char32_t code_point);
// The Unicode Lowercase property (Ll and Other_Lowercase: "a", "é", "ª").
bool is_lowercase(char32_t code_point);
// General category Nd, Nl or No.
bool is_numeric(char32_t code_point);
// Alphabetic or numeric, as word splitting and the tag form of entries count letters.
bool is_alphanumeric(char32_t code_point);
// A word character as Unicode regular expressions count one for "\w" and "\b"
// (UTS #18): Alphabetic, a mark (Mn, Mc, Me), a decimal digit (Nd), a connector
// punctuation (Pc) or Join_Control.
bool is_word_character(char32_t code_point);
// True when the code point shows as a mark of its own: false for controls, format
// characters, surrogates, private use and unassigned code points, separators other
// than the space, and the characters that extend the one before them (combining
// marks, variation selectors). Debug renderings spell the others by their code.
bool prints_on_its_own(char32_t code_point);

// Appends the full lower-case mapping of one code point (one to three code points,
// for example U+0130 gives "i" and U+0307) to `out` as UTF-8.
void append_lower(std::string& out, char32_t code_point);

// The text with every code point lower-cased by `append_lower`.
std::string to_lower(std::string_view text);

}  // namespace platform::unicode
