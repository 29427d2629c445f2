#pragma once
// A usage or rate limit that an agent reported: the provider's name ("anthropic",
// "openai", "opencode"), its trimmed message, when the limit resets and where that
// time came from, the HTTP status when the agent gave one, and the rate-limit type
// it named ("five_hour", "seven_day", ...). Plain values; any thread may use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_delegate::limit {

// Where a reset time came from.
enum class Source { message, rate_limit_event, retry_after };

// "message", "rate_limit_event" or "retry_after".
std::string_view to_string(Source source);

struct Limit {
  std::optional<std::uint64_t> resets_at;  // unix seconds
  std::optional<std::uint16_t> status;     // 429 for a rate limit, when the agent said
  std::string agent;                       // the provider's name
  std::string message;                     // trimmed
  std::optional<Source> source;
  std::optional<std::string> kind;  // the rate-limit type

  // The agent's name, the trimmed message, and the reset time the message names
  // relative to `now` (source "message" when it names one); no status, no kind.
  static Limit from_message(std::string_view agent, std::string_view message, std::uint64_t now);

  bool operator==(const Limit&) const = default;
};

}  // namespace quorb_delegate::limit
