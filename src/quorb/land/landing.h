#pragma once
// Landing a finished issue change without a pull request: `land` carries the one
// commit that the issue flow made on top of the target branch from the task
// worktree onto the target branch of the repository's `origin`. Each pass fetches
// the target (under the repository's fetch lock), rebases the change onto the new
// tip when the target moved, decides from the newer commits' files, the lock file
// and the workspace's package graph whether they can affect the change, re-runs
// the checks through the caller's hooks only when they can, and pushes HEAD;
// refused pushes are retried after an exponential back-off with jitter. A rebase
// conflict gets exactly one conflict fix turn, after which the rebase goes on only
// when its own files in the git folder (`rebase-merge`, `rebase-apply`: the todo
// whose `exec` lines `rebase --continue` runs, where it ends) are as the rebase left
// them; a turn that changed them has them put back and the rebase aborted, the
// files it changed named. Every pass that gets past the
// target's tip appends one `Attempt`; `summary` words them for the issue's
// evidence.
//
// The caller's `Hooks` supply the checks, the fix turn, progress notes, the stop
// request and the landing lock (held during fetch and push, released for the fix
// turn, the checks and every back-off wait, and for good when `land` returns).
// Git runs in the worktree through `git` (the local git runner): success is exit
// status 0, a failure is git's own error text with its kind. A fetch or push that outlives the
// network deadline (`quorb::task::local::network_deadline`) ends the landing as
// `GitFailed` with the text that names it: a push that hung is not a refusal to
// retry. Error texts are clipped before they enter results (400 bytes) and notes
// (200) and the summary (160).
//
// The back-off waits and the fetch's retry pauses are read off the clock in
// `Seams`, and the package graph is read by running the checkout's own `cargo`
// through its `Confinement`, so that tests never sleep and the change-gate's
// confined environment can take the place of the default.
//
// `land` runs on the caller's thread and blocks it for the whole landing; the
// other functions are small and any thread may call them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "quorb/land/error.h"
#include "quorb_boundary/privacy.h"

namespace quorb::task::landing {

using Duration = std::chrono::nanoseconds;
using Error = quorb::land::Error;

// The pause after a refused push: `base` doubled once per earlier refusal (at most
// 20 times), capped at `cap`, then spread over its upper half by a fresh uniform
// draw of `unit` in [0, 1).
struct Backoff {
  Duration base = std::chrono::seconds(2);
  Duration cap = std::chrono::seconds(60);
  std::function<double()> unit;  // none: the process's jitter source

  Duration delay(std::uint32_t attempt) const;
};

// The checks were not run again, and why.
struct Skipped {
  std::string reason;
  bool operator==(const Skipped&) const = default;
};
// The checks ran again, why, and whether they found no problem.
struct Rerun {
  std::string reason;
  bool passed = false;
  bool operator==(const Rerun&) const = default;
};
using Recheck = std::variant<Skipped, Rerun>;

// A refused push: git's error, and the pause before the retry (none: no retry).
struct Refusal {
  std::string message;
  std::optional<Duration> retry_after;
  bool operator==(const Refusal&) const = default;
};

// One recorded pass of the landing loop.
struct Attempt {
  std::uint32_t number = 0;  // from 1
  std::uint64_t moved = 0;   // commits the target gained since the fork point; 0 without a rebase
  std::optional<Recheck> recheck;
  std::optional<Refusal> refusal;

  // One line: "Attempt {}: " and what happened, ending in ".".
  std::string describe(std::string_view target) const;
  bool operator==(const Attempt&) const = default;
};

struct Landed {
  std::string head;  // the commit pushed (empty when rev-parse HEAD failed)
  std::vector<Attempt> attempts;
};

struct NotLanded {
  struct Stopped {};
  struct Conflict {
    std::string message;
  };
  struct ChecksFailed {
    std::vector<std::string> problems;
  };
  struct GitFailed {
    std::string message;
  };
  // Pushes kept being refused, or the target kept moving during the checks until
  // the attempts ran out.
  struct GaveUp {
    enum class Reason { push_refused, kept_moving };
    Reason reason = Reason::push_refused;
    std::string message;
  };
  std::variant<Stopped, Conflict, ChecksFailed, GitFailed, GaveUp> why;
  std::vector<Attempt> attempts;
};

// The landing lock while it is held; dropping it releases the lock.
class Guard {
 public:
  virtual ~Guard() = default;
};

// What a landing asks of its caller, in slot order.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // Runs the repository checks on the rebased change; no problems means they pass.
  virtual std::vector<std::string> check() = 0;
  // Runs one conflict fix turn with these instructions; the error (usually
  // `Failed`) says why the turn fixed nothing.
  virtual std::expected<void, Error> fix_conflict(const std::string& prompt) = 0;
  virtual void note(const std::string& text) = 0;
  // Whether the person asked the run to stop.
  virtual bool stopping() = 0;
  // Takes the landing lock; none: landing goes on without one.
  virtual std::unique_ptr<Guard> enter() = 0;
};

// How the checkout's own program runs when the landing reads the package graph:
// an environment without the person's credentials, inside a boundary that writes
// nothing when one can be built, under a deadline. The change gate's confined runs
// supply the real one; `default_confinement` screens credential-named variables
// and builds a read-only boundary when this computer can.
struct Prepared {
  platform::process::Command command;
  std::shared_ptr<void> held;  // what must live until the command has ended
};
class Confinement {
 public:
  virtual ~Confinement() = default;
  // The command that runs `program` (a name looked up on the confined PATH) with
  // `arguments` in `root`, environment set; or why it cannot run (`Unavailable`
  // for a program that is not there).
  virtual std::expected<Prepared, Error> prepare(const std::filesystem::path& root, std::string_view program,
                                                 std::span<const std::string> arguments) const = 0;
  virtual Duration deadline() const = 0;
};
const Confinement& default_confinement();
// The same, each command also given the places the person's settings give every
// agent (`settings`) and its plan added to the run's record of its sandboxes at
// `record` (none: not recorded).
std::shared_ptr<const Confinement> walled_confinement(std::vector<quorb_boundary::privacy::Allowed> settings,
                                                      std::optional<std::filesystem::path> record);

// What a landing waits with and runs the checkout's programs through.
struct Seams {
  const platform::clock::Clock* clock = nullptr;  // none: the machine's clock
  const Confinement* confinement = nullptr;       // none: `default_confinement()`
};

std::expected<Landed, NotLanded> land(const std::filesystem::path& worktree, std::string_view target,
                                      const Backoff& backoff, std::uint32_t attempts, Hooks& hooks,
                                      const Seams& seams = {});

// "{n} attempts, {n} refused pushes, checks re-run {n} times and skipped {n} times
// after a rebase.\n" (each count agreeing with its noun: "1 attempt"), then "- {}\n"
// with each attempt's line.
std::string summary(std::span<const Attempt> attempts, std::string_view target);

// git -C <directory> <arguments> through the local git runner: the standard output
// trimmed, or git's standard error trimmed (`Refused`; "cannot run git",
// `Unavailable`, when it cannot start, and the pin's sentence, `Unavailable`, when
// the worktree's git changed since it was pinned; `TimedOut` or `Interrupted` when
// stopped).
std::expected<std::string, Error> git(const std::filesystem::path& directory,
                                      const std::vector<std::string>& arguments);

// The text trimmed and, when longer than `bound` bytes, cut at the last character
// boundary within it with "…" appended.
std::string clip(std::string_view text, std::size_t bound);
// "`a`, `b`".
std::string names(std::span<const std::string> list);
// The paths every package builds with: "build.rs", "Cargo.toml", "rust-toolchain",
// "rust-toolchain.toml" and everything under ".cargo/".
bool workspace_wide(std::string_view path);

// One workspace member and the members it depends on (any kind of dependency).
struct Member {
  std::string name;
  std::vector<std::string> dependencies;
  bool operator==(const Member&) const = default;
};
using Graph = std::vector<Member>;

// Why the target's commits from `fork` to `tip` can affect the change at HEAD
// (rebased onto `tip`); none when they cannot.
std::optional<std::string> affects(const std::filesystem::path& worktree, std::string_view fork, std::string_view tip,
                                   const Confinement& confinement = default_confinement());
// Whether `to` lies among the direct or indirect dependencies of `from`.
bool reaches(const Graph& graph, std::string_view from, std::string_view to);
// The Cargo packages the paths belong to.
std::vector<std::string> packages(const std::filesystem::path& worktree, std::span<const std::string> paths);

// The workspace's package graph from `cargo metadata --no-deps --format-version 1
// --offline` run in the worktree; none when it cannot be run or read.
std::optional<Graph> workspace_graph(const std::filesystem::path& worktree,
                                     const Confinement& confinement = default_confinement());
// The graph of that command's JSON output; none when it is not JSON or its
// "packages" is not an array.
std::optional<Graph> graph_of_metadata(std::string_view json);

}  // namespace quorb::task::landing
