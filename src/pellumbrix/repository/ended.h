#pragma once
// The ended-turn record of every agent turn (Devin, OpenCode, Grok Build, the
// Claude agent SDK, the lean sessions and Quorb V1): what the stage runner reads
// of a turn that ended without a usage or rate-limit refusal. Plain data; the
// engines fill it, the runner reads it on its own thread.
//
// The three ACP stages fill the session record (`engine` set: "devin-acp",
// "opencode-acp" or "grok-acp"): the agent's stop reason, its refused tool, its
// reply, counts and statistics. For such a record `ending`, `stop_message` and
// `summary` read those fields. The other stages leave `engine` empty and describe
// their ending with `stop`, `details` and `stop_note`.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "acp_client/wire.h"
#include "platform/json_box.h"

namespace pellumbrix::repository::devin {

struct Ended {
  enum class Asked { none, question, approval };
  // How the agent stopped (the stages without an ACP session).
  enum class Stop { normal, refused, cancelled, incomplete };

  std::optional<double> usd;         // the turn's dollar amount, when known (the agent's reported cost)
  std::optional<std::string> error;  // what kept the turn from running or finishing
  bool ended_turn = false;           // the recipe's watch ended the turn: its checks passed
  Asked asked = Asked::none;
  Stop stop = Stop::incomplete;
  platform::json::Box details = platform::json::Box::object();  // the engine's own summary members
  std::optional<std::string> stop_note;                         // the engine's sentence on how the turn stopped

  // ---- the ACP session record ----
  std::string engine;  // "devin-acp", "opencode-acp", "grok-acp"; empty for the other stages
  std::string label;   // "Devin", "OpenCode", "Grok Build"
  std::optional<std::string> session;
  bool resumed = false;
  std::optional<std::string> model;                         // the model the agent reported
  std::optional<acp_client::wire::StopReason> stop_reason;  // none: the prompt got no answer
  std::optional<std::string> refused;                       // the first refused permission request
  std::string message;                                      // the agent's last reply text
  std::uint64_t tool_calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::map<std::string, double> turn_stats;

  // A session record of `engine` for the agent `label`, nothing else set.
  static Ended acp(std::string engine, std::string label);
  bool is_acp() const { return !engine.empty(); }

  // The finish reason and completion flag, in this order of precedence:
  // cancelled (or the host's fault), asked (without an error), checks passed,
  // model finished, then refused, cancelled by the agent, or incomplete.
  std::pair<std::string, bool> ending(bool cancelled) const;
  // A session record: {"engine", "session", "resumed", "model", "stop_reason",
  // "error", "refused", "tool_calls", "usage", "cost_usd", "asked",
  // "cost_unknown"}. Otherwise the engine's members, then "usd", "error" and
  // "asked".
  nlohmann::ordered_json summary() const;
  // How the turn stopped, as a sentence, when there is one to say.
  std::optional<std::string> stop_message(bool cancelled) const;
};

// `ending`, `stop_message` and `summary` of a session record.
std::pair<std::string, bool> session_ending(const Ended& ended, bool stopping);
std::optional<std::string> session_stop_message(const Ended& ended, bool stopping);
nlohmann::ordered_json session_summary(const Ended& ended);

}  // namespace pellumbrix::repository::devin

namespace pellumbrix::repository {
using Ended = devin::Ended;
}  // namespace pellumbrix::repository
