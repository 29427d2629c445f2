#pragma once
// The delegate's progress lines and the number texts they show.
//
// `line` prints one line for a person watching the terminal: to standard output,
// or, while the calling thread has a capture in force, to that capture's sink
// instead. Sinks are per thread: a capture on one thread never sees the lines of
// another, and a line printed on a thread without a capture goes to standard output
// even while other threads capture. The sink runs on the thread that prints.
//
// `capture` installs a sink for the calling thread and returns a guard; dropping
// the guard drops the sink and puts back the one that was there before, so
// captures nest. A guard must be dropped on the thread that made it, innermost
// first; installing or removing a sink from inside a running sink is a
// programming error.
//
// Most callers form their text as "  {} ▸ {}" (two spaces, the step's short name,
// U+25B8 between single spaces, the message); `line` adds only the line break.
//
// `count` and `seconds` are pure; any thread may call them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_delegate::say {

// Receives one progress line, without a line break.
using Sink = std::function<void(std::string_view)>;

// The mark between a step's name and its message: U+25B8.
inline constexpr std::string_view mark = "\xE2\x96\xB8";

// The line, to the thread's sink when one is installed (unchanged), else to
// standard output followed by "\n" (written at once, in one piece).
void line(std::string_view text);

// "  {name} ▸ {message}", the form most progress lines take.
std::string step_line(std::string_view name, std::string_view message);

// Puts the sink it was given back in the thread's slot when dropped; moving it
// hands that duty on.
class [[nodiscard]] Captured {
 public:
  Captured(Captured&& other) noexcept;
  Captured& operator=(Captured&&) = delete;
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  ~Captured();

 private:
  friend Captured capture(Sink sink);
  explicit Captured(std::optional<Sink> earlier) : earlier_(std::move(earlier)), active_(true) {}
  std::optional<Sink> earlier_;
  bool active_ = false;
};

// Makes `sink` the calling thread's receiver of progress lines until the guard is
// dropped.
Captured capture(Sink sink);

// The decimal digits of `n` with "," between groups of three from the right:
// 0, 999, 1,000, 1,234,567.
std::string count(std::uint64_t n);

// Milliseconds as seconds with one decimal and " s": 0.0 s, 1.2 s, 61.0 s.
std::string seconds(std::uint64_t milliseconds);

}  // namespace quorb_delegate::say
