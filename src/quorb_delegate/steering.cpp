/*
 * Keeps the fixed steering descriptions and turns them into JSON. A lookup by agent name ends in
 * one of four function-local constants; the three for ACP agents go through one helper that fills
 * in their shared values and wording. Enum values become text through the overloads here, which
 * the JSON writer uses, and acknowledgment text can also be read back.
 */
#include "quorb_delegate/steering.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quorb_delegate::steering {

namespace {

// Indexed by the enum's numeric value, so the order must match the declaration of Acknowledgment:
// next_turn_start is 2 and finds the third text. A new enumerator needs its text at the same
// position, or to_string reads the wrong entry or past the end.
constexpr std::array<std::string_view, 5> acknowledgment_texts = {"engine_replay", "turn_answer", "next_turn_start",
                                                                  "input_written", "none"};

Steering acp_steering(std::string adapter, std::string_view agent) {
  return Steering{
      std::move(adapter),
      Native::turn_boundary,
      Emulation::cancel_and_continue,
      Acknowledgment::next_turn_start,
      {"ACP v1 takes one session/prompt at a time; a running turn takes no message.",
       "A new turn reattaches the same " + std::string(agent) + " session with session/load and prompts it.",
       "Emulation sends session/cancel, stops the process group, and continues in the next turn."}};
}

}  // namespace

std::string_view to_string(Native native) {
  switch (native) {
    case Native::mid_turn: return "mid_turn";
    case Native::turn_boundary: return "turn_boundary";
    case Native::unsupported: break;
  }
  return "unsupported";
}

std::string_view to_string(Emulation) { return "cancel_and_continue"; }

std::string_view to_string(Acknowledgment acknowledgment) {
  return acknowledgment_texts[static_cast<std::size_t>(acknowledgment)];
}

std::optional<Acknowledgment> parse_acknowledgment(std::string_view text) {
  for (std::size_t i = 0; i < acknowledgment_texts.size(); ++i) {
    // The index turns straight back into the enumerator, the reverse of to_string; matching is
    // exact, so "None" yields nothing.
    if (acknowledgment_texts[i] == text) return static_cast<Acknowledgment>(i);
  }
  return std::nullopt;
}

Json to_json(Acknowledgment acknowledgment) { return Json(to_string(acknowledgment)); }

Json Steering::to_json() const {
  Json out = Json::object();
  out["adapter"] = adapter;
  out["native"] = to_string(native);
  out["emulation"] = emulation ? Json(to_string(*emulation)) : Json(nullptr);
  out["acknowledgment"] = to_string(acknowledgment);
  Json list = Json::array();
  for (const auto& limitation : limitations) list.push_back(limitation);
  out["limitations"] = std::move(list);
  return out;
}

const Steering& repository() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // across calls.
  static const Steering value{"pellumbrix-repository",
                              Native::turn_boundary,
                              Emulation::cancel_and_continue,
                              Acknowledgment::next_turn_start,
                              {"A run reads its instructions once, at admission.",
                               "Emulation stops the running turn and starts the next turn with the message."}};
  return value;
}

const Steering& grok() {
  static const Steering value = acp_steering("grok-acp", "Grok Build");
  return value;
}

const Steering& opencode() {
  static const Steering value = acp_steering("opencode-acp", "OpenCode");
  return value;
}

const Steering& devin() {
  static const Steering value = acp_steering("devin-acp", "Devin");
  return value;
}

const Steering& for_agent(std::string_view name) {
  if (name == "grok") return grok();
  if (name == "opencode") return opencode();
  if (name == "devin") return devin();
  // Unknown and differently cased names, such as "Grok", end here.
  return repository();
}

}  // namespace quorb_delegate::steering
