// The issue run's three landing roads (a landing queue's entry, a pull request,
// a rebase and push to the branch) and the hooks through which the landing calls
// back into the run.
#include "quorb/issue/run.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/locked_file.h"
#include "platform/text.h"
#include "quorb/land/claim.h"
#include "quorb/land/land_queue.h"
#include "quorb/land/landing.h"
#include "quorb/task/local.h"

namespace quorb::task::issue_run {

namespace {

// The landing guard as the landing holds it: an object it does not know.
struct RunHeldLanding final : quorb::task::landing::Guard {
  // Holds what `Run::enter` takes, the process-wide mutex and the handle of the lock file, so both
  // last exactly as long as the landing keeps this object.
  LandingGuard guard;
};

// The first `count` characters of a commit or task id (all of it when shorter).
std::string first_of(std::string_view text, std::size_t count) {
  return std::string(platform::text::first_chars(text, count));
}

}  // namespace

// ---- the landing roads ----

void Run::land_queue() {
  // Read before the commit and the push, so a stop seen here leaves no landing commit, no branch
  // on origin and no queue entry.
  if (stop_asked()) {
    return stopped("Stopped by the person who started it, before queueing.");
  }
  auto committed = commit();
  if (!committed) return failed(committed.error(), std::nullopt);
  const std::string head = *committed;
  // One reading of the run's clock serves the id, `submitted_at` and `updated_at`, so the three
  // agree.
  const std::uint64_t at = quorb::task::land_queue::now(clock());
  const std::string machine = quorb::task::land_queue::machine(
      work.runner.programs ? work.runner.programs->hostname : std::optional<std::filesystem::path>());
  const std::string id = quorb::task::land_queue::new_id(at, machine);
  // The branch name carries the entry's id, so either one leads to the other.
  const std::string branch = fmt::format("land/{}", id);
  // The refspec writes only the new landing branch; the target branch on origin does not move.
  // `--no-verify` keeps git from starting a pre-push hook by itself.
  auto pushed = quorb::task::local::git_out(
      worktree, {"push", "-q", "--no-verify", "origin", fmt::format("HEAD:refs/heads/{}", branch)});
  if (!pushed) {
    (void)quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", "HEAD~1"});
    // The soft reset has just taken the commit off the branch and left its change staged, as it
    // was before `commit`. The reason is set before `failed`, because that call ends the run and
    // finishes the record.
    flow.link.not_landed = "push_refused";
    return failed(fmt::format("Git could not push {}: {}", branch, pushed.error().message()), std::nullopt);
  }
  quorb::task::land_queue::Entry entry;
  entry.id = id;
  entry.branch = branch;
  entry.target = work.branch;
  entry.issue = issue.number;
  entry.close = true;
  // Empty when git has no `user.name` for the worktree or fails; the entry is submitted all the
  // same.
  entry.author = platform::text::trim_white_space(run_git_or_empty(worktree, {"config", "user.name"}));
  entry.machine = machine;
  entry.summary = issue.title;
  // Ties the entry to the very commit pushed above, whatever the branch comes to name later.
  entry.head = head;
  entry.submitted_at = at;
  entry.updated_at = at;
  entry.tries = 0;
  const std::optional<std::filesystem::path> gcloud = work.runner.programs ? work.runner.programs->gcloud
                                                                           : std::optional<std::filesystem::path>();
  // The queue the policy names wins; only without one is the default opened.
  auto queue = work.policy.queue ? quorb::task::land_queue::open(*work.policy.queue, gcloud)
                                 : quorb::task::land_queue::open_default(std::nullopt, gcloud);
  // A queue that could not be opened gives the same kind of error as a refused entry, so the
  // branch below handles both.
  std::expected<void, quorb::land::Error> submitted =
      queue ? queue->submit(entry) : std::expected<void, quorb::land::Error>(std::unexpected(queue.error()));
  if (!submitted) {
    // The push has already succeeded here, so the change is on origin without an entry. The note
    // and `kept` record the branch that holds it.
    note(fmt::format("Kept the change on `{}` on origin.", branch));
    kept = branch;
    return failed(fmt::format("The landing queue refused the change: {}", submitted.error().message()), std::nullopt);
  }
  stage(Stage{Stage::Queued{.entry = id}});
  // `commit` makes one commit of the whole change, so the range from its parent to `head` is
  // everything the run did.
  const std::string parent = fmt::format("{}~1", head);
  std::vector<FileChange> files = changed_by(worktree, parent, head);
  flow.files = files;
  flow.link.commits = {head};
  // Queued is not landed: this road neither closes the issue nor sets `closed`, since the queue
  // does the closing once the entry lands.
  flow.link.outcome = "queued";
  const std::string lead = fmt::format(
      "Quorb queued this change to land on `{}`: entry `{}`, branch [`{}`]({}{}/tree/{}). The landing queue lands it "
      "and closes this issue, or comments here if it bounces.",
      work.branch, id, branch, github_web, repository, branch);
  std::string text = evidence(lead, files, parent, head);
  // This must match the line `evidence` writes, character for character, newline included. The
  // queue has yet to rebase the change, so "exact change that landed" would be untrue here; where
  // the line is absent, the text stays as it is.
  constexpr std::string_view exact = "- The checks passed on the exact change that landed.\n";
  if (const auto at_line = text.find(exact); at_line != std::string::npos) {
    text.replace(at_line, exact.size(),
                 "- The checks passed on the queued change; the landing queue runs them again after its rebase.\n");
  }
  text += artifacts(parent);
  auto commented = work.runner.tracker->comment(repository, issue.number, as_told(text));
  // The entry is already in the queue, so a comment GitHub did not take does not fail the run; its
  // error only replaces the closing's full stop. A head of "0123456789abcdef" is told as
  // "0123456789".
  std::string closing = fmt::format("Queued {} to land on {} (entry {}, branch {}); #{} closes when it lands",
                                    first_of(head, 10), work.branch, id, branch, issue.number);
  closing += commented ? std::string(".") : fmt::format("; {}.", commented.error().message());
  end(closing);
}

// Commits, pushes a branch of the run's own and opens a pull request from it into the job's
// branch. The issue is not closed here: the body ends with "Closes #n", which GitHub acts on when
// the request is merged into the default branch.
void Run::land_pull_request() {
  auto committed = commit();
  if (!committed) return failed(committed.error(), std::nullopt);
  const std::string head = *committed;
  // Issue 42 and a task id starting "3f9a1c77" give "quorb/issue-42-3f9a1c77", so runs of
  // different tasks on one issue normally get different branches.
  const std::string branch = fmt::format("quorb/issue-{}-{}", issue.number, first_of(record.task, 8));
  // A push without force: if the branch already exists on origin with a history this commit does
  // not continue, git refuses it and the run fails with "push_refused".
  auto pushed = quorb::task::local::git_out(
      worktree, {"push", "-q", "--no-verify", "origin", fmt::format("HEAD:refs/heads/{}", branch)});
  if (!pushed) {
    flow.link.not_landed = "push_refused";
    return failed(fmt::format("Git could not push {}: {}", branch, pushed.error().message()), std::nullopt);
  }
  const std::string parent = fmt::format("{}~1", head);
  std::vector<FileChange> files = changed_by(worktree, parent, head);
  flow.files = files;
  flow.link.commits = {head};
  const std::string body = fmt::format("{}{}\n\nCloses #{}",
                                       evidence(fmt::format("Quorb's change for {}.", issue.url), files, parent, head),
                                       artifacts(parent), issue.number);
  auto opened = work.runner.tracker->pull_request(work.top, repository, branch, work.branch, issue.title,
                                                  as_told(body));
  if (!opened)
    return failed(fmt::format("The pull request was not opened: {}", opened.error().message()), std::nullopt);
  // The tracker's answer goes into the record and into the middle of sentences, where a trailing
  // newline would break them.
  const std::string address(platform::text::trim_white_space(*opened));
  flow.link.outcome = "pull_request";
  flow.link.pull_request = address;
  (void)work.runner.tracker->comment(
      repository, issue.number,
      as_told(fmt::format("Quorb opened {} for this issue; the checks pass on it.", address)));
  end(fmt::format("Opened pull request {}.", address));
}

// Commits, then hands the worktree to `landing::land`, which rebases and pushes and calls back
// into this object through `enter`, `check`, `fix_conflict` and `stopping`. Those hooks change the
// run's state (`turn`, `fixes`, `gate_result`, `push_nothing`), so what is read after the call may
// differ from before it.
void Run::land_main() {
  if (stop_asked()) {
    return stopped("Stopped by the person who started it, before landing.");
  }
  auto committed = commit();
  if (!committed) return failed(committed.error(), std::nullopt);
  stage(Stage{Stage::Landing{.step = LandingStep::rebase}});
  quorb::task::landing::Backoff backoff;
  backoff.base = std::chrono::seconds(2);
  backoff.cap = std::chrono::seconds(60);
  // The landing reads the run's clock, so a test's fake clock drives it too. The confinement is a
  // bare pointer; the runner keeps its owner alive through the call.
  const quorb::task::landing::Seams seams{.clock = &clock(), .confinement = work.runner.landing.get()};
  auto landed = quorb::task::landing::land(worktree, work.branch, backoff, 12, *this, seams);
  // Success and failure both carry the attempts. This refers into `landed`, which must stay
  // unmoved while the reference is used.
  const auto& attempts = landed ? landed->attempts : landed.error().attempts;
  const std::string landing_text = fmt::format("\n\n**Landing**: {}",
                                               quorb::task::landing::summary(attempts, work.branch));
  if (!landed) {
    using NotLanded = quorb::task::landing::NotLanded;
    const auto& why = landed.error().why;
    const bool was_stopped = std::holds_alternative<NotLanded::Stopped>(why);
    // A stopped landing undoes the commit without calling `strand`. In the other cases `strand` is
    // called first, and the commit is undone only when it answers false. The soft reset leaves the
    // change staged.
    if (was_stopped || !strand()) (void)quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", "HEAD~1"});
    if (std::holds_alternative<NotLanded::Conflict>(why)) flow.link.not_landed = "conflict";
    if (std::holds_alternative<NotLanded::ChecksFailed>(why)) flow.link.not_landed = "checks_failed";
    // Giving up counts as "push_refused" only for that reason; other reasons, and a git failure,
    // leave `not_landed` untouched.
    if (const auto* gave_up = std::get_if<NotLanded::GaveUp>(&why);
        gave_up != nullptr && gave_up->reason == NotLanded::GaveUp::Reason::push_refused) {
      flow.link.not_landed = "push_refused";
    }
    if (was_stopped) return stopped("Stopped by the person who started it, before landing.");
    if (const auto* checks = std::get_if<NotLanded::ChecksFailed>(&why)) {
      return failed(fmt::format("After the rebase onto {}, the repository's checks fail, so Quorb pushed nothing.{}",
                                work.branch, landing_text),
                    checks->problems);
    }
    // The variant holds one alternative, so at most one of these three sets the text.
    std::string text;
    if (const auto* conflict = std::get_if<NotLanded::Conflict>(&why)) text = conflict->message;
    if (const auto* git = std::get_if<NotLanded::GitFailed>(&why)) text = git->message;
    if (const auto* gave_up = std::get_if<NotLanded::GaveUp>(&why)) text = gave_up->message;
    return failed(text + landing_text, std::nullopt);
  }
  // The id `commit` returned may be stale by now, because a rebase or a recheck makes a new
  // commit; from here on only the landed head counts.
  const std::string head = landed->head;
  bool skipped = false;
  // Walks back to the latest attempt that has a recheck, and that one decides. Rechecks of ran,
  // skipped, none give true; skipped, then ran, gives false.
  for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
    if (it->recheck) {
      skipped = std::holds_alternative<quorb::task::landing::Skipped>(*it->recheck);
      break;
    }
  }
  const std::string parent = fmt::format("{}~1", head);
  std::vector<FileChange> files = changed_by(worktree, parent, head);
  flow.files = files;
  flow.link.commits = {head};
  flow.link.outcome = "landed";
  const std::string lead = fmt::format("Quorb landed this on `{}` in [{}]({}{}/commit/{}) and closed the issue.",
                                       work.branch, first_of(head, 10), github_web, repository, head);
  std::string text = evidence(lead, files, parent, head);
  if (skipped) {
    constexpr std::string_view exact = "- The checks passed on the exact change that landed.\n";
    if (const auto at_line = text.find(exact); at_line != std::string::npos) {
      text.replace(at_line, exact.size(),
                   "- The checks passed on the change before its last rebase; the commits it was rebased over cannot "
                   "affect what it touches (see Landing).\n");
    }
  }
  text += landing_text;
  text += artifacts(parent);
  // The change is already on the branch, so the comment and the close are tried independently, and
  // a failure of either changes only the closing sentence and `closed`.
  auto commented = work.runner.tracker->comment(repository, issue.number, as_told(text));
  auto closed = work.runner.tracker->close(repository, issue.number);
  flow.link.closed = closed.has_value();
  for (const std::string& line :
       quorb::claim::done(*work.runner.tracker, repository, issue.number, work.policy.project)) {
    note(line);
  }
  std::string closing = fmt::format("Landed {} on {}", first_of(head, 10), work.branch);
  if (commented && closed) {
    closing += fmt::format(", commented the evidence, and closed #{}.", issue.number);
  } else {
    std::vector<std::string> errors;
    if (!commented) errors.push_back(commented.error().message());
    if (!closed) errors.push_back(closed.error().message());
    std::string joined;
    // With both calls failed as "a" and "b", the closing ends "; a; b.".
    for (const auto& error : errors) {
      if (!joined.empty()) joined += "; ";
      joined += error;
    }
    closing += fmt::format("; {}.", joined);
  }
  end(closing);
}

// ---- the landing's hooks ----

std::vector<std::string> Run::check() {
  stage(Stage{Stage::Landing{.step = LandingStep::recheck}});
  // Remembered before the reset moves HEAD off it: the commit made again below takes its message
  // and author from this id.
  const std::string head(platform::text::trim_white_space(run_git_or_empty(worktree, {"rev-parse", "HEAD"})));
  // Undoing the commit turns the rebased change back into a staged one, the form in which the
  // checks read it.
  if (auto reset = quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", "HEAD~1"}); !reset) {
    return {fmt::format("Git could not stage the rebased change: {}", reset.error().message())};
  }
  if (auto added = quorb::task::local::git_out(worktree, {"add", "-A"}); !added) {
    return {fmt::format("Git could not stage the rebased change: {}", added.error().message())};
  }
  // The tree the checks are about to judge; it is compared again once they are done.
  checked_tree = run_index_tree(worktree);
  if (checked_tree.empty()) return {std::string("Git could not write the rebased change's tree")};
  gate_result = run_checks();
  // `push_nothing` is set here and not cleared, so a later ending also knows that the change must
  // not leave the machine.
  if (gate_result.refused) push_nothing = true;
  if (auto added = quorb::task::local::git_out(worktree, {"add", "-A"}); !added) {
    return {fmt::format("Git could not stage the rebased change: {}", added.error().message())};
  }
  // Staging again and comparing tree ids catches any file the checks added, edited or removed,
  // ignored files aside. Without this, the commit could carry content the checks did not run on.
  if (run_index_tree(worktree) != checked_tree) {
    return {std::string("the worktree changed after the checks ran on the rebased change")};
  }
  // Done even when the checks found problems, so that the landing has the change as a commit at
  // HEAD again. `-C` reuses the old message, author and author date.
  if (auto again = quorb::task::local::git_out(worktree, {"commit", "-q", "--no-verify", "-C", head}); !again) {
    return {fmt::format("Git could not commit the rebased change again: {}", again.error().message())};
  }
  // An empty list means the checks passed, and only then does the stage move on to the push.
  if (gate_result.problems.empty()) stage(Stage{Stage::Landing{.step = LandingStep::push}});
  return gate_result.problems;
}

std::expected<void, quorb::land::Error> Run::fix_conflict(const std::string& prompt) {
  // The second text is for a stop that comes before the turn starts. A turn that did not start
  // returns here, before either counter moves.
  auto started = start_turn(prompt, "Stopped before the conflict fix turn.");
  if (!started) return std::unexpected(quorb::land::Error::failed(std::move(started.error().text)));
  ++turn;
  ++fixes;
  stage(Stage{Stage::Fix{.turn = fixes}});
  const Waited waited = wait();
  // Set whatever the turn's outcome, since control goes back to the landing in the middle of its
  // rebase.
  stage(Stage{Stage::Landing{.step = LandingStep::rebase}});
  switch (waited.kind) {
    case Waited::Kind::finished:
      // Looked at before the turn's work is accepted, because the landing runs git in this
      // worktree next and must not do so on pointers or configuration the turn changed.
      if (auto changed = git_changed()) return std::unexpected(quorb::land::Error::failed(std::move(*changed)));
      if (std::string said_now(platform::text::trim_white_space(waited.text)); !said_now.empty())
        said.push_back(std::move(said_now));
      return {};
    // A question ends the fix as a failure, with its words kept in the error.
    case Waited::Kind::asked:
      return std::unexpected(
          quorb::land::Error::failed(fmt::format("The conflict fix turn asked a question: {}", waited.text)));
    default: return std::unexpected(quorb::land::Error::failed(waited.text));
  }
}

// Also true after an interrupt of the program, not just when the stop marker is there.
bool Run::stopping() { return stop_asked(); }

std::unique_ptr<quorb::task::landing::Guard> Run::enter() {
  auto held = std::make_unique<RunHeldLanding>();
  constexpr std::string_view waiting = "Waiting to land behind another run…";
  bool noted = false;
  // Tried without blocking first, so the note about waiting appears only when another run really
  // holds the mutex. The mutex comes before the file lock, so runs of this process queue here and
  // one at a time goes on to the file.
  held->guard.mutex = std::unique_lock<std::mutex>(LANDING, std::try_to_lock);
  if (!held->guard.mutex.owns_lock()) {
    note(std::string(waiting));
    noted = true;
    held->guard.mutex.lock();
  }
  // The file lies in the store, so it orders landings across processes that share that store,
  // which the mutex cannot do.
  auto file = platform::locked_file::open_shared_file(work.store / "local" / "issue-landing.lock", 0600);
  if (!file) return held;
  auto taken = platform::locked_file::try_lock(file->get());
  if (!taken) return held;
  if (!*taken) {
    // Skipped when the wait for the mutex was already noted: one landing's wait is told once.
    if (!noted) note(std::string(waiting));
    if (!platform::locked_file::lock(file->get(), platform::locked_file::Lock::exclusive)) return held;
  }
  // Moved into the guard so that the lock outlives this function; left in the local, the handle
  // would close on return.
  held->guard.file = std::move(*file);
  return held;
}

}  // namespace quorb::task::issue_run
