#pragma once
// The lean Claude Code session's program (also the Claude agent SDK stage's),
// credential and executor policy; and `private_spec`, the launch of an outside
// agent inside the run's sandbox. Pure functions; any thread may call them.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_client/process.h"
#include "pellumbrix/error.h"
#include "platform/process.h"
#include "quorb_boundary/wall.h"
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

// What `agent` keeps within reach in the run's sandbox, read from the variables its
// launch gets (`variable`): the agent, the variables the wall reads of its
// environment (`quorb_boundary::wall::environment_of`: the folder that CODEX_HOME,
// CLAUDE_CONFIG_DIR or GROK_HOME names, its PATH, its toolchains and caches), and
// the hook bridge's socket folder (QUORB_HOOK_SOCKET's) sealed read-only and the one
// folder whose sockets made outside it may reach, so that its hook calls reach the
// run's bridge and no process of the agent's can replace it.
quorb_boundary::wall::Reach agent_reach(quorb_boundary::privacy::Agent agent,
                                        const std::function<std::optional<std::string>(std::string_view)>& variable);

// The spec with the command wrapped in the run's sandbox for `agent` and the host's
// guard environment laid over the agent's own variables (each guard variable's
// earlier entries removed, the guard's pair appended). Never fails: a sandbox that
// cannot start here leaves the program empty, which nothing starts, and the run has
// its host fault.
acp_client::process::Spec private_spec(const Host& host, acp_client::process::Spec spec,
                                       quorb_boundary::privacy::Agent agent);

// The lean sessions' launch of `agent` inside the run's sandbox (`Cli::sandbox`):
// the command whole, run by the sandbox program in a session of its own, given the
// folders `reads` read-only (its session's folder in the task store, of which it
// sees nothing else); an error when the sandbox cannot start it here.
std::function<std::expected<platform::process::Command, std::string>(platform::process::Command)> private_launch(
    const Host& host, quorb_boundary::privacy::Agent agent, std::vector<std::filesystem::path> reads = {});

}  // namespace pellumbrix::repository
