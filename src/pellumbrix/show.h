#pragma once
// The small formatters of the benchmark run's terminal output: the clock form of a
// duration, the dollar form of a cost, the one-line cut of a text, indentation, and
// `terminal_text`, which makes outside text (command output, rationales, model
// text) safe to show on a terminal. Pure functions; any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pellumbrix_loop/run.h"
#include "platform/fd.h"
#include "platform/files.h"

#include <cstdio>

namespace pellumbrix::show {

// "{:02}:{:02}": whole minutes (never wrapped into hours) and seconds, after
// rounding to the nearest second, halves away from zero; negative counts as 0.
std::string clock(double seconds);

// "$" and the amount with `places` decimals, or "cost unknown" without an amount.
std::string dollars(std::optional<double> amount, int places);

// The first line (without its line feed and a carriage return before it), cut to
// `limit` characters with "…" after a cut, then " (+{} lines)" when more lines follow.
std::string one_line(std::string_view text, std::size_t limit);

// Every line prefixed with eight spaces, joined with line feeds.
std::string indent(std::string_view text);

// The text as the terminal may show it: tab and line feed kept, every other
// control character (C0, DEL, C1) and every byte that is not UTF-8 written as an
// escape ("\x1b", "\u009b"), so container output can neither move the cursor, set
// the title nor clear the screen. Records keep the exact text.
std::string terminal_text(std::string_view text);

// Why the loop ended, in words ("the step limit", "unusable replies ({text})"), its
// texts shown through `terminal_text`: the terminal's "loop ended" line and the
// run's result line ("ended by ...") say it so.
std::string ending_text(const pellumbrix_loop::run::Ending& ending);

// The summary of one knowledge retrieval: the candidates and how they were found,
// what was kept (or the decision service's failure), the entries given in full and
// the cost, joined with " · ".
std::string retrieval_line(const pellumbrix_loop::run::Retrieval& retrieval);

// The loop's events as the user watches them: one time-stamped summary line per
// event and, for some kinds, a few indented detail lines, painted with ANSI colours
// when `color` is on. Outside text (commands, output, rationales, model text) is
// shown through `terminal_text`. Holds no state between events; writes go to `out`
// and their failures are not reported. One caller at a time.
class Terminal final : public pellumbrix_loop::run::Observer {
 public:
  std::size_t lines = 4;  // command-output lines shown per command
  bool color = false;
  std::FILE* out = stdout;

  // Colour when standard output is a terminal and NO_COLOR is not set (even empty).
  static Terminal standard();

  void event(const pellumbrix_loop::run::Event& event, double seconds) override;
  // The text `event` writes.
  std::string render(const pellumbrix_loop::run::Event& event, double seconds) const;
  // "[mm:ss] " (the stamp dim), the text and a line feed.
  std::string line(std::string_view text, double seconds) const;
  // The text between the colour's escape and the reset, or unchanged without colour.
  std::string paint(std::string_view code, std::string_view text) const;
};

// The run's `events.jsonl`: one compact JSON value and a line feed per line, written
// straight to the file with no buffer of its own, so a killed run loses at most the
// line being written. A failed write does not stop the run: later lines are still
// attempted, and the first failure is kept so that the driver can say the record is
// incomplete. The bytes go through the `Writer` given to `create` (borrowed; it must
// outlive the record). One writer at a time (the driver, then the loop's thread).
class Record final : public pellumbrix_loop::run::Observer {
 public:
  // Creates the file (0600) or empties an existing one and makes it 0600; a link, a
  // folder or any other entry that is not a regular file is refused.
  static std::expected<Record, std::error_code> create(
      const std::filesystem::path& path, platform::files::Writer& writer = platform::files::system_writer());
  // The value as it is, compact, and a line feed; false when the line was lost.
  bool write(const nlohmann::ordered_json& value);
  // The event's JSON with `seconds` (null when not finite) as its last key.
  void event(const pellumbrix_loop::run::Event& event, double seconds) override;

  const std::filesystem::path& path() const { return path_; }
  // The first failed write, if any.
  const std::optional<std::error_code>& failure() const { return failure_; }

 private:
  Record(platform::Fd fd, std::filesystem::path path, platform::files::Writer& writer)
      : fd_(std::move(fd)), path_(std::move(path)), writer_(&writer) {}
  platform::Fd fd_;
  std::filesystem::path path_;
  platform::files::Writer* writer_;
  std::optional<std::error_code> failure_;
};

// Hands each event to the first observer, then the second: a line is on the
// terminal before it is in the file. Both are borrowed and must outlive it.
class Both final : public pellumbrix_loop::run::Observer {
 public:
  Both(pellumbrix_loop::run::Observer& first, pellumbrix_loop::run::Observer& second)
      : first_(first), second_(second) {}
  void event(const pellumbrix_loop::run::Event& event, double seconds) override {
    first_.event(event, seconds);
    second_.event(event, seconds);
  }

 private:
  pellumbrix_loop::run::Observer& first_;
  pellumbrix_loop::run::Observer& second_;
};

}  // namespace pellumbrix::show
