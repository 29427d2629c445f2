#pragma once
// How the delegate runs git in a workspace outside the agent's wall (the issue
// gate's diffs and greps and its base worktree, the evidence judge's listings and
// the typed operations' questions of a workspace's Git state):
// through the runner this process installed (`Use`), which the engine sets to its
// own shared git runner (hooks off, an agent's worktree read through the git
// folders pinned before the agent ran); without one, `run` gives none and the
// caller runs git itself as before.
//
// One runner is in force for the whole process: a `Use` installs its runner while
// it lives and puts the one it replaced back when it ends. `run` may be called from
// any thread, also while a `Use` begins or ends.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorb_delegate/installed.h"

namespace quorb_delegate::host_git {

// Why the runner gave no output: git failed (`failed`, its words), or the
// worktree's git changed since the engine pinned it, and nothing ran there
// (`changed`, the sentence naming what changed).
struct Failure {
  enum class Kind { failed, changed };
  Kind kind = Kind::failed;
  std::string text;
  bool operator==(const Failure&) const = default;
};

// git -C folder args...: its standard output, or why there is none. A deadline bounds
// the call (a question asked within a bound, whose git may start the person's filter,
// which may wait on nothing); none: the runner's own.
using Runner = std::function<std::expected<std::string, Failure>(const std::filesystem::path& folder,
                                                                 const std::vector<std::string>& args,
                                                                 std::optional<std::chrono::milliseconds> deadline)>;

using Use = installed::Use<Runner>;

// The installed runner's answer; none when no runner is installed.
std::optional<std::expected<std::string, Failure>> run(
    const std::filesystem::path& folder, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace quorb_delegate::host_git
