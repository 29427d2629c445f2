#pragma once
// The repository mode's entry points into the hook layer. `main` is the hook
// program (`pellumbrix quorb-hook`): outside coding agents run it for every tool
// call; it reads the agent's hook payload on standard input and answers on
// standard output. The command floors decide first; a call they let pass is asked
// of the run's hook bridge named in QUORB_HOOK_SOCKET when that is set (and held
// when the bridge cannot answer for the run), and passes without one.
//
// The hook program runs once per tool call, so it must start fast: the program's
// small front (pellumbrix/main.cpp) links `main` without the engine's libraries.
// Its source (hooks_main.cpp) therefore uses only the light parts of the hook
// layer: the bridge client, the dialect reductions and the floors.
//
// The hook sets the engines install are built in hooks_install.cpp, all on one
// registry recipe (`registry`), so every engine applies the same guards to the
// same workspace: the loop's hook layer for the native stage (`loop_hooks`), the
// hook bridge of a lean command-line session (`install`), and the hook set and
// set-up of an ACP agent (`acp`, `gate`). They run on the caller's thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/acp.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/hooks.h"
#include "quorb_sdk/registry.h"

namespace quorb_delegate::delegate {
struct Cli;
}  // namespace quorb_delegate::delegate

namespace pellumbrix::repository::hooks {

// Runs the hook program with the arguments after "quorb-hook" and gives its exit
// status: 0, or `refused_status` for arguments it cannot read. A guard that cannot
// read what it guards refuses: a hook input that cannot be read (empty, over
// `input_limit`, not UTF-8, not one JSON value, not a tool call of the dialect's
// shape) is answered with the dialect's own denial; an unknown --format, a
// --format without its value and any other word, which leave the dialect unknown,
// exit with `refused_status` and the reason on standard error (with the usage
// line after the last two), without reading standard input. "--help" or "-h"
// prints the usage without reading standard input.
int main(std::span<const std::string> args);

// The exit status that Claude Code, Codex and the ACP agents' command hooks read
// as a refused call, with standard error as the reason.
inline constexpr int refused_status = 2;
// The most bytes of hook input the program reads: the bridge's line cap.
inline constexpr std::size_t input_limit = quorb_sdk::bridge::Limits{}.line_cap;
// What the hook program answers when it cannot read the call; the placeholder
// says why.
inline constexpr std::string_view unreadable_text =
    "Held for the person: Quorb could not read this tool call ({}), so it could not check it. Ask the person to do "
    "this step or to approve it.";

// What the hook program answers when the floors let the call pass but the run's
// hook bridge, set for the agent, cannot answer for the run (gone, served by a
// process that did not start the agent, named by a file the agent could rewrite,
// failed, or answered with what is not a hook answer); the placeholder says why.
inline constexpr std::string_view unchecked_text =
    "Held for the person: Quorb could not check this tool call with the run's hooks ({}). Ask the person to do "
    "this step or to approve it.";

// The budgets every hook set of the repository mode is built with.
inline constexpr std::size_t event_budget = 4'000;
inline constexpr std::size_t session_budget = 32'000;

// The standard held registry over the workspace's write guard (with each extra
// writable path allowed), with the checkout guard's hook added.
quorb_sdk::registry::Registry registry(const std::filesystem::path& workspace,
                                       std::span<const std::filesystem::path> writable = {});

// The loop's hook layer for the workspace, its guard on.
quorb_sdk::hooks::Hooks loop_hooks(const std::filesystem::path& workspace);

// Starts the hook bridge of a lean command-line session and writes its hook
// command line into the session's options; none when this program's path cannot
// be found or the bridge cannot start.
std::optional<quorb_sdk::bridge::Host> install(quorb_delegate::delegate::Cli& options,
                                               const std::filesystem::path& workspace);

// The hook set of an ACP agent.
quorb_sdk::hooks::Hooks acp(const std::filesystem::path& workspace, std::span<const std::filesystem::path> writable,
                            std::string_view agent, std::string_view label);

// The agent's hook set-up: the bridge socket, the agent's hook configuration or
// plugin, and the session's arguments and environment extended as it needs.
std::expected<std::optional<quorb_sdk::acp::Gate>, std::string> gate(std::string_view agent, std::string_view label,
                                                                     const quorb_sdk::hooks::Hooks& hooks,
                                                                     std::vector<std::string>& arguments,
                                                                     quorb_sdk::acp::Environment& environment);

}  // namespace pellumbrix::repository::hooks
