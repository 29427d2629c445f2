#pragma once
// Confined check runs: the repository's own Cargo tests or Clippy lints for a list
// of packages, run so that a model's code reaches nothing the agent could not reach
// in its own turn, writes nothing but the gate's target folder (the checkout stays
// read-only, so that nothing a check writes is committed), cannot reach the user's
// credentials or GitHub, and cannot run for ever.
//
// A `Setup` is made once per checkout (target folder outside the checkout,
// credential seal, a snapshot of this process's environment, the wall). Every cargo
// the gate runs (the dependency fetch, each suite's command, `run_cargo`) runs
// inside the run's sandbox (`quorb_boundary::step`, the wall an agent runs in) with a
// screened environment, the seal, a deadline and a 1 MiB output cap, or not at all:
// where that sandbox cannot be made or cannot start the command, the run says so and
// runs none of the change's code. `run_commands` turns each outcome into a problem
// text, and says so where the sandbox kept a check from writing the checkout (cargo
// writing a new Cargo.lock). `run_with_base` retries each failing test alone and runs
// the confirmed failures once more on the base revision in a temporary
// `BaseWorktree`, so that flaky tests and failures already on the base become notes.
// The `Confinement` records how the run was confined; `describe` words it as one
// sentence of evidence.
//
// Everything blocks its caller and runs one command at a time; progress lines go
// through `say::line`. Nothing here fails towards the caller except `for_run_in`.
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
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/step.h"
#include "quorb_delegate/seal.h"
#include "supervise/supervise.h"

namespace quorb_delegate::issue::confined {

enum class Suite { Tests, Clippy };

// cargo's arguments for one package: "test -q -p P --all-features", or
// "clippy -q -p P --all-targets -- -D warnings".
std::vector<std::string> args(Suite suite, std::string_view package);

using Environment = std::vector<std::pair<std::string, std::string>>;
// Wraps cargo (an absolute path) and its arguments in the run's sandbox for a step.
using Wall = std::function<std::expected<quorb_boundary::step::Walled, quorb_boundary::boundary::Error>(
    const quorb_boundary::step::Step& step, const std::filesystem::path& program,
    std::span<const std::string> arguments)>;

// What every check of a run is given beside its checkout, and where the plan of each
// command it starts is recorded.
struct Given {
  // The places the person's settings give every agent (`quorb.agent_reads` and
  // `agent_writes`): each check is given them as the agent was.
  std::vector<quorb_boundary::privacy::Allowed> settings;
  // The run's record of its sandboxes, to which each command's plan is added; none:
  // the plans are not recorded.
  std::optional<std::filesystem::path> record;
};

struct Setup {
  std::filesystem::path root;
  // The repository the base worktree is made from: the checkout the change is in
  // (the root, unless the root is a copy of the change's tree, `own_copy`).
  std::filesystem::path repository;
  // The root is a checkout of the change's tree made for the checks (`BaseWorktree`
  // of a commit of that tree), writable: a lock file cargo writes there is the
  // copy's, and nothing commits it.
  bool own_copy = false;
  // The agent's checkout where the root is not it (a copy of the change's tree, the
  // base's worktree): each command's wall follows no link in it
  // (`quorb_boundary::step::Step::workspace`).
  std::optional<std::filesystem::path> workspace;
  std::filesystem::path target;  // absolute, outside the checkout
  seal::Seal seal;
  Environment environment;  // this process's, when the Setup was made
  Wall wall;                // `quorb_boundary::step::command` unless a test hands another
  bool evaluation = false;  // the caller supplied its own seal
  Given given;
  // The clock of every job's deadline (the machine's unless a test drives one).
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();

  // Target folder, seal and environment for runs in `checkout` (absolute): the given
  // target, else a CARGO_TARGET_DIR that is absolute and outside the checkout (none
  // when a seal is given), else the checkout's repository's own folder in "target" of
  // the state folder (or of "quorb-one" in the system's temporary folder without a
  // home), named `quorb_boundary::wall::repository_key` of its common Git folder. The
  // checkout is marked as one a wall lets the agent write
  // (`platform::program_search`). Errors: "the target folder {}
  // lies inside the checkout {}, whose files the change commits" (or is not
  // absolute: "the target folder {} is not an absolute path"), "cannot create
  // {folder}: {error}", "cannot lay out {seal folder}: {error}".
  static std::expected<Setup, std::string> for_run_in(const std::filesystem::path& checkout,
                                                      const std::optional<seal::Seal>& seal,
                                                      const std::optional<std::filesystem::path>& target);
};

// How a run's checks were confined: `none` (nothing to run), `confined` (run inside
// the run's sandbox), `refused` (the sandbox could not be made or start the
// command: none of the change's code ran). Written "none", "confined", "refused".
enum class Kind { none, confined, refused };
std::string_view to_string(Kind kind);
std::optional<Kind> parse_kind(std::string_view text);

struct Confinement {
  std::vector<std::string> writes;
  std::vector<std::string> reads;
  std::string fetch = "skipped";
  std::vector<std::string> packages;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, std::string>> failing;  // (package, test)
  std::optional<std::string> boundary;
  std::optional<std::string> reason;
  Kind kind = Kind::none;
  std::string network = "on";
  std::uint64_t deadline_secs = 0;
  // The tests ran on a checkout of the exact tree the change commits, made for them
  // (`Setup::own_copy`), not on the agent's checkout.
  bool exact_tree = false;

  // The evidence sentence for the run.
  std::string describe() const;
  bool operator==(const Confinement&) const = default;
};

// A run's problems, in package order, and how it was confined.
struct Outcome {
  std::vector<std::string> problems;
  Confinement confinement;
};

// Runs `suite` for each package; with `filter`, only that test, exactly.
Outcome run_commands(const std::optional<std::string>& filter, const std::vector<std::string>& packages,
                     const Setup& setup, Suite suite);

// Runs cargo once with `arguments` the way the suites run: the screened and sealed
// environment, inside the run's sandbox without network, the gate's deadline, `cap`
// bytes of output kept. Errors: "cargo is not on PATH", why the sandbox cannot be
// made here ("the run's sandbox cannot be made here ({})") or could not start cargo.
std::expected<supervise::Ended, std::string> run_cargo(const Setup& setup, const std::vector<std::string>& arguments,
                                                       std::size_t cap);

// The tests of the packages, failures retried alone and confirmed ones compared
// with `base`.
Outcome run_with_base(const std::vector<std::string>& packages, const Setup& setup,
                      const std::optional<std::string>& base);

// A detached worktree of a revision (the base a failure is compared on, or the
// exact tree the checks run on), "base" in a fresh temporary folder
// ("quorb-base-XXXXXX"); removed with the folder when dropped. The folder holds its
// lock while it lives, so that one a killed run left goes with the next one made.
class BaseWorktree {
 public:
  static std::expected<BaseWorktree, std::string> create(const std::filesystem::path& repository,
                                                         std::string_view revision);
  BaseWorktree(BaseWorktree&& other) noexcept;
  BaseWorktree& operator=(BaseWorktree&&) = delete;
  BaseWorktree(const BaseWorktree&) = delete;
  BaseWorktree& operator=(const BaseWorktree&) = delete;
  ~BaseWorktree();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  BaseWorktree(std::filesystem::path repository, std::filesystem::path folder, platform::Fd held)
      : repository_(std::move(repository)),
        path_(folder / "base"),
        folder_(std::move(folder)),
        held_(std::move(held)) {}
  std::filesystem::path repository_;
  std::filesystem::path path_;
  std::filesystem::path folder_;  // empty once moved from
  platform::Fd held_;             // the folder's lock, let go once it is gone
};

// Prepares a test or Clippy command: the snapshot without credential, policy and
// GitHub names and without the temporary folder's variables (the sandbox's own is
// /tmp), the seal applied, CARGO_TARGET_DIR and VELQUARINE_CALIBRATION=off, TMPDIR
// when `temporary` is given, the root as working folder.
void environment(platform::process::Command& command, const Setup& setup,
                 const std::optional<std::filesystem::path>& temporary);

// Fetches the dependencies before the tests (not in evaluation runs): in the
// screened and sealed environment with the network kept, inside the run's sandbox
// with Cargo's download caches writable, with a 600-second time-out. Gives the
// Confinement's `fetch` text ("refused: {why}" where the sandbox cannot run it).
std::string prefetch(const Setup& setup, const std::filesystem::path& cargo);

// The problem of one test run, none for exit 0.
std::optional<std::string> failure(std::string_view package, const supervise::Ended& ended);
// The problem of one Clippy run, none for exit 0.
std::optional<std::string> lint_failure(std::string_view package, const supervise::Ended& ended);
// The tests a failed run reports as failing, each once.
std::vector<std::string> failing_names(const supervise::Ended& ended);
// Whether the run's output reports at least one passed test.
bool ran_test(const supervise::Ended& ended);
// The first "{dir}/{program}" on the environment's PATH that is an absolute path
// to an executable regular file, as every search of the product takes one
// (`platform::program_search`): none a wall of the run lets anyone write.
std::optional<std::filesystem::path> on_path(const Environment& environment, std::string_view program);
// VELQUARINE_GATE_DEADLINE_SECS, else (unset, unparsable, 0) 1200.
std::uint64_t deadline();

}  // namespace quorb_delegate::issue::confined
