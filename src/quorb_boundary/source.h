#pragma once
// The source guard: commands that run in a linked Git worktree may not write into
// the person's main checkout, nor into the repository's shared Git folder, except
// into the worktree itself, its own Git folder, the object store and the
// remote-tracking refs with their logs.
//
// `Guard::for_worktree` finds the main checkout and the shared Git folder through
// Git and builds the rules: denied paths, and allowed paths carved back out of
// them, shallower first and a deny before an allow at equal depth, so that the
// later rule is the one that takes effect. `wrap` confines a command by them: on
// macOS under `/usr/bin/sandbox-exec -p` with a profile of the guard's lines, the
// privacy rules and the unsandboxed system programs; on Linux under bubblewrap with
// no capability (in a user namespace of its own where this machine allows one, so
// that not even root can remount a denied rule writable), everything writable, a
// fresh `/dev` (no device of the host's but the standard ones), its own PID
// namespace and `/proc`, then a read-only mount per denied rule and a writable
// mount per allowed rule in rule order. A guarded command starts in a session of
// its own, away from the caller's terminal (`command`; callers of `wrap` and `argv`
// start theirs the same way). A missing or unusable sandbox program is reported,
// never run around.
//
// A guard is an immutable value once built; any thread may use it. `for_worktree`
// runs Git twice and blocks until each ends.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/privacy.h"

namespace quorb_boundary::source {

struct Rule {
  std::filesystem::path path;  // canonical
  bool writable = false;       // false: writes denied; true: allowed back

  friend bool operator==(const Rule&, const Rule&) = default;
};

// A wrapped command: the program to run and the arguments before the program's own.
struct Wrapped {
  std::filesystem::path program;
  std::vector<std::string> leading;
  bool guarded = true;  // false: the command runs as it is (the sandbox program itself, or already sandboxed)
  // The descriptor on which the started program tells that the sandbox is set up
  // (`platform::process::Command::confirm_start`); none: it tells nothing.
  std::optional<int> notice = std::nullopt;
  // The plan bubblewrap carries out, where the arguments come from one, and the
  // plan as a line of the run's record of its sandboxes (`wall::plan_record`).
  std::optional<plan::Plan> plan = std::nullopt;
  std::string record = {};
};

// The sandbox `wrap` uses on this computer: its program (sandbox-exec on macOS,
// bubblewrap on Linux), the sandbox check, the home folders of the privacy rules,
// the kernel's Landlock, and the run's sandbox entry: the front `pellumbrix` in the
// folder of the running program.
const privacy::System& this_computer();
// Names the front whose entry `this_computer` starts, for programs that do not lie
// beside it (the test programs, which name the one the build made). Call it before
// any thread wraps a program.
void use_entry(std::filesystem::path front);

class Guard {
 public:
  // The guard of a linked worktree; none for a main checkout or a plain repository.
  static std::expected<std::optional<Guard>, boundary::Error> for_worktree(const std::filesystem::path& worktree);
  static std::expected<Guard, boundary::Error> make(const std::filesystem::path& worktree,
                                                    std::span<const std::filesystem::path> protect,
                                                    std::span<const std::filesystem::path> allow);

  const std::filesystem::path& worktree() const { return worktree_; }
  // The worktree's own Git folder and the repository's common Git folder, as Git
  // names them (`for_worktree`); empty for a guard that `make` built.
  const std::filesystem::path& git_folder() const { return git_folder_; }
  const std::filesystem::path& common_folder() const { return common_folder_; }
  const std::vector<Rule>& rules() const { return rules_; }
  // The denied paths and the allowed paths, each in rule order.
  std::vector<std::filesystem::path> protected_paths() const;
  std::vector<std::filesystem::path> allowed() const;
  // GIT_CEILING_DIRECTORIES with the worktree's parent; nothing for the root.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The guard's profile section: a comment line, then a deny or allow line per rule.
  std::string seatbelt() const;

  // The program and leading arguments that run `program` under the guard.
  // `NotInstalled` without the sandbox program, `Unusable` when it cannot confine
  // a command here.
  std::expected<Wrapped, boundary::Error> wrap(const std::filesystem::path& program,
                                               std::span<const std::filesystem::path> allowed,
                                               const privacy::System& system = this_computer()) const;
  // `wrap`'s program and leading arguments (as text) followed by `arguments`.
  std::expected<std::pair<std::filesystem::path, std::vector<std::string>>, boundary::Error> argv(
      const std::filesystem::path& program, std::vector<std::string> arguments,
      std::span<const std::filesystem::path> allowed, const privacy::System& system = this_computer()) const;
  // A command for `wrap`'s program with its leading arguments; the caller adds the
  // program's own arguments and the environment.
  std::expected<platform::process::Command, boundary::Error> command(
      std::string_view program, std::span<const std::filesystem::path> allowed,
      const privacy::System& system = this_computer()) const;

 private:
  std::filesystem::path worktree_;
  std::filesystem::path git_folder_;
  std::filesystem::path common_folder_;
  std::vector<Rule> rules_;
};

// The Git the boundary runs: the first of /usr/bin, /opt/homebrew/bin,
// /usr/local/bin and /run/current-system/sw/bin, else "git" on PATH.
std::filesystem::path git_program();

// Git's standard output for `git -C folder arguments...` (`git_program`), with this
// process's environment less GIT_DIR, GIT_WORK_TREE and GIT_COMMON_DIR, and an empty
// standard input.
std::expected<std::string, boundary::Error> git(const std::filesystem::path& folder,
                                                std::span<const std::string> arguments);

// The main worktree of `git worktree list --porcelain`; none when its record is
// bare or names none.
std::optional<std::filesystem::path> main_worktree(std::string_view porcelain);

}  // namespace quorb_boundary::source
