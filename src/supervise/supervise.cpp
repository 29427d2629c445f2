/*
 * Turns limits, endings and captured output into the values and fixed texts that callers show and
 * store. A `Sink` takes chunks as they arrive and keeps a bounded head and, if asked, a bounded
 * tail; `captured` decodes them only when called, so a character split between two chunks is still
 * read whole.
 */
#include "supervise/supervise.h"

#include <algorithm>
#include <string_view>

#include "platform/text.h"
#include "supervise/error.h"

namespace supervise {

Limits Limits::within(std::chrono::nanoseconds timeout) {
  Limits limits;
  limits.timeout = timeout;
  return limits;
}

std::optional<std::chrono::steady_clock::time_point> deadline(std::chrono::nanoseconds timeout,
                                                              std::chrono::steady_clock::time_point from) {
  using Clock = std::chrono::steady_clock;
  if (timeout == no_timeout) return std::nullopt;
  // A zero or negative time-out is due at once.
  if (timeout <= std::chrono::nanoseconds::zero()) return from;
  // Comparing with the room left before the clock's maximum keeps the addition below from
  // overflowing.
  const auto room = Clock::time_point::max() - from;
  if (timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
  return from + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::string Ending::display() const {
  switch (kind_) {
    case Kind::Exited: return code_ ? fmt::format("exit {}", *code_) : std::string("stopped by a signal");
    case Kind::TimedOut: return "timed out";
    case Kind::Failed: return "failed: " + text_;
  }
  return {};
}

std::string Ending::debug() const {
  switch (kind_) {
    case Kind::Exited: return code_ ? fmt::format("Exited(Some({}))", *code_) : std::string("Exited(None)");
    case Kind::TimedOut: return "TimedOut";
    case Kind::Failed: return "Failed(" + platform::text::debug_quoted(text_) + ")";
  }
  return {};
}

std::string Captured::marked() const {
  if (!truncated) return text;
  if (!tail.empty()) return fmt::format("{}\n\u2026truncated, {} bytes in all\n{}", text, total, tail);
  return fmt::format("{}\n\u2026truncated, {} bytes in all", text, total);
}

// With `limit` 4 and `tail_limit` 3, "abcdefgh" leaves "abcd" in the head and "fgh" in the tail.
// "ij" then makes the tail "fghij", and "kl" makes it 7 bytes, more than 6, so it is cut to "jkl".
void Sink::sank(std::string_view chunk) {
  total += chunk.size();  // wraps, as the count of a size type does
  if (bytes.size() < limit) {
    const std::size_t fits = std::min(chunk.size(), limit - bytes.size());
    bytes.append(chunk.substr(0, fits));
    chunk.remove_prefix(fits);
  }
  if (tail_limit == 0 || chunk.empty()) return;
  // Hold up to twice the tail, so that dropping the front is paid once per tail's worth.
  if (chunk.size() >= tail_limit) {
    tail.assign(chunk.substr(chunk.size() - tail_limit));
    return;
  }
  tail.append(chunk);
  if (tail.size() > 2 * tail_limit) tail.erase(0, tail.size() - tail_limit);
}

Captured Sink::captured() const {
  if (tail_limit > 0) {
    // The tail may hold up to twice its limit, so only its last `tail_limit` bytes count.
    const std::string_view end = std::string_view(tail).substr(tail.size() - std::min(tail.size(), tail_limit));
    // No byte was lost between head and tail: with limits 4 and 3, a total of 7 is whole and 8 is
    // cut. The two are joined before decoding, so a character that straddles them survives.
    if (total <= bytes.size() + end.size()) {
      Captured whole;
      whole.text = platform::text::utf8_lossy(bytes + std::string(end));
      whole.total = total;
      return whole;
    }
    Captured cut;
    const std::string_view head = std::string_view(bytes).substr(0, platform::text::without_cut_character(bytes));
    cut.text = platform::text::utf8_lossy(head);
    std::size_t start = 0;  // the tail starts at a character, past at most three continuation bytes
    while (start < 3 && start < end.size() && (static_cast<unsigned char>(end[start]) & 0xC0) == 0x80) ++start;
    cut.tail = platform::text::utf8_lossy(end.substr(start));
    cut.total = total;
    cut.truncated = true;
    return cut;
  }
  const std::string_view kept = std::string_view(bytes).substr(0, platform::text::without_cut_character(bytes));
  Captured captured;
  captured.text = platform::text::utf8_lossy(kept);
  captured.total = total;
  // Compared with the length after the cut character is dropped, so a 3-byte stream ending in the
  // first byte of a two-byte character keeps 2 and counts as truncated, even below the limit.
  captured.truncated = total > kept.size();
  return captured;
}

// Sorts system errors into the kinds callers tell apart; whatever matches no test becomes `io`,
// and the message is passed on unchanged.
Error Error::of_system(const std::error_code& error, std::string message) {
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return not_found(std::move(message));
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::executable_format_error)
    return denied(std::move(message));
  if (error == std::errc::text_file_busy) return busy(std::move(message));
  if (error == std::errc::broken_pipe) return closed(std::move(message));
  return io(std::move(message));
}

}  // namespace supervise
