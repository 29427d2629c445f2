/*
 * Removes the worktree of a task that is over and re-creates it later from a note in the task's
 * record. `retire` holds the task's lock from its first read to its final save and goes through
 * the refusing checks first, since teardown, removal and saving, in that order, change things. A
 * refusal comes back as an `Outcome` with a reason, whereas `restore` hands back a `Failure`. The
 * two meet in `Archived`: the commit and branch that removal was planned with are what `restore`
 * gives back to git.
 */
#include "quorb/task/retire.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "background/git.h"
#include "platform/files.h"
#include "platform/locked_file.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/local.h"
#include "quorb/task/publish.h"
#include "quorb/task/store.h"

namespace quorb::task::retire {

namespace {

namespace fs = std::filesystem;

fs::path retire_hooks_log(const fs::path& store, std::string_view task, std::string_view phase, const Seams& seams) {
  if (seams.hooks_log) return seams.hooks_log(store, task, phase);
  return store / "hooks" / fmt::format("{}.{}.log", task, phase);
}

// A closed status is not enough: running checks, or a run without a result whose `group_clear` is
// set, still count as activity. A task that never had a run, such as one cancelled while queued,
// passes without that last test.
bool retire_task_over(const Task& task) {
  if (task.status != Status::finished && task.status != Status::cancelled) return false;
  if (task.checks == Checks::running) return false;
  if (!task.run) return true;
  return task.run->result && task.run->result->group_clear;
}

// The commit of the last publication when it was published or pushed.
std::optional<std::string> retire_published_commit(const fs::path& store, std::string_view task) {
  const auto last = publish::last(store, task);
  if (!last) return std::nullopt;
  using quorb_access::review::PublishState;
  // Any other state counts as no publication, which closes the second route to removal in
  // `retire`.
  if (last->state != PublishState::published && last->state != PublishState::pushed) return std::nullopt;
  return last->commit;
}

Outcome kept(std::string reason) { return {Outcome::Kind::Kept, std::move(reason)}; }

// Whether two paths name the same folder: by their real paths, so that a worktree
// named through a link to its checkout is the checkout.
bool retire_same_folder(const fs::path& left, const fs::path& right) {
  std::error_code left_error;
  std::error_code right_error;
  const fs::path left_real = fs::weakly_canonical(left, left_error);
  const fs::path right_real = fs::weakly_canonical(right, right_error);
  // When either path cannot be resolved the comparison falls back to spelling: "/a/b/../c" still
  // equals "/a/c", but links are no longer seen through.
  if (left_error || right_error) return left.lexically_normal() == right.lexically_normal();
  return left_real == right_real;
}

// The worktree checks' git through the shared runner, so that a pinned worktree is
// read with its hooks off and its git folders as pinned.
background::git::Ran retire_git(const fs::path& folder, const std::vector<std::string>& args,
                                const background::git::Environment& env) {
  using Kind = local::GitError::Kind;
  auto out = local::git_run(folder, args, local::GitOptions{.deadline = std::nullopt, .env = env, .isolated = false});
  background::git::Ran ran;
  if (out) {
    ran.started = true;
    ran.success = true;
    ran.out = std::move(*out);
  } else if (out.error().kind == Kind::not_runnable || out.error().kind == Kind::changed) {
    // Only `failure` is set here, so a git that could not run, or whose pin changed, stays
    // distinct from one that ran and refused.
    ran.failure = std::move(out.error().text);
  } else {
    // Every other error kind is reported as a git that started and did not succeed, with its text
    // in the place of error output.
    ran.started = true;
    ran.err = std::move(out.error().text);
  }
  return ran;
}

}  // namespace

nlohmann::ordered_json Archived::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["commit"] = commit;
  // Without a branch the key is left out rather than written as null; `from_json` reads it as
  // optional to match.
  if (branch) out["branch"] = *branch;
  out["removed_at"] = removed_at;
  return out;
}

std::expected<Archived, std::string> Archived::from_json(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  Archived out;
  auto read = record::read(value, {.name = "Archived", .positional = false},
                           {record::required("commit", out.commit), record::optional("branch", out.branch),
                            record::required("removed_at", out.removed_at)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The returned descriptor is the lock, so the caller must keep it alive for as long as it works on
// the worktree. The file itself stays behind; its existence says nothing about whether the lock is
// held.
std::expected<platform::Fd, Failure> lock(const fs::path& store, std::string_view task) {
  const fs::path folder = store / "local";
  if (!platform::files::ensure_private_dir(folder))
    return std::unexpected(Failure::io(fmt::format("cannot create {}", folder.string())));
  const fs::path path = folder / fmt::format("{}.worktree.lock", task);
  // O_CLOEXEC keeps programs started under the lock, such as git, from inheriting the descriptor,
  // and O_NOFOLLOW makes the open fail when the path is a symbolic link.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (raw < 0) {
    return std::unexpected(Failure::io(fmt::format("cannot open {}: {}", path.string(),
                                                   platform::files::io_error_text({errno, std::system_category()}))));
  }
  // Owned from here on, so the failure return below closes it too.
  platform::Fd file(raw);
  if (auto locked = platform::locked_file::lock(file.get(), platform::locked_file::Lock::exclusive); !locked) {
    return std::unexpected(
        Failure::io(fmt::format("cannot lock {}: {}", path.string(), platform::files::io_error_text(locked.error()))));
  }
  return file;
}

std::optional<std::string> git_head(const fs::path& folder, const Seams& seams) {
  auto out = seams.hooks.git_out(folder, {"rev-parse", "HEAD"});
  if (!out) return std::nullopt;
  return std::string(platform::text::trim_white_space(*out));
}

Outcome retire(const fs::path& store, std::string_view task_id, const Seams& seams) {
  auto held = lock(store, task_id);
  if (!held) return kept("its worktree lock cannot be taken");
  std::optional<LocalRecord> record = seams.record ? seams.record(store, task_id) : std::nullopt;
  // Read under the lock, so a second `retire` that waited for a first one sees the saved note and
  // stops here.
  if (!record || record->archived) return {};
  struct ::stat info {};
  if (::stat(record->worktree.c_str(), &info) != 0) return {};
  // Must come before any hook or git step: a task that worked directly in its checkout has no
  // separate folder to remove.
  if (retire_same_folder(record->worktree, record->checkout)) return kept("it is the checkout itself");
  {
    // The block closes the store before the hooks and git run, so slow steps do not keep it open.
    auto opened = Store::open_waiting(store, std::chrono::seconds(30));
    if (!opened) return kept("the task store cannot be read");
    auto task = opened->show(task_id);
    if (!task) return kept("the task store cannot be read");
    if (!retire_task_over(*task)) return {Outcome::Kind::StillActive, {}};
  }
  // Only a flow that loaded and is unfinished holds the worktree back; a task without one goes on.
  if (auto flow = issue_run::load(store, task_id); flow && !flow->finished) return {Outcome::Kind::StillActive, {}};
  // A worktree whose git changed under its pin keeps everything as it is.
  if (const auto pin = local::pinned(record->worktree)) {
    if (auto why = pin->changed()) return kept(std::move(*why));
  }
  const std::optional<std::string> published = retire_published_commit(store, task_id);
  auto undo = background::git::removable(record->worktree, retire_git);
  // The published commit is tried only after the plain test refused. The second answer replaces
  // the first, so the reason given below is then the second one's.
  if (!undo && published) undo = background::git::removable_with(record->worktree, published, retire_git);
  if (!undo) return kept(undo.error());
  // Runs after removal is known to be possible and while the folder still exists. A failed
  // teardown leaves the worktree in place.
  if (auto torn = worktree_hooks::teardown(record->checkout, record->worktree,
                                           retire_hooks_log(store, task_id, "teardown", seams), seams.hooks);
      !torn) {
    return kept(fmt::format("its teardown failed: {}", torn.error().message()));
  }
  // HEAD is read after teardown, since hooks may move it. If the plan's commit is b2 and HEAD is
  // at a1, or cannot be read, `remove_published` is used instead of `remove`.
  const auto head = git_head(record->worktree, seams);
  auto removed = head && *head == undo->commit ? background::git::remove(*undo, retire_git)
                                               : background::git::remove_published(*undo, retire_git);
  if (!removed) return kept(removed.error());
  const platform::clock::Clock& clock = seams.clock ? *seams.clock : platform::clock::real();
  // Set only once the worktree is gone, on this function's own copy of the record; it lasts only
  // through the save below.
  record->archived = Archived{undo->commit, undo->branch, platform::clock::unix_seconds(clock)};
  auto saved = seams.save ? seams.save(store, *record)
                          : std::expected<void, Failure>(std::unexpected(Failure::unavailable("no record writer")));
  if (!saved) return kept(fmt::format("removed, but the record was not saved: {}", saved.error().message()));
  return {Outcome::Kind::Retired, {}};
}

// Works on the caller's record in place. The note is cleared only after git and the setup hooks
// succeed, so a failure in either leaves `archived` set.
std::expected<void, Failure> restore(const fs::path& store, LocalRecord& record, const Seams& seams) {
  if (!record.archived) return {};
  // Captures the record by reference and writes it as it stands at the call, so the note must be
  // reset first.
  auto save = [&]() -> std::expected<void, Failure> {
    if (!seams.save) return std::unexpected(Failure::unavailable("no record writer"));
    return seams.save(store, record);
  };
  struct ::stat info {};
  // If the folder is already there, neither git nor the setup hooks run; only the note is cleared.
  if (::stat(record.worktree.c_str(), &info) == 0) {
    record.archived.reset();
    return save();
  }
  const background::records::Undo undo{record.checkout, record.worktree, record.archived->commit,
                                       record.archived->branch};
  if (auto restored = background::git::restore(undo, retire_git); !restored) {
    return std::unexpected(
        Failure::failed(fmt::format("Quorb could not recreate the task's worktree: {}", restored.error())));
  }
  auto ran = worktree_hooks::setup(record.checkout, record.worktree, record.archived->commit,
                                   retire_hooks_log(store, record.task, "setup", seams), seams.hooks);
  if (!ran) return std::unexpected(ran.error());
  // An empty setup result keeps the earlier hooks entry instead of overwriting it.
  if (!ran->empty()) record.hooks = *ran;
  record.archived.reset();
  return save();
}

}  // namespace quorb::task::retire
