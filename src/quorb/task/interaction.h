#pragma once
// An approval step: one action a coding agent wants to take, put to the task's
// person before it may run (the tool, what it would do, where, and the agent's
// reason), with its bounds check and its risk level.
//
// Reading is closed: an unknown key, a repeated key, a missing required key or a
// value that is not a string is refused with the record reader's message; a
// missing `reason` reads as "". Writing gives all five keys in declaration order.
// Plain values; every function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "quorb_access/zembrel.h"

namespace quorb::task::interaction {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view step_schema = "velquarine.quorb.approval-step.v1";

struct Step {
  std::string schema = std::string(step_schema);
  std::string tool;
  std::string command;
  std::string cwd;
  std::string reason;

  // Within the bounds: the schema exactly; tool, command and cwd not blank, at
  // most 64, 512 and 512 bytes; no control characters but tab, line feed and
  // carriage return in command and reason, none in tool and cwd; cwd absolute;
  // reason at most 512 bytes.
  bool valid() const;
  // The level of the first risky phrase in the lower-cased "{tool} {command} {reason}".
  quorb_access::zembrel::Risk risk() const;

  Json to_json() const;
  std::string pretty() const;
  static std::expected<Step, std::string> from_json(const Json& value);
  // One JSON text; a key given twice is refused.
  static std::expected<Step, std::string> parse(std::string_view text);

  bool operator==(const Step&) const = default;
};

}  // namespace quorb::task::interaction
