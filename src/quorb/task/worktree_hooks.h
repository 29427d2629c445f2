#pragma once
// A repository's worktree hooks: shell commands in ".velquarine/worktree.json" that
// prepare a task's worktree when it is recreated (setup) and clean it up before it
// is removed (teardown). They run only when the task's commit carries exactly the
// hooks file of the checked-out branch, read from Git objects (never a working
// tree) that this module checked against their ids itself, from the branch's commit
// down to the file: an object rewritten under its id in the repository's object
// folder is refused.
//
// The commands are the person's, but the files they run (`sh scripts/teardown.sh`)
// lie in the worktree, which an agent wrote; so they run as the agent's own
// commands do: inside the run's sandbox, as a step on the worktree
// (`quorb_boundary::step`) of no agent's, with the source guard's rules (the worktree
// and its own Git folder writable, the source checkout read-only), the plan of each
// phase's sandbox in the record beside its log, no private place of the homes, no
// outside service's socket, a temporary folder of their own, and the inherited
// environment less its credentials, GitHub's tokens and the services' variables.
// Where that sandbox cannot be made here, they do not run, and never outside it.
// They run one at a time through /bin/sh in the worktree, each in its own session,
// with a time limit spanning the phase; their output is appended to the phase's
// log. Every worktree whose hooks run keeps one loopback port in
// "velquarine-worktree.json" of its Git folder.
//
// Everything runs on the caller's thread; no lock is taken here (the task's
// worktree lock keeps two phases of one task apart). The phases fail with a
// `Failure`: `Unavailable` when the hooks cannot be kept from the source checkout,
// the sandbox cannot be made (teardown) or a command cannot start in it, `Failed`
// when a command does not succeed, `TimedOut` past the phase's limit, `Io` when the
// log, the port or a child process fails; the readers of the hooks file and of
// `Ran` give the record reader's text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "quorb/task/failure.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"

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

// The hooks file is read from the objects the checked-out branch's commit names,
// each checked against its id; one that does not hold what its id names skips with
// "{file} is read from the Git object {id}, which does not hold what its id names,
// so its worktree hooks didn't run.", and a branch whose commit does not name the
// file Git found for it with "The checked-out branch's commit does not name the
// {file} Git read for it, so its worktree hooks didn't run."
Trust trusted(const std::filesystem::path& checkout, std::string_view commit, const Seams& seams = {});
std::expected<quorb_boundary::source::Guard, Failure> guard(const std::filesystem::path& worktree);

// The run's sandbox a phase's commands run in: /bin/sh as a step of the wall's on the
// worktree (`quorb_boundary::step`), with the wall's own folder (kept while this
// lives, and shared by the phase's commands), and the guard's environment pairs.
struct Confined {
  quorb_boundary::step::Walled shell;
  std::vector<std::pair<std::string, std::string>> environment;
};
// The sandbox of the worktree's hooks: a step whose checkout is the worktree, given
// as an agent's workspace is (writable), the source checkout read-only and the guard's
// rules, no agent's login and no settings' places, the wall reading this process's
// environment; its folder made in this process's temporary folder and its plan added
// to `record`. `Unavailable` "The repository's worktree hooks ({file}) didn't run:
// Quorb can't start them inside the run's sandbox here ({why})." where it cannot be
// made.
std::expected<Confined, Failure> confine(const quorb_boundary::source::Guard& guard,
                                         const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                         const quorb_boundary::step::Record& record);
// The record of the hooks' sandboxes beside their log `log` ("TASK.PHASE.log"):
// "TASK.PHASE.wall.jsonl", one plan (`wall::plan_record`) per phase whose sandbox was
// made.
std::filesystem::path wall_record(const std::filesystem::path& log);
std::optional<std::filesystem::path> state_path(const std::filesystem::path& worktree, const Seams& seams = {});
std::optional<std::uint16_t> kept_port(const std::filesystem::path& worktree, const Seams& seams = {});
std::expected<std::uint16_t, Failure> port(const std::filesystem::path& worktree, const Seams& seams = {});
std::expected<void, Failure> run(const Confined& confined, std::string_view phase,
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
