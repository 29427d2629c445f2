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
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "route_contract/session.h"

namespace quorb::task::local {

route_contract::session::Backend describe_backend(std::string provider, std::string model,
                                                  std::optional<std::string> effort, std::string generation_endpoint);

// ---- the shared git runners ----
//
// `git` is "/usr/bin/git", else "/run/current-system/sw/bin/git", else `git` from
// PATH (a test names another program with `use_git_program`); the command keeps the
// caller's environment and folder, reads nothing, and never asks on a terminal
// (GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never). `git_out` runs `git -C folder`,
// adding the remote URL overrides before a push, pull, fetch, remote or ls-remote,
// and stops the command's group at its deadline: "git timed out after {} seconds".
// Failures: "cannot run git", or git's standard error trimmed.
//
// The remote URL overrides turn each relative remote URL into the absolute path it
// means from the main checkout, so git run in a worktree or elsewhere reaches the
// same remote. They are read once per repository folder per process and cached
// behind one lock; nothing refreshes them.

inline constexpr std::chrono::seconds git_deadline{600};

using Overrides = std::vector<std::pair<std::string, std::string>>;

platform::process::Command git();
std::expected<std::string, std::string> git_out(const std::filesystem::path& folder,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds deadline = git_deadline);
// The git program for this process from now on; none: the usual search.
void use_git_program(std::optional<std::filesystem::path> program);

Overrides remote_overrides(const std::filesystem::path& repository);
Overrides read_remote_overrides(const std::filesystem::path& repository);
// ("GIT_CONFIG_COUNT", n) and the numbered key and value pairs; empty without overrides.
std::vector<std::pair<std::string, std::string>> remote_override_environment(const std::filesystem::path& repository);

}  // namespace quorb::task::local
