#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace platform::text {

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3; lo = 0xA0;
  } else if (b0 == 0xED) {
    need = 3; hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 3;
  } else if (b0 == 0xF0) {
    need = 4; lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4; hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < need) return 0;
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return need;
}

std::pair<char32_t, std::size_t> decode(std::string_view bytes) {
  const std::size_t n = utf8_sequence_length(bytes);
  if (n == 0) return {U'\uFFFD', 1};
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8_sequence_length(bytes.substr(i));
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // Skip the maximal subpart: the lead byte and the continuation bytes that could
    // still have belonged to a well-formed sequence.
    std::size_t skip = 1;
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t want = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
    for (std::size_t k = 1; k < want && i + k < bytes.size(); ++k) {
      std::string_view probe = bytes.substr(i, k + 1);
      // The prefix stays valid when completing it could still give a sequence.
      const auto b = static_cast<unsigned char>(probe[k]);
      if (b < 0x80 || b > 0xBF) break;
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
  }
  return out;
}

namespace {

// Shortest round-trip digits and decimal point position: value = 0.DIGITS * 10^point.
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;
};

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
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
  // Drop trailing zeros of the mantissa ("1.000e+02" never comes from to_chars, but
  // be exact anyway).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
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
  out += std::to_string(exponent);
}

}  // namespace

std::optional<std::string> ecmascript_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return std::string("0");
  std::string out;
  if (value < 0) out.push_back('-');
  const Decimal d = shortest(value);
  const int k = d.count, n = d.point;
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// The length of the white-space character that ends `bytes`, or 0.
std::size_t trailing_white_space_length(std::string_view bytes) {
  // A UTF-8 sequence is at most four bytes long: try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= bytes.size(); ++len) {
    std::string_view tail = bytes.substr(bytes.size() - len);
    if (utf8_sequence_length(tail) == len) {
      return is_white_space(decode(tail).first) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

std::size_t white_space_length(std::string_view bytes) {
  const std::size_t len = utf8_sequence_length(bytes);
  if (len == 0) return 0;
  return is_white_space(decode(bytes).first) ? len : 0;
}

std::string_view trim_white_space(std::string_view bytes) {
  while (std::size_t n = white_space_length(bytes)) bytes.remove_prefix(n);
  while (std::size_t n = trailing_white_space_length(bytes)) bytes.remove_suffix(n);
  return bytes;
}

namespace {

// Control characters and the invisible format characters that would hide in a
// message are shown by their code.
bool debug_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)) return false;
  if ((c >= 0x2060 && c <= 0x206f) || c == 0xfeff) return false;
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  const std::string valid = is_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out = "\"";
  std::string_view rest = valid;
  while (!rest.empty()) {
    const std::size_t length = utf8_sequence_length(rest);
    const char32_t c = decode(rest).first;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (debug_printable(c)) {
          out.append(rest.substr(0, length));
        } else {
          out += "\\u{";
          char buf[8];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
          out.append(buf, r.ptr);
          out.push_back('}');
        }
    }
    rest.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::optional<std::uint64_t> ascii_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return ascii_digits(text);
}

std::string_view first_chars(std::string_view bytes, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < bytes.size(); ++taken) {
    const std::size_t length = utf8_sequence_length(bytes.substr(at));
    at += length == 0 ? 1 : length;
  }
  return bytes.substr(0, at);
}

std::string_view first_bytes(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) --at;
  return bytes.substr(0, at);
}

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
      lower.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return lower;
}

}  // namespace platform::text
