// Fuzz target for Claude Code's stdio protocol: the first byte picks the reader,
// the rest is its input. A line of standard output always gives a message or the
// one not-JSON error, never a crash; the control records read any JSON value into
// a record or an error. What is read and written again reads back the same.
//
//   build-fuzz/fuzz/fuzz_claude_stdio -max_total_time=300 -rss_limit_mb=2048 /tmp/corpus-claude
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "claude_agent_sdk/protocol.h"
#include "dispatch.h"
#include "nostr/contracts/json.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace {

using fuzz::trap;
namespace protocol = claude_agent_sdk::protocol;
namespace control = claude_agent_sdk::protocol::control;
namespace messages = claude_agent_sdk::protocol::messages;
using Json = nlohmann::ordered_json;

// A written control request reads back as the same request.
void control_request_round_trip(const control::SdkControlRequest& request) {
  const std::string text = platform::json::compact(request.to_json());
  auto value = platform::json::read_text(text);
  trap(value.has_value());
  auto again = control::SdkControlRequest::from_json(*value);
  trap(again.has_value() && *again == request);
}

void control_response_round_trip(const control::SdkControlResponse& response) {
  const std::string text = platform::json::compact(response.to_json());
  auto value = platform::json::read_text(text);
  trap(value.has_value());
  auto again = control::SdkControlResponse::from_json(*value);
  trap(again.has_value() && *again == response);
}

// One line of standard output.
void stdout_line(std::string_view bytes) {
  auto parsed = protocol::parse_stdout_line(bytes);
  auto lenient = platform::json::read_text(bytes);
  if (!parsed) {
    // Only a line that is not one JSON value is an error, and it carries the line.
    trap(parsed.error().kind() == claude_agent_sdk::error::Error::Kind::UnrecognizedMessage);
    trap(parsed.error().text() == bytes);
    trap(!lenient.has_value() || bytes.find('\0') != std::string_view::npos);
    return;
  }
  trap(lenient.has_value());
  // The fast strict reading agrees with the lenient one wherever it accepts.
  if (auto strict = nostr::contracts::json::parse_strict_bounded(bytes, bytes.size())) {
    trap(platform::json::compact(*strict) == platform::json::compact(*lenient));
  }
  // Reading the line's value again gives the same message.
  auto again = protocol::StdoutMessage::from_wire_value(Json(*lenient));
  trap(again == *parsed);

  if (const auto* request = parsed->as<control::SdkControlRequest>()) control_request_round_trip(*request);
  if (const auto* response = parsed->as<control::SdkControlResponse>()) control_response_round_trip(*response);
  if (const auto* raw = parsed->sdk() ? parsed->sdk()->raw() : nullptr) {
    trap(*raw->value == *lenient);
  }
  if (const auto* user = parsed->sdk() ? parsed->sdk()->as<messages::SdkUserMessage>() : nullptr) {
    auto back = messages::SdkUserMessage::from_json(user->to_json());
    trap(back.has_value() && *back == *user);
  }
  if (const auto* limit = parsed->sdk() ? parsed->sdk()->as<messages::SdkRateLimitEvent>() : nullptr) {
    auto back = messages::SdkRateLimitInfo::from_json(limit->rate_limit_info.to_json());
    trap(back.has_value() && *back == limit->rate_limit_info);
  }
  if (const auto* result = parsed->sdk() ? parsed->sdk()->as<messages::SdkResultMessage>() : nullptr) {
    const messages::Usage& usage = result->success() ? result->success()->usage : result->error()->usage;
    auto back = messages::Usage::from_json(usage.to_json());
    trap(back.has_value() && *back == usage);
  }
}

// Any JSON value offered to the control records' readers.
void control_records(std::string_view bytes) {
  auto value = platform::json::read_text(bytes);
  if (!value) return;
  if (auto r = control::SdkControlRequest::from_json(*value)) control_request_round_trip(*r);
  if (auto r = control::SdkControlRequest::from_buffered(*value)) control_request_round_trip(*r);
  if (auto r = control::SdkControlResponse::from_json(*value)) control_response_round_trip(*r);
  (void)control::SdkControlCancelRequest::from_json(*value);
  if (auto body = control::ControlRequestData::from_json(*value)) {
    control_request_round_trip(control::SdkControlRequest{"fuzz", std::move(*body)});
  }
  if (auto update = control::PermissionUpdate::from_json(*value)) {
    auto back = control::PermissionUpdate::from_json(update->to_json());
    trap(back.has_value() && *back == *update);
    // An allow answer carrying the update is capped, never lost.
    auto capped = control::PermissionResult{control::PermissionResult::Allow{
                                                {}, std::vector<control::PermissionUpdate>{*update}, "t", {}}}
                      .within_limits();
    trap(std::holds_alternative<control::PermissionResult::Allow>(capped.decision) ==
         (update->entries() <= control::PermissionResult::update_entry_limit));
  }
  (void)messages::SdkSystemMessage::from_json(*value);
  (void)messages::KnownSdkMessage::from_json(*value);
}

using fuzz::Target;

constexpr Target targets[] = {
    stdout_line,
    control_records,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
