/*
 * Scans texts byte by byte or character by character, and applies the plain-data rules for URLs,
 * numbers and bounded texts on top of those scans. matches and fits test the byte bounds first, so
 * an over-long text is refused without being scanned. Nothing is kept between calls.
 */
#include "nostr/domain/rule.h"

#include "platform/text.h"
#include "platform/unicode.h"

namespace nostr::domain::rule {

bool has_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
      continue;
    }
    // The UTF-8 forms of the White_Space characters above ASCII.
    const unsigned char b1 = i + 1 < n ? p[i + 1] : 0;
    // Bytes past the end read as 0, which none of the cases below accept, so a sequence cut off at
    // the end is not white space.
    const unsigned char b2 = i + 2 < n ? p[i + 2] : 0;
    switch (c) {
      case 0xC2:  // U+0085, U+00A0
        if (b1 == 0x85 || b1 == 0xA0) return true;
        break;
      case 0xE1:  // U+1680
        if (b1 == 0x9A && b2 == 0x80) return true;
        break;
      case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
        if (b1 == 0x81 && b2 == 0x9F) return true;
        break;
      case 0xE3:  // U+3000
        if (b1 == 0x80 && b2 == 0x80) return true;
        break;
      default: break;
    }
  }
  return false;
}

bool has_control(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return true;
  }
  return false;
}

bool has_upper_case(std::string_view text) {
  // The index moves by whole characters here, since the property test needs the decoded code
  // point.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return true;
      ++i;
      continue;
    }
    const auto [code_point, length] = platform::text::decode(text.substr(i));
    if (code_point >= 0xC0 && platform::unicode::is_uppercase(code_point)) return true;
    i += length;
  }
  return false;
}

// `start` marks where the current word began. In "a  b" the first blank emits "a", the second
// finds i equal to start and emits nothing, and "b" is emitted after the loop.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t blank = platform::text::white_space_length(text.substr(i));
    if (blank == 0) {
      ++i;
      continue;
    }
    if (i > start) out.push_back(text.substr(start, i - start));
    i += blank;
    start = i;
  }
  if (i > start) out.push_back(text.substr(start, i - start));
  return out;
}

bool matches(std::string_view text, const UrlRule& rule) {
  if (text.size() < rule.min_bytes || text.size() > rule.max_bytes) return false;
  std::string_view rest;
  bool found = false;
  for (std::string_view scheme : rule.schemes) {
    // A rule with a single scheme leaves the second array slot empty, and every text starts with
    // an empty prefix, so that slot must be skipped.
    if (!scheme.empty() && text.starts_with(scheme)) {
      rest = text.substr(scheme.size());
      found = true;
      break;
    }
  }
  if (!found) return false;
  switch (rule.tail) {
    case Tail::Any: break;
    case Tail::NonEmpty:
      if (rest.empty()) return false;
      break;
    case Tail::Authority:
      if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
      break;
  }
  if (!rule.fragment && text.find('#') != std::string_view::npos) return false;
  return rule.white_space || !has_white_space(text);
}

std::optional<std::uint64_t> number(std::string_view text, const NumberRule& rule) {
  // The sign goes before the empty test, so a lone "+" ends up empty and is refused; "++5" fails
  // at the second sign.
  if (rule.plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!rule.leading_zeros && text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a final 5 gives
    // exactly the 64-bit maximum and passes, while a final 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < rule.min || value > rule.max) return std::nullopt;
  return value;
}

bool fits(std::string_view text, const TextRule& rule) {
  if (text.size() < rule.min_bytes || text.size() > rule.max_bytes) return false;
  if (!rule.white_space && has_white_space(text)) return false;
  return rule.controls || !has_control(text);
}

}  // namespace nostr::domain::rule
