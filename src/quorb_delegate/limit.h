#pragma once
// A usage or rate limit that an agent session recognised in the agent's output:
// whose it is, the agent's own (trimmed) message, when it resets when that was
// said, the window it names ("five_hour", "seven_day") and the HTTP status it came
// with (429 for a rate limit). Plain data; any thread may use its own copy.
#include <cstdint>
#include <optional>
#include <string>

namespace quorb_delegate::limit {

struct Limit {
  std::string provider;                    // the agent's name
  std::string message;                     // the agent's message, trimmed
  std::optional<std::uint64_t> resets_at;  // Unix seconds
  std::optional<std::string> window;
  std::optional<std::uint16_t> status;

  bool operator==(const Limit&) const = default;
};

}  // namespace quorb_delegate::limit
