#pragma once
// The records of a supervised job: its limits, how it ended, and what it wrote.
//
// A supervised job (supervise/job.h) runs one outside program in a process group of
// its own under a time-out, an output cap per stream and a memory cap. Its result
// is an `Ended`: the two captured streams, the `Ending` and the memory outcome.
// Callers put `Ending::display` into their messages and store `Ending::debug` and
// `memory::debug` in records, so those texts are fixed.
//
// These are plain values; any thread may read them. A `Sink` is the one exception:
// the supervisor fills it while the job runs and hands out `Captured` copies.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "supervise/memory.h"

namespace supervise {

// The time-out that never runs out.
inline constexpr std::chrono::nanoseconds no_timeout = std::chrono::nanoseconds::max();

// The limits of one job. The fields are open: callers adjust them after building.
struct Limits {
  std::optional<std::uint64_t> memory = memory::default_max();  // bytes; none: no cap
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);  // `no_timeout`: none
  std::size_t output = 65'536;                                  // bytes kept per stream
  // Bytes of each stream's end kept besides its head, for callers that show the
  // last lines of a long output; 0 keeps the head alone.
  std::size_t output_tail = 0;
  // Count each stream's characters as lossy UTF-8 decoding of the whole stream
  // would give them (`Captured::chars`), for callers that mark what they cut.
  bool count_chars = false;

  // The given time-out, 65,536 bytes of output and the default memory cap.
  static Limits within(std::chrono::nanoseconds timeout);
};

// When a job started now with `timeout` must be stopped; none for `no_timeout` (or
// a time-out too long to reach).
std::optional<std::chrono::steady_clock::time_point> deadline(
    std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now());

// How a job ended.
class Ending {
 public:
  enum class Kind { Exited, TimedOut, Failed };

  // The leading process ended: with its exit code, or none when a signal ended it.
  static Ending exited(std::optional<std::int32_t> code) { return Ending(Kind::Exited, code, {}); }
  // The time-out ran out (or the job was abandoned).
  static Ending timed_out() { return Ending(Kind::TimedOut, std::nullopt, {}); }
  // The job failed to start, or waiting for it failed; the text says why.
  static Ending failed(std::string text) { return Ending(Kind::Failed, std::nullopt, std::move(text)); }

  Kind kind() const { return kind_; }
  std::optional<std::int32_t> code() const { return code_; }
  const std::string& text() const { return text_; }
  // Exited with code 0.
  bool success() const { return kind_ == Kind::Exited && code_ == 0; }

  // "exit 3", "stopped by a signal", "timed out" or "failed: {text}".
  std::string display() const;
  // "Exited(Some(3))", "Exited(None)", "TimedOut" or "Failed(\"text\")".
  std::string debug() const;

  bool operator==(const Ending&) const = default;

 private:
  Ending(Kind kind, std::optional<std::int32_t> code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  std::optional<std::int32_t> code_;
  std::string text_;
};

// The final form of one output stream.
struct Captured {
  std::string text;        // the kept bytes as UTF-8 (invalid sequences replaced)
  std::size_t total = 0;   // every byte the stream produced
  bool truncated = false;  // the text holds fewer bytes than the stream produced
  // With a kept tail (`Limits::output_tail`) and a stream cut in the middle: its
  // last bytes as UTF-8, starting at a character; `text` is then the head.
  std::string tail;
  // The characters of the whole stream decoded as lossy UTF-8, when counted
  // (`Limits::count_chars`); else 0.
  std::uint64_t chars = 0;

  // The text as callers show it: with "\n…truncated, {total} bytes in all" added
  // when the stream was cut, and then a line break and the tail when one was kept.
  std::string marked() const;
  bool operator==(const Captured&) const = default;
};

// The kept head (and, when asked, tail) of one output stream and the count of all of it.
struct Sink {
  std::string bytes;      // at most `limit` bytes
  std::size_t total = 0;  // every byte seen (wrapping)
  std::size_t limit = 0;
  std::size_t tail_limit = 0;  // bytes of the end kept besides the head
  std::string tail;            // the latest bytes past the head (up to twice `tail_limit`)

  // Keeps the head of `chunk` that still fits, the end of the rest when a tail is
  // kept, and counts all of it.
  void sank(std::string_view chunk);
  // The kept bytes as text. A multibyte character cut off at the very end is
  // dropped (and marks the capture truncated); any other invalid byte becomes
  // U+FFFD. With a tail kept, a stream that fits in the head and the tail together
  // is decoded whole (a character cut off at its very end is then invalid, U+FFFD)
  // and is not truncated; a longer one gives the head and the tail apart.
  Captured captured() const;
};

// The result of a job run to its end.
struct Ended {
  Captured out;  // standard output
  Captured err;  // standard error
  Ending ending = Ending::timed_out();
  // None when the job had no memory cap, failed to spawn, or lost its supervisor.
  std::optional<memory::Memory> memory;
  // From just before the spawn until the record was made.
  std::chrono::nanoseconds elapsed{0};
  // The program started (a `Failed` ending is then a failed wait, not a failed start).
  bool spawned = false;
  // The command was to tell that it began (`Command::confirm_start`) and ended
  // without telling: a sandbox program's own set-up failed, and the program it was to
  // start never ran (`platform::process::Child::start_untold`).
  bool start_untold = false;
  // With input: why not all of it was taken (a failed write, or EPIPE when the
  // program ended before reading the rest); none when every byte was written.
  std::optional<std::error_code> input_error;
};

}  // namespace supervise

template <>
struct fmt::formatter<supervise::Ending> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const supervise::Ending& ending, Context& context) const {
    const std::string text = ending.display();
    return fmt::formatter<std::string_view>::format(text, context);
  }
};
