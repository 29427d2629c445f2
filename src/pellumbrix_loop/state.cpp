#include "pellumbrix_loop/state.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace pellumbrix_loop::state {

std::string cut(std::string_view text, std::size_t head, std::size_t tail, std::uint64_t unseen) {
  // Characters are scalar values; a byte that starts no well-formed one counts as one.
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += platform::text::decode(text.substr(at)).second;
  if (unseen > 0) {
    const std::string_view front = platform::text::first_chars(text, head);
    return fmt::format("{}\n[\xE2\x80\xA6 {} characters left out \xE2\x80\xA6]\n", front,
                       (count - std::min(count, head)) + unseen);
  }
  if (count <= head || count - head <= tail) return std::string(text);
  const std::string_view front = platform::text::first_chars(text, head);
  std::size_t back_start = front.size();
  for (std::size_t skipped = head; skipped < count - tail; ++skipped) {
    back_start += platform::text::decode(text.substr(back_start)).second;
  }
  return cut_joined(front, count - head - tail, text.substr(back_start));
}

std::string cut_joined(std::string_view front, std::size_t left_out, std::string_view back) {
  return fmt::format("{}\n[\xE2\x80\xA6 {} characters left out \xE2\x80\xA6]\n{}", front, left_out, back);
}

}  // namespace pellumbrix_loop::state
