// Reading a unified diff: its files, hunks and added or removed lines, and the kind
// of file a path names.
#include "quorb_delegate/issue.h"

#include "platform/text.h"

namespace quorb_delegate::issue {

namespace {

// "+S" or "+S,C" from the first word of a hunk header that begins with "+".
void diff_hunk_range(std::string_view header, DiffLine& line) {
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t space = platform::text::white_space_length(header.substr(at));
    if (space > 0) {
      at += space;
      continue;
    }
    std::size_t end = at;
    while (end < header.size() && platform::text::white_space_length(header.substr(end)) == 0) {
      end += std::max<std::size_t>(1, platform::text::utf8_sequence_length(header.substr(end)));
    }
    std::string_view word = header.substr(at, end - at);
    at = end;
    if (!word.starts_with('+')) continue;
    word.remove_prefix(1);
    const auto comma = word.find(',');
    line.start = platform::text::unsigned_decimal(word.substr(0, comma));
    if (comma != std::string_view::npos) line.count = platform::text::unsigned_decimal(word.substr(comma + 1));
    return;
  }
}

}  // namespace

std::optional<DiffLine> DiffWalk::next() {
  if (done_) return std::nullopt;
  const auto end = rest_.find('\n');
  std::string_view text = rest_.substr(0, end);
  if (end == std::string_view::npos) {
    done_ = true;
    if (text.empty()) return std::nullopt;  // nothing after the last line break
    rest_ = {};
  } else {
    if (text.ends_with('\r')) text.remove_suffix(1);
    rest_.remove_prefix(end + 1);
    if (rest_.empty()) done_ = true;
  }
  DiffLine line;
  line.text = text;
  if (text.size() >= 6 && text.starts_with("+++ b/")) {
    line.kind = DiffLine::Kind::file;
    line.text = text.substr(6);
    file_ = line.text;
  } else if (text.starts_with("@@ ")) {
    line.kind = DiffLine::Kind::hunk;
    diff_hunk_range(text, line);
  } else if (text.starts_with('+')) {
    line.kind = DiffLine::Kind::added;
    line.text = text.substr(1);
  }
  return line;
}

FileKind file_kind(std::string_view path) {
  if (path.size() < 3) return FileKind::none;
  if (path.ends_with(".md")) return FileKind::markdown;
  if (path.ends_with(".rs")) return FileKind::rust;
  return FileKind::none;
}

}  // namespace quorb_delegate::issue
