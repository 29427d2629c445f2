#pragma once
// The lean Claude Code session's program (also the Claude agent SDK stage's),
// credential and executor policy; and `private_spec`, the launch of an outside
// agent inside the run's sandbox. Pure functions; any thread may call them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acp_client/process.h"
#include "pellumbrix/error.h"
#include "quorb_delegate/delegate/credential.h"
#include "quorb_delegate/policy.h"

namespace pellumbrix::repository {
class Host;
}  // namespace pellumbrix::repository

namespace pellumbrix::repository::claude_session {

// CLAUDE_BIN when not empty ("CLAUDE_BIN names {path}, which isn't a file" when it
// is not a regular file: `Refused`), else the Claude Code locator; "no claude
// binary: set CLAUDE_BIN, or install Claude Code and run `claude` to log in"
// without one (`Unavailable`).
Result<std::filesystem::path> binary(const quorb_delegate::delegate::Lookup& lookup);

// The OAuth token, else an Anthropic key, else Claude Code's stored login (used
// whether or not one is stored).
quorb_delegate::delegate::Credential credential(const std::optional<std::filesystem::path>& home,
                                                const quorb_delegate::delegate::Lookup& lookup);

quorb_delegate::policy::ExecutorPolicy executor(std::string_view model, const std::optional<std::string>& effort);

}  // namespace pellumbrix::repository::claude_session

namespace pellumbrix::repository {

// The spec with the command wrapped in the run's sandbox and the host's guard
// environment laid over the agent's own variables (each guard variable's earlier
// entries removed, the guard's pair appended). Never fails.
acp_client::process::Spec private_spec(const Host& host, acp_client::process::Spec spec);

}  // namespace pellumbrix::repository
