#pragma once
// A repository's worktree hooks: shell commands in ".velquarine/worktree.json" that
// prepare a task's worktree when it is recreated (setup) and clean it up before it
// is removed (teardown). They run only when the task's commit carries exactly the
// hooks file of the checked-out branch (read from Git objects, never a working
// tree), only under the source guard, one at a time through /bin/sh in the
// worktree, each in its own process group, with a time limit spanning the phase;
// their output is appended to the phase's log. Every worktree whose hooks run keeps
// one loopback port in "velquarine-worktree.json" of its Git folder.
//
// Everything runs on the caller's thread; no lock is taken here (the task's
// worktree lock keeps two phases of one task apart). The phases fail with a
// `Failure`: `Unavailable` when the hooks cannot be kept from the source checkout
// or a command cannot start under the guard, `Failed` when a command does not
// succeed, `TimedOut` past the phase's limit, `Io` when the log, the port or a
// child process fails; the readers of the hooks file and of `Ran` give the record
// reader's text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "quorb/task/failure.h"
#include "quorb_boundary/source.h"

namespace quorb::task::worktree_hooks {

inline constexpr std::string_view hooks_file = ".velquarine/worktree.json";

struct Commands {
  std::vector<std::string> given;
  // Trimmed, blanks dropped.
  std::vector<std::string> list() const;
};

struct Hooks {
  std::optional<Commands> setup;
  std::optional<Commands> teardown;
  std::optional<std::uint64_t> timeout_seconds;

  // One JSON text: unknown and repeated keys refused, nothing after the object.
  static std::expected<Hooks, std::string> parse(std::string_view text);
};

struct Ran {
  std::uint64_t commands = 0;
  std::optional<std::uint16_t> port;
  std::optional<std::string> skipped;
  std::uint64_t ms = 0;

  bool empty() const { return !skipped && commands == 0 && ms == 0 && !port; }
  nlohmann::ordered_json to_json() const;
  static std::expected<Ran, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const Ran&) const = default;
};

// Runs git in a folder: its standard output, or the failure. The default is the
// shared git runner (`quorb::task::local::git_out`), which fails `Unavailable`
// "cannot run git" (or with the pin's sentence when the worktree's git changed
// since it was pinned) or `Refused` with git's standard error, trimmed.
using GitOut =
    std::function<std::expected<std::string, Failure>(const std::filesystem::path&, const std::vector<std::string>&)>;
std::expected<std::string, Failure> default_git_out(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args);

struct Seams {
  GitOut git_out = default_git_out;
  const platform::clock::Clock* clock = nullptr;  // the real one when null
};

struct NoHooks {};
struct Skip {
  std::string reason;
};
using Trust = std::variant<NoHooks, Hooks, Skip>;

Trust trusted(const std::filesystem::path& checkout, std::string_view commit, const Seams& seams = {});
std::expected<quorb_boundary::source::Guard, Failure> guard(const std::filesystem::path& worktree);
std::optional<std::filesystem::path> state_path(const std::filesystem::path& worktree, const Seams& seams = {});
std::optional<std::uint16_t> kept_port(const std::filesystem::path& worktree, const Seams& seams = {});
std::expected<std::uint16_t, Failure> port(const std::filesystem::path& worktree, const Seams& seams = {});
std::expected<void, Failure> run(const quorb_boundary::source::Guard& guard, std::string_view phase,
                                 const std::vector<std::string>& commands, std::optional<std::uint64_t> timeout_seconds,
                                 const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                 std::uint16_t port, const std::filesystem::path& log);
// The last 2000 bytes (whole characters) of the log without trailing white space;
// none when it is unreadable, not UTF-8 or blank. Reads the log in pieces.
std::optional<std::string> tail(const std::filesystem::path& log);

std::expected<Ran, Failure> setup(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                  std::string_view commit, const std::filesystem::path& log, const Seams& seams = {});
std::expected<void, Failure> teardown(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                      const std::filesystem::path& log, const Seams& seams = {});

}  // namespace quorb::task::worktree_hooks
