#pragma once
// The approval step: one action a coding agent wants to take, put to the task's
// person before it may run: the tool, what it would do, where, and the agent's
// reason. Plain data with its JSON form and its bounds check; any thread may use
// its own copy.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorb::task::interaction {

inline constexpr std::string_view step_schema = "velquarine.quorb.approval-step.v1";

struct Step {
  std::string schema = std::string(step_schema);
  std::string tool;
  std::string command;
  std::string cwd;
  std::string reason;

  // Within the bounds: the schema exactly; tool trimmed non-empty, at most 64
  // bytes, no control character; command trimmed non-empty, at most 512 bytes,
  // no control character but tab, line feed and carriage return; cwd trimmed
  // non-empty, at most 512 bytes, no control character, starting with "/";
  // reason at most 512 bytes, control characters as in command.
  bool valid() const;

  // {"schema", "tool", "command", "cwd", "reason"} in this order.
  nlohmann::ordered_json to_json() const;
  static std::expected<Step, std::string> from_json(const nlohmann::ordered_json& value);

  bool operator==(const Step&) const = default;
};

}  // namespace quorb::task::interaction
