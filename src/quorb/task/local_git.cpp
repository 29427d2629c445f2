// The shared git runners and the remote URL overrides.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <utility>

#include "platform/files.h"
#include "platform/program_search.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb/task/quorb_v1.h"
#include "quorb_boundary/git_programs.h"
#include "quorb_boundary/git_wall.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"

namespace quorb::task::local {

namespace {

constexpr std::size_t kGitOutputBytes = 64 * 1024 * 1024;
// Ten years: a longer setting is a typing slip, not a deadline.
constexpr std::uint64_t kLongestNetworkDeadline = 315'360'000;

// git's command word: the first argument after any leading "-c name=value" pairs
// (empty when there is none).
// Where git's command word stands in `arguments`: after its own options ("-c
// name=value" pairs and the like, "--no-optional-locks"), as git reads them.
std::size_t git_command_at(const std::vector<std::string>& arguments) {
  std::size_t at = 0;
  while (at < arguments.size()) {
    const std::string_view word = arguments[at];
    const bool valued = word == "-c" || word == "-C" || word == "--git-dir" || word == "--work-tree" ||
                        word == "--namespace" || word == "--config-env";
    if (valued && at + 1 < arguments.size()) {
      at += 2;
    } else if (word.starts_with("--") && word.size() > 2) {
      ++at;
    } else {
      break;
    }
  }
  return at;
}

std::string_view git_command_word(const std::vector<std::string>& arguments) {
  const std::size_t at = git_command_at(arguments);
  return at < arguments.size() ? std::string_view(arguments[at]) : std::string_view();
}

std::mutex& git_program_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::filesystem::path>& git_program_chosen() {
  static std::optional<std::filesystem::path> chosen;
  return chosen;
}

std::string git_program_path() {
  {
    std::lock_guard lock(git_program_mutex());
    if (git_program_chosen()) return git_program_chosen()->string();
  }
  std::error_code ec;
  for (const char* candidate : {"/usr/bin/git", "/run/current-system/sw/bin/git"})
    if (std::filesystem::exists(candidate, ec)) return candidate;
  if (auto found = quorb_v1::on_path("git")) return std::filesystem::absolute(*found, ec).string();
  return "git";
}

// The stop of every git call while a `GitStops` lives.
struct GitStopsHeld {
  std::mutex mutex;
  std::optional<std::stop_token> stop;
};

GitStopsHeld& git_stops_held() {
  static GitStopsHeld held;
  return held;
}

// Whether `arguments` put the worktree back as the flow's own step found it, which
// a stop lets run: `rebase --abort` (the worktree as before the rebase) and `reset
// --soft` (the flow's own commit undone, no file touched).
bool git_puts_back(const std::vector<std::string>& arguments) {
  const std::size_t at = git_command_at(arguments);
  if (at >= arguments.size()) return false;
  const auto rest = std::span(arguments).subspan(at + 1);
  const auto has = [&rest](std::string_view word) { return std::ranges::find(rest, word) != rest.end(); };
  return (arguments[at] == "rebase" && has("--abort")) || (arguments[at] == "reset" && has("--soft"));
}

// What stops a call of `arguments`: the held stop (but for what puts the worktree
// back), else an interrupt to this program for what may wait on the network (after
// which nothing of the kind starts); a local command without a held stop runs to
// its end.
std::stop_token git_call_stop(const std::vector<std::string>& arguments) {
  const bool network = talks_to_remote(arguments);
  {
    GitStopsHeld& held = git_stops_held();
    std::lock_guard lock(held.mutex);
    if (held.stop && held.stop->stop_possible() && (network || !git_puts_back(arguments))) return *held.stop;
  }
  return network ? platform::signals::interrupt_token() : std::stop_token();
}

struct OverrideCache {
  std::mutex mutex;
  std::map<std::filesystem::path, Overrides> entries;
};

OverrideCache& override_cache() {
  static OverrideCache cache;
  return cache;
}

// A query's standard output, or none when it did not start or failed.
std::optional<std::string> git_query(const std::filesystem::path& repository,
                                     const std::vector<std::string>& arguments) {
  auto command = git_command(repository, arguments);
  if (!command) return std::nullopt;
  supervise::job::Job job(std::move(*command));
  job.limits.timeout = git_deadline;
  job.limits.output = kGitOutputBytes;
  job.limits.memory = std::nullopt;
  supervise::Ended ended = job.run();
  if (!ended.ending.success()) return std::nullopt;
  return ended.out.text;
}

bool override_value_used(std::string_view raw) {
  const std::string_view value = platform::text::trim_white_space(raw);
  if (value.empty() || value.find("://") != std::string_view::npos || value.starts_with('/')) return false;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return true;
  const std::size_t slash = value.find('/');
  return slash != std::string_view::npos && slash < colon;
}

// The caller's arguments with "--no-verify" after a commit or push and
// "--no-ext-diff --no-textconv" after a diff, show or log.
std::vector<std::string> pinned_arguments(const std::vector<std::string>& arguments) {
  const std::size_t at = git_command_at(arguments);
  std::vector<std::string> out = arguments;
  if (at >= out.size()) return out;
  const std::string_view word = out[at];
  const auto after = out.begin() + static_cast<std::ptrdiff_t>(at) + 1;
  if (word == "commit" || word == "push") {
    out.insert(after, "--no-verify");
  } else if (word == "diff" || word == "show" || word == "log") {
    out.insert(after, {"--no-ext-diff", "--no-textconv"});
  }
  return out;
}

// The submodules of the index that `options` names: the paths of its gitlinks
// (mode 160000), from `git ls-files -s -z`, which looks into none of them.
std::expected<std::vector<std::string>, GitError> git_submodule_paths(const std::filesystem::path& folder,
                                                                      const GitOptions& options) {
  GitOptions listing = options;
  listing.deadline.reset();
  auto out = git_run(folder, {"ls-files", "-s", "-z"}, listing);
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<std::string> paths;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    const std::size_t tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) paths.emplace_back(entry.substr(tab + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return paths;
}

// The words of a command that compares the worktree with the index or a commit
// (`status`, `diff`, `diff-files`, `diff-index`) with "--ignore-submodules=dirty"
// after the command: git would otherwise run `git status` inside a submodule whose
// `.gitmodules` entry (the agent's file) says `ignore = none`, which outweighs
// diff.ignoreSubmodules, under that submodule's own configuration (its filters),
// which an agent may have written. Its commit is still compared.
void git_submodules_unread(std::vector<std::string>& words) {
  const std::size_t at = git_command_at(words);
  if (at >= words.size()) return;
  const std::string_view word = words[at];
  if (word != "status" && word != "diff" && word != "diff-files" && word != "diff-index") return;
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, "--ignore-submodules=dirty");
}

// `add`'s words with each submodule left out: git would otherwise run `git status`
// inside each one, under the submodule's own configuration (its filters), which an
// agent may have written.
void git_add_without(std::vector<std::string>& words, const std::vector<std::string>& submodules) {
  if (submodules.empty()) return;
  if (std::ranges::find(words, "--") == words.end()) words.emplace_back("--");
  for (const std::string& path : submodules) words.push_back(":(exclude,literal,top)" + path);
}

// The folder a `worktree add` makes, from `folder` where git is given it relative;
// none for another command.
std::optional<std::filesystem::path> git_worktree_added(const std::vector<std::string>& arguments,
                                                        const std::filesystem::path& folder) {
  const std::size_t at = git_command_at(arguments);
  if (at + 1 >= arguments.size() || arguments[at] != "worktree" || arguments[at + 1] != "add") return std::nullopt;
  std::optional<std::string> named;
  for (std::size_t k = at + 2; k < arguments.size(); ++k) {
    const std::string& word = arguments[k];
    if (word == "--") {
      if (k + 1 < arguments.size()) named = arguments[k + 1];
      break;
    }
    // The options that take the next word as their value.
    if (word == "-b" || word == "-B" || word == "--reason") {
      ++k;
      continue;
    }
    if (word.starts_with('-')) continue;
    named = word;
    break;
  }
  if (!named) return std::nullopt;
  const std::filesystem::path path(*named);
  return (path.is_absolute() ? path : folder / path).lexically_normal();
}

// git's standard error, trimmed, without the lines that quote the front's command
// line in a walled program's place ("error: external filter ''/…/pellumbrix'
// --git-wall …' failed 1"): the front's own line says what failed and where.
std::string git_wall_words_left_out(std::string_view said) {
  std::string out;
  for (std::string_view line : platform::text::split_lines(platform::text::trim_white_space(said))) {
    if (line.find(quorb_boundary::git_wall::word) != std::string_view::npos) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A git failure as the task's: its words, and the kind that says what happened.
Failure git_failure(GitError error) {
  switch (error.kind) {
    case GitError::Kind::not_runnable: return Failure::unavailable(std::move(error.text));
    case GitError::Kind::changed: return Failure::changed(std::move(error.text));
    case GitError::Kind::timed_out: return Failure::timed_out(std::move(error.text));
    case GitError::Kind::interrupted: return Failure::interrupted(std::move(error.text));
    case GitError::Kind::failed:
    case GitError::Kind::refused_by_hook: break;
  }
  return Failure::refused(std::move(error.text));
}

}  // namespace

platform::process::Command git() {
  platform::process::Command command(git_program_path());
  command.inherit_env();
  // It runs outside every wall: the ssh, credential helper or gpg it starts by its
  // name is never one an agent could have written.
  platform::program_search::keep_outside(command);
  command.env("GIT_TERMINAL_PROMPT", "0");
  command.env("GCM_INTERACTIVE", "never");
  for (std::string_view token : gh_tokens) command.env_remove(std::string(token));
  command.standard_input(platform::process::Stdio::Null);
  return command;
}

std::filesystem::path git_program() { return git_program_path(); }

void use_git_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(git_program_mutex());
  git_program_chosen() = std::move(program);
}

Overrides read_remote_overrides(const std::filesystem::path& repository) {
  auto urls = git_query(repository, {"config", "--get-regexp", "^remote\\..*\\.(push)?url$"});
  if (!urls) return {};
  auto common = git_query(repository, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return {};
  std::filesystem::path main(std::string(platform::text::trim_white_space(*common)));
  if (main.filename() == ".git") main = main.parent_path();
  Overrides pairs;
  std::string_view text = *urls;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view value = line.substr(space + 1);
    if (!override_value_used(value)) continue;
    std::filesystem::path joined = main / std::string(value);
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
    pairs.emplace_back(fmt::format("url.{}.insteadOf", (ec ? joined : canonical).string()), std::string(value));
  }
  std::ranges::sort(pairs);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

Overrides remote_overrides(const std::filesystem::path& repository) {
  OverrideCache& cache = override_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.entries.find(repository); found != cache.entries.end()) return found->second;
  }
  Overrides read = read_remote_overrides(repository);
  std::lock_guard lock(cache.mutex);
  cache.entries[repository] = read;
  return read;
}

std::vector<std::pair<std::string, std::string>> remote_override_environment(const std::filesystem::path& repository,
                                                                             std::uint64_t first) {
  const Overrides pairs = remote_overrides(repository);
  std::vector<std::pair<std::string, std::string>> out;
  if (pairs.empty()) return out;
  out.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + pairs.size()));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", first + i), pairs[i].first);
    out.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", first + i), pairs[i].second);
  }
  return out;
}

std::chrono::seconds network_deadline() {
  const char* text = std::getenv(std::string(network_deadline_variable).c_str());
  const std::optional<std::uint64_t> seconds =
      text != nullptr ? platform::text::unsigned_decimal(platform::text::trim_white_space(text)) : std::nullopt;
  if (!seconds || *seconds == 0 || *seconds > kLongestNetworkDeadline) return network_deadline_default;
  return std::chrono::seconds(*seconds);
}

std::string network_timed_out(std::string_view command, std::chrono::nanoseconds deadline) {
  return fmt::format("{} timed out after {} seconds (the limit {} sets)", command,
                     std::chrono::ceil<std::chrono::seconds>(deadline).count(), network_deadline_variable);
}

std::string interrupted(std::string_view command) {
  return fmt::format("{} was stopped by an interrupt (Ctrl-C, SIGTERM or SIGHUP)", command);
}

bool talks_to_remote(const std::vector<std::string>& arguments) {
  return quorb_boundary::git_programs::network_command(git_command_word(arguments)) != nullptr;
}

GitStops::GitStops(std::stop_token stop) {
  GitStopsHeld& held = git_stops_held();
  std::lock_guard lock(held.mutex);
  before_ = std::exchange(held.stop, std::move(stop));
}

GitStops::~GitStops() {
  GitStopsHeld& held = git_stops_held();
  std::lock_guard lock(held.mutex);
  held.stop = std::move(before_);
}

std::expected<platform::process::Command, GitError> git_command(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& arguments,
                                                                const GitOptions& options) {
  const std::shared_ptr<GitPin> pin = pinned(folder);
  if (pin) {
    if (auto why = pin->changed()) return std::unexpected(GitError{GitError::Kind::changed, std::move(*why)});
    // What the agent committed on its branch in its own copy of the refs is the
    // repository's before git looks.
    if (auto taken = pin->take_agent_branch(); !taken) return std::unexpected(std::move(taken.error()));
  }
  platform::process::Command command = git();
  if (options.screened) secret_screen::screen_inherited(command);
  if (options.isolated) {
    command.env_clear()
        .env("PATH", "/usr/bin:/bin:/run/current-system/sw/bin")
        .env("GIT_CONFIG_NOSYSTEM", "1")
        .env("GIT_CONFIG_GLOBAL", "/dev/null")
        .env("GIT_TERMINAL_PROMPT", "0")
        .env("GCM_INTERACTIVE", "never");
  }
  // A command that talks to a remote and needs no work tree runs from a folder that
  // is not the agent's: the credential helper or ssh it starts starts there.
  const quorb_boundary::git_programs::NetworkCommand* network =
      quorb_boundary::git_programs::network_command(git_command_word(arguments));
  const bool from_outside = pin && network != nullptr && !network->worktree;
  // git-lfs's transfers run from a folder of their own, whose `.lfsconfig` is the pin's.
  const std::filesystem::path outside_tree = !pin                                   ? std::filesystem::path()
                                             : git_command_word(arguments) == "lfs" ? pin->lfs_outside()
                                                                                    : pin->outside();
  if (pin) {
    command.run_as(pin->program().string(), {});
    pin->point(command);
    if (from_outside) command.env("GIT_WORK_TREE", outside_tree.string());
    command.env("GIT_NO_REPLACE_OBJECTS", "1");
    // No editor starts in the worktree: the person's GIT_EDITOR outweighs any
    // core.editor a call names, and an editor loads what it finds there (a `.exrc`).
    command.env("GIT_EDITOR", ":").env("GIT_SEQUENCE_EDITOR", ":");
    command.arg("-c").arg(fmt::format("core.hooksPath={}", pin->hooks().string()));
    auto aside = pin->worktree_programs_aside();
    if (!aside) return std::unexpected(std::move(aside.error()));
    command.args(*aside);
    // The filters and drivers run inside a wall made for the folder git starts them
    // in: the worktree, or the one a `worktree add` makes (and checks out).
    std::filesystem::path programs_in = pin->worktree();
    if (auto added = git_worktree_added(arguments, folder)) {
      if (auto made = platform::files::ensure_dir(*added, 0777, platform::files::Links::refuse); made) {
        pin->made_worktree(*added);
      }
      programs_in = *added;
    }
    auto walled = pin->walled_programs(programs_in, options.isolated);
    if (!walled) return std::unexpected(std::move(walled.error()));
    command.args(*walled);
  } else if (auto made = made_by(folder)) {
    // A worktree the product made through a pin holds the agent's files as well.
    auto walled = made->first->walled_programs(made->second, options.isolated);
    if (!walled) return std::unexpected(std::move(walled.error()));
    command.args(*walled);
  }
  std::vector<std::string> words = pin ? pinned_arguments(arguments) : arguments;
  if (pin || options.isolated) {
    // Nothing looks into a submodule's worktree: a submodule's git folder and its
    // configuration may be the agent's.
    command.arg("-c").arg("core.fsmonitor=false").arg("-c").arg("diff.ignoreSubmodules=dirty");
    // Nor does a checkout, reset or rebase go into a submodule, whose `.git` in the
    // worktree the agent may have pointed at a Git folder of its own.
    command.arg("-c").arg("submodule.recurse=false");
    if (git_command_word(arguments) == "add") {
      auto submodules = git_submodule_paths(folder, options);
      if (!submodules) return std::unexpected(std::move(submodules.error()));
      git_add_without(words, *submodules);
    }
    git_submodules_unread(words);
  }
  command.arg("-C").arg(from_outside ? outside_tree.string() : folder.string());
  const auto* overridden = arguments.empty() ? nullptr
                                             : quorb_boundary::git_programs::network_command(arguments.front());
  if (overridden != nullptr && overridden->overrides)
    for (const auto& [key, value] : remote_overrides(folder)) command.arg("-c").arg(fmt::format("{}={}", key, value));
  command.args(words);
  for (const auto& [name, value] : options.env) command.env(name, value);
  return command;
}

std::expected<std::string, GitError> git_run(const std::filesystem::path& folder,
                                             const std::vector<std::string>& arguments,
                                             std::optional<std::chrono::milliseconds> deadline) {
  return git_run(folder, arguments, GitOptions{.deadline = deadline, .env = {}, .isolated = false});
}

std::expected<std::string, GitError> git_run(const std::filesystem::path& folder,
                                             const std::vector<std::string>& arguments, const GitOptions& options) {
  const bool network = talks_to_remote(arguments);
  const std::chrono::nanoseconds limit = options.deadline ? std::chrono::nanoseconds(*options.deadline)
                                         : network        ? std::chrono::nanoseconds(network_deadline())
                                                          : std::chrono::nanoseconds(git_deadline);
  const std::stop_token interrupt = git_call_stop(arguments);
  if (interrupt.stop_requested()) {
    return std::unexpected(
        GitError{GitError::Kind::interrupted, interrupted(fmt::format("git {}", git_command_word(arguments)))});
  }
  // Before the product's push, all that can refuse it does: the pin's guard and the
  // take of the agent's branch (in the making of its command), the person's pre-push
  // hook (inside the run's sandbox) and the checks of its LFS objects. Only then do
  // those go, where git-lfs is in force, and then the push, whose end the pin hears.
  struct PushEnd {
    std::shared_ptr<GitPin> pin;
    std::vector<std::string> sent;
    bool through = false;
    ~PushEnd() {
      if (pin) pin->lfs_push_ended(through, sent);
    }
  } push_end;
  if (git_command_word(arguments) == "push") {
    if (std::shared_ptr<GitPin> pin = pinned(folder)) {
      if (auto ready = git_command(folder, arguments, options); !ready)
        return std::unexpected(std::move(ready.error()));
      if (auto checked = pin->pre_push(arguments); !checked) return std::unexpected(std::move(checked.error()));
      auto sent = pin->push_lfs(arguments);
      if (!sent) return std::unexpected(std::move(sent.error()));
      push_end.sent = std::move(*sent);
      push_end.pin = std::move(pin);
    }
  }
  auto command = git_command(folder, arguments, options);
  if (!command) return std::unexpected(std::move(command.error()));
  // git goes with this process: a run killed while a program of the person's that
  // git started hangs leaves neither behind.
  command->dies_with_this_process();
  supervise::job::Job job(std::move(*command));
  job.limits.timeout = limit;
  job.limits.output = kGitOutputBytes;
  job.limits.memory = std::nullopt;
  supervise::Ended ended = job.run(interrupt);
  if (!ended.spawned) return std::unexpected(GitError{GitError::Kind::not_runnable, "cannot run git"});
  if (ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
    const std::string named = fmt::format("git {}", git_command_word(arguments));
    if (interrupt.stop_requested()) return std::unexpected(GitError{GitError::Kind::interrupted, interrupted(named)});
    std::string text = network ? network_timed_out(named, limit)
                               : fmt::format("{} timed out after {} seconds", named,
                                             std::chrono::ceil<std::chrono::seconds>(limit).count());
    return std::unexpected(GitError{GitError::Kind::timed_out, std::move(text)});
  }
  if (network) {
    // A fetch in a shallow clone writes the shallow file: the product's own write.
    if (const std::shared_ptr<GitPin> pin = pinned(folder)) pin->shallow_written();
  }
  if (!ended.ending.success()) {
    // git-lfs says why its push failed on its standard output.
    const std::string& said = git_command_word(arguments) == "lfs" &&
                                      platform::text::trim_white_space(ended.err.text).empty()
                                  ? ended.out.text
                                  : ended.err.text;
    return std::unexpected(GitError{GitError::Kind::failed, git_wall_words_left_out(said)});
  }
  push_end.through = true;
  // What the product fetched comes with its LFS objects, where git-lfs is in force.
  if (git_command_word(arguments) == "fetch") {
    if (const std::shared_ptr<GitPin> pin = pinned(folder)) {
      if (auto brought = pin->fetch_lfs(arguments); !brought) return std::unexpected(std::move(brought.error()));
    }
  }
  return ended.out.text;
}

std::expected<std::string, quorb_delegate::host_git::Failure> delegate_git(
    const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    std::optional<std::chrono::milliseconds> deadline) {
  using Failure = quorb_delegate::host_git::Failure;
  auto out = git_run(folder, arguments,
                     GitOptions{.deadline = deadline, .env = {}, .isolated = false, .screened = true});
  if (out) return std::move(*out);
  const Failure::Kind kind = out.error().kind == GitError::Kind::changed ? Failure::Kind::changed
                                                                         : Failure::Kind::failed;
  if (out.error().text.empty()) {
    return std::unexpected(Failure{kind, fmt::format("git {} failed", git_command_word(arguments))});
  }
  return std::unexpected(Failure{kind, std::move(out.error().text)});
}

std::expected<std::string, Failure> git_out(const std::filesystem::path& folder,
                                            const std::vector<std::string>& arguments,
                                            std::optional<std::chrono::milliseconds> deadline) {
  auto out = git_run(folder, arguments, deadline);
  if (!out) return std::unexpected(git_failure(std::move(out.error())));
  return std::move(*out);
}

}  // namespace quorb::task::local
