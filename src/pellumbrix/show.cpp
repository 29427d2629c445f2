/*
 * Turns durations, costs and text into strings for the terminal. The functions share no state and
 * don't call each other, so a caller combines them: `one_line` and `indent` shape a text but leave
 * control characters in it, and only `terminal_text` escapes them.
 */
#include "pellumbrix/show.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/text.h"

namespace pellumbrix::show {

std::string clock(double seconds) {
  // NaN fails every comparison, so it is tested by name and counts as 0.
  const double whole = std::isnan(seconds) || seconds <= 0 ? 0.0 : std::round(seconds);
  // Casting a double beyond the integer's range is undefined, so anything from 1.8e19 up, infinity
  // included, takes the largest value instead. 3725.4 rounds to 3725 and gives "62:05".
  const auto total = whole >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(whole);
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

std::string dollars(std::optional<double> amount, int places) {
  if (!amount) return "cost unknown";
  return fmt::format("${:.{}f}", *amount, places);
}

std::string one_line(std::string_view text, std::size_t limit) {
  const auto feed = text.find('\n');
  std::string_view first = text.substr(0, feed);
  // The carriage return goes only when a line feed followed it; one at the very end of the text
  // stays.
  if (feed != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  std::string out;
  if (platform::text::char_count(first) > limit) {
    out = std::string(platform::text::first_chars(first, limit)) + "…";
  } else {
    out = std::string(first);
  }
  if (feed != std::string_view::npos) {
    std::string_view rest = text.substr(feed + 1);
    if (!rest.empty()) {
      // One more than the feeds, less one when the last feed merely ends a line: "a\nb\nc\n"
      // leaves "b\nc\n", counted as 3 - 1, and gives "a (+2 lines)".
      std::size_t lines = 1;
      for (const char c : rest) lines += c == '\n' ? 1 : 0;
      if (rest.ends_with('\n')) --lines;
      if (lines > 0) out += fmt::format(" (+{} lines)", lines);
    }
  }
  return out;
}

std::string indent(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto feed = text.find('\n', start);
    // `start` is 0 only for the first line, so feeds fall between lines. Empty text still gives
    // one line of eight spaces, and a final feed gives a last line of spaces alone.
    if (start > 0) out += '\n';
    out += "        ";
    out += text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return out;
}

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII, tab and line feed go through as one run.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7f) break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t length = platform::text::utf8_sequence_length(text.substr(i));
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the very next
    // byte, so valid text after it survives.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    const auto [code_point, used] = platform::text::decode(text.substr(i, length));
    // C1 controls are valid UTF-8 (U+009B is the bytes C2 9B), so they show up only after
    // decoding.
    if (code_point >= 0x80 && code_point <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
    } else {
      out += text.substr(i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace pellumbrix::show
