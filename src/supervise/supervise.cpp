#include "supervise/supervise.h"

#include <algorithm>
#include <string_view>

#include "platform/text.h"
#include "supervise/quote.h"

namespace supervise {
namespace {

// Whether `rest`, which starts at a lead byte, is the beginning of a well-formed
// character that the end of the bytes cut off.
bool cut_at_end(std::string_view rest) {
  const auto b0 = static_cast<unsigned char>(rest[0]);
  const std::size_t want = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
  if (want == 1 || rest.size() >= want) return false;
  for (std::size_t k = 1; k < rest.size(); ++k) {
    const auto b = static_cast<unsigned char>(rest[k]);
    if (b < 0x80 || b > 0xBF) return false;
    if (k == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                   (b0 == 0xF4 && b > 0x8F))) {
      return false;
    }
  }
  return true;
}

// The length of `bytes` without a character cut off at its very end. Reading
// UTF-8 always starts a sequence at the last byte that is not a continuation
// byte, whatever came before, so only the last three bytes need a look.
std::size_t without_cut_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    return cut_at_end(bytes.substr(bytes.size() - back)) ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

Limits Limits::within(std::chrono::nanoseconds timeout) {
  Limits limits;
  limits.timeout = timeout;
  return limits;
}

std::optional<std::chrono::steady_clock::time_point> deadline(std::chrono::nanoseconds timeout,
                                                              std::chrono::steady_clock::time_point from) {
  using Clock = std::chrono::steady_clock;
  if (timeout == no_timeout) return std::nullopt;
  if (timeout <= std::chrono::nanoseconds::zero()) return from;
  const auto room = Clock::time_point::max() - from;
  if (timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
  return from + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::string Ending::display() const {
  switch (kind_) {
    case Kind::Exited:
      return code_ ? fmt::format("exit {}", *code_) : std::string("stopped by a signal");
    case Kind::TimedOut:
      return "timed out";
    case Kind::Failed:
      return "failed: " + text_;
  }
  return {};
}

std::string Ending::debug() const {
  switch (kind_) {
    case Kind::Exited:
      return code_ ? fmt::format("Exited(Some({}))", *code_) : std::string("Exited(None)");
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::Failed:
      return "Failed(" + quote::debug_string(text_) + ")";
  }
  return {};
}

std::string Captured::marked() const {
  if (!truncated) return text;
  if (!tail.empty()) return fmt::format("{}\n\u2026truncated, {} bytes in all\n{}", text, total, tail);
  return fmt::format("{}\n\u2026truncated, {} bytes in all", text, total);
}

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
    const std::string_view end = std::string_view(tail).substr(tail.size() - std::min(tail.size(), tail_limit));
    if (total <= bytes.size() + end.size()) {
      Captured whole;
      whole.text = platform::text::utf8_lossy(bytes + std::string(end));
      whole.total = total;
      return whole;
    }
    Captured cut;
    const std::string_view head = std::string_view(bytes).substr(0, without_cut_character(bytes));
    cut.text = platform::text::utf8_lossy(head);
    std::size_t start = 0;  // the tail starts at a character, past at most three continuation bytes
    while (start < 3 && start < end.size() && (static_cast<unsigned char>(end[start]) & 0xC0) == 0x80) ++start;
    cut.tail = platform::text::utf8_lossy(end.substr(start));
    cut.total = total;
    cut.truncated = true;
    return cut;
  }
  const std::string_view kept = std::string_view(bytes).substr(0, without_cut_character(bytes));
  Captured captured;
  captured.text = platform::text::utf8_lossy(kept);
  captured.total = total;
  captured.truncated = total > kept.size();
  return captured;
}

}  // namespace supervise
