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
#include "platform/record_table.h"

namespace claude_agent_sdk::protocol {

namespace {

constexpr std::string_view keep_alive_type = "keep_alive";
constexpr rec::Member keep_alive_members[] = {rec::constant<keep_alive_type>("type")};
constexpr rec::Table<KeepAliveMessage> keep_alive_table{{"KeepAliveMessage"}, keep_alive_members};

}  // namespace

std::expected<KeepAliveMessage, std::string> KeepAliveMessage::from_json(const Json& value) {
  return rec::read(value, keep_alive_table);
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

StdoutMessage StdoutMessage::unknown_sdk(Json&& value) {
  std::string type = messages::raw_message_type(value);
  return StdoutMessage{messages::SdkMessage{messages::RawSdkMessage{std::move(type), JsonValue(std::move(value))}}};
}

namespace {

enum class LineKind { Sdk, KeepAlive, ControlRequest, ControlResponse, ControlCancelRequest };

// The kind a line's "type" names; a conversation message for anything else.
LineKind line_kind_of(const Json& value) {
  if (!value.is_object()) return LineKind::Sdk;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (key != "type") continue;
    if (!member.is_string()) return LineKind::Sdk;
    const auto& type = member.get_ref<const Json::string_t&>();
    if (type == "keep_alive") return LineKind::KeepAlive;
    if (type == "control_request") return LineKind::ControlRequest;
    if (type == "control_response") return LineKind::ControlResponse;
    if (type == "control_cancel_request") return LineKind::ControlCancelRequest;
    return LineKind::Sdk;
  }
  return LineKind::Sdk;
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

// Reads `value` as a `Record`, which takes the JSON values it holds out of `value`
// when `take` is set.
template <class Record, class Read>
std::optional<Record> read_taking(const Json& value, bool take, Read read) {
  reading::TakeJsonValues taking(take);
  auto r = read(value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The dispatch of one line's value. With the line's text at hand, the records take
// the JSON values out of `value` instead of copying them; wherever the whole value
// is kept after a read (a raw message, an unsupported request), it is read again
// from the text, since a read that failed may have spent parts of it.
StdoutMessage dispatch_line_value(Json&& value, const std::string_view* line) {
  const bool take = line != nullptr;
  auto whole = [&]() -> Json {
    if (take) {
      if (auto again = read_line_value(*line)) return std::move(*again);
    }
    return std::move(value);
  };
  switch (line_kind_of(value)) {
    case LineKind::KeepAlive:
      if (KeepAliveMessage::from_json(value)) return StdoutMessage{KeepAliveMessage{}};
      return StdoutMessage::unknown_sdk(whole());
    case LineKind::ControlRequest: {
      auto request = read_taking<control::SdkControlRequest>(value, take, &control::SdkControlRequest::from_json);
      if (!request) return StdoutMessage::unknown_sdk(whole());
      if (!request->request.is_unsupported()) return StdoutMessage{std::move(*request)};
      Json line_value = whole();
      std::string subtype = unsupported_subtype_text(line_value);
      return StdoutMessage{UnsupportedControlRequest{std::move(request->request_id), std::move(subtype),
                                                     JsonValue(std::move(line_value))}};
    }
    case LineKind::ControlResponse: {
      auto response = read_taking<control::SdkControlResponse>(value, take, &control::SdkControlResponse::from_json);
      if (!response) return StdoutMessage::unknown_sdk(whole());
      return StdoutMessage{std::move(*response)};
    }
    case LineKind::ControlCancelRequest: {
      auto cancel = control::SdkControlCancelRequest::from_json(value);
      if (!cancel) return StdoutMessage::unknown_sdk(whole());
      return StdoutMessage{std::move(*cancel)};
    }
    case LineKind::Sdk: break;
  }
  auto known = read_taking<messages::KnownSdkMessage>(value, take, &messages::KnownSdkMessage::from_json);
  if (known) return StdoutMessage{messages::SdkMessage{std::move(*known)}};
  return StdoutMessage::unknown_sdk(whole());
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
  return dispatch_line_value(std::move(*value), &line);
}

std::expected<StdoutMessage, error::Error> parse_stdout_line(std::string_view line) {
  return StdoutMessage::parse_jsonl(line);
}

StdoutMessage StdoutMessage::from_wire_value(Json&& value) { return dispatch_line_value(std::move(value), nullptr); }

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
