// The last lines of a stream.
#include "platform/line_tail.h"

#include <algorithm>

#include "platform/text.h"

namespace platform {

namespace {

// The bytes of a line held while it is read: enough to cut it on a character
// boundary at `line_bytes`.
std::size_t tail_held_bytes(std::size_t line_bytes) { return line_bytes + 4; }

}  // namespace

LineTail::LineTail(std::size_t lines, std::size_t line_bytes) : max_lines_(lines), line_bytes_(line_bytes) {}

void LineTail::feed(std::string_view bytes) {
  const std::size_t held = tail_held_bytes(line_bytes_);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    const std::size_t room = held + 1 - std::min(line_.size(), held + 1);
    line_.append(piece.substr(0, room));
    if (piece.size() > room) cut_ = true;
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    std::string_view whole = line_;
    if (!cut_ && !whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    keep(whole, cut_ || line_.size() > held);
    line_.clear();
    cut_ = false;
  }
}

void LineTail::finish() {
  if (!line_.empty()) keep(line_, cut_ || line_.size() > tail_held_bytes(line_bytes_));
  line_.clear();
  cut_ = false;
}

// Keeps a line, cut at a character boundary. Text that is not UTF-8 ends the keeping
// (a line cut short is checked as far as it was held).
void LineTail::keep(std::string_view text, bool was_cut) {
  if (!keeping_) return;
  if (was_cut) {
    text = text.substr(0, std::min(text.size(), tail_held_bytes(line_bytes_)));
    // A character cut off at the end of what was held is not an error.
    std::size_t at = text.size();
    std::size_t back = 0;
    while (at > 0 && back < 3 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) {
      --at;
      ++back;
    }
    if (at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0xC0) text = text.substr(0, at - 1);
  }
  if (!text::is_utf8(text)) {
    keeping_ = false;
    return;
  }
  lines_.emplace_back(text::first_bytes(text, line_bytes_));
  while (lines_.size() > max_lines_) lines_.pop_front();
}

}  // namespace platform
