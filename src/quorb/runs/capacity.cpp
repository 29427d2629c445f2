/*
 * Turns a provider's limit, an agent's error or plain text into one Refusal value, with the time
 * supplied by the caller. The three entries feed each other: `acp_refusal` lets `detect` read the
 * error's message first, and `detect` hands a line it recognises to `from_limit`, which settles
 * the kind and the window.
 */
#include "quorb/runs/capacity.h"

#include "platform/text.h"
#include "quorb_engine_status/limit.h"

namespace quorb::task::capacity {

namespace {

// Window length in minutes: 5 × 60 = 300 and 7 × 24 × 60 = 10080. A label not listed here gives no
// window, not a guessed one.
std::optional<std::uint64_t> refusal_window_minutes(std::string_view label) {
  if (label == "five_hour") return 300;
  if (label == "seven_day" || label == "seven_day_opus" || label == "seven_day_sonnet") return 10080;
  return std::nullopt;
}

}  // namespace

Refusal from_limit(Provider provider, const quorb_delegate::limit::Limit& limit, std::uint64_t observed_at) {
  using pellumbrix_loop::capacity::Kind;
  if (!limit.kind)
    return Refusal(provider, pellumbrix_loop::capacity::kind_of_message(limit.message), observed_at, limit.resets_at);
  Refusal refusal(provider, Kind::usage_limit, observed_at, limit.resets_at);
  refusal.window_minutes = refusal_window_minutes(*limit.kind);
  return refusal;
}

std::optional<Refusal> acp_refusal(Provider provider, const acp_client::wire::RpcError& error,
                                   std::uint64_t observed_at) {
  if (!error.limited() && !error.retryable()) return std::nullopt;
  // What the message itself says wins; the plain rate limit below has no reset time.
  if (auto found = detect(provider, error.message, observed_at)) return found;
  return Refusal(provider, pellumbrix_loop::capacity::Kind::rate_limit, observed_at, std::nullopt);
}

std::optional<Refusal> detect(Provider provider, std::string_view text, std::uint64_t observed_at) {
  // A carried refusal for another provider is passed over, and the text is then read line by line.
  if (auto carried = Refusal::carried(text); carried && carried->provider == provider) return carried;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Advances before the line is judged, so each `continue` below still makes progress.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::text::trim_white_space(line);
    if (line.empty()) continue;
    if (provider == Provider::codex) {
      if (auto codex = Refusal::codex(429, line, observed_at)) return codex;
    }
    if (!quorb_engine_status::limit::says_limited(line)) continue;
    return from_limit(provider, quorb_delegate::limit::Limit::from_message(provider.name(), line, observed_at),
                      observed_at);
  }
  return std::nullopt;
}

}  // namespace quorb::task::capacity
