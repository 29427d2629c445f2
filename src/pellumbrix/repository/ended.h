#pragma once
// The ended-turn record of every agent turn (Devin, OpenCode, Grok Build, the
// Claude agent SDK, the lean sessions and Quorb V1): what the stage runner reads
// of a turn that ended without a usage or rate-limit refusal. Plain data; the
// engines fill it, the runner reads it on its own thread.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>

#include "platform/json_box.h"

namespace pellumbrix::repository::devin {

struct Ended {
  enum class Asked { none, question, approval };
  // How the agent stopped.
  enum class Stop { normal, refused, cancelled, incomplete };

  std::optional<double> usd;            // the turn's dollar amount, when known
  std::optional<std::string> error;     // what went wrong, when something did
  bool ended_turn = false;              // the recipe's watch ended the turn: its checks passed
  Asked asked = Asked::none;
  Stop stop = Stop::incomplete;
  platform::json::Box details = platform::json::Box::object();  // the engine's own summary members
  std::optional<std::string> stop_note;  // the engine's sentence on how the turn stopped

  // The finish reason and completion flag, in this order of precedence:
  // cancelled, asked (without an error), checks passed, model finished, then
  // refused, cancelled by the agent, or incomplete.
  std::pair<std::string, bool> ending(bool cancelled) const;
  // The turn summary: the engine's members, then "usd", "error" and "asked".
  nlohmann::ordered_json summary() const;
  // How the turn stopped, as a sentence, when there is one to say.
  std::optional<std::string> stop_message(bool cancelled) const;
};

}  // namespace pellumbrix::repository::devin

namespace pellumbrix::repository {
using Ended = devin::Ended;
}  // namespace pellumbrix::repository
