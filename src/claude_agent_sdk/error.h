#pragma once
// The one error type of the Claude agent SDK client. Each kind carries at most a
// text or a small value and has a fixed display text; the display is what callers
// show and what the control handlers put on the wire as an error answer's text, so
// it is part of the protocol. Errors are plain values, moved between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_agent_sdk::error {

class Error {
 public:
  enum class Kind {
    Spawn,                // failed to spawn claude process: {io}
    ExecutableNotFound,   // claude executable not found: {text}
    Json,                 // json error: {text}
    ProcessExited,        // process exited unexpectedly with code: Some(1) / None[; its last standard error lines: ...]
    StdinWrite,           // failed to write to stdin: {io}
    StdoutRead,           // failed to read from stdout: {io}
    Aborted,              // query aborted
    Protocol,             // invalid protocol message: {text}
    UnrecognizedMessage,  // unrecognized protocol message type=None: {line}
    ControlTimeout,       // control request timed out
    PermissionDenied,     // permission denied for tool: {tool}
    Initialization,       // initialization failed: {text}
    HookCallbackFailed,   // hook callback failed: {text}
    McpServer,            // MCP server error: {text}
    InvalidOptions,       // invalid query options: {text}
  };

  // The kinds that carry one text (an I/O or JSON error is carried as the text
  // the operating system or the JSON library gives for it).
  static Error spawn(std::string io_error) { return {Kind::Spawn, std::move(io_error)}; }
  static Error executable_not_found(std::string text) { return {Kind::ExecutableNotFound, std::move(text)}; }
  static Error json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Error stdin_write(std::string io_error) { return {Kind::StdinWrite, std::move(io_error)}; }
  static Error stdout_read(std::string io_error) { return {Kind::StdoutRead, std::move(io_error)}; }
  static Error protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static Error permission_denied(std::string tool) { return {Kind::PermissionDenied, std::move(tool)}; }
  static Error initialization(std::string text) { return {Kind::Initialization, std::move(text)}; }
  static Error hook_callback_failed(std::string text) { return {Kind::HookCallbackFailed, std::move(text)}; }
  static Error mcp_server(std::string text) { return {Kind::McpServer, std::move(text)}; }
  static Error invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  // The kinds without a text.
  static Error aborted() { return {Kind::Aborted, {}}; }
  static Error control_timeout() { return {Kind::ControlTimeout, {}}; }
  // The child is gone before it answered: its exit code (none: it ended by a
  // signal, or it is not known how it ended), the signal that ended it, and the last
  // lines of its standard error.
  static Error process_exited(std::optional<std::int32_t> code, std::vector<std::string> stderr_tail = {},
                              std::optional<std::int32_t> signal = std::nullopt);
  // A standard-output line that is not one JSON value: the whole line, unchanged,
  // and the message type when one is known.
  static Error unrecognized_message(std::string line, std::optional<std::string> message_type = std::nullopt);

  Kind kind() const { return kind_; }
  // The payload text: the line of an unrecognized message, the text of the text
  // kinds; empty for the others.
  const std::string& text() const { return text_; }
  const std::optional<std::string>& message_type() const { return message_type_; }
  std::optional<std::int32_t> exit_code() const { return exit_code_; }
  std::optional<std::int32_t> exit_signal() const { return exit_signal_; }
  // The last lines of a gone child's standard error (`ProcessExited`), oldest first.
  const std::vector<std::string>& stderr_tail() const { return stderr_tail_; }

  // The display text of the kind, filled with its payload.
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::string> message_type_;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::int32_t> exit_signal_;
  std::vector<std::string> stderr_tail_;
};

}  // namespace claude_agent_sdk::error
