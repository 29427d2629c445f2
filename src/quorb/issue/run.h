#pragma once
// One GitHub issue run of the `issue-flow` mode, from the first coding turn to a
// push, a pull request or a landing-queue entry.
//
// `drive` reads the flow record and the job the chat side left in the store's
// `local` folder, holds `local/<task>.issue.lock` for as long as it drives (a
// second process driving the same task ends at once with "This issue flow is
// already running in another process."), marks the record with its process id and
// hands a `Started` run to `Run::drive`: it waits for each coding turn through the
// task store, runs the `Checks` on the change, starts fix turns while the policy
// allows, commits, lands by the policy and ends through `Run::end`, `Run::failed`
// or `Run::stopped`, which comment on the issue, keep unfinished work on `origin`,
// release the claims, mark the record finished and retire the worktree.
//
// Every git command runs through the local git runner in the run's worktree,
// which the run pins (`quorb::task::local::GitPin`) before it waits for the first
// turn: a turn (or what the checks ran) that leaves the worktree's git pointers,
// HEAD, alternates, grafts or configuration changed ends the run failed with the
// pin's sentence and the link's `not_landed` "worktree_changed", and nothing is
// committed or pushed after it. What a turn committed on the worktree's branch is
// part of the change as what it left uncommitted is: the run lands one commit of
// both. GitHub is reached only through the `Tracker`. The outside programs (git, gh,
// gcloud) are the `Programs` found when the services were made. Every wait reads the clock of the
// `Work`, so tests drive it with a fake one. A `Run` lives on the one thread that
// drives it; it is also the landing's `Hooks`, called back on that same thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/claim.h"
#include "quorb/land/landing.h"
#include "quorb/land/run_artifacts.h"
#include "quorb/runs/record.h"
#include "quorb/runs/runner.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/local.h"
#include "quorb_boundary/privacy.h"
#include "velquarine_chat/quorb_events.h"

namespace quorb::task::issue_run {

using velquarine_chat::quorb_events::FileChange;

// The text whole when it has at most `limit` bytes; else the text as told
// (`as_told`, so that no secret is cut short of the shape the screen knows it by),
// whole where that fits, else its longest prefix of at most `limit` bytes that ends
// on a character boundary, and "…".
std::string cut(std::string_view text, std::size_t limit);

// A text as the flow tells it, in the issue's comments and pull request and in its
// record (the notes, the closing): in plain words, without what a terminal acts on
// and with no NUL, which would end `gh`'s argument there
// (`platform::text::readable_plain`); each path in the home written from "~"
// (`user_home::home_written`); and each secret that what the flow relays of another
// program (a hook, a check, git, the agent) may hold taken out
// (`secret_screen::screen_text`).
std::string as_told(std::string_view text);

// git's standard output in the worktree through the shared runner, or nothing
// where git fails; and the tree its index holds now (`write-tree`), empty where
// git cannot write it.
std::string run_git_or_empty(const std::filesystem::path& worktree, const std::vector<std::string>& arguments);
std::string run_index_tree(const std::filesystem::path& worktree);

// Writes the flow as pretty JSON over `local/<task>.issue.json` through the
// private writer; its error text on failure.
std::expected<void, std::string> save(const std::filesystem::path& store, const Flow& flow);
// The same, the error naming the file and the system's reason ("cannot write
// {path}: No space left on device").
std::expected<void, std::string> save_described(const std::filesystem::path& store, const Flow& flow);

// ---- change inspection ----

// The formatter's report about the change's files, and how many other files it
// would also touch.
struct FileDrift {
  std::string text;
  std::uint64_t outside = 0;
  bool operator==(const FileDrift&) const = default;
};

// Every path the range changed with its status and line counts, in the order of
// git's numeric summary, patches attached. Never fails: git failures give fewer.
std::vector<FileChange> changed_by(const std::filesystem::path& worktree, std::string_view start, std::string_view end);
// The entries of `changed_by` from git's name-status and numstat outputs, without
// patches: one pass over each output.
std::vector<FileChange> read_changes(std::string_view name_status, std::string_view numstat);
// The staged paths, in git's order; empty when git fails.
std::vector<std::string> staged_paths(const std::filesystem::path& worktree);
// The blocks of `cargo fmt --check` output about the change's paths, and the count
// of distinct other files it reports. One pass.
FileDrift fmt_drift_in_change(std::string_view output, const std::vector<std::string>& paths);

// ---- the checks ----

// The gate the run calls on its change. The driver calls `check_tree` with the base
// it resolved itself (what `origin/<branch>` named when the flow began), so failures
// already on the job's own branch are the ones forgiven, and with the tree it will
// commit, so that what lands is what the checks ran on.
class Checks {
 public:
  virtual ~Checks() = default;
  // Compared with what `origin/main` names.
  virtual Checked check(const std::filesystem::path& worktree, const Policy& policy) = 0;
  virtual Checked check_also(const std::filesystem::path& worktree, const Policy& policy,
                             const std::vector<std::string>& also) = 0;
  virtual Checked check_against(const std::filesystem::path& worktree, const Policy& policy,
                                const std::vector<std::string>& also, const std::string& base) = 0;
  // The staged change of `worktree`, its code run on a checkout of `tree` (the tree
  // the change commits) rather than on the worktree; by default as `check_against`.
  virtual Checked check_tree(const std::filesystem::path& worktree, const Policy& policy, const std::string& base,
                             const std::string& tree) {
    (void)tree;
    return check_against(worktree, policy, {}, base);
  }
};

// The identity of the product's own commits that no person makes (the WIP commits
// that keep unfinished work, the commit of the tree the checks run on).
inline constexpr std::string_view quorb_name = "Quorb";
inline constexpr std::string_view quorb_email = "quorb@velquarine.invalid";

// ---- the run's state ----

class Run;
struct Waited;

// The services of a run, built once per process.
struct Runner {
  std::shared_ptr<quorb::task::run_artifacts::Uploader> artifacts;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<Checks> checks;
  std::shared_ptr<quorb::task::local::Local> local;
  // The run's outside programs (none: found when the run is driven).
  std::optional<quorb::task::local::Programs> programs;
  std::function<std::uint64_t()> now;
  // What every wait sleeps on (the machine's clock unless a test gives one).
  std::shared_ptr<const platform::clock::Clock> clock;
  // What the wait's writes to the task store go through (the system's unless a test
  // gives one).
  std::shared_ptr<platform::files::Writer> store_writer;
  // How the end of the run's current turn is awaited and how its next turn starts
  // once the task's checks are idle (none: through the task store and the local
  // runner). Tests script the engine's turns here.
  std::function<Waited(Run&)> wait_turn;
  std::function<std::expected<void, std::string>(Run&, const std::string& request)> start_turn;
  // Stopped once this program is interrupted (Ctrl-C, SIGTERM or SIGHUP): the run
  // stops as on a stop request, at once, and reaches the network no more (its
  // outside programs are stopped by the same interrupt). Never stopped by default.
  std::stop_token interrupt;

  // The gate with the decision service of the environment (none without a route),
  // the store's local runner, the programs on PATH now, `gh` among them, the
  // artifact uploader of the environment, and this program's interrupt
  // (`platform::signals::interrupt_token`).
  // With `task`, each check and the landing's command are given what the person's
  // settings give every agent, and their plans go to the flow's record of its
  // sandboxes, "local/{task}.issue.wall.jsonl" in the store.
  static Runner create(const std::filesystem::path& store, std::string_view task = {});

  // How the landing runs the checkout's own commands (none: the landing's default).
  std::shared_ptr<const quorb::task::landing::Confinement> landing;
  // What the walls of the git programs that the pinned worktree's calls start are
  // given of the person's settings, and the record their plans go to (none: they keep
  // none), as the checks' are (`create`).
  std::vector<quorb_boundary::privacy::Allowed> wall_settings;
  std::optional<std::filesystem::path> wall_record;
};

struct Work {
  Policy policy;
  std::filesystem::path store;
  std::string branch;
  std::string top;
  Runner runner;
};

// How one coding turn ended.
struct Waited {
  enum class Kind { finished, asked, stopped, failed };
  Kind kind = Kind::failed;
  std::string text;
  // False for a turn that never started: its host refused its start, or the engine
  // never admitted it (nothing of it ran).
  bool started = true;
  bool operator==(const Waited&) const = default;
};

class Run final : public quorb::task::landing::Hooks {
 public:
  Run(Work& work, Flow& flow, quorb::task::local::Record& record, const Issue& issue, std::string repository);

  // The state machine; every way out ends the run.
  void drive();
  // Waits for the current turn's run to end.
  Waited wait();
  // Commits what the turns left in the worktree; the commit id.
  std::expected<std::string, std::string> commit();
  // Commits what is staged with `message` (git's `options` before `commit`), once the
  // person's pre-commit and commit-msg hooks passed on it inside the run's sandbox:
  // what they said goes to the notes and `hooks_said`. A hook that refused, or could
  // not run, sets `push_nothing`; the error is its words, or git's.
  std::expected<void, std::string> commit_staged(const std::string& message, std::vector<std::string> options);

  void stage(const Stage& stage);
  void note(const std::string& text) override;
  // Notes each take of the agent's branch whose worktree's index did not follow, as
  // the runs' records of their sandboxes keep them (`quorb::task::take::notices`),
  // once.
  void note_takes();
  std::string started_on();
  std::string run_line();
  // Whether this program was interrupted; whether the run is to stop: interrupted,
  // or the stop marker is there.
  bool interrupted() const;
  bool stop_asked() const;

  // ---- endings ----
  void end(const std::string& closing);
  void failed(const std::string& reason, const std::optional<std::vector<std::string>>& found);
  void stopped(const std::string& message);  // after an interrupt, with `interrupted_stop`
  // How a closing sentence names the ending's comment: " with a comment" where GitHub
  // took it; where it did not, ", without a comment", and a note says why.
  std::string commented(const std::expected<void, quorb::claim::Error>& posted);
  bool keep_unfinished();
  // The person's pre-commit hook on all that `keep_unfinished` keeps of commits the
  // turns made: the change from where the branch left the commit the run started on
  // is staged against it while the hook runs, then the branch is put back. Its words
  // where it refused or could not run (`push_nothing` then set).
  std::expected<void, std::string> kept_commits_checked();
  bool strand();
  // The "How far it got" section; `said_already` is what the ending said before it,
  // whose words it does not repeat.
  std::string how_far(std::string_view said_already);
  // No turn of the run started (its first was refused, or never admitted): nothing
  // in the worktree is Quorb's, and the endings neither read nor keep it.
  bool nothing_ran() const;
  // Whether the worktree holds a change of Quorb's: files not committed, or commits
  // past the task's base; never before a turn ran.
  bool holds_change();
  // The evidence of a change that landed or was offered: `files` and the commits
  // `parent`..`head` with their authors, and what of other repositories the change
  // names (submodules).
  std::string evidence(const std::string& summary, const std::vector<FileChange>& files, const std::string& parent,
                       const std::string& head);
  std::string artifacts(const std::optional<std::string>& base);
  // None while the worktree's git is as pinned (or unpinned); else why the run
  // ends, naming what changed.
  std::optional<std::string> git_changed();
  // The commit the change is measured against, as the product resolves it itself
  // from the person's repository when the flow begins: what `origin/<branch>` names
  // there, else the local record's base; empty when neither names a commit.
  std::string resolve_base();

  // ---- the landing's hooks ----
  std::vector<std::string> check() override;
  std::expected<void, quorb::land::Error> fix_conflict(const std::string& prompt) override;
  bool stopping() override;
  std::unique_ptr<quorb::task::landing::Guard> enter() override;

  std::vector<std::string> said;
  // What the person's hooks said of the commit and the pushes (`GitPin::person_hook`):
  // the evidence lists them with the checks.
  std::vector<std::string> hooks_said;
  Checked gate_result;
  std::optional<std::string> kept;
  // The checks could not run the change's code inside the run's sandbox, or the
  // person's commit hooks refused it (or could not run): nothing of the change is
  // pushed, not even to keep it.
  bool push_nothing = false;
  Work& work;
  Flow& flow;
  quorb::task::local::Record& record;
  const Issue& issue;
  std::string repository;
  std::filesystem::path worktree;
  // The worktree's git as it was before the run waited for its first turn.
  std::shared_ptr<quorb::task::local::GitPin> pin;
  // The commit the change is measured against (`resolve_base`), and the tree of the
  // change the last checks ran on, which the commit must carry.
  std::string base;
  std::string checked_tree;
  std::uint64_t turn = 1;
  std::uint64_t fixes = 0;
  // The latest turn never started (`Waited::started`): it is counted as no turn,
  // and when it was the first, nothing of Quorb's is in the worktree.
  bool unstarted = false;
  // Why the latest save of the flow failed (`save_described`); none once one
  // succeeds. Saves after notes and stages go on past a failure; the one at the end
  // decides whether the record on disk is the run's.
  std::optional<std::string> unsaved;

 private:
  // Why a turn did not start: a text, and whether the stop request was the cause.
  struct NotStarted {
    std::string text;
    bool stopped = false;
  };
  // Waits for the task's checks to be idle, then starts the next turn.
  std::expected<void, NotStarted> start_turn(const std::string& request, std::string_view stopped_text);
  void save_flow();
  // What the turns committed on the worktree's branch since it left the job's branch
  // (origin's, else the record's base) becomes staged again, so that the checks see
  // it and the run's one commit carries it with what they left uncommitted.
  void fold_commits();
  Checked run_checks();
  void no_change();
  void land_queue();
  void land_pull_request();
  void land_main();
  const platform::clock::Clock& clock() const;
};

// A driven run: its final record, and why that record is not on disk when its last
// save failed.
struct Finished {
  Flow flow;
  std::optional<std::string> unsaved;
};

// A run ready to be driven.
struct Started {
  Work work;
  quorb::task::local::Record record;
  Issue issue;
  std::string repository;

  // Reloads the record (a fresh one when it is gone), drives the run to its end and
  // gives the final record.
  Finished finish() &&;
};

// The mode: the final flow, or the text the mode ends with: before writing anything,
// or, when the run ended but its final record could not be written, "The issue
// flow's record could not be saved: {file and reason}. The flow ended: {closing}".
std::expected<Flow, std::string> drive(const std::filesystem::path& store, std::string_view task);
// The same with the services given.
std::expected<Flow, std::string> drive(const std::filesystem::path& store, std::string_view task, Runner runner);

// The stop message of a run whose program was interrupted, and the cancel reason
// its task gets.
inline constexpr std::string_view interrupted_stop =
    "Stopped by a signal to the issue flow (Ctrl-C, SIGTERM or SIGHUP).";

// The web address GitHub pages start with.
inline constexpr std::string_view github_web = "https://github.com/";
// The line that ends every comment an ending posts.
inline constexpr std::string_view release_marker = "<!-- velquarine-quorb-release -->";

}  // namespace quorb::task::issue_run
