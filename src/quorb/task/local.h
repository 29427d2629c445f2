#pragma once
// The session backend of a model route: which adapter runs it and which native
// session abilities that adapter has. The generation endpoint decides first
// ("local:quorb-v1" "quorb", "local:claude-agent-sdk" "claude-sdk",
// "local:codex-session" "codex-exec", "local:claude-code-session" "claude-cli");
// otherwise the provider ("quorb-loop" for codex and claude, "acp" for opencode,
// devin and grok, "unknown" for any other name). Texts compare as bytes. The hook
// map is the hook tiers of the adapter's hook backend: the Claude agent SDK's, the
// step loop's, OpenCode's over ACP or the other ACP agents'; empty for the other
// adapters. Pure; any thread may call it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "quorb/task/failure.h"
#include "route_contract/session.h"

namespace quorb::task::local {

route_contract::session::Backend describe_backend(std::string provider, std::string model,
                                                  std::optional<std::string> effort, std::string generation_endpoint);

// ---- the shared git runners ----
//
// `git` is "/usr/bin/git", else "/run/current-system/sw/bin/git", else `git` from
// PATH (a test names another program with `use_git_program`); the command keeps the
// caller's environment and folder, reads nothing, and never asks on a terminal
// (GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never). `git_run` runs `git -C folder`,
// adding the remote URL overrides before a push, pull, fetch, remote or ls-remote,
// and stops the command's group at its deadline. Its failures have a kind: "cannot
// run git" (not runnable); "git {command} timed out after {} seconds", with " (the
// limit VELQUARINE_NETWORK_DEADLINE_SECS sets)" for a command that talks to a
// remote (timed out); git's standard error trimmed (failed). `git_out` is the same
// with the failure as the task's `Failure` of its words and kind (unavailable,
// timed out, refused, interrupted), the shape of the worktree hooks' git seam.
//
// The commands that talk to a remote (clone, fetch, ls-remote, pull, push, remote)
// wait on the network, so their deadline is `network_deadline()` unless the caller
// names one; every other command's is `git_deadline`.
//
// The remote URL overrides turn each relative remote URL into the absolute path it
// means from the main checkout, so git run in a worktree or elsewhere reaches the
// same remote. They are read once per repository folder per process and cached
// behind one lock; nothing refreshes them.

inline constexpr std::chrono::seconds git_deadline{600};

// How long one call of an outside program that waits on the network (`gh`,
// `gcloud`, git's remote commands) may take: the whole seconds of
// VELQUARINE_NETWORK_DEADLINE_SECS (white space around them and a leading "+"
// allowed), or 600 when it is unset, unreadable, 0 or over ten years. Read again at
// every call.
std::chrono::seconds network_deadline();
inline constexpr std::string_view network_deadline_variable = "VELQUARINE_NETWORK_DEADLINE_SECS";
inline constexpr std::chrono::seconds network_deadline_default{600};
// "{command} timed out after {} seconds (the limit VELQUARINE_NETWORK_DEADLINE_SECS
// sets)", the whole seconds rounded up: what a call stopped at `network_deadline`
// ends with. `command` names the program and its first words, as "gh issue comment".
std::string network_timed_out(std::string_view command, std::chrono::nanoseconds deadline);
// "{command} was stopped by an interrupt (Ctrl-C, SIGTERM or SIGHUP)": what a call
// that talks to the network ends with once this program was interrupted.
std::string interrupted(std::string_view command);

using Overrides = std::vector<std::pair<std::string, std::string>>;

// Why a git command gave no output. A command that talks to a remote is stopped at
// once by an interrupt to this program (`platform::signals::interrupt_token`), and
// one started after it ends as soon as it starts: `interrupted`.
struct GitError {
  enum class Kind { not_runnable, timed_out, failed, interrupted };
  Kind kind = Kind::failed;
  std::string text;
  bool operator==(const GitError&) const = default;
};

// Whether git's first command word (after any leading "-c name=value" pairs) is
// one that talks to a remote.
bool talks_to_remote(const std::vector<std::string>& arguments);

platform::process::Command git();
std::expected<std::string, GitError> git_run(const std::filesystem::path& folder,
                                             const std::vector<std::string>& arguments,
                                             std::optional<std::chrono::milliseconds> deadline = std::nullopt);
std::expected<std::string, Failure> git_out(const std::filesystem::path& folder,
                                            const std::vector<std::string>& arguments,
                                            std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The git program for this process from now on; none: the usual search.
void use_git_program(std::optional<std::filesystem::path> program);

Overrides remote_overrides(const std::filesystem::path& repository);
Overrides read_remote_overrides(const std::filesystem::path& repository);
// ("GIT_CONFIG_COUNT", first + n) and the key and value pairs numbered from `first`
// on; empty without overrides.
std::vector<std::pair<std::string, std::string>> remote_override_environment(const std::filesystem::path& repository,
                                                                             std::uint64_t first = 0);

}  // namespace quorb::task::local
