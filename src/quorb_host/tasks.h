#pragma once
// Why a repository run did not start (`StartCause`), as the repository mode's
// failure diagnostic names it: one compact JSON line {"error", "cause"} on its
// error output, `cause` present only when one is known. Pure; any thread may call.
#include <optional>
#include <string>
#include <string_view>

namespace quorb_host::tasks {

enum class StartCause { codex, claude, devin, open_code, grok, configuration, admission, busy, stopped, timeout };

// "codex", "claude", "devin", "open_code", "grok", "configuration", "admission",
// "busy", "stopped", "timeout".
std::string_view to_string(StartCause cause);
std::optional<StartCause> parse_start_cause(std::string_view text);

// {"error": message, "cause": cause} as one compact line, without a line break.
std::string failure_diagnostic(std::string_view error, std::optional<StartCause> cause);

}  // namespace quorb_host::tasks
