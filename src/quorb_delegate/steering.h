#pragma once
// How a running agent session can be steered: natively or not, the emulation used
// otherwise, how a steer is acknowledged, and the adapter's limitations in words.
// The repository adapter publishes one description among its capabilities, and the
// note of a consumed correction quotes the repository description's adapter and
// acknowledgment.
//
// The four descriptions are fixed values; callers copy them. Writing never fails:
// {"adapter", "native", "emulation" (null when absent, never left out),
// "acknowledgment", "limitations"} in this order. Pure; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_delegate::steering {

using Json = nlohmann::ordered_json;

enum class Native { mid_turn, turn_boundary, unsupported };
enum class Emulation { cancel_and_continue };
enum class Acknowledgment { engine_replay, turn_answer, next_turn_start, input_written, none };

std::string_view to_string(Native native);                  // "mid_turn", "turn_boundary", "unsupported"
std::string_view to_string(Emulation emulation);            // "cancel_and_continue"
std::string_view to_string(Acknowledgment acknowledgment);  // "engine_replay", ... "none"
std::optional<Acknowledgment> parse_acknowledgment(std::string_view text);
Json to_json(Acknowledgment acknowledgment);  // the JSON string alone

struct Steering {
  std::string adapter;
  Native native = Native::unsupported;
  std::optional<Emulation> emulation;
  Acknowledgment acknowledgment = Acknowledgment::none;
  std::vector<std::string> limitations;

  Json to_json() const;
  bool operator==(const Steering&) const = default;
};

// The four descriptions: adapters "pellumbrix-repository", "grok-acp",
// "opencode-acp" and "devin-acp".
const Steering& repository();
const Steering& grok();
const Steering& opencode();
const Steering& devin();
// The description an agent name publishes: "grok", "opencode" and "devin" their
// own, any other name the repository description.
const Steering& for_agent(std::string_view name);

}  // namespace quorb_delegate::steering
