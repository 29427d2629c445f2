/*
 * Works out which folders of a Git checkout must stay unwritten while a program runs in a linked
 * worktree, and builds the command line that holds the program to it. `for_worktree` asks git for
 * the folders, `make` turns them into rules sorted from shallow to deep, and `wrap` renders those
 * rules as a mount plan on Linux or as profile text elsewhere. `argv` and `command` both go
 * through `wrap` and differ in the form of their result. The facts about the machine come from one
 * process-wide record, which `use_entry` can change.
 */
#include "quorb_boundary/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/plan.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb_boundary::source {

namespace fs = std::filesystem;
using boundary::Error;

namespace {

// The two-character ending is tested first; otherwise "a\r\n" would lose only its "\n" and keep a
// stray "\r" at the end of a path.
std::string_view without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(0, line.size() - 1);
  return line;
}

// The lines are views into `text`, so the caller keeps that string alive while using them. A final
// line end adds no empty line: "a\n" gives one line, and "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(without_line_end(text.substr(0, end == std::string_view::npos ? text.size() : end + 1)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The folder made where missing, as git makes its own (the mode less the umask,
// links followed), then named by its real path.
std::expected<fs::path, Error> canonical_folder(const fs::path& path) {
  if (auto made = platform::files::ensure_dir(path, 0777, platform::files::Links::follow); !made) {
    return std::unexpected(Error::io(made.error()));
  }
  return boundary::existing(path);
}

// With an error code the check does not throw: a folder that cannot be examined counts as absent.
bool guard_folder_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The root starts writable and the mounts keep the order of the rules, so a writable folder comes
// after the read-only folder that holds it.
plan::Plan guard_plan(const std::vector<Rule>& rules, const fs::path& sandbox) {
  plan::Plan out;
  out.user_namespace = boundary::in_user_namespace(sandbox);
  out.root = plan::Root::writable;
  for (const Rule& rule : rules) {
    out.mounts.push_back({rule.writable ? plan::Mount::How::keep : plan::Mount::How::keep_read_only, rule.path});
  }
  return out;
}

}  // namespace

namespace {

// Built once, on the first call. The lambdas run when their answer is asked for, while `entry` is
// worked out here and keeps its default when the running program's path is not found.
privacy::System& computer_record() {
  static privacy::System system = [] {
    privacy::System out{[] { return privacy::sandboxed(); }, boundary::default_program(),
                        [] { return privacy::home(); }};
    out.variable_home = [] { return user_home::home_dir(); };
    if (auto running = platform::process::own_program()) out.entry = running->parent_path() / "pellumbrix";
    out.landlock_abi = [] { return landlock::abi(); };
    out.landlock_setting = [] { return user_home::env_lookup(landlock::version_variable); };
    return out;
  }();
  return system;
}

}  // namespace

const privacy::System& this_computer() { return computer_record(); }

// Assigns to the same object that `this_computer` hands out by reference, so holders of that
// reference see the new entry. No lock guards it: call it while no other thread reads the record.
void use_entry(fs::path front) { computer_record().entry = std::move(front); }

std::optional<fs::path> main_worktree(std::string_view porcelain) {
  // Git lists the main worktree first and ends each record with a blank line, so only the text
  // before the first one counts. Without a blank line `blank` is `npos` and the whole text is
  // taken.
  const std::size_t blank = porcelain.find("\n\n");
  const std::string_view record = porcelain.substr(0, blank);
  std::optional<fs::path> found;
  for (std::string_view line : output_lines(record)) {
    // A bare repository has no checkout of its own to protect.
    if (line == "bare") return std::nullopt;
    // The prefix "worktree " is 9 characters long; the rest of the line is the path, spaces
    // included.
    if (line.starts_with("worktree ")) found = fs::path(std::string(line.substr(9)));
  }
  return found;
}

// Fixed places are tried before the bare name, so the search path matters only when none of them
// holds git. A link to a regular file counts, as the check follows links.
fs::path git_program() {
  for (const char* candidate :
       {"/usr/bin/git", "/opt/homebrew/bin/git", "/usr/local/bin/git", "/run/current-system/sw/bin/git"}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return "git";
}

std::expected<std::string, Error> git(const fs::path& folder, std::span<const std::string> arguments) {
  platform::process::Command command(git_program().string());
  // These variables would point git at another repository than the one in `folder`, so they are
  // taken out of the inherited environment.
  command.inherit_env().env_remove("GIT_DIR").env_remove("GIT_WORK_TREE").env_remove("GIT_COMMON_DIR");
  command.arg("-C").arg(folder.string()).args(arguments);
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  job.limits.output = 16u << 20;
  const supervise::Ended ended = job.run();
  if (ended.ending.kind() == supervise::Ending::Kind::Failed)
    return std::unexpected(Error::io_text(ended.ending.display()));
  if (!ended.ending.success()) {
    return std::unexpected(
        Error::missing(folder, fmt::format("git: {}", platform::text::trim_white_space(ended.err.text))));
  }
  // The captured text replaces bytes that are not UTF-8 with U+FFFD.
  if (ended.out.truncated || ended.out.text.find("\xEF\xBF\xBD") != std::string::npos) {
    // A cut or altered path would name another folder, so the whole output is refused. A path that
    // really holds U+FFFD is refused too.
    return std::unexpected(Error::unquotable(folder));
  }
  return ended.out.text;
}

std::expected<std::optional<Guard>, Error> Guard::for_worktree(const fs::path& path) {
  auto worktree = boundary::existing(path);
  if (!worktree) return std::unexpected(worktree.error());
  const std::array<std::string, 4> rev_parse = {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"};
  auto dirs = git(*worktree, rev_parse);
  if (!dirs) return std::unexpected(dirs.error());
  const std::vector<std::string_view> lines = output_lines(*dirs);
  // Git answers in the order of the options: its own folder first, the common folder second.
  if (lines.size() < 2) return std::unexpected(Error::missing(*worktree, "git: no Git directory"));
  auto own = boundary::existing(fs::path(std::string(lines[0])));
  if (!own) return std::unexpected(own.error());
  auto common = boundary::existing(fs::path(std::string(lines[1])));
  if (!common) return std::unexpected(common.error());
  // In the main checkout both are the same folder, for example /src/.git, and there is no guard. A
  // linked worktree has /src/.git/worktrees/wt and /src/.git.
  if (*own == *common) return std::optional<Guard>();

  const std::array<std::string, 3> list = {"worktree", "list", "--porcelain"};
  auto listed = git(*worktree, list);
  if (!listed) return std::unexpected(listed.error());
  std::vector<fs::path> protect = {*common};
  if (auto main = main_worktree(*listed)) {
    auto canonical = boundary::existing(*main);
    if (!canonical) return std::unexpected(canonical.error());
    if (*canonical != *worktree) protect.push_back(std::move(*canonical));
  }
  // The worktree is listed for the case that it lies inside the main checkout; `make` drops it
  // when no protected folder holds it.
  std::vector<fs::path> allow = {*worktree, *own};
  if (guard_folder_exists(*common / "objects")) {
    auto objects = boundary::existing(*common / "objects");
    if (!objects) return std::unexpected(objects.error());
    allow.push_back(std::move(*objects));
  }
  // These folders let a fetch record remote branches and their logs, while refs/heads stays under
  // the read-only rule of the common folder. They are created first because `make` resolves each
  // path it is given.
  for (const char* below : {"refs/remotes", "logs/refs/remotes"}) {
    auto folder = canonical_folder(*common / below);
    if (!folder) return std::unexpected(folder.error());
    allow.push_back(std::move(*folder));
  }
  auto guard = make(*worktree, protect, allow);
  if (!guard) return std::unexpected(guard.error());
  // Moved only now, since the steps above still build paths from both.
  guard->git_folder_ = std::move(*own);
  guard->common_folder_ = std::move(*common);
  return std::optional<Guard>(std::move(*guard));
}

// Protected paths must be added before allowed ones, because an allowed path is kept only when a
// read-only rule already held contains it.
std::expected<Guard, Error> Guard::make(const fs::path& path, std::span<const fs::path> protect,
                                        std::span<const fs::path> allow) {
  Guard guard;
  auto worktree = boundary::existing(path);
  if (!worktree) return std::unexpected(worktree.error());
  guard.worktree_ = std::move(*worktree);
  auto add = [&guard](const fs::path& given, bool writable) -> std::expected<void, Error> {
    auto canonical = boundary::existing(given);
    if (!canonical) return std::unexpected(canonical.error());
    // The text is discarded here; the call proves that the path can be written as a rule.
    // `seatbelt` skips a path that gives no line, so the failure has to surface now.
    auto line = writable ? boundary::allow(*canonical) : boundary::deny(*canonical);
    if (!line) return std::unexpected(line.error());
    Rule rule{std::move(*canonical), writable};
    if (std::find(guard.rules_.begin(), guard.rules_.end(), rule) != guard.rules_.end()) return {};
    if (writable) {
      const bool inside = std::any_of(guard.rules_.begin(), guard.rules_.end(), [&](const Rule& held) {
        return !held.writable && boundary::within(rule.path, held.path);
      });
      // Outside the protected folders nothing is closed, so the path needs no rule and this is a
      // success.
      if (!inside) return {};
    }
    guard.rules_.push_back(std::move(rule));
    return {};
  };
  for (const fs::path& one : protect) {
    if (auto added = add(one, false); !added) return std::unexpected(added.error());
  }
  for (const fs::path& one : allow) {
    if (auto added = add(one, true); !added) return std::unexpected(added.error());
  }
  auto depth = [](const Rule& rule) { return std::distance(rule.path.begin(), rule.path.end()); };
  std::stable_sort(guard.rules_.begin(), guard.rules_.end(), [&](const Rule& a, const Rule& b) {
    // Parents come before what they hold, and at equal depth read-only comes before writable. With
    // /src and /src/.git protected, the order is /src (2 parts), /src/.git (3), /src/.git/objects
    // (4), /src/.git/refs/remotes (5).
    return std::pair(depth(a), a.writable) < std::pair(depth(b), b.writable);
  });
  return guard;
}

std::vector<fs::path> Guard::protected_paths() const {
  std::vector<fs::path> paths;
  for (const Rule& rule : rules_) {
    if (!rule.writable) paths.push_back(rule.path);
  }
  return paths;
}

std::vector<fs::path> Guard::allowed() const {
  std::vector<fs::path> paths;
  for (const Rule& rule : rules_) {
    if (rule.writable) paths.push_back(rule.path);
  }
  return paths;
}

// The ceiling keeps git from searching the parent folder and above for a repository, so it cannot
// settle on an enclosing checkout. A worktree at the root has no parent to name and gets no
// variable.
std::vector<std::pair<std::string, std::string>> Guard::environment() const {
  if (!worktree_.has_relative_path()) return {};
  return {{"GIT_CEILING_DIRECTORIES", worktree_.parent_path().string()}};
}

std::string Guard::seatbelt() const {
  std::string section = ";; the source checkout stays unwritten (crates/quorb-boundary/src/source)\n";
  for (const Rule& rule : rules_) {
    if (auto line = rule.writable ? boundary::allow(rule.path) : boundary::deny(rule.path)) section += *line;
  }
  return section;
}

std::expected<Wrapped, Error> Guard::wrap(const fs::path& program, std::span<const fs::path> allowed,
                                          const privacy::System& system) const {
  // In this case and the next the program is returned unwrapped, with no leading words and
  // `guarded` false.
  if (program == system.sandbox_program) return Wrapped{program, {}, false};
  if (system.sandboxed && system.sandboxed()) return Wrapped{program, {}, false};
  std::error_code error;
  if (!fs::is_regular_file(system.sandbox_program, error)) {
    return std::unexpected(Error::not_installed(system.sandbox_program));
  }
#if defined(__linux__)
  (void)allowed;
  // A sandbox program that is present may still fail to work here, so it is probed and reported
  // with an error of its own.
  if (auto usable = boundary::probe(system.sandbox_program); !usable) {
    return std::unexpected(Error::unusable(system.sandbox_program, usable.error()));
  }
  std::vector<std::string> leading = plan::arguments(guard_plan(rules_, system.sandbox_program));
  // The program is the last leading word, so its arguments can simply be appended.
  leading.push_back(program.string());
  return Wrapped{system.sandbox_program, std::move(leading), true};
#else
  const std::optional<fs::path> home = system.home ? system.home() : std::nullopt;
  return Wrapped{
      system.sandbox_program, {"-p", privacy::profile_with(home, allowed, seatbelt()), program.string()}, true};
#endif
}

std::expected<std::pair<fs::path, std::vector<std::string>>, Error> Guard::argv(const fs::path& program,
                                                                                std::vector<std::string> arguments,
                                                                                std::span<const fs::path> allowed,
                                                                                const privacy::System& system) const {
  auto wrapped = wrap(program, allowed, system);
  if (!wrapped) return std::unexpected(wrapped.error());
  std::vector<std::string> all;
  // Only the leading words are converted to valid UTF-8; the caller's arguments pass unchanged.
  for (const std::string& word : wrapped->leading) all.push_back(platform::text::utf8_lossy(word));
  for (std::string& word : arguments) all.push_back(std::move(word));
  return std::pair<fs::path, std::vector<std::string>>(wrapped->program, std::move(all));
}

std::expected<platform::process::Command, Error> Guard::command(std::string_view program,
                                                                std::span<const fs::path> allowed,
                                                                const privacy::System& system) const {
  auto wrapped = wrap(fs::path(std::string(program)), allowed, system);
  if (!wrapped) return std::unexpected(wrapped.error());
  platform::process::Command command(wrapped->program.string());
  command.args(wrapped->leading);
  // An unwrapped program stays in the caller's session. The caller adds the program's own
  // arguments to the returned command.
  if (wrapped->guarded) command.new_session();
  return command;
}

}  // namespace quorb_boundary::source
