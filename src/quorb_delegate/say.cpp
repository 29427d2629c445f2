#include "quorb_delegate/say.h"

#include <fmt/format.h>

#include <utility>

#include "platform/stream.h"

namespace quorb_delegate::say {
namespace {

// The calling thread's sink; empty when its lines go to standard output.
thread_local std::optional<Sink> thread_sink;

}  // namespace

void line(std::string_view text) {
  if (thread_sink) {
    (*thread_sink)(text);
    return;
  }
  // One write per line, so that lines of several threads never mix and a watcher
  // sees each as it comes.
  (void)platform::stream::write_line(stdout, text);
}

std::string step_line(std::string_view name, std::string_view message) {
  return fmt::format("  {} {} {}", name, mark, message);
}

Captured::Captured(Captured&& other) noexcept : earlier_(std::move(other.earlier_)), active_(other.active_) {
  other.active_ = false;
}

Captured::~Captured() {
  if (!active_) return;
  thread_sink = std::move(earlier_);
}

Captured capture(Sink sink) {
  std::optional<Sink> earlier = std::exchange(thread_sink, std::optional<Sink>(std::move(sink)));
  return Captured(std::move(earlier));
}

std::string count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string seconds(std::uint64_t milliseconds) {
  return fmt::format("{:.1f} s", static_cast<double>(milliseconds) / 1000.0);
}

}  // namespace quorb_delegate::say
