/*
 * Builds the two kinds of error that need more than the single text field, and turns an error of
 * any kind into its display sentence. The builders construct the error first and then fill the
 * optional fields; message() reads those fields back only under the kind they belong to.
 */
#include "claude_agent_sdk/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text.h"

namespace claude_agent_sdk::error {

// The text stays empty, since all the detail sits in the code, the signal and the tail. Code and
// signal are independent: either, both or neither may be set.
Error Error::process_exited(std::optional<std::int32_t> code, std::vector<std::string> stderr_tail,
                            std::optional<std::int32_t> signal) {
  Error e(Kind::ProcessExited, {});
  e.exit_code_ = code;
  e.exit_signal_ = signal;
  e.stderr_tail_ = std::move(stderr_tail);
  return e;
}

Error Error::unrecognized_message(std::string line, std::optional<std::string> message_type) {
  Error e(Kind::UnrecognizedMessage, std::move(line));
  e.message_type_ = std::move(message_type);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Spawn: return "failed to spawn claude process: " + text_;
    case Kind::ExecutableNotFound: return "claude executable not found: " + text_;
    case Kind::Json: return "json error: " + text_;
    case Kind::ProcessExited: {
      // Code 1 with the tail lines a and b gives "process exited unexpectedly with code: Some(1);
      // its last standard error lines: a | b". No code but signal 9 gives "process exited
      // unexpectedly with code: None (ended by signal 9)".
      std::string out = exit_code_ ? fmt::format("process exited unexpectedly with code: Some({})", *exit_code_)
                                   : std::string("process exited unexpectedly with code: None");
      if (exit_signal_) out += fmt::format(" (ended by signal {})", *exit_signal_);
      if (!stderr_tail_.empty()) {
        out += fmt::format("; its last standard error lines: {}", fmt::join(stderr_tail_, " | "));
      }
      return out;
    }
    case Kind::StdinWrite: return "failed to write to stdin: " + text_;
    case Kind::StdoutRead: return "failed to read from stdout: " + text_;
    case Kind::Aborted: return "query aborted";
    case Kind::Protocol: return "invalid protocol message: " + text_;
    case Kind::UnrecognizedMessage: {
      // The type in its debug form: None, or Some("text") with the text escaped.
      const std::string type = message_type_ ? "Some(" + platform::text::debug_quoted(*message_type_) + ")"
                                             : std::string("None");
      return fmt::format("unrecognized protocol message type={}: {}", type, text_);
    }
    case Kind::ControlTimeout: return "control request timed out";
    case Kind::PermissionDenied: return "permission denied for tool: " + text_;
    case Kind::Initialization: return "initialization failed: " + text_;
    case Kind::HookCallbackFailed: return "hook callback failed: " + text_;
    case Kind::McpServer: return "MCP server error: " + text_;
    case Kind::InvalidOptions: return "invalid query options: " + text_;
  }
  // The switch has no default, so a compiler can warn when a new kind lacks its sentence; a value
  // outside the listed kinds falls through to the bare text.
  return text_;
}

}  // namespace claude_agent_sdk::error
