#pragma once
// Text helpers shared by the whole program: UTF-8 checks and repair, and the two
// shortest float texts (the ECMAScript form of canonical JSON and the plain form
// of ordinary JSON output). Pure functions; any thread may call them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts `bytes`, or 0 when the
// first byte does not start one (an empty input also gives 0).
std::size_t utf8_sequence_length(std::string_view bytes);

// The scalar value that starts non-empty `bytes` and its length in bytes; a byte
// that starts no well-formed sequence decodes as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the WHATWG / Unicode "substitution of maximal subparts").
std::string utf8_lossy(std::string_view bytes);

// The text of a file-system path (`std::filesystem::path`, whose native form is
// bytes here), in two forms that differ only on a path that is not UTF-8:
// `path_text` replaces each ill-formed sequence with U+FFFD, as `utf8_lossy` does
// (for messages, argument lists and JSON that must be text); `path_text_if_utf8`
// gives the bytes unchanged when they are well-formed UTF-8 and none otherwise (for
// records that never store a replaced path). Templates only so that this header
// need not include <filesystem>.
template <class Path>
std::string path_text(const Path& path) {
  return utf8_lossy(path.native());
}
template <class Path>
std::optional<std::string> path_text_if_utf8(const Path& path) {
  if (!is_utf8(path.native())) return std::nullopt;
  return std::string(path.native());
}

// Appends the UTF-8 form of a scalar value; a surrogate or a value above U+10FFFF
// is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Writes the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF) to
// `out`, which has room for four bytes, and returns its length.
inline std::size_t encode_utf8(char32_t code_point, char* out) {
  const auto byte = [](char32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); };
  if (code_point < 0x80) {
    out[0] = byte(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = byte(0xC0 | (code_point >> 6));
    out[1] = byte(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = byte(0xE0 | (code_point >> 12));
    out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = byte(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (code_point >> 18));
  out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = byte(0x80 | (code_point & 0x3F));
  return 4;
}

// Bytes in the character set that an HTTP content type or a document names, as
// UTF-8 text; undecodable bytes become U+FFFD, never a failure. A byte-order mark
// decides first (UTF-8, UTF-16LE, UTF-16BE; the mark itself is dropped); then the
// label, compared without regard to ASCII case: the UTF-16 labels, and the labels
// that WHATWG maps to windows-1252 ("iso-8859-1", "latin1", "us-ascii", ...). Any
// other label, and none, reads as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view label);

// The first `max_chars` scalar values of UTF-8 `text`, followed by "…" (U+2026)
// when the text has more than that; the text unchanged otherwise. Nothing is trimmed.
std::string excerpt(std::string_view text, std::size_t max_chars);

// The ECMAScript Number::toString text of a finite float (RFC 8785 section 3.2.2.3):
// shortest round-trip digits; "0" for either zero; integers below 1e21 without
// fraction or exponent; exponent form with an explicit sign ("1e+21", "1e-7")
// outside 1e-6 .. 1e21. Returns nothing for NaN and the infinities.
std::optional<std::string> ecmascript_number(double value);

// The quoted debug form of a text, as debug renderings and record-reader messages
// show strings: in double quotes; `"` and `\` escaped with a backslash; \0 \t \r \n
// spelled so; every other character that does not print on its own (controls,
// format characters, separators but the space, combining marks, variation
// selectors: platform::unicode::prints_on_its_own) as \u{hex}; ill-formed UTF-8 as
// U+FFFD. Records store such renderings, so the form is fixed.
std::string debug_quoted(std::string_view text);

// How a positive exponent is written by `plain_float`: "1e16" or "1e+16".
enum class ExponentSign { Bare, Explicit };

// The plain shortest text of a finite float as JSON writers print it: always a
// fraction or an exponent ("1.0", "0.5", "1e16", "1.5e-7", "-0.0"); the decimal
// form from 1e-5 up to below 1e16. NaN and the infinities give "NaN", "inf", "-inf".
std::string plain_float(double value, ExponentSign sign = ExponentSign::Bare);
void append_plain_float(std::string& out, double value, ExponentSign sign = ExponentSign::Bare);

// True when the texts are equal after mapping ASCII "A" to "Z" to lower case.
bool ascii_iequals(std::string_view a, std::string_view b);
// The shortest digits that read back to the float, laid out without an exponent and
// without a fraction for whole numbers, as messages show a number: "2", "1.5",
// "-0.1", "0.0000001", "100000000000000000000". NaN and the infinities give "NaN",
// "inf" and "-inf".
std::string positional_float(double value);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

// The length of the white-space character that starts `bytes`, or 0 when `bytes`
// does not start with one (ill-formed UTF-8 is never white space).
std::size_t white_space_length(std::string_view bytes);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to
// right; a replacement is never searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// A count with its English noun, plural unless the count is 1: "1 entry", "2
// entries", "0 problems". A noun ending in a consonant and "y" takes "ies" ("keys"
// after a vowel), one ending in "s", "x", "ch" or "sh" takes "es" ("pushes"); any
// other takes "s". The noun's last word is the one made plural.
std::string counted(std::uint64_t number, std::string_view noun);

// `text` as one Markdown code span, whatever backquotes it holds: fenced with one
// backquote more than its longest run of them, and with a space inside each fence
// when it starts or ends with a backquote (CommonMark takes one such space off), so
// that "Run `rm -rf ~` first.md" reads back whole: "``Run `rm -rf ~` first.md``".
std::string markdown_code(std::string_view text);

// `text` as a person reads it where a program's words are shown as plain text (a
// comment on GitHub, a record's sentence): the escape sequences a terminal acts on
// (colours and cursor moves, ESC "[" ... its final byte; titles and other strings,
// ESC "]", "P", "X", "^" or "_" ... BEL or ESC "\" on the same line; ESC and one
// more character) left out; a carriage return before a line feed dropped and any
// other one read as a line feed; and every other control character but the tab and
// the line feed (NUL among them, which no program's argument can hold), DEL and the
// C1 controls as U+FFFD. An escape sequence cut short keeps its text, its ESC made
// U+FFFD. Ill-formed UTF-8 is left as it is.
std::string readable_plain(std::string_view text);

// `bytes` without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view bytes);
// `bytes` without the Unicode white space at its end.
std::string_view trim_end_white_space(std::string_view bytes);

// The lines of a text: split at "\n", a "\r" that ends a line dropped; a final
// "\n" does not start an empty last line, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The same lines one at a time, for texts too large to hold a list of: views into
// the text, which must outlive the reader.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line; false after the last.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The pieces of `text` between runs of Unicode white space and the ASCII
// characters of `breaks`, in order; empty pieces are dropped.
std::vector<std::string_view> split_words(std::string_view text, std::string_view breaks = {});

// Cutting text without splitting a character. A byte that starts no well-formed
// sequence counts as one character of one byte.
// The number of characters (scalar values) in `bytes`.
std::size_t char_count(std::string_view bytes);
// The longest prefix of `bytes` that holds at most `count` characters.
std::string_view first_chars(std::string_view bytes, std::size_t count);
// The longest prefix of `bytes` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string_view prefix_within(std::string_view bytes, std::size_t max_bytes);

// One or more ASCII digits read as an unsigned 64-bit number; none when the text is
// empty, holds anything else, or is above 2^64 - 1.
std::optional<std::uint64_t> ascii_digits(std::string_view text);

// An unsigned decimal number as the standard integer parsers read one: an optional
// leading "+", then `ascii_digits`.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// `text` with the ASCII letters A-Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// Which words `shell_word` leaves bare: those made only of ASCII letters, digits
// and the `punctuation` bytes; the empty word too when `empty_bare`.
struct ShellSafe {
  std::string_view punctuation = "+,-./:=@_";
  bool empty_bare = false;
};
// The narrow set: letters, digits and / . _ - alone.
inline constexpr ShellSafe shell_safe_narrow{"/._-", false};

// The word as one word of a POSIX shell command line: unchanged when it is not
// empty and holds only ASCII letters, digits and + , - . / : = @ _ (or the set
// `safe` gives); otherwise in single quotes, each single quote inside written as
// '\''.
std::string shell_word(std::string_view word, const ShellSafe& safe = {});

// The longest prefix of `bytes` of at most `limit` bytes that does not end inside
// a UTF-8 sequence (the cut moves back over continuation bytes); `bytes` whole when
// it is within the limit.
std::string_view first_bytes(std::string_view bytes, std::size_t limit);

// The length of `bytes` without the start of a well-formed character that their
// end cuts off (one to three bytes); ill-formed bytes at the end are kept, for a
// lossy reading to replace.
std::size_t without_cut_character(std::string_view bytes);

// `text` lower-cased as far as a search for ASCII phrases can tell: the full
// lower-case mapping of A to Z, the Kelvin sign (to "k") and the capital I with a
// dot above (to "i" and a combining dot); every other character stays as it is,
// since no other lower-case mapping yields an ASCII letter.
std::string lower_for_ascii_search(std::string_view text);

// A whole text that is exactly one decimal floating-point number: an optional "+"
// or "-", then digits with an optional point and fraction ("1", "1.", ".5", "1.5")
// and an optional exponent ("e" or "E", an optional sign, digits), or one of the
// words "inf", "infinity" and "nan" in any mix of cases. Nothing may come before or
// after it (no white space); hexadecimal floats and "nan(...)" are refused. A value
// too large for a double reads as an infinity, one too small as zero.
std::optional<double> parse_float_strict(std::string_view text);

// Checks UTF-8 that arrives in pieces and counts its characters without holding
// the text: feed the pieces in order, then ask `finish`. One counter per text; not
// shared between threads.
class Utf8Counter {
 public:
  // Takes the next piece; false once the bytes so far cannot be well-formed UTF-8
  // (and from then on).
  bool feed(std::string_view piece);
  // True when everything fed is well-formed UTF-8 with no character cut off at the end.
  bool finish() const { return !bad_ && pending_.empty(); }
  // The characters (scalar values) of the well-formed bytes so far.
  std::uint64_t chars() const { return chars_; }

 private:
  std::string pending_;  // the start of a character that the last piece cut off
  bool bad_ = false;
  std::uint64_t chars_ = 0;
};

// Counts the characters that `utf8_lossy` would give for a text that arrives in
// pieces, without holding the text: each well-formed sequence and each maximal
// ill-formed subpart counts one, also when a piece boundary cuts them. One counter
// per text; not shared between threads.
class LossyCounter {
 public:
  void feed(std::string_view piece);
  // The characters of everything fed; a sequence cut off at the very end counts as
  // the one replacement character it would become.
  std::uint64_t chars() const { return chars_ + (pending_.empty() ? 0 : 1); }

 private:
  void count(std::string_view bytes);
  std::string pending_;  // the start of a sequence that the last piece cut off
  std::uint64_t chars_ = 0;
};

}  // namespace platform::text
