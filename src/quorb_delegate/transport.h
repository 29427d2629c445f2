#pragma once
// The transport watch of one Codex process: it notices a stream that, for
// `stall_ms` of the session clock, has shown nothing but connection errors
// ("reconnecting", "stream disconnected", ...). Any other activity ends the streak
// and marks the stream as having progressed; usage-limit messages, the thread and
// turn starts, and lines that are not JSON change nothing.
//
// Plain state, used from the session's one thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_delegate::transport {

struct Watch {
  std::optional<std::uint64_t> since;  // session clock of the streak's first error
  std::optional<std::string> last_error;
  std::uint64_t stall_ms = 180'000;
  std::uint64_t errors = 0;
  bool progressed = false;

  // Updates the watch from one raw line of the agent's output at clock `at`.
  void line(std::string_view raw, std::uint64_t at);
  // "Codex reported only connection errors for {} s ({} errors); the last: {}"
  // once the streak has lasted `stall_ms`; none before.
  std::optional<std::string> expired(std::uint64_t now) const;
};

}  // namespace quorb_delegate::transport
