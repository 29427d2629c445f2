#pragma once
// The normalised events of an agent's output stream, as the delegate's session
// reports them in stream order: a session started, a command started or
// completed, a file changed, the agent said something, its usage so far, the
// session ended. `seq` counts events from 1; `line` is the output line the event
// came from and `offset` its byte offset when known. Plain data.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/json_box.h"

namespace quorb_delegate::stream {

namespace kind {
struct SessionStarted {
  std::string session_id;
};
struct CommandStarted {
  std::string command;
};
struct CommandCompleted {
  std::string command;
  std::optional<std::int64_t> exit_code;
  std::string output;
};
struct ArtifactChanged {
  std::string path;
  std::string change;
};
struct AssistantClaim {
  std::string text;
};
struct UsageUpdate {
  platform::json::Box usage;
};
struct SessionEnded {
  std::optional<std::string> error;
  std::optional<std::string> result;
};
}  // namespace kind

using Kind = std::variant<kind::SessionStarted, kind::CommandStarted, kind::CommandCompleted, kind::ArtifactChanged,
                          kind::AssistantClaim, kind::UsageUpdate, kind::SessionEnded>;

struct Event {
  std::uint64_t seq = 0;
  std::uint64_t line = 0;
  std::optional<std::uint64_t> offset;
  Kind kind;
};

}  // namespace quorb_delegate::stream
