// Reading a line of Claude Code's standard output and writing a line for its
// standard input.
#include "claude_agent_sdk/protocol.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <optional>

#include "claude_agent_sdk/protocol/reading.h"
#include "nostr/contracts/json.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"

namespace claude_agent_sdk::protocol {

std::expected<KeepAliveMessage, std::string> KeepAliveMessage::from_json(const Json& value) {
  const std::array fields = {
      rec::Field{"type", rec::Presence::Required, [](const Json& v) -> std::expected<void, std::string> {
                   constexpr std::array<std::string_view, 1> keep_alive = {"keep_alive"};
                   auto r = rec::variant(v, keep_alive);
                   if (!r) return std::unexpected(std::move(r.error()));
                   return {};
                 }},
  };
  auto r = rec::read(value, {"KeepAliveMessage"}, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return KeepAliveMessage{};
}

namespace {

// The line's JSON value. A line read by the lenient reader keeps the last value of a
// repeated key. The strict reader gives the same value for every text it accepts
// (it refuses repeated keys, integers past 2^53, deep nesting and a byte-order
// mark, all of which the lenient reader then reads) and is several times faster, so
// it reads first and the lenient reader only reads what it refuses.
std::optional<Json> read_line_value(std::string_view line) {
  if (auto strict = nostr::contracts::json::parse_strict_bounded(line, line.size())) return std::move(*strict);
  auto lenient = platform::json::read_text(line);
  if (!lenient) return std::nullopt;
  return std::move(*lenient);
}

}  // namespace

std::expected<StdoutMessage, error::Error> StdoutMessage::parse_jsonl(std::string_view line) {
  // A NUL byte is never JSON (inside a string it would have to be escaped); the
  // JSON library would take one as the end of the text and accept what came
  // before it.
  if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
    return std::unexpected(error::Error::unrecognized_message(std::string(line)));
  }
  auto value = read_line_value(line);
  if (!value) return std::unexpected(error::Error::unrecognized_message(std::string(line)));
  return from_wire_value(std::move(*value));
}

std::expected<StdoutMessage, error::Error> parse_stdout_line(std::string_view line) {
  return StdoutMessage::parse_jsonl(line);
}

StdoutMessage StdoutMessage::unknown_sdk(Json&& value) {
  std::string type = messages::raw_message_type(value);
  return StdoutMessage{messages::SdkMessage{messages::RawSdkMessage{std::move(type), JsonValue(std::move(value))}}};
}

namespace {

// The "type" text of an object, or nothing.
const std::string* line_type_of(const Json& value) {
  if (!value.is_object()) return nullptr;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (key == "type") return member.is_string() ? &member.get_ref<const Json::string_t&>() : nullptr;
  }
  return nullptr;
}

// The text at "/request/subtype", or empty.
std::string unsupported_subtype_text(const Json& value) {
  const auto& members = value.get_ref<const Json::object_t&>();
  for (const auto& [key, request] : members) {
    if (key != "request" || !request.is_object()) continue;
    for (const auto& [name, subtype] : request.get_ref<const Json::object_t&>()) {
      if (name == "subtype" && subtype.is_string()) return subtype.get_ref<const Json::string_t&>();
    }
  }
  return {};
}

}  // namespace

StdoutMessage StdoutMessage::from_wire_value(Json&& value) {
  const std::string* type = line_type_of(value);
  if (type == nullptr) return StdoutMessage{messages::SdkMessage::from_wire_value(std::move(value))};
  if (*type == "keep_alive") {
    if (KeepAliveMessage::from_json(value)) return StdoutMessage{KeepAliveMessage{}};
    return unknown_sdk(std::move(value));
  }
  if (*type == "control_request") {
    auto request = control::SdkControlRequest::from_json(value);
    if (!request) return unknown_sdk(std::move(value));
    if (request->request.is_unsupported()) {
      std::string subtype = unsupported_subtype_text(value);
      return StdoutMessage{UnsupportedControlRequest{std::move(request->request_id), std::move(subtype),
                                                     JsonValue(std::move(value))}};
    }
    return StdoutMessage{std::move(*request)};
  }
  if (*type == "control_response") {
    auto response = control::SdkControlResponse::from_json(value);
    if (!response) return unknown_sdk(std::move(value));
    return StdoutMessage{std::move(*response)};
  }
  if (*type == "control_cancel_request") {
    auto cancel = control::SdkControlCancelRequest::from_json(value);
    if (!cancel) return unknown_sdk(std::move(value));
    return StdoutMessage{std::move(*cancel)};
  }
  return StdoutMessage{messages::SdkMessage::from_wire_value(std::move(value))};
}

void StdinMessage::append_compact(std::string& out) const {
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, KeepAliveMessage>) {
          out += R"({"type":"keep_alive"})";
        } else {
          m.append_compact(out);
        }
      },
      message);
}

std::string StdinMessage::to_compact() const {
  std::string out;
  append_compact(out);
  return out;
}

}  // namespace claude_agent_sdk::protocol
