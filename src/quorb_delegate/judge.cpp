#include "quorb_delegate/judge.h"

#include "platform/text.h"

namespace quorb_delegate::judge {

std::string clip(std::string_view text, std::size_t max_chars) { return platform::text::excerpt(text, max_chars); }

std::string clip_tail(std::string_view text, std::size_t max_chars) {
  const std::size_t chars = platform::text::char_count(text);
  if (chars <= max_chars) return std::string(text);
  const std::size_t skip = platform::text::first_chars(text, chars - max_chars).size();
  return "\xE2\x80\xA6" + std::string(text.substr(skip));
}

}  // namespace quorb_delegate::judge
