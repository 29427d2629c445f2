#pragma once
// What one agent process reported, read from its raw output lines for the turn's
// bookkeeping: the final text, session id, model, token usage, cost and its basis,
// context size per message or step, and a usage or rate limit with its reset time.
// `classify` (quorb_delegate/delegate/executor.h) turns the summary, the process's ending
// and its error output into the turn's `Status`.
//
// A `SummaryReader` reads one process's lines in arrival order on one thread and is
// consumed by `finish`. Lines that are not JSON and fields of the wrong type are
// skipped; nothing here fails.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_box.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/limit.h"

namespace quorb_delegate::delegate {

inline constexpr std::string_view codex_cost_note =
    "A price estimate: Codex reports no cost. The rates are OpenAI's standard short-context list prices, supplied "
    "manually by the operator on 2026-09-22, not reported by Codex.";
inline constexpr std::string_view opencode_cost_note =
    "OpenCode's own figure: its model catalog's list prices for the tokens each step reported, summed over the steps.";

struct Summary {
  std::optional<std::uint64_t> turns;
  std::optional<double> cost_usd;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> duration_api_ms;
  std::optional<std::uint64_t> steps;
  std::optional<std::uint64_t> items;
  std::optional<limit::Limit> limit;
  std::vector<std::uint64_t> context;
  std::optional<std::string> text;
  std::optional<std::string> subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> version;
  std::optional<std::string> key_source;
  std::optional<platform::json::Box> usage;
  std::optional<platform::json::Box> model_usage;
  std::optional<std::string> cost_provenance;  // "price_estimate", "cli_list_price"
  std::optional<std::string> cost_note;
  std::optional<std::string> failure;  // "model_unavailable", "not_logged_in"
  bool result_seen = false;
  std::optional<bool> is_error;

  bool operator==(const Summary&) const = default;
};

// What the stream said about a limit before its end.
struct LimitEvidence {
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> at;  // unix seconds of the limit message
  std::optional<std::string> message;
  std::optional<std::uint64_t> resets_at;  // from a rejected rate-limit event
  // Whether a rejected rate-limit event came, and the type it named.
  bool event_seen = false;
  std::optional<std::string> kind;

  // None without a message; else the message's limit at `at` (or `now`), with the
  // status, and the event's reset time and type when one came.
  std::optional<limit::Limit> limit(std::string_view provider, std::uint64_t now) const;
};

class SummaryReader {
 public:
  // A reader of the agent's dialect; Codex and dravenhal keep the configured model
  // as it is, OpenCode only when it is not empty, Claude Code reads it from the
  // stream.
  static SummaryReader of(Agent agent, std::string_view model);

  // Reads one raw output line.
  void line(std::string_view raw);
  // The summary; `now` (unix seconds) dates limits that carry no time of their own.
  Summary finish(std::uint64_t now) &&;
  // The same with the system clock.
  Summary finish() &&;

 private:
  void claude_line(const nlohmann::ordered_json& value);
  void codex_line(const nlohmann::ordered_json& value);
  void opencode_line(const nlohmann::ordered_json& value);
  Summary finish_claude(std::uint64_t now);
  Summary finish_codex(std::uint64_t now);
  Summary finish_opencode(std::uint64_t now);

  Agent agent_ = Agent::Claude;
  Summary summary_;
  LimitEvidence evidence_;
  // Claude Code: message ids in order of first sight, with their largest token sums.
  std::vector<std::pair<std::string, std::uint64_t>> message_tokens_;
  // Codex and dravenhal.
  std::optional<std::string> last_error_;
  std::map<std::string, std::uint64_t> usage_sums_;
  std::uint64_t completed_turns_ = 0;
  std::uint64_t item_count_ = 0;
  bool turn_failed_ = false;
  // OpenCode.
  std::optional<std::string> reason_;
  std::optional<platform::json::Box> error_;
  std::uint64_t step_count_ = 0;
  double cost_sum_ = 0;
  std::uint64_t input_ = 0, output_ = 0, reasoning_ = 0, cache_read_ = 0, cache_write_ = 0;
};

// The estimated cost in dollars of Codex tokens for a model of the known price
// table (the name after its last "/"); none for any other model.
std::optional<double> codex_cost(std::string_view model, std::uint64_t input, std::uint64_t cached,
                                 std::uint64_t output);

// `classify`, which turns a summary into the turn's `Status`, is declared beside
// `Status` in quorb_delegate/delegate/executor.h.

}  // namespace quorb_delegate::delegate
