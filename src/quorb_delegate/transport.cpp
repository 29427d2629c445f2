// Telling a Codex stream that only reconnects from one that works.
#include "quorb_delegate/transport.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "quorb_engine_status/limit.h"

namespace quorb_delegate::transport {

namespace {

// Keep these in lower case: `line` searches a lowered copy of the message, so an entry with a
// capital would never match.
constexpr std::array<std::string_view, 6> connection_error_phrases = {
    "reconnecting",          "stream disconnected",      "connection failed",
    "error sending request", "invalid peer certificate", "falling back from websockets",
};

// The message of an error line: "message" of an "error" event, "/item/message" of
// an error item. `reset` tells that the line shows other activity.
const nlohmann::ordered_json* transport_error_message(const nlohmann::ordered_json& value, const std::string& type,
                                                      bool& reset) {
  using platform::json::member_at;
  if (type == "error") return member_at(value, {"message"});
  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    const auto* item_type = member_at(value, {"item", "type"});
    // The string check must come first, since `get_ref` throws on another type. An item whose type
    // is absent or not a string therefore counts as activity below.
    if (item_type != nullptr && item_type->is_string() && item_type->get_ref<const std::string&>() == "error") {
      return member_at(value, {"item", "message"});
    }
    reset = true;
    return nullptr;
  }
  // These must be named here: any type that reaches the end, unknown ones included, ends the
  // streak.
  if (type == "thread.started" || type == "turn.started") return nullptr;
  reset = true;
  return nullptr;
}

}  // namespace

void Watch::line(std::string_view raw, std::uint64_t at) {
  const auto value = platform::json::read_text(raw);
  if (!value || !value->is_object()) return;
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return;
  bool reset = false;
  const auto* message = transport_error_message(*value, type->get_ref<const std::string&>(), reset);
  // `progressed` stays set when a later streak begins; only the streak's own fields are cleared.
  if (reset) {
    progressed = true;
    since.reset();
    last_error.reset();
    errors = 0;
    return;
  }
  if (message == nullptr || !message->is_string()) return;
  const auto& text = message->get_ref<const std::string&>();
  // Tested before the phrases, so a limit message that also contains one of them neither starts a
  // streak nor adds to it.
  if (quorb_engine_status::limit::says_limited(text)) return;
  const auto lowered = platform::text::lower_for_ascii_search(text);
  bool hit = false;
  for (const auto phrase : connection_error_phrases) hit = hit || lowered.find(phrase) != std::string::npos;
  if (!hit) return;
  // Later errors keep the first clock, so the streak's age counts from its start.
  if (!since) since = at;
  ++errors;
  last_error = text;
}

std::optional<std::string> Watch::expired(std::uint64_t now) const {
  if (!since) return std::nullopt;
  // A clock behind `since` gives 0 instead of wrapping round. With `since` 10'000 and the default
  // `stall_ms`, 189'999 yields none and 190'000 reports 180 s, even if no line arrived in between.
  const auto lasted = now > *since ? now - *since : 0;
  if (lasted < stall_ms) return std::nullopt;
  return fmt::format("Codex reported only connection errors for {} s ({} errors); the last: {}", lasted / 1000, errors,
                     last_error.value_or("none"));
}

}  // namespace quorb_delegate::transport
