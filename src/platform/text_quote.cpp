// Debug quoting of text, apart from the rest of platform/text.cpp: it asks ICU
// which characters print on their own, and a program that needs only the plain text
// helpers (the small front of the program) must not load ICU with them.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/unicode.h"

namespace platform::text {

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
        if (unicode::prints_on_its_own(c)) {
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

}  // namespace platform::text
