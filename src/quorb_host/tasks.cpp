/*
 * Translates start causes to fixed names and back through one table indexed by the enum's value,
 * and builds the JSON line that reports a failure with its cause.
 */
#include "quorb_host/tasks.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/json_text.h"

namespace quorb_host::tasks {

namespace {

// The order must match `StartCause`, since both directions use the position as the value:
// `open_code` has value 3 and is entry 3.
constexpr std::array<std::string_view, 10> kStartCauseNames = {
    "codex", "claude", "devin", "open_code", "grok", "configuration", "admission", "busy", "stopped", "timeout"};

}  // namespace

std::string_view to_string(StartCause cause) { return kStartCauseNames[static_cast<std::size_t>(cause)]; }

std::optional<StartCause> parse_start_cause(std::string_view text) {
  for (std::size_t i = 0; i < kStartCauseNames.size(); ++i)
    if (kStartCauseNames[i] == text) return static_cast<StartCause>(i);
  return std::nullopt;
}

std::string failure_diagnostic(std::string_view error, std::optional<StartCause> cause) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = std::string(error);
  if (cause) out["cause"] = std::string(to_string(*cause));
  return platform::json::compact(out);
}

}  // namespace quorb_host::tasks
