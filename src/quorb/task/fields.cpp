/*
 * Tests that accept or refuse a text byte by byte and keep no state. The control scan reads bytes
 * as UTF-8, so `text` runs it only after the UTF-8 check.
 */
#include "quorb/task/fields.h"

#include <algorithm>

#include "platform/text.h"

namespace quorb::task {

namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A control character other than the line controls that `line_breaks` allows, in
// well-formed UTF-8 (U+0080 to U+009F are the two bytes C2 80 to C2 9F).
bool holds_forbidden_control(std::string_view bytes, bool line_breaks) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x20) {
      if (line_breaks && (byte == '\t' || byte == '\n' || byte == '\r')) continue;
      return true;
    }
    if (byte == 0x7F) return true;
    // In well-formed UTF-8 the byte C2 only ever leads a two-byte sequence, so C2 85 (U+0085) is
    // refused here while C2 A0 (U+00A0) passes.
    if (byte == 0xC2 && i + 1 < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool identifier(std::string_view text, bool slash_allowed) {
  // The empty test must stay ahead of `front()`, which needs at least one byte. "a/b" passes only
  // with `slash_allowed`; "-a" fails on its first byte either way.
  if (text.empty() || text.size() > 128 || !is_ascii_alphanumeric(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [slash_allowed](char c) {
    return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || (slash_allowed && c == '/');
  });
}

bool text(std::string_view text, std::size_t limit, bool line_breaks) {
  if (text.size() > limit) return false;
  if (!platform::text::is_utf8(text)) return false;
  if (platform::text::trim_white_space(text).empty()) return false;
  return !holds_forbidden_control(text, line_breaks);
}

bool lower_hex(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), is_lower_hex);
}

}  // namespace quorb::task
