#pragma once
// A usage limit that an agent session recognised in what the agent said: the
// agent's name, its message, when the limit resets (if the message says) and the
// limit window it named (if any). Plain values; any thread may use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_delegate::limit {

// Where the reset time came from.
enum class ResetSource { none, message, report };

struct Limit {
  std::string provider;                 // the agent's name ("codex", "claude", ...)
  std::string message;                  // trimmed
  std::optional<std::uint64_t> resets_at;
  ResetSource reset_source = ResetSource::none;
  std::optional<std::string> window;    // "five_hour", "seven_day", ...
  std::optional<std::uint16_t> status;  // 429 for a rate limit, when the agent said

  // The agent's name, the trimmed message, no window, and the reset time the
  // message names relative to `now`.
  static Limit from_message(std::string_view agent, std::string_view message, std::uint64_t now);

  bool operator==(const Limit&) const = default;
};

}  // namespace quorb_delegate::limit
