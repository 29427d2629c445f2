#pragma once
// The stdio "stream-json" protocol spoken with Claude Code: one JSON object a line
// in both directions. This is its spine: the framing of the child's standard
// output into lines, the reading of one line into a `StdoutMessage` (a control
// line, a keep-alive or a conversation message), and the writing of one
// `StdinMessage` as compact JSON.
//
// Reading never stops the conversation: only a line that is not exactly one JSON
// value gives an error (`UnrecognizedMessage`, carrying the whole line); every line
// that is JSON gives a message, and one that cannot be read as its kind is kept
// whole as a raw message with its `type` text. A key that a line gives twice keeps
// its last value in the place of its first.
//
// Everything here is a pure function of one line or one message, apart from
// `LineFramer`, which one reader owns; no shared state, no threads.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/protocol/control.h"
#include "claude_agent_sdk/protocol/messages.h"
#include "claude_agent_sdk/protocol/value.h"

namespace claude_agent_sdk::protocol {

// The keep-alive line: {"type":"keep_alive"}; other keys are skipped on reading.
struct KeepAliveMessage {
  static std::expected<KeepAliveMessage, std::string> from_json(const Json& value);
  bool operator==(const KeepAliveMessage&) const = default;
};

// A well-formed control request whose subtype the protocol does not list: its id,
// the text at "/request/subtype" (empty when that is not a string) and the line.
struct UnsupportedControlRequest {
  std::string request_id;
  std::string subtype;
  JsonValue value;
  bool operator==(const UnsupportedControlRequest&) const = default;
};

// One line of standard output after framing.
struct StdoutMessage {
  using Message = std::variant<messages::SdkMessage, control::SdkControlRequest, control::SdkControlResponse,
                               control::SdkControlCancelRequest, UnsupportedControlRequest, KeepAliveMessage>;
  Message message;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&message);
  }
  const messages::SdkMessage* sdk() const { return as<messages::SdkMessage>(); }

  // One line (without its line end) read as exactly one JSON value, white space
  // around it allowed, then dispatched; a line that is not JSON is the error.
  static std::expected<StdoutMessage, error::Error> parse_jsonl(std::string_view line);
  // The dispatch by "type"; never fails.
  static StdoutMessage from_wire_value(Json&& value);
  // The value kept as a raw conversation message.
  static StdoutMessage unknown_sdk(Json&& value);
  bool operator==(const StdoutMessage&) const = default;
};

// The transport's entry point: what `StdoutMessage::parse_jsonl` does.
std::expected<StdoutMessage, error::Error> parse_stdout_line(std::string_view line);

// One line for standard input.
struct StdinMessage {
  using Message =
      std::variant<messages::SdkUserMessage, control::SdkControlRequest, control::SdkControlResponse, KeepAliveMessage>;
  Message message;

  // Appends the compact JSON object, without a line end; never fails.
  void append_compact(std::string& out) const;
  std::string to_compact() const;
  bool operator==(const StdinMessage&) const = default;
};

// Cuts a byte stream into lines: a line ends at "\n", which is dropped with a "\r"
// before it; empty lines are skipped; a line has no length limit. Only the
// unfinished last line is kept between feeds, so memory stays bounded by the
// longest line, not by the stream. Owned by one reader.
class LineFramer {
 public:
  // Calls `on_line(std::string_view)` for each complete line in `bytes`, in order.
  // The view is valid only during the call.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      if (pending_.empty()) {
        emit(bytes.substr(0, end), on_line);
      } else {
        pending_.append(bytes.substr(0, end));
        emit(pending_, on_line);
        pending_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
  }

  // At the end of the stream: the unfinished last line, when it is not empty.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    emit(pending_, on_line);
    pending_.clear();
  }

  // Bytes held for the unfinished line.
  std::size_t pending_size() const { return pending_.size(); }

 private:
  template <class OnLine>
  static void emit(std::string_view line, OnLine& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) on_line(line);
  }

  std::string pending_;
};

}  // namespace claude_agent_sdk::protocol
