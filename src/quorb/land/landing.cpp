// The landing loop: fetch, rebase, recheck when affected, push with back-off.
#include "quorb/land/landing.h"

#include "quorb/task/issue_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"
#include "quorb/land/lock_resolution.h"
#include "quorb/task/local.h"
#include "quorb_delegate/git_fetch.h"
#include "quorb_delegate/issue.h"

namespace quorb::task::landing {

namespace {

// A clause without a full stop, because it is set inside longer sentences: the note in rebase()
// adds its own, and Attempt::describe puts it in brackets.
constexpr std::string_view kUnaffected = "the newly landed commits cannot affect what the change touches";
constexpr std::string_view kFixUsed = "The landing's one conflict fix turn is already used or stopped.";
// The longest single sleep during a back-off, and so about the longest a stop request waits before
// push() notices it.
constexpr auto kStopPoll = std::chrono::milliseconds(200);

double landing_seconds(Duration span) { return std::chrono::duration<double>(span).count(); }

std::string landing_prefix(std::string_view text, std::size_t count) {
  return std::string(platform::text::first_chars(text, count));
}

// A number of commits as git prints it: an optional "+" and digits; else 0.
std::uint64_t landing_count(const std::expected<std::string, Error>& out) {
  // A git that failed counts as zero commits; the number only feeds the texts and Attempt::moved,
  // never the choice to rebase.
  if (!out) return 0;
  return platform::text::unsigned_decimal(*out).value_or(0);
}

// The rebase's own files in the git folder, by their paths from it ("rebase-merge/
// git-rebase-todo"): what `rebase --continue` follows (the todo's `exec` lines
// among them), outside the run's sandbox, after the conflict fix turn, whose agent
// can write there. None for an entry that is no regular file of at most 16 MiB, or
// a folder that is no folder.
using RebaseFiles = std::map<std::string, std::optional<std::string>>;

// Git keeps a rebase in progress in one of these two folders, depending on the backend it uses, so
// both are looked at.
constexpr std::array<std::string_view, 2> kRebaseFolders = {"rebase-merge", "rebase-apply"};

RebaseFiles landing_rebase_files(const std::filesystem::path& git_dir) {
  namespace fs = std::filesystem;
  RebaseFiles out;
  for (std::string_view name : kRebaseFolders) {
    const fs::path folder = git_dir / name;
    std::error_code error;
    // symlink_status looks at the entry itself, so a link put in place of the folder is seen as a
    // link and recorded as no folder.
    const fs::file_status status = fs::symlink_status(folder, error);
    // An absent folder leaves no entry at all. If it appears later, its files show up as new names
    // in landing_rebase_changes.
    if (error || !fs::exists(status)) continue;
    if (!fs::is_directory(status)) {
      out[std::string(name)] = std::nullopt;
      continue;
    }
    // The error_code forms keep a folder that cannot be listed from throwing; the loop ends at the
    // first error.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
      auto bytes = platform::files::read_file(entry->path(), 16u << 20, platform::files::Links::refuse,
                                              platform::files::Wipe::never);
      // Keys use the folder's plain name and a slash, such as "rebase-merge/done", so
      // landing_restore_rebase can join them to the git folder again.
      out[fmt::format("{}/{}", name, entry->path().filename().string())] =
          bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
    }
  }
  return out;
}

// The names of the files that differ between `before` and `after`, in order.
std::vector<std::string> landing_rebase_changes(const RebaseFiles& before, const RebaseFiles& after) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : before) {
    const auto now = after.find(name);
    // A file that is gone counts as changed, as does one whose bytes differ or that went from
    // readable to unreadable.
    if (now == after.end() || now->second != bytes) out.push_back(name);
  }
  // The first loop cannot see files that exist only afterwards, so a second one adds them. The two
  // runs are each in order but not together, hence the sort.
  for (const auto& [name, bytes] : after) {
    if (!before.contains(name)) out.push_back(name);
  }
  std::ranges::sort(out);
  return out;
}

// Puts the rebase's own files back as `files` has them, so that `rebase --abort`
// follows the rebase this program started: each folder made afresh (a link or a
// file in its place removed, never followed).
void landing_restore_rebase(const std::filesystem::path& git_dir, const RebaseFiles& files) {
  namespace fs = std::filesystem;
  // Both folders go, even one that `files` has no entry for, so a folder that appeared after the
  // snapshot does not survive the restore.
  for (std::string_view name : kRebaseFolders) {
    std::error_code ignored;
    fs::remove_all(git_dir / name, ignored);
  }
  for (const auto& [name, bytes] : files) {
    // Entries without bytes had no content that could be kept, so they are left out of the
    // restored folder.
    if (!bytes) continue;
    const fs::path path = git_dir / name;
    std::error_code ignored;
    fs::create_directory(path.parent_path(), ignored);
    (void)platform::files::write_atomic(path, *bytes, 0644);
  }
}

// The state one landing carries from pass to pass, and the steps of a pass.
class Landing {
 public:
  // The worktree, back-off and hooks are kept by reference and must outlive the object; land()
  // uses it up within one call. A limit of 0 is raised to 1, so at least one pass is made.
  Landing(const std::filesystem::path& worktree, std::string_view target, const Backoff& backoff, std::uint32_t limit,
          Hooks& hooks, const Seams& seams)
      : worktree_(worktree),
        target_(target),
        upstream_(fmt::format("origin/{}", target)),
        backoff_(backoff),
        configured_(limit),
        limit_(std::max<std::uint32_t>(limit, 1)),
        hooks_(hooks),
        clock_(seams.clock != nullptr ? *seams.clock : platform::clock::real()),
        confinement_(seams.confinement != nullptr ? *seams.confinement : default_confinement()) {}

  std::expected<Landed, NotLanded> run();

 private:
  using Outcome = std::optional<std::expected<Landed, NotLanded>>;
  // What one pass works on. `tip` is the target commit read at its start and stays fixed, so a
  // later fetch can be compared with it. `attempt` is moved into attempts_ when the pass ends, and
  // must not be read after that.
  struct Pass {
    Attempt attempt;
    std::string tip;
  };

  std::expected<std::string, Error> run_git(const std::vector<std::string>& arguments) const {
    return git(worktree_, arguments);
  }
  std::expected<void, std::string> fetch() const {
    // The fetch reads git's own words (a lost reference-lock race) from the text.
    const auto git_text = [](const std::filesystem::path& folder,
                             const std::vector<std::string>& arguments) -> std::expected<std::string, std::string> {
      auto out = git(folder, arguments);
      if (!out) return std::unexpected(out.error().message());
      return std::move(*out);
    };
    return quorb_delegate::git_fetch::fetch(worktree_, git_text, {target_}, clock_);
  }
  // With `record` set, the unfinished attempt still enters the list. Callers that have already
  // pushed theirs pass false, or it would be listed twice.
  std::unexpected<NotLanded> stop_here(bool record, Attempt attempt = {}) {
    if (record) attempts_.push_back(std::move(attempt));
    return fail(NotLanded::Stopped{});
  }
  // The common way out for failures: it drops the guard and moves the attempts into the result. An
  // attempt that should be reported must therefore be in attempts_ before this call, and the
  // object is spent afterwards.
  template <class Why>
  std::unexpected<NotLanded> fail(Why why) {
    guard_.reset();
    return std::unexpected(NotLanded{std::move(why), std::move(attempts_)});
  }

  Outcome rebase(Pass& pass, bool& moved_again);
  Outcome repair(Pass& pass, const std::string& rebase_error, std::optional<std::string>& recheck_reason);
  Outcome recheck(Pass& pass, const std::string& reason, bool& moved_again);
  Outcome push(Pass& pass);

  const std::filesystem::path& worktree_;
  std::string target_;
  std::string upstream_;
  const Backoff& backoff_;
  std::uint32_t configured_;
  std::uint32_t limit_;
  Hooks& hooks_;
  const platform::clock::Clock& clock_;
  const Confinement& confinement_;

  // Null while not entered. It is held for fetch, rebase and push, and let go before the slow
  // parts: the conflict fix turn, the checks and the back-off wait.
  std::unique_ptr<Guard> guard_;
  // The target commit up to which the newer commits are already accounted for: first the merge
  // base, then each tip whose checks passed or were skipped. Ranges start here, so a later pass
  // judges just the commits that landed since.
  std::optional<std::string> fork_;
  bool fix_used_ = false;
  // The tip at the last refused push. With unmoved_passes_ it tells a lost race, where the target
  // moves between pushes, from a refusal that would only repeat.
  std::optional<std::string> refused_tip_;
  std::uint32_t unmoved_passes_ = 0;
  std::vector<Attempt> attempts_;
};

// Each pass fetches, rebases if HEAD lacks the tip, and pushes. A step that returns a result ends
// the landing; an empty one lets the pass go on.
std::expected<Landed, NotLanded> Landing::run() {
  for (std::uint32_t n = 1; n <= limit_; ++n) {
    bool moved_again = false;
    if (hooks_.stopping()) return stop_here(false);
    // The guard can still be held from recheck(), which enters again before its own fetch;
    // entering twice is avoided here.
    if (!guard_) guard_ = hooks_.enter();
    if (auto fetched = fetch(); !fetched)
      return fail(NotLanded::GitFailed{fmt::format("Git could not fetch {}: {}", upstream_, fetched.error())});
    auto tip = run_git({"rev-parse", upstream_});
    if (!tip || tip->empty()) return fail(NotLanded::GitFailed{fmt::format("{} names no commit.", upstream_)});

    // Example: a push is refused at tip A. The second pass finds A again, sets the counter to 1
    // and pushes once more. If that is refused too and the third pass still finds A, the landing
    // gives up. A new tip sets the counter back to 0.
    if (refused_tip_ && *refused_tip_ == *tip) {
      if (unmoved_passes_ >= 1) {
        const std::string last =
            !attempts_.empty() && attempts_.back().refusal ? clip(attempts_.back().refusal->message, 400) : "";
        return fail(NotLanded::GaveUp{
            NotLanded::GaveUp::Reason::push_refused,
            fmt::format(
                "Git refused the push twice while `{}` did not move, so this is not a race with another landing: {}",
                target_, last)});
      }
      unmoved_passes_ = 1;
    } else {
      unmoved_passes_ = 0;
    }
    // Worked out once, while HEAD is still the change as it was before any rebase. After a rebase
    // the merge base would be the new tip and hide which commits are new.
    if (!fork_) {
      auto base = run_git({"merge-base", "HEAD", *tip});
      fork_ = base ? *base : *tip;
    }

    Pass pass{Attempt{}, *tip};
    pass.attempt.number = n;
    // `--is-ancestor` answers through its exit status, so a git error also reads as "not
    // contained" and leads to the rebase, which then reports the trouble itself.
    const bool contains = run_git({"merge-base", "--is-ancestor", pass.tip, "HEAD"}).has_value();
    if (!contains) {
      if (Outcome done = rebase(pass, moved_again)) return std::move(*done);
      // The next pass starts with a new number, so a target that moves during the checks uses up
      // attempts just as a refused push does.
      if (moved_again) continue;
    }
    if (Outcome done = push(pass)) return std::move(*done);
  }
  // Every other pass returns; only a target that moved again during the last
  // pass's checks gets here.
  return fail(NotLanded::GaveUp{NotLanded::GaveUp::Reason::kept_moving,
                                fmt::format("`{}` kept moving during checks; landing exhausted {}.", target_,
                                            platform::text::counted(limit_, "attempt"))});
}

// Rebases onto the pass's tip and decides whether the checks run again; a result
// ends the landing, none goes on to the push (or, with `moved_again`, to the next pass).
Landing::Outcome Landing::rebase(Pass& pass, bool& moved_again) {
  pass.attempt.moved = landing_count(run_git({"rev-list", "--count", fmt::format("{}..{}", *fork_, pass.tip)}));
  hooks_.note(fmt::format("`{}` moved by {} to {}; Quorb rebases the change onto it.", target_,
                          platform::text::counted(pass.attempt.moved, "commit"), landing_prefix(pass.tip, 10)));
  std::optional<std::string> reason;
  if (auto rebased = run_git({"rebase", "-q", pass.tip}); !rebased) {
    // A rebase that stopped with no path in conflict failed for another reason (a
    // filter of the person's that cannot run inside, a file git could not check out),
    // which no conflict fix turn mends.
    if (auto unmerged = run_git({"ls-files", "-u"}); unmerged && platform::text::trim_white_space(*unmerged).empty()) {
      (void)run_git({"rebase", "--abort"});
      // Recorded before fail(), which hands the list over. The rebase has been aborted by now, so
      // the worktree is no longer in the middle of one.
      attempts_.push_back(std::move(pass.attempt));
      // A stop may be what made git fail, so it is looked at first and reported as a stop, not as
      // a git error.
      if (hooks_.stopping()) return stop_here(false);
      return fail(NotLanded::GitFailed{
          fmt::format("Git could not rebase the change onto `{}`: {}", target_, rebased.error().message())});
    }
    // Also reached when `ls-files -u` itself failed, since only a readable and empty list proves
    // that nothing is in conflict. On an empty outcome repair() has filled `reason`.
    if (Outcome done = repair(pass, rebased.error().message(), reason)) return done;
  } else {
    // This must come after the rebase: affects() takes the difference between the tip and HEAD as
    // the change, which holds only once HEAD sits on the tip.
    reason = affects(worktree_, *fork_, pass.tip, confinement_);
    if (!reason) {
      const std::string text(kUnaffected);
      hooks_.note(fmt::format("Quorb does not run the checks again: {}.", text));
      pass.attempt.recheck = Skipped{text};
      // The commits up to this tip have been judged harmless to the change, so a later pass need
      // not weigh them again.
      fork_ = pass.tip;
      return std::nullopt;
    }
  }
  return recheck(pass, *reason, moved_again);
}

// The one conflict fix turn; a result ends the landing, none means the rebase went
// on and the checks must run with `recheck_reason`.
Landing::Outcome Landing::repair(Pass& pass, const std::string& rebase_error,
                                 std::optional<std::string>& recheck_reason) {
  std::string reason;
  // A second conflict in the same landing gets no new turn; it goes straight to the abort at the
  // end with this reason.
  if (fix_used_ || hooks_.stopping()) {
    reason = std::string(kFixUsed);
  } else {
    // A git call that fails gives an empty section in the prompt; it does not stop the repair.
    auto read = [&](std::vector<std::string> arguments) { return run_git(arguments).value_or(""); };
    // The stopped rebase has moved HEAD, so the change's own commits are reached through
    // ORIG_HEAD, where git keeps the branch's former tip.
    const std::string change = read({"log", "--format=%h %B", fmt::format("{}..ORIG_HEAD", *fork_)});
    const std::string newer = read({"log", "--format=%h %B", fmt::format("{}..{}", *fork_, pass.tip)});
    const std::string conflict = read({"diff", "--no-ext-diff", "--cc"});
    const std::string prompt = fmt::format(
        "Resolve the active rebase conflicts onto `{0}` in one fix turn. Preserve the intent of both sides. Remove "
        "conflict markers and resolve any deleted files. Do not commit, abort, or continue the rebase, and do not "
        "push. The host stages your resolution, continues the rebase, runs the repository checks, and retries "
        "landing.\n\nChange commit messages:\n{1}\n\nNewer {0} commit messages:\n{2}\n\nConflict markers and both "
        "sides:\n{3}",
        target_, change, newer, conflict);
    hooks_.note("The rebase conflicts; Quorb gives the engine one conflict fix turn.");
    guard_.reset();
    // Asked of git because in a linked worktree the rebase folders lie in that worktree's own git
    // folder, not under a `.git` directory beside the files.
    const std::filesystem::path git_dir(platform::text::trim_white_space(read({"rev-parse", "--absolute-git-dir"})));
    // The snapshot has to be taken before the engine's turn; the branches below compare the files
    // with it before any `rebase --continue`.
    const RebaseFiles before = git_dir.empty() ? RebaseFiles{} : landing_rebase_files(git_dir);
    if (auto fixed = hooks_.fix_conflict(prompt); !fixed) {
      reason = fixed.error().message();
    } else if (hooks_.stopping()) {
      reason = "Stopped before continuing the rebase.";
    } else if (git_dir.empty()) {
      reason = "Git named no folder of the rebase, so Quorb did not continue it";
    } else if (const auto changed = landing_rebase_changes(before, landing_rebase_files(git_dir)); !changed.empty()) {
      reason = fmt::format("the conflict fix turn changed the rebase's own files ({}), so Quorb did not continue it",
                           fmt::join(changed, ", "));
      // Needed before the abort below, which reads these same files.
      landing_restore_rebase(git_dir, before);
    } else {
      // The order matters. Both `--check` calls fail on leftover conflict markers or whitespace
      // errors, and run before `add -A` stages everything. `core.editor=true` makes the editor a
      // command that does nothing, so `--continue` does not wait for a commit message.
      static const std::vector<std::vector<std::string>> steps = {{"diff", "--check"},
                                                                  {"diff", "--cached", "--check"},
                                                                  {"add", "-A"},
                                                                  {"-c", "core.editor=true", "rebase", "--continue"}};
      bool continued = true;
      for (const auto& step : steps) {
        // `--continue` also fails when a later commit of the change conflicts in turn. The one fix
        // turn does not cover that, so the rebase is aborted.
        if (auto done = run_git(step); !done) {
          // `git diff --check` names what it found on its output: its error text is empty.
          reason = done.error().message().empty() ? fmt::format("git {} failed", fmt::join(step, " "))
                                                  : done.error().message();
          continued = false;
          break;
        }
      }
      if (continued) {
        // Set on success alone, because every other path out of here ends the landing.
        fix_used_ = true;
        recheck_reason = "the engine resolved rebase conflicts";
        return std::nullopt;
      }
    }
  }
  (void)run_git({"rebase", "--abort"});
  attempts_.push_back(std::move(pass.attempt));
  if (hooks_.stopping()) return stop_here(false);
  return fail(NotLanded::Conflict{fmt::format("The change conflicts with the newer `{}` after conflict repair: {} ({})",
                                              target_, clip(rebase_error, 400), clip(reason, 400))});
}

// Runs the checks on the rebased change, then looks whether the target moved on
// meanwhile.
Landing::Outcome Landing::recheck(Pass& pass, const std::string& reason, bool& moved_again) {
  hooks_.note(fmt::format("Quorb runs the checks again: {}.", reason));
  // The checks can take long, so the guard is not held across them. That is why the target must be
  // looked at again below.
  guard_.reset();
  std::vector<std::string> problems = hooks_.check();
  // Checks cut short by a stop prove nothing, so the attempt is recorded without a recheck result.
  if (hooks_.stopping()) return stop_here(true, std::move(pass.attempt));
  pass.attempt.recheck = Rerun{reason, problems.empty()};
  if (!problems.empty()) {
    attempts_.push_back(std::move(pass.attempt));
    return fail(NotLanded::ChecksFailed{std::move(problems)});
  }
  hooks_.note("The checks pass on the rebased change.");
  // The change has passed on top of this tip. If the target has moved again, the next pass weighs
  // only the commits after it.
  fork_ = pass.tip;

  // Entered again before the fetch and kept until the push, so the comparison with the tip and the
  // push happen under one guard.
  guard_ = hooks_.enter();
  if (auto fetched = fetch(); !fetched) {
    attempts_.push_back(std::move(pass.attempt));
    return fail(NotLanded::GitFailed{fmt::format("Git could not fetch {}: {}", upstream_, fetched.error())});
  }
  // If git names no commit, the empty text differs from the tip and leads to another pass, whose
  // own `rev-parse` reports a lasting failure.
  const std::string tip = run_git({"rev-parse", upstream_}).value_or("");
  if (tip != pass.tip) {
    hooks_.note(fmt::format("`{}` moved again while the checks ran; Quorb rebases once more.", target_));
    attempts_.push_back(std::move(pass.attempt));
    // Tells run() to skip the push and start over; the empty outcome alone would let it go on to
    // push.
    moved_again = true;
    return std::nullopt;
  }
  fork_ = pass.tip;
  return std::nullopt;
}

// Pushes HEAD; a refusal waits out the back-off (or gives up at the limit).
Landing::Outcome Landing::push(Pass& pass) {
  const std::string head = run_git({"rev-parse", "HEAD"}).value_or("");
  hooks_.note(fmt::format("Pushing {} to `{}`.", landing_prefix(head, 10), target_));
  // Calls git_run directly, since git() turns an ordinary failure and a hook's refusal into the
  // same error and the kind is needed below. The push is not forced, so git refuses it when the
  // target has commits that HEAD lacks.
  auto pushed = quorb::task::local::git_run(
      worktree_, {"push", "-q", "--no-verify", "origin", fmt::format("HEAD:refs/heads/{}", target_)});
  if (pushed) {
    attempts_.push_back(std::move(pass.attempt));
    guard_.reset();
    return std::expected<Landed, NotLanded>(Landed{head, std::move(attempts_)});
  }
  // Only a push git itself refused is retried; one that hung or never ran is not, nor
  // one the person's pre-push hook refused, which says the same the next time.
  if (pushed.error().kind != quorb::task::local::GitError::Kind::failed) {
    attempts_.push_back(std::move(pass.attempt));
    return fail(NotLanded::GitFailed{fmt::format("Git could not push to `{}`: {}", target_, pushed.error().text)});
  }
  const std::string message(platform::text::trim_white_space(pushed.error().text));
  // Remembered for the next pass, which checks whether the target has moved since.
  refused_tip_ = pass.tip;
  // No pass is left, so there is no wait; the missing delay makes describe() leave out the
  // "retried after" part.
  if (pass.attempt.number >= limit_) {
    pass.attempt.refusal = Refusal{message, std::nullopt};
    attempts_.push_back(std::move(pass.attempt));
    return fail(NotLanded::GaveUp{NotLanded::GaveUp::Reason::push_refused,
                                  fmt::format("Git refused the push {}, the last time: {}",
                                              platform::text::counted(configured_, "time"), clip(message, 400))});
  }
  const Duration delay = backoff_.delay(pass.attempt.number);
  hooks_.note(fmt::format("The push was refused ({}); Quorb tries again in {:.1f} s.", clip(message, 200),
                          landing_seconds(delay)));
  pass.attempt.refusal = Refusal{message, delay};
  attempts_.push_back(std::move(pass.attempt));
  guard_.reset();
  const platform::clock::Time until = clock_.now() + delay;
  if (hooks_.stopping()) return stop_here(false);
  // Sleeps in slices so that a stop is noticed. A delay of 1 s, for example, is slept in steps of
  // at most 200 ms, and the last step is cut to the time that remains.
  while (clock_.now() < until) {
    clock_.sleep_for(std::min<platform::clock::Duration>(until - clock_.now(), kStopPoll));
    if (hooks_.stopping()) return stop_here(false);
  }
  return std::nullopt;
}

// The reason of the first rule that holds, in the order of the recheck decision.
class Decision {
 public:
  Decision(const std::filesystem::path& worktree, std::string_view fork, std::string_view tip,
           const Confinement& confinement)
      : worktree_(worktree), fork_(fork), tip_(tip), confinement_(confinement) {}

  std::optional<std::string> reason();

 private:
  // Splits at newlines and drops a carriage return before them. A final newline adds no empty
  // line: "a\r\nb\n" gives "a" and "b".
  static std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      out.emplace_back(line);
    }
    return out;
  }
  std::optional<std::string> lock_file_reason(const std::vector<std::string>& change_packages) const;

  const std::filesystem::path& worktree_;
  std::string fork_;
  std::string tip_;
  const Confinement& confinement_;
};

// The cheap path rules come first, and the package graph is read only if they leave the question
// open. None means no rule found a link between the newer commits and the change.
std::optional<std::string> Decision::reason() {
  std::vector<std::string> newer;
  bool deletes = false;
  // Without rename detection a moved file is listed as a deletion and an addition, so its old path
  // counts as deleted and both packages are seen. Each line is a status letter, a tab and the
  // path.
  if (auto status = git(worktree_, {"diff", "--name-status", "--no-renames", fork_, tip_})) {
    for (const std::string& line : lines_of(*status)) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      if (line.starts_with('D')) deletes = true;
      newer.push_back(line.substr(tab + 1));
    }
  }
  std::vector<std::string> change;
  if (auto names_out = git(worktree_, {"diff", "--name-only", tip_, "HEAD"}))
    for (std::string& line : lines_of(*names_out))
      if (!line.empty()) change.push_back(std::move(line));

  // Only the lock file at the root matches. Past this line the change does not touch it, which
  // lock_file_reason() relies on when it takes HEAD's copy for the target's.
  if (std::ranges::find(change, "Cargo.lock") != change.end()) return "the change itself touches `Cargo.lock`";
  for (const std::string& path : newer)
    if (workspace_wide(path)) return fmt::format("they change `{}`, which every package builds with", path);

  const std::vector<std::string> newer_packages = packages(worktree_, newer);
  const std::vector<std::string> change_packages = packages(worktree_, change);
  // A lock file change alone does not force the checks; it counts only if it alters what the
  // change's own packages resolve to.
  if (std::ranges::find(newer, "Cargo.lock") != newer.end() && !change_packages.empty())
    if (auto why = lock_file_reason(change_packages)) return why;

  // Looks for one changed path that belongs to no package, such as a document. The first one
  // settles the matter, so the loop stops there whether or not files were deleted.
  for (const std::string& path : change) {
    if (!packages(worktree_, std::span<const std::string>(&path, 1)).empty()) continue;
    if (deletes) return "they delete files, and the change's diff checks read links and paths";
    break;
  }
  // The graph relates packages to packages, so with none on either side there is nothing left to
  // compare.
  if (newer_packages.empty() || change_packages.empty()) return std::nullopt;

  const std::optional<Graph> graph = workspace_graph(worktree_, confinement_);
  // An unreadable graph counts as affected, so the checks run when the relation is unknown.
  if (!graph) return fmt::format("they touch {}, and the package graph could not be read", names(newer_packages));
  std::vector<std::string> kept;
  for (const std::string& newer_package : newer_packages) {
    // Both directions count. If the change is in package a, which depends on b, a newer commit in
    // b can break a, and a newer commit in a package that uses a can be broken by the change.
    const bool related = std::ranges::any_of(change_packages, [&](const std::string& change_package) {
      return change_package == newer_package || reaches(*graph, change_package, newer_package) ||
             reaches(*graph, newer_package, change_package);
    });
    if (related) kept.push_back(newer_package);
  }
  if (kept.empty()) return std::nullopt;
  return fmt::format("they touch {}, related to the change's {}", names(kept), names(change_packages));
}

// Both lock files resolve the change's packages alike, or the reason they may not.
std::optional<std::string> Decision::lock_file_reason(const std::vector<std::string>& change_packages) const {
  // The lock file as of the fork against the one the rebased change now has.
  auto before = git(worktree_, {"show", fork_ + ":Cargo.lock"});
  auto after = git(worktree_, {"show", "HEAD:Cargo.lock"});
  bool same = false;
  if (before && after) {
    auto old_resolution = lock_resolution::resolve(*before, change_packages);
    auto new_resolution = lock_resolution::resolve(*after, change_packages);
    // Alike only if both could be resolved; any failure falls through to the reason below and so
    // to a new run of the checks.
    same = old_resolution && new_resolution && *old_resolution == *new_resolution;
  }
  if (same) return std::nullopt;
  return fmt::format("they change `Cargo.lock`, and the resolved dependencies of {} changed or could not be read",
                     names(change_packages));
}

}  // namespace

// Doubles the base with each attempt, caps it, then keeps half fixed and scales the other half by
// a random value. With a base of 1 s and a cap of 30 s, attempt 3 grows to 4 s; a random value of
// 0.5 gives 2 s + 1 s = 3 s.
Duration Backoff::delay(std::uint32_t attempt) const {
  // Attempts 0 and 1 both give no doubling. The exponent stops at 20, a factor of 1,048,576, which
  // keeps the shift in range.
  const std::uint32_t k = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 20);
  const std::uint64_t factor = std::uint64_t{1} << k;
  const auto base_count = std::max<Duration::rep>(base.count(), 0);
  // Divides first to see whether the product would overflow; if so the longest duration stands in,
  // and the cap brings it down.
  Duration grown = base_count > std::numeric_limits<Duration::rep>::max() / static_cast<Duration::rep>(factor)
                       ? Duration::max()
                       : Duration(base_count * static_cast<Duration::rep>(factor));
  const Duration capped = std::min(grown, std::max(cap, Duration::zero()));
  const Duration half = capped / 2;
  // A `unit` function that is set replaces the random source, which makes the delay predictable.
  const double r = unit ? unit() : platform::random::unit();
  const auto spread = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(half) * r);
  return half + spread;
}

// Builds one sentence from the parts the attempt has: the move, the recheck if one was decided,
// and the refusal with or without a retry.
std::string Attempt::describe(std::string_view target) const {
  std::string out = fmt::format("Attempt {}: ", number);
  if (moved > 0) {
    out += fmt::format("`{}` had moved by {}, so Quorb rebased the change", target,
                       platform::text::counted(moved, "commit"));
  } else {
    out += fmt::format("`{}` had not moved", target);
  }
  if (recheck) {
    if (const auto* skipped = std::get_if<Skipped>(&*recheck)) {
      out += fmt::format("; checks not re-run ({})", skipped->reason);
    } else {
      const auto& rerun = std::get<Rerun>(*recheck);
      out += fmt::format("; checks re-run ({}): {}", rerun.reason, rerun.passed ? "green" : "red");
    }
  }
  if (!refusal) {
    out += ".";
  } else if (refusal->retry_after) {
    out += fmt::format("; push refused ({}), retried after {:.1f} s.", clip(refusal->message, 160),
                       landing_seconds(*refusal->retry_after));
  } else {
    out += fmt::format("; push refused ({}).", clip(refusal->message, 160));
  }
  return out;
}

std::expected<Landed, NotLanded> land(const std::filesystem::path& worktree, std::string_view target,
                                      const Backoff& backoff, std::uint32_t attempts, Hooks& hooks,
                                      const Seams& seams) {
  Landing landing(worktree, target, backoff, attempts, hooks, seams);
  return landing.run();
}

// One attempt can count both as a refused push and as a recheck, so the figures need not add up to
// the total.
std::string summary(std::span<const Attempt> attempts, std::string_view target) {
  std::size_t refused = 0, rerun = 0, skipped = 0;
  for (const Attempt& attempt : attempts) {
    if (attempt.refusal) ++refused;
    if (attempt.recheck && std::holds_alternative<Rerun>(*attempt.recheck)) ++rerun;
    if (attempt.recheck && std::holds_alternative<Skipped>(*attempt.recheck)) ++skipped;
  }
  std::string out = fmt::format("{}, {}, checks re-run {} and skipped {} after a rebase.\n",
                                platform::text::counted(attempts.size(), "attempt"),
                                platform::text::counted(refused, "refused push"),
                                platform::text::counted(rerun, "time"), platform::text::counted(skipped, "time"));
  for (const Attempt& attempt : attempts) out += fmt::format("- {}\n", attempt.describe(target));
  return out;
}

// Runs git and sorts its failures into this program's error kinds. Output comes back trimmed, so a
// commit name from `rev-parse` can be compared or passed on as it is.
std::expected<std::string, Error> git(const std::filesystem::path& directory,
                                      const std::vector<std::string>& arguments) {
  using Kind = quorb::task::local::GitError::Kind;
  auto out = quorb::task::local::git_run(directory, arguments);
  if (!out) {
    std::string text = std::move(out.error().text);
    switch (out.error().kind) {
      case Kind::not_runnable:
      case Kind::changed: return std::unexpected(Error::unavailable(std::move(text)));
      case Kind::timed_out: return std::unexpected(Error::timed_out(std::move(text)));
      case Kind::interrupted: return std::unexpected(Error::interrupted(std::move(text)));
      case Kind::failed:
      // Git ran and said no, by itself or through a hook; both leave the switch and become
      // `refused`.
      case Kind::refused_by_hook: break;
    }
    return std::unexpected(Error::refused(std::move(text)));
  }
  return std::string(platform::text::trim_white_space(*out));
}

// Trims first, so surrounding blanks do not use up the bound. The ellipsis comes on top of it, so
// a shortened text can be slightly longer than `bound` bytes.
std::string clip(std::string_view text, std::size_t bound) {
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.size() <= bound) return std::string(trimmed);
  return fmt::format("{}…", platform::text::prefix_within(trimmed, bound));
}

std::string names(std::span<const std::string> list) { return quorb::task::issue_run::names(list); }

// Exact names match at the repository root only: `Cargo.toml` counts, `crates/a/Cargo.toml` does
// not and is left to the package rules.
bool workspace_wide(std::string_view path) {
  return path == "build.rs" || path == "Cargo.toml" || path == "rust-toolchain" || path == "rust-toolchain.toml" ||
         path.starts_with(".cargo/");
}

// Expects a finished rebase, with HEAD on top of `tip`; `fork` to `tip` are then the newer commits
// and `tip` to HEAD the change.
std::optional<std::string> affects(const std::filesystem::path& worktree, std::string_view fork, std::string_view tip,
                                   const Confinement& confinement) {
  Decision decision(worktree, fork, tip, confinement);
  return decision.reason();
}

// Follows dependencies depth first. A package does not reach itself unless there is a cycle, so
// the caller tests for equal names separately. The stack holds views into the graph's strings, so
// the graph must not change meanwhile.
bool reaches(const Graph& graph, std::string_view from, std::string_view to) {
  std::vector<std::string_view> stack{from};
  std::vector<std::string_view> visited;
  while (!stack.empty()) {
    const std::string_view name = stack.back();
    stack.pop_back();
    // Skips names already expanded, which ends the walk on dependency cycles.
    if (std::ranges::find(visited, name) != visited.end()) continue;
    visited.push_back(name);
    for (const Member& member : graph) {
      if (member.name != name) continue;
      for (const std::string& dependency : member.dependencies) {
        if (dependency == to) return true;
        // A name that is no member of the graph is pushed too, but matches nothing above and so
        // leads no further.
        stack.push_back(dependency);
      }
    }
  }
  return false;
}

std::vector<std::string> packages(const std::filesystem::path& worktree, std::span<const std::string> paths) {
  std::string diff;
  // changed_packages reads a diff, so each path is dressed up as the header line that names a
  // file's new side; no hunks are given.
  for (const std::string& path : paths) diff += fmt::format("+++ b/{}\n", path);
  return quorb_delegate::issue::changed_packages(worktree, diff);
}

}  // namespace quorb::task::landing
