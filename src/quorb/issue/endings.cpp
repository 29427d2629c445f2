// How an issue run ends: the comments on the issue, unfinished work kept on
// `origin`, the claims released, the record finished and the worktree retired;
// and the evidence and artifact texts of the endings that landed something.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb/issue/run.h"
#include "quorb/land/claim.h"
#include "quorb/runs/host_resources.h"
#include "quorb/task/local.h"
#include "quorb/task/store.h"
#include "quorb/task/take.h"
#include "quorb_lease/claims.h"
#include "quorb_lease/scratch.h"

namespace quorb::task::issue_run {

namespace {

std::string endings_first(std::string_view text, std::size_t count) {
  return std::string(platform::text::first_chars(text, count));
}

// The text trimmed and cut, every run of three back-quotes made apostrophes so a
// quoted block cannot close the comment's own fence.
std::string endings_fenced(std::string_view text, std::size_t limit) {
  std::string out = cut(text, limit);
  for (std::size_t at = out.find("```"); at != std::string::npos; at = out.find("```", at + 3)) {
    out.replace(at, 3, "'''");
  }
  return out;
}

// `text` without white space at its end, closed with a full stop unless it already
// ends a sentence (".", "!", "?" or "…", before any closing quotes or brackets), so
// that the next sentence does not run on from it.
std::string endings_sentence(std::string_view text) {
  std::string out(platform::text::trim_end_white_space(text));
  std::string_view rest = out;
  while (!rest.empty() && std::string_view("\"')]").find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  const bool ended = rest.ends_with('.') || rest.ends_with('!') || rest.ends_with('?') || rest.ends_with("\u2026");
  if (!out.empty() && !ended) out += '.';
  return out;
}

// The most of the evidence's list of files: its lines, and its bytes (a path may be
// long). A change of thousands of files (a generated folder, a vendored package)
// would otherwise make a description no argument of `gh` holds and GitHub refuses
// past 65,536 characters; the pull request itself lists every file.
constexpr std::size_t endings_files_listed = 100;
constexpr std::size_t endings_files_bytes = 16 * 1024;

// The evidence's list of files, one line each, the first of them where there are more
// than it lists, the rest counted.
std::string endings_files(const std::vector<FileChange>& files) {
  const auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("?"); };
  std::string out;
  std::size_t listed = 0;
  for (const FileChange& file : files) {
    std::string line = fmt::format("- {} {} (+{} -{})\n", file.status, platform::text::markdown_code(file.path),
                                   count(file.added), count(file.removed));
    if (listed == endings_files_listed || out.size() + line.size() > endings_files_bytes) break;
    out += line;
    ++listed;
  }
  if (listed == files.size()) return out;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  for (std::size_t at = listed; at < files.size(); ++at) {
    added += files[at].added.value_or(0);
    removed += files[at].removed.value_or(0);
  }
  out += fmt::format("- and {} (+{} -{})\n", platform::text::counted(files.size() - listed, "more file"), added,
                     removed);
  return out;
}

std::string endings_branch_link(std::string_view repository, std::string_view branch) {
  return fmt::format("[`{}`]({}{}/tree/{})", branch, github_web, repository, branch);
}

// What of a change the worktree holds: files not committed, and commits past the
// commit the run started on; or, where git could not tell, what it said (`unread`):
// a reading that failed is no reading, never "no change".
struct EndingsChange {
  bool dirty = false;
  bool ahead = false;
  std::optional<std::string> unread;
};

EndingsChange endings_change(const std::filesystem::path& worktree, const std::string& start) {
  EndingsChange out;
  auto status = quorb::task::local::git_out(worktree, {"status", "--porcelain"});
  if (!status) {
    out.unread = fmt::format("git status failed: {}", cut(status.error().message(), 600));
    return out;
  }
  out.dirty = !platform::text::trim_white_space(*status).empty();
  auto count = quorb::task::local::git_out(worktree, {"rev-list", "--count", fmt::format("{}..HEAD", start)});
  const std::optional<std::uint64_t> ahead_by =
      count ? platform::text::unsigned_decimal(platform::text::trim_white_space(*count)) : std::nullopt;
  if (!ahead_by) {
    out.unread = count ? fmt::format("git rev-list gave no count: {}", cut(*count, 200))
                       : fmt::format("git rev-list failed: {}", cut(count.error().message(), 600));
    return out;
  }
  out.ahead = *ahead_by > 0;
  return out;
}

std::filesystem::path endings_lease_root(const std::filesystem::path& store) {
  const char* set = std::getenv("VELQUARINE_LEASE_ROOT");
  if (set != nullptr && *set != '\0') return std::filesystem::path(set);
  const std::filesystem::path parent = store.parent_path();
  return parent.empty() ? store / "leases" : parent / "leases";
}

}  // namespace

void Run::note_takes() {
  for (const std::string& sentence : quorb::task::take::notices(work.store, record.task)) {
    std::string text(sentence);
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text = endings_sentence(text);
    // Compared as the notes hold it, told (`as_told`).
    const std::string held = as_told(text);
    const bool noted = std::ranges::any_of(flow.notes, [&held](const Note& note) { return note.text == held; });
    if (!noted) note(text);
  }
}

void Run::end(const std::string& given) {
  const std::string closing = as_told(given);
  // What a turn's take said of the worktree's index is part of how the flow ended.
  note_takes();
  const std::string& outcome = flow.link.outcome;
  if (outcome != "pull_request" && outcome != "landed" && outcome != "queued") {
    // The ending's own comment, which ends with the release marker, says that nothing
    // landed: the claim goes without a second one.
    const auto lines = quorb::claim::release(*work.runner.tracker, repository, issue.number, std::nullopt,
                                             work.policy.project);
    for (const auto& line : lines) {
      if (!line.starts_with("Released ")) note(line);
    }
  }
  const auto now_ms = static_cast<std::uint64_t>(work.runner.now()) * 1000;
  (void)quorb_lease::claims::release(endings_lease_root(work.store), repository, issue.number,
                                     quorb_lease::scratch::delegate_session(), now_ms,
                                     std::chrono::hours(work.policy.claim_hours), true);
  note(closing);
  flow.closing = closing;
  flow.finished = true;
  save_flow();
  std::error_code ignored;
  std::filesystem::remove(stop_path(work.store, record.task), ignored);
  (void)quorb::task::local::retire_worktree(work.store, record.task);
}

void Run::failed(const std::string& given, const std::optional<std::vector<std::string>>& given_found) {
  // What an interrupt cut short is not the change's failure: the run stops, and the
  // notes keep what could not be done.
  if (interrupted()) {
    note(given);
    return stopped(std::string(interrupted_stop));
  }
  // A worktree whose git changed is why whatever failed failed: the run says what
  // changed, and what failed stays in the notes.
  std::string reason = given;
  std::optional<std::vector<std::string>> found = given_found;
  if (auto changed = git_changed()) {
    flow.link.not_landed = "worktree_changed";
    if (*changed != given) note(given);
    reason = std::move(*changed);
    found.reset();
  }
  flow.link.outcome = "failed";
  std::string body = fmt::format("Quorb tried this issue and did not land a change. {}\n\n", reason);
  if (!said.empty()) {
    body += "**What Quorb tried**\n\n";
    for (const auto& text : said) body += fmt::format("{}\n\n", cut(platform::text::trim_white_space(text), 1500));
  }
  if (found) {
    std::string joined;
    for (const auto& output : *found) {
      if (!joined.empty()) joined += "\n\n";
      joined += output;
    }
    body += fmt::format("**What the checks found**\n\n```text\n{}\n```\n\n", endings_fenced(joined, 6000));
  }
  body += how_far(reason);
  (void)keep_unfinished();
  // What git-lfs sent for a push that then did not go through is on origin.
  const std::size_t unpushed = pin ? pin->lfs_unpushed() : 0;
  const std::string nothing =
      unpushed == 0 ? std::string("Nothing was pushed")
                    : fmt::format("No branch was pushed, though git-lfs had sent {} to origin's LFS store",
                                  platform::text::counted(unpushed, "LFS object"));
  if (!kept && holds_change()) {
    body += fmt::format(
        "{}, and the issue stays open. The change is in Quorb's worktree {} on the computer that ran it.", nothing,
        platform::text::markdown_code(worktree.string()));
  } else if (!kept) {
    body += fmt::format("{}, and the issue stays open.", nothing);
  } else {
    body += fmt::format(
        "Nothing landed on the default branch, and the issue stays open. The change is kept on the branch {}.",
        endings_branch_link(repository, *kept));
  }
  body += fmt::format("\n\n{}{}\n\n{}", run_line(), artifacts(std::nullopt), release_marker);
  const std::string with = commented(work.runner.tracker->comment(repository, issue.number, as_told(body)));
  end(fmt::format("{} {}; #{} stays open{}.", endings_sentence(reason),
                  kept ? fmt::format("The change is kept on `{}`", *kept) : nothing, issue.number, with));
}

std::string Run::commented(const std::expected<void, quorb::claim::Error>& posted) {
  if (posted) return " with a comment";
  note(fmt::format("The comment on #{} was not posted: {}", issue.number, endings_sentence(posted.error().message())));
  return ", without a comment";
}

void Run::stopped(const std::string& given) {
  flow.link.outcome = "stopped";
  // After an interrupt the run stops for it, whichever step noticed.
  const bool signalled = interrupted();
  const std::string message = signalled ? std::string(interrupted_stop) : given;
  std::string reason;
  if (auto opened = quorb::task::Store::open_waiting(work.store, quorb::task::interactive_wait)) {
    if (auto task = opened->show(record.task); task && task->cancellation_reason) {
      const std::string_view said_reason = platform::text::trim_white_space(*task->cancellation_reason);
      if (!said_reason.empty()) reason = fmt::format(" The stop request said: {}", endings_sentence(said_reason));
    }
  }
  const std::string far = how_far(message);
  std::string keep;
  if (!keep_unfinished()) {
    if (holds_change()) {
      keep = fmt::format("Any partial change is in Quorb's worktree {} on the computer that ran it.",
                         platform::text::markdown_code(worktree.string()));
    }
  } else if (kept) {
    keep = fmt::format("The unfinished change is kept on the branch {}.", endings_branch_link(repository, *kept));
  }
  if (!keep.empty()) keep.insert(0, " ");
  const std::string body = fmt::format(
      "Quorb stopped working on this before it landed anything: {}{} The issue stays open.{}\n\n{}{}{}\n\n{}",
      endings_sentence(message), reason, keep, far, run_line(), artifacts(std::nullopt), release_marker);
  const auto posted = work.runner.tracker->comment(repository, issue.number, as_told(body));
  if (signalled) {
    // An interrupted run reaches GitHub no more, so the comment is usually not there.
    return end(fmt::format("Interrupted by a signal (Ctrl-C, SIGTERM or SIGHUP): nothing landed; #{} stays open{}.",
                           issue.number, posted ? " with a comment" : ", without a comment"));
  }
  end(fmt::format("Nothing landed; #{} stays open{}.", issue.number, commented(posted)));
}

bool Run::nothing_ran() const { return unstarted && turn == 1; }

bool Run::holds_change() {
  // Before any turn ran, whatever the folder holds is not Quorb's: it is not read.
  if (nothing_ran()) return false;
  // A worktree git could not read may hold the turn's work: it is named.
  const EndingsChange change = endings_change(worktree, started_on());
  return change.unread || change.dirty || change.ahead;
}

bool Run::keep_unfinished() {
  if (kept) return true;
  if (push_nothing || nothing_ran()) return false;
  // Measured from the commit the run started on, so that commits of the job's branch
  // that a local branch lacks are never kept as the turn's.
  const EndingsChange change = endings_change(worktree, started_on());
  if (change.unread) {
    // Nothing is committed, moved or pushed on a reading that failed: the turn's work
    // stays where it is.
    note(fmt::format("Quorb kept the work in its worktree as it is, since git could not tell what it holds: {}",
                     endings_sentence(*change.unread)));
    return false;
  }
  if (!change.dirty && !change.ahead) return false;
  if (change.ahead) {
    if (auto checked = kept_commits_checked(); !checked) {
      note(fmt::format("Quorb kept the unfinished work in its worktree: {}", endings_sentence(checked.error())));
      return false;
    }
  }
  if (!change.dirty) return strand();
  // What is kept on origin passed the person's commit hooks too, as what lands does.
  auto committed = quorb::task::local::git_out(worktree, {"add", "-A"})
                       ? commit_staged(fmt::format("WIP: Quorb's unfinished work on #{} (task {})\n", issue.number,
                                                   endings_first(record.task, 8)),
                                       {"-c", fmt::format("user.name={}", quorb_name), "-c",
                                        fmt::format("user.email={}", quorb_email)})
                       : std::expected<void, std::string>(std::unexpected(std::string()));
  if (!committed) {
    note(push_nothing
             ? fmt::format("Quorb kept the unfinished work in its worktree: {}", endings_sentence(committed.error()))
             : std::string("Could not commit the unfinished work before keeping it."));
    return false;
  }
  return strand();
}

std::expected<void, std::string> Run::kept_commits_checked() {
  if (!pin) return {};
  const auto line = [this](const std::vector<std::string>& arguments) {
    return std::string(platform::text::trim_white_space(run_git_or_empty(worktree, arguments)));
  };
  const std::string head = line({"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  std::string fork = line({"merge-base", "HEAD", started_on()});
  if (fork.empty()) fork = started_on();
  if (head.empty() || fork.empty()) return {};
  if (!quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", fork})) return {};
  auto said = pin->person_hook("pre-commit", {});
  // The branch holds the turns' commits again, and what they change is no more staged.
  (void)quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", head});
  if (!said) {
    push_nothing = true;
    return std::unexpected(std::move(said.error().text));
  }
  return {};
}

bool Run::strand() {
  const std::string branch = fmt::format("quorb/stranded-{}", endings_first(record.task, 8));
  auto pushed = quorb::task::local::git_out(
      worktree, {"push", "-q", "--no-verify", "-f", "origin", fmt::format("HEAD:refs/heads/{}", branch)});
  if (pushed) {
    note(fmt::format("Kept the change on `{}` on origin.", branch));
    kept = branch;
    return true;
  }
  note(fmt::format("Could not keep the change on `{}`: {}", branch, cut(pushed.error().message(), 300)));
  return false;
}

std::string Run::how_far(std::string_view said_already) {
  // A worktree whose git changed is not read again, nor one no turn ran in (the
  // person's main checkout, perhaps, which its `git add` would stage).
  if (nothing_ran() || git_changed()) return {};
  // Where git cannot stage or compare the worktree, how far the turns got is not
  // known: it says so, with git's words, and never that nothing changed; words the
  // ending said already (a filter's failure that stopped the flow) are not said twice.
  const auto unknown = [said_already](const quorb::task::Failure& error) {
    const std::string_view words = platform::text::trim_white_space(error.message());
    if (!words.empty() && said_already.find(platform::text::first_chars(words, 200)) != std::string_view::npos) {
      return std::string("**How far it got**: not known: git could not read the worktree, for the reason above.\n\n");
    }
    return fmt::format("**How far it got**: not known: git could not read the worktree: {}\n\n",
                       endings_sentence(endings_fenced(error.message(), 1200)));
  };
  if (auto added = quorb::task::local::git_out(worktree, {"add", "-A"}); !added) return unknown(added.error());
  auto stat = quorb::task::local::git_out(worktree, {"diff", "--cached", "--stat", started_on()});
  if (!stat) return unknown(stat.error());
  const std::string_view text = platform::text::trim_end_white_space(*stat);
  if (platform::text::trim_white_space(text).empty()) return "**How far it got**: the worktree has no change.\n\n";
  return fmt::format("**How far it got** (`git diff --stat` against the branch it started on)\n\n```text\n{}\n```\n\n",
                     endings_fenced(text, 3000));
}

namespace {

// The commits `parent`..`head`, oldest first, each with its author (and its
// committer where another): "`id` by Name <email>".
std::vector<std::string> endings_commits(const std::filesystem::path& worktree, const std::string& parent,
                                         const std::string& head) {
  std::vector<std::string> out;
  auto listed = quorb::task::local::git_out(
      worktree, {"log", "--reverse", "--format=%h%x00%an <%ae>%x00%cn <%ce>", fmt::format("{}..{}", parent, head)});
  if (!listed) return out;
  for (std::string_view line : platform::text::split_lines(*listed)) {
    const std::size_t first = line.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view author = line.substr(first + 1, second - first - 1);
    const std::string_view committer = line.substr(second + 1);
    std::string entry = fmt::format("{} by {}", platform::text::markdown_code(line.substr(0, first)),
                                    platform::text::markdown_code(author));
    if (committer != author) entry += fmt::format(", committed by {}", platform::text::markdown_code(committer));
    out.push_back(std::move(entry));
  }
  return out;
}

// What of other repositories the change `parent`..`head` names: each submodule entry
// it adds or moves (a commit of another repository, which no check here ran), and
// the addresses a changed `.gitmodules` names.
std::vector<std::string> endings_submodules(const std::filesystem::path& worktree, const std::string& parent,
                                            const std::string& head) {
  std::vector<std::string> out;
  auto raw = quorb::task::local::git_out(worktree, {"diff", "--raw", "--no-renames", parent, head});
  bool modules = false;
  if (raw) {
    for (std::string_view line : platform::text::split_lines(*raw)) {
      // ":{old mode} {new mode} {old id} {new id} {status}\t{path}"
      const std::size_t tab = line.find('\t');
      if (!line.starts_with(':') || tab == std::string_view::npos) continue;
      const std::string_view path = line.substr(tab + 1);
      if (path == ".gitmodules") modules = true;
      if (line.size() > 14 && line.substr(8, 6) == "160000") {
        out.push_back(fmt::format("the submodule {} points at a commit of another repository, which these checks "
                                  "did not run",
                                  platform::text::markdown_code(path)));
      }
    }
  }
  if (modules) {
    auto urls = quorb::task::local::git_out(
        worktree, {"config", "--blob", fmt::format("{}:.gitmodules", head), "--get-regexp", "^submodule\\..*\\.url$"});
    std::vector<std::string> named;
    if (urls) {
      for (std::string_view line : platform::text::split_lines(*urls)) {
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) named.push_back(platform::text::markdown_code(line.substr(space + 1)));
      }
    }
    std::string joined;
    for (const std::string& url : named) joined += (joined.empty() ? "" : ", ") + url;
    out.push_back(joined.empty() ? std::string("the change edits `.gitmodules`")
                                 : fmt::format("the change edits `.gitmodules`, which names {}", joined));
  }
  return out;
}

}  // namespace

std::string Run::evidence(const std::string& summary, const std::vector<FileChange>& files, const std::string& parent,
                          const std::string& head) {
  std::string out = fmt::format("{}\n\n", summary);
  if (!said.empty()) {
    out += "**What Quorb did**\n\n";
    for (const auto& text : said) out += fmt::format("{}\n\n", cut(platform::text::trim_white_space(text), 2000));
  }
  if (!files.empty()) {
    out += fmt::format("**Files**\n\n{}\n", endings_files(files));
  }
  if (const std::vector<std::string> commits = endings_commits(worktree, parent, head); !commits.empty()) {
    out += commits.size() == 1 ? "**Commit**\n\n" : "**Commits**\n\n";
    for (const std::string& commit : commits) out += fmt::format("- {}\n", commit);
    out += "\n";
  }
  if (const std::vector<std::string> others = endings_submodules(worktree, parent, head); !others.empty()) {
    out += "**Other repositories**\n\n";
    for (const std::string& other : others) out += fmt::format("- {}\n", other);
    out += "\n";
  }
  out += "**Checks**\n\n";
  for (const auto& sentence : gate_result.ran) out += fmt::format("- {}\n", sentence);
  // The person's hooks, run inside the run's sandbox on the commit and its push.
  if (pin) {
    for (std::string& sentence : pin->hook_notices()) {
      note(sentence);
      hooks_said.push_back(std::move(sentence));
    }
  }
  for (const auto& sentence : hooks_said) out += fmt::format("- {}\n", sentence);
  out += "- The checks passed on the exact change that landed.\n\n";
  out += run_line();
  return out;
}

std::string Run::artifacts(const std::optional<std::string>& base) {
  if (!work.runner.artifacts) return {};
  const std::string start = base ? *base : started_on();
  const auto fresh = quorb::task::local::record(work.store, record.task);
  const quorb::task::local::Record& used = fresh ? *fresh : record;
  const auto files = quorb::task::run_artifacts::Files::collect(work.store, used, worktree, start, gate_result);
  const std::string prefix = quorb::task::run_artifacts::prefix(repository, issue.number, record.task,
                                                                flow.link.outcome);
  const std::string published = quorb::task::run_artifacts::publish(*work.runner.artifacts, prefix, files);
  return fmt::format("\n\n{}", platform::text::trim_end_white_space(published));
}

}  // namespace quorb::task::issue_run
