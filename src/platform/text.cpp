/*
 * Checks, decodes, counts, cuts and formats text held as bytes, mostly UTF-8, and converts numbers
 * to and from text. Most of the UTF-8 work rests on utf8_sequence_length, which returns 0 for
 * anything ill-formed; each caller then decides whether to fail, replace or step over a byte.
 * Loops over long text first skip ASCII eight bytes at a time, and only then look at single
 * characters. The free functions share no changing state, while LineReader, Utf8Counter and
 * LossyCounter carry a position or a cut-off character from call to call. Functions that return
 * string views point into the caller's text, which must outlive them.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform::text {

// The lead byte fixes the length and the range of the second byte; later bytes need only be
// continuation bytes. Returns 0 for empty, ill-formed and cut-off input alike, so a caller that
// reads a stream needs starts_cut_character to tell the last two apart.
std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out: they could only encode values below 0x80, which have a one-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3;
    // A smaller second byte would be an overlong form: E0 A0 80 is U+0800, the first character
    // that needs three bytes.
    lo = 0xA0;
  } else if (b0 == 0xED) {
    need = 3;
    hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 3;
  } else if (b0 == 0xF0) {
    need = 4;
    // F0 90 80 80 is U+10000, the first character that needs four bytes; anything lower is
    // overlong.
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character.
    return 0;
  }
  // This comes before any read past the lead byte, so the indexing below stays inside the view.
  if (bytes.size() < need) return 0;
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return need;
}

// An ill-formed start gives U+FFFD with length 1, so a loop over the text always moves on. Empty
// input gives the same pair, so callers must test for the end before they remove that length.
std::pair<char32_t, std::size_t> decode(std::string_view bytes) {
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) < 0x80) return {static_cast<unsigned char>(bytes[0]), 1};
  const std::size_t n = utf8_sequence_length(bytes);
  if (n == 0) return {U'\uFFFD', 1};
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    // The lead byte gives four bits and the others six each: E2 82 AC becomes 2 << 12, 2 << 6 and
    // 0x2C, together U+20AC.
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // The copy allows a start at any address, where reading through a cast pointer would need
      // alignment. The mask then tests the top bit of all eight bytes at once.
      __builtin_memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(bytes.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each maximal ill-formed piece becomes one U+FFFD. E2 82 41 gives one replacement and "A",
// because E2 82 could have begun a character; E0 80 gives two, because 80 can never follow E0.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed runs are copied whole: `run` is where the current one began.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(bytes.substr(i));
    if (len > 0) {
      i += len;
      continue;
    }
    // Flushes the well-formed bytes before the bad one. This is an empty append when two bad
    // pieces touch.
    out.append(bytes.substr(run, i - run));
    // Skip the maximal subpart: the lead byte and the continuation bytes that could
    // still have belonged to a well-formed sequence.
    std::size_t skip = 1;
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // The length that the lead byte promises, or 1 for a byte that cannot lead, in which case the
    // loop below does not run.
    std::size_t want = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
    for (std::size_t k = 1; k < want && i + k < bytes.size(); ++k) {
      std::string_view probe = bytes.substr(i, k + 1);
      // The prefix stays valid when completing it could still give a sequence.
      const auto b = static_cast<unsigned char>(probe[k]);
      if (b < 0x80 || b > 0xBF) break;
      // Only the second byte has a narrower range for some leads, the same four cases as in
      // utf8_sequence_length; the two must agree.
      if (k == 1) {
        if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
            (b0 == 0xF4 && b > 0x8F)) {
          break;
        }
      }
      skip = k + 1;
    }
    out.append("\xEF\xBF\xBD");
    i += skip;
    // The next run starts after the skipped bytes. At most the bytes that exist are skipped, so
    // the final append is in range even when nothing is left.
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF are no characters, so they are replaced before encoding.
  // decode_utf16 relies on this for lone surrogates.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

namespace {

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

// An empty or unknown label falls through to UTF-8. Names of plain ASCII and Latin-1 select
// windows-1252, and "utf-16" without a byte order selects little-endian.
Charset charset_of_label(std::string_view label) {
  // Labels are trimmed of ASCII white space, as WHATWG's "get an encoding" does.
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                            label.front() == '\f' || label.front() == '\r')) {
    label.remove_prefix(1);
  }
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                            label.back() == '\f' || label.back() == '\r')) {
    label.remove_suffix(1);
  }
  for (std::string_view name :
       {"utf-16le", "utf-16", "ucs-2", "csunicode", "iso-10646-ucs-2", "unicode", "unicodefeff", "unicode11utf16"}) {
    if (ascii_iequals(label, name)) return Charset::Utf16Le;
  }
  for (std::string_view name : {"utf-16be", "unicodefffe"}) {
    if (ascii_iequals(label, name)) return Charset::Utf16Be;
  }
  for (std::string_view name : {"windows-1252", "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                                "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987",
                                "l1", "latin1", "us-ascii", "x-cp1252"}) {
    if (ascii_iequals(label, name)) return Charset::Windows1252;
  }
  return Charset::Utf8;
}

// windows-1252 from 0x80 to 0x9F; the five unassigned bytes map to the C1 controls.
constexpr char16_t kWindows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Every byte has a mapping, so this cannot fail. Byte 0x80 takes entry 0 of the table, U+20AC, and
// grows to three bytes, so the reserved size is only a starting point.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0) {
      append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      // From 0xA0 up, the byte value is the code point itself.
      append_utf8(out, b);
    }
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Joins the two bytes at i and i + 1; both must exist, which the callers' bounds checks ensure.
  const auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char16_t unit = unit_at(i);
    i += 2;
    // A high surrogate is joined only with a low one right after it. Otherwise i has moved past
    // the high one alone, and the next unit is decoded in its own right.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
      const char16_t low = unit_at(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
        // U+1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    append_utf8(out, unit);  // a lone surrogate becomes U+FFFD
  }
  if (i < bytes.size()) append_utf8(out, 0xFFFD);  // an odd byte at the end
  return out;
}

}  // namespace

// A byte order mark outranks the label and is removed from the result. Without one the label
// decides, and bytes taken as UTF-8 are repaired rather than refused.
std::string decode_charset(std::string_view bytes, std::string_view label) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  switch (charset_of_label(label)) {
    case Charset::Utf16Le: return decode_utf16(bytes, true);
    case Charset::Utf16Be: return decode_utf16(bytes, false);
    case Charset::Windows1252: return decode_windows_1252(bytes);
    case Charset::Utf8: break;
  }
  return is_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

// The ellipsis comes on top of the limit: "hello" with a limit of 3 gives "hel…", four characters.
// Text that fits comes back unchanged.
std::string excerpt(std::string_view text, std::size_t max_chars) {
  const std::string_view prefix = first_chars(text, max_chars);
  std::string out(prefix);
  if (prefix.size() < text.size()) out += "\xE2\x80\xA6";  // …
  return out;
}

namespace {

// Shortest round-trip digits and decimal point position: value = 0.DIGITS * 10^point.
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;
};

// Takes the digits and exponent from scientific notation: 150 prints as 1.5e+02, so the digits are
// "15" and the point is 3, for 0.15 * 10^3. The sign is dropped and left to the caller. The value
// must be finite, since the parsing below needs the "e" that infinity and NaN do not print.
Decimal shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  Decimal d;
  const char* p = buf;
  const char* e = buf;
  while (e < end && *e != 'e') ++e;
  for (; p < e; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
  // Drop trailing zeros of the mantissa ("1.000e+02" never comes from to_chars, but
  // be exact anyway).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  // The printed form has one digit before the point, while Decimal has none, hence the one more.
  d.point = exponent + 1;
  return d;
}

void append_exponent(std::string& out, int exponent, bool plus_sign) {
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
    exponent = -exponent;
  } else if (plus_sign) {
    out.push_back('+');
  }
  // The exponent is not padded: 7 is written as "7", not "07".
  out += std::to_string(exponent);
}

}  // namespace

// Writes numbers as JavaScript's Number to string conversion does. Infinity and NaN give no value,
// and negative zero loses its sign.
std::optional<std::string> ecmascript_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return std::string("0");
  std::string out;
  if (value < 0) out.push_back('-');
  const Decimal d = shortest(value);
  const int k = d.count, n = d.point;
  // Whole numbers up to 21 digits: 1e20 has one digit and point 21, so 20 zeros follow. At 1e21
  // the point is 22 and the result is "1e+21".
  if (k <= n && n <= 21) {
    out.append(d.digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(d.digits, n);
    out.push_back('.');
    out.append(d.digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(d.digits, k);
  } else {
    out.push_back(d.digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d.digits + 1, k - 1);
    }
    append_exponent(out, n - 1, true);
  }
  return out;
}

// Differs from ecmascript_number in its limits and in marking whole numbers: 5 gives "5.0" and
// negative zero gives "-0.0". Forms with an exponent get no ".0".
void append_plain_float(std::string& out, double value, ExponentSign sign) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest(value);
  const int length = d.count, kk = d.point;
  const int k = kk - length;  // value = DIGITS * 10^k
  // Whole numbers with a point up to 16: 1e15 is written out with ".0", while 1e16 has point 17
  // and falls to the exponent form.
  if (0 <= k && kk <= 16) {
    out.append(d.digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, length);
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, length - 1);
    }
    append_exponent(out, kk - 1, sign == ExponentSign::Explicit);
  }
}

std::string plain_float(double value, ExponentSign sign) {
  std::string out;
  append_plain_float(out, value, sign);
  return out;
}

// Folds only A to Z, whatever the locale; bytes of non-ASCII characters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The characters with Unicode's White_Space property. The zero-width space U+200B and the byte
// order mark U+FEFF do not have it and are not matched.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// White space below 0x80: tab, line feed, vertical tab, form feed, carriage return, space.
bool ascii_white_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// The length of the white-space character that ends `bytes`, or 0.
std::size_t trailing_white_space_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (const auto last = static_cast<unsigned char>(bytes.back()); last < 0x80) return ascii_white_space(last) ? 1 : 0;
  // A UTF-8 sequence is at most four bytes long: try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= bytes.size(); ++len) {
    std::string_view tail = bytes.substr(bytes.size() - len);
    // Shorter tails start with a continuation byte and give 0, so the first match begins at the
    // lead byte. For text ending in E3 80 80 that is length 3, U+3000. An ill-formed ending
    // matches nothing and stops the trimming.
    if (utf8_sequence_length(tail) == len) {
      return is_white_space(decode(tail).first) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

// Returns 0 for empty or ill-formed input as well as for other characters, which is what ends the
// trimming loop.
std::size_t white_space_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (const auto b0 = static_cast<unsigned char>(bytes[0]); b0 < 0x80) return ascii_white_space(b0) ? 1 : 0;
  const std::size_t len = utf8_sequence_length(bytes);
  if (len == 0) return 0;
  return is_white_space(decode(bytes).first) ? len : 0;
}

std::string_view trim_white_space(std::string_view bytes) {
  while (std::size_t n = white_space_length(bytes)) bytes.remove_prefix(n);
  return trim_end_white_space(bytes);
}

std::string_view trim_end_white_space(std::string_view bytes) {
  while (std::size_t n = trailing_white_space_length(bytes)) bytes.remove_suffix(n);
  return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  std::string_view line;
  while (reader.next(line)) lines.push_back(line);
  return lines;
}

// A line feed ends a line rather than starting a new one: "a\n" is one line, "\n\n" is two empty
// ones, and empty text has none. One carriage return is cut from the end of each line, even if no
// line feed follows it. When there is no more line, the argument is left as it was.
bool LineReader::next(std::string_view& line) {
  if (at_ >= text_.size()) return false;
  const std::size_t end = text_.find('\n', at_);
  const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
  line = text_.substr(at_, stop - at_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at_ = end == std::string_view::npos ? text_.size() : end + 1;
  return true;
}

// Words are cut at white space and at the given bytes, and empty words are not kept: "a, b" with
// "," gives "a" and "b". The breaks are matched as single bytes, so they should be ASCII; a byte
// from a longer character would cut inside other characters too.
std::vector<std::string_view> split_words(std::string_view text, std::string_view breaks) {
  std::vector<std::string_view> words;
  // The break bytes as a table, so that each byte of the text is looked up once.
  std::array<bool, 256> is_break{};
  for (char c : breaks) is_break[static_cast<unsigned char>(c)] = true;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Moving on by one byte through a long character is harmless: a continuation byte starts no
    // sequence, so it is never taken for white space.
    std::size_t cut = white_space_length(text.substr(i));
    if (cut == 0 && is_break[static_cast<unsigned char>(text[i])]) cut = 1;
    if (cut == 0) {
      ++i;
      continue;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    i += cut;
    start = i;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A word of letters, digits and the caller's punctuation stays bare; any other is put in single
// quotes, where the shell takes each character literally. An empty word becomes '' unless the
// caller wants it left empty.
std::string shell_word(std::string_view word, const ShellSafe& safe) {
  auto plain_char = [&safe](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           safe.punctuation.find(c) != std::string_view::npos;
  };
  if (word.empty() && safe.empty_bare) return {};
  bool plain = !word.empty();
  for (char c : word) plain = plain && plain_char(c);
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so they are closed, an escaped quote is
      // added and they are opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

namespace {

// The length of the character that starts non-empty `bytes`; 1 for a byte that
// starts no well-formed sequence.
std::size_t char_length(std::string_view bytes) {
  if (static_cast<unsigned char>(bytes[0]) < 0x80) return 1;
  const std::size_t n = utf8_sequence_length(bytes);
  return n == 0 ? 1 : n;
}

}  // namespace

namespace {

// The number of ASCII bytes that start `bytes` at `at`, eight at a time, at most `most`.
std::size_t ascii_run(std::string_view bytes, std::size_t at, std::size_t most) {
  // Only whole groups of eight are counted, so the result is a multiple of eight and 0 does not
  // mean that the next byte is not ASCII. Callers must then take at least one character themselves
  // to make progress.
  std::size_t run = 0;
  while (run + 8 <= most && at + run + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at + run, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    run += 8;
  }
  return run;
}

}  // namespace

// Each byte that starts no well-formed character counts as one. E2 82 41 therefore counts 3 here,
// but 2 in LossyCounter, which follows utf8_lossy.
std::size_t char_count(std::string_view bytes) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run = ascii_run(bytes, i, bytes.size());
    i += run;
    count += run;
    if (i >= bytes.size()) break;
    i += char_length(bytes.substr(i));
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view bytes, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (seen < count && i < bytes.size()) {
    // The limit is what is still wanted, so a run of ASCII cannot go past the requested count.
    const std::size_t run = ascii_run(bytes, i, count - seen);
    i += run;
    seen += run;
    if (seen >= count || i >= bytes.size()) break;
    i += char_length(bytes.substr(i));
    ++seen;
  }
  return bytes.substr(0, i);
}

// Walks from the start and stops before the first character that would cross the limit: in 61 C3
// A9 a limit of 2 keeps only the first byte.
std::string_view prefix_within(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  std::size_t end = 0;
  while (end < max_bytes) {
    const std::size_t n = char_length(bytes.substr(end));
    if (end + n > max_bytes) break;
    end += n;
  }
  return bytes.substr(0, end);
}

// Writes the shortest round-trip digits without ever using an exponent, so 1e22 becomes a 1 and 22
// zeros. Whole numbers get no ".0", and negative zero gives "-0".
std::string positional_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  std::string_view mantissa = sci.substr(0, sci.find('e'));
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = sci.substr(sci.find('e') + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int count = static_cast<int>(digits.size());
  // The point falls after the last digit: 150 has digits "15" and exponent 2, so one zero is
  // added.
  if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    out += "0.";
    // One zero fewer than the exponent: 0.00015 is 1.5e-04, giving "0.", three zeros and "15".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Empty text, any other character and values past 18446744073709551615 give no value; leading
// zeros are accepted.
std::optional<std::uint64_t> ascii_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // On overflow the builtins store a wrapped value, so the function must leave at once instead
    // of using it.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// At most one plus is removed: "+7" is 7, while "+" and "++7" give no value.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return ascii_digits(text);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so with an empty replacement the loop below would
  // never end.
  if (from.empty()) return text;
  // The search goes on after the inserted text, so a replacement that contains the pattern is not
  // replaced again: "aa" with "a" to "aa" ends as "aaaa".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Any number but 1 takes the plural, 0 included. The spelling rules give "entries", "days",
// "matches" and "boxes"; irregular nouns are not known here.
std::string counted(std::uint64_t number, std::string_view noun) {
  std::string out = std::to_string(number) + ' ';
  if (number == 1) return out.append(noun);
  const auto vowel = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; };
  if (noun.size() >= 2 && noun.ends_with('y') && !vowel(noun[noun.size() - 2])) {
    return out.append(noun.substr(0, noun.size() - 1)).append("ies");
  }
  if (noun.ends_with('s') || noun.ends_with('x') || noun.ends_with("ch") || noun.ends_with("sh")) {
    return out.append(noun).append("es");
  }
  return out.append(noun).append("s");
}

std::string markdown_code(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t at = 0, run = 0; at < text.size(); ++at) {
    run = text[at] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A run of backticks inside the text ends a code span only if it is as long as the fence, so the
  // fence is one longer than the longest run.
  const std::string fence(longest + 1, '`');
  // Without a space, a backtick at the edge would merge with the fence. Markdown drops one such
  // space from each side when both are there.
  const bool padded = text.starts_with('`') || text.ends_with('`');
  std::string out = fence;
  if (padded) out += ' ';
  out.append(text);
  if (padded) out += ' ';
  return out + fence;
}

namespace {

// The length of the escape sequence that starts at `text[0]` (ESC), none where it is
// cut short.
std::optional<std::size_t> readable_escape_length(std::string_view text) {
  // An ESC at the very end has no byte that says what kind of sequence it starts.
  if (text.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const char kind = text[1];
  if (kind == '[') {
    // Parameters 0x30-0x3F, intermediates 0x20-0x2F, then the final byte 0x40-0x7E.
    std::size_t at = 2;
    while (at < text.size() && byte(at) >= 0x30 && byte(at) <= 0x3F) ++at;
    while (at < text.size() && byte(at) >= 0x20 && byte(at) <= 0x2F) ++at;
    // For ESC [ 3 1 m the parameters end at index 4, where "m" is the final byte, so the length is
    // 5.
    if (at < text.size() && byte(at) >= 0x40 && byte(at) <= 0x7E) return at + 1;
    return std::nullopt;
  }
  if (std::string_view("]PX^_").find(kind) != std::string_view::npos) {
    // A string, ended by BEL or by ESC "\" before the line ends.
    for (std::size_t at = 2; at < text.size() && text[at] != '\n'; ++at) {
      if (text[at] == '\a') return at + 1;
      if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '\\') return at + 2;
    }
    // Stopping at the line feed keeps an unfinished string from swallowing the lines after it.
    return std::nullopt;
  }
  // Intermediates 0x20-0x2F, then one final byte 0x30-0x7E.
  std::size_t at = 1;
  while (at < text.size() && byte(at) >= 0x20 && byte(at) <= 0x2F) ++at;
  // Covers two-byte sequences such as ESC c as well as longer ones such as ESC ( B, with length 3.
  if (at < text.size() && byte(at) >= 0x30 && byte(at) <= 0x7E) return at + 1;
  return std::nullopt;
}

}  // namespace

// Complete escape sequences vanish, other control characters become U+FFFD, and tabs and line
// feeds stay. Remaining bytes are copied as they are, so ill-formed UTF-8 is not repaired here.
std::string readable_plain(std::string_view text) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == 0x1B) {
      if (const auto length = readable_escape_length(text.substr(at))) {
        at += *length;
      } else {
        // Only the ESC is replaced; the rest of the unfinished sequence then shows as ordinary
        // text.
        out += replacement;
        at += 1;
      }
      continue;
    }
    if (c == '\r') {
      // In a CR LF pair the CR is dropped and the LF is copied on the next round; a lone CR
      // becomes a line feed.
      if (at + 1 >= text.size() || text[at + 1] != '\n') out += '\n';
      at += 1;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += replacement;
      at += 1;
      continue;
    }
    // The C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      out += replacement;
      at += 2;
      continue;
    }
    out += text[at];
    at += 1;
  }
  return out;
}

// Steps back from the first excluded byte while it is a continuation byte, so a character across
// the limit is left out whole. Unlike prefix_within it does not read from the start, and on a long
// run of stray continuation bytes it may step back to an empty result.
std::string_view first_bytes(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) --at;
  return bytes.substr(0, at);
}

// Besides A to Z this folds the two other characters whose lower case holds an ASCII letter: the
// Kelvin sign U+212A, and U+0130, which becomes "i" and a combining dot. Those change length, so
// positions in the result do not carry over to the input.
std::string lower_for_ascii_search(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  while (!text.empty()) {
    const auto [code_point, length] = decode(text);
    if (code_point >= 'A' && code_point <= 'Z') {
      lower.push_back(static_cast<char>(code_point - 'A' + 'a'));
    } else if (code_point == 0x212A) {
      lower.push_back('k');
    } else if (code_point == 0x130) {
      lower.append("i\xCC\x87");
    } else {
      // Copies the source bytes rather than the decoded value, so an ill-formed byte stays as it
      // is.
      lower.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return lower;
}

namespace {

bool float_word_is(std::string_view text, std::string_view word) { return ascii_iequals(text, word); }

// Where the digits of a decimal number end, or npos; `text` starts after the sign.
// Sets `exponent_at` to the "e" when there is an exponent.
std::size_t float_syntax_end(std::string_view text, std::size_t& exponent_at) {
  auto digits_from = [&](std::size_t at) {
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at;
  };
  std::size_t at = digits_from(0);
  const std::size_t whole_digits = at;
  std::size_t fraction_digits = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t end = digits_from(at + 1);
    fraction_digits = end - at - 1;
    at = end;
  }
  // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." does
  // not.
  if (whole_digits + fraction_digits == 0) return std::string_view::npos;
  exponent_at = std::string_view::npos;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    exponent_at = at;
    std::size_t next = at + 1;
    if (next < text.size() && (text[next] == '+' || text[next] == '-')) ++next;
    const std::size_t end = digits_from(next);
    // An "e" must be followed by at least one digit.
    if (end == next) return std::string_view::npos;
    at = end;
  }
  return at;
}

// Whether a number that the float reader found out of range is too large (rather
// than too small): the power of ten of its first significant digit is positive.
bool float_overflows(std::string_view digits, std::size_t exponent_at) {
  const std::string_view mantissa = digits.substr(0, exponent_at);
  std::int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view e = digits.substr(exponent_at + 1);
    bool negative = false;
    // The text has already passed float_syntax_end, so a digit follows the "e" and front() has
    // something to read.
    if (e.front() == '+' || e.front() == '-') {
      negative = e.front() == '-';
      e.remove_prefix(1);
    }
    for (const char c : e) {
      // The cap keeps a very long exponent from overflowing the integer, and is still far larger
      // than any exponent a double can hold.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // Counts from the point to the first significant digit: "123.4" gives 3 and "0.001" gives -2, so
  // "0.001e400" gives 398, too large, while "1e-400" gives -399, too small.
  const std::int64_t position = first < point ? static_cast<std::int64_t>(point - first)
                                              : -static_cast<std::int64_t>(first - point - 1);
  return position + exponent > 0;
}

// Whether `rest`, which starts at a lead byte, is the start of a well-formed
// character that the end of the bytes cut off.
bool starts_cut_character(std::string_view rest) {
  const auto b0 = static_cast<unsigned char>(rest[0]);
  const std::size_t want = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                           : b0 >= 0xE0 && b0 <= 0xEF ? 3
                           : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                      : 1;
  // With all promised bytes present the sequence is either complete or wrong, but not cut off.
  if (want == 1 || rest.size() >= want) return false;
  for (std::size_t k = 1; k < rest.size(); ++k) {
    const auto b = static_cast<unsigned char>(rest[k]);
    if (b < 0x80 || b > 0xBF) return false;
    if (k == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                   (b0 == 0xF4 && b > 0x8F))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns how many bytes to keep. For 61 E2 82 it steps back to E2, finds a character that lacks a
// byte, and returns 1. An ending that is ill-formed rather than cut off is kept.
std::size_t without_cut_character(std::string_view bytes) {
  // Reading UTF-8 always starts a sequence at the last byte that is not a
  // continuation byte, whatever came before, so only the last three bytes matter.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    return starts_cut_character(bytes.substr(bytes.size() - back)) ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// The whole text must be the number, with no space around it. Values beyond the range of a double
// are not errors: "1e999" gives infinity and "1e-999" gives 0, each with its sign.
std::optional<double> parse_float_strict(std::string_view text) {
  bool negative = false;
  // The sign is taken off here because from_chars refuses a plus. A second sign then fails the
  // syntax check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  if (float_word_is(text, "inf") || float_word_is(text, "infinity")) {
    value = HUGE_VAL;
  } else if (float_word_is(text, "nan")) {
    value = std::nan("");
  } else {
    std::size_t exponent_at = std::string_view::npos;
    // Run first because from_chars also accepts words such as "nan(...)" and would stop quietly at
    // trailing text. It also finds the exponent for float_overflows.
    if (float_syntax_end(text, exponent_at) != text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports both directions with this one error and leaves the value untouched, so
    // the text itself must tell which it was.
    if (error == std::errc::result_out_of_range) {
      value = float_overflows(text, exponent_at) ? HUGE_VAL : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Counts characters across pieces that may be cut anywhere. The first ill-formed sequence makes
// this and every later call return false. True may still leave an unfinished character pending and
// not yet counted.
bool Utf8Counter::feed(std::string_view piece) {
  if (bad_) return false;
  if (!pending_.empty()) {
    // Complete the character the last piece cut off, a byte at a time.
    while (!piece.empty() && starts_cut_character(pending_)) {
      pending_.push_back(piece.front());
      piece.remove_prefix(1);
    }
    if (starts_cut_character(pending_)) return true;  // still cut off: wait for more
    // The byte that ended the loop either completed the character or broke it. After E2, the bytes
    // 82 and AC complete it at length 3, while 41 gives 0.
    if (utf8_sequence_length(pending_) != pending_.size()) {
      bad_ = true;
      return false;
    }
    ++chars_;
    pending_.clear();
  }
  std::size_t at = 0;
  const std::size_t size = piece.size();
  const auto* data = reinterpret_cast<const unsigned char*>(piece.data());
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (at < size) {
    // Runs of ASCII eight bytes at a time, then straight to the first byte that is not.
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      const std::uint64_t marks = word & highs;
      if (marks == 0) {
        at += 8;
        chars_ += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // On a little-endian machine the first byte in memory is the lowest: with two ASCII bytes
        // before the first other one, 23 zero bits precede its mark, and 23 / 8 is 2. Other
        // machines find it byte by byte below.
        const auto ascii = static_cast<std::size_t>(std::countr_zero(marks) / 8);
        at += ascii;
        chars_ += ascii;
      }
      break;
    }
    if (at >= size) break;
    const unsigned char lead = data[at];
    if (lead < 0x80) {
      ++at;
      ++chars_;
      continue;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0) {
      bad_ = true;
      return false;
    }
    // The character runs past this piece. It is kept for the next call only if the bytes so far
    // could still become a valid one.
    if (at + length > size) {
      const std::string_view rest(piece.data() + at, size - at);
      if (!starts_cut_character(rest)) {
        bad_ = true;
        return false;
      }
      pending_.assign(rest);
      return true;
    }
    const unsigned char second = data[at + 1];
    // The same narrowed second-byte ranges as in utf8_sequence_length, against overlong forms,
    // surrogates and values past U+10FFFF.
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    bool fine = second >= low && second <= high;
    for (std::size_t k = 2; k < length; ++k) fine = fine && (data[at + k] & 0xC0) == 0x80;
    if (!fine) {
      bad_ = true;
      return false;
    }
    at += length;
    ++chars_;
  }
  return true;
}

}  // namespace platform::text

namespace platform::text {

// Counts the characters that utf8_lossy would produce, for text that comes in pieces, so bad bytes
// add to the count instead of failing.
void LossyCounter::feed(std::string_view piece) {
  if (pending_.empty()) {
    count(piece);
    return;
  }
  // The held bytes move into a separate string because count may assign to pending_ while it still
  // reads from its argument.
  std::string joined = std::move(pending_);
  pending_.clear();
  joined.append(piece);
  count(joined);
}

void LossyCounter::count(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
      chars_ += 8;
    }
    if (at >= size) break;
    if (data[at] < 0x80) {
      ++at;
      ++chars_;
      continue;
    }
    const std::string_view rest = bytes.substr(at);
    if (const std::size_t length = utf8_sequence_length(rest); length > 0) {
      at += length;
      ++chars_;
      continue;
    }
    // A cut-off character at the end is held back uncounted, since the next piece may complete it;
    // counting it now could count it twice.
    if (starts_cut_character(rest)) {
      pending_.assign(rest);
      return;
    }
    // One replacement for the maximal ill-formed subpart, as `utf8_lossy` makes it.
    const unsigned char b0 = data[at];
    const std::size_t want = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                             : b0 >= 0xE0 && b0 <= 0xEF ? 3
                             : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                        : 1;
    std::size_t skip = 1;
    for (std::size_t k = 1; k < want && at + k < size; ++k) {
      const unsigned char b = data[at + k];
      if (b < 0x80 || b > 0xBF) break;
      if (k == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                     (b0 == 0xF4 && b > 0x8F))) {
        break;
      }
      skip = k + 1;
    }
    // The whole ill-formed piece is passed at once and adds a single character: E2 82 41 counts 2.
    at += skip;
    ++chars_;
  }
}

}  // namespace platform::text
