// The person's git hooks on what lands: the `pre-commit` and `commit-msg` of the issue
// flow's commits and the `pre-push` of each of the product's pushes
// (`GitPin::person_hook`, `GitPin::pre_push`), from the folder the person's
// `core.hooksPath` names, else the repository's own `hooks` folder, each run as git
// runs it but as a step inside the run's sandbox on the worktree, with an environment
// of its own (`hooks_environment`); what a push's hook said is kept for the
// flow to tell (`GitPin::hook_notices`). Where that folder lies in the worktree (as
// husky sets it, `.husky/_`, or a `.githooks` the repository tracks), the worktree's
// copy of it is the agent's to write: the hooks that run are the person's as the base
// commit holds them (`GitPin::hooks_from`). The pin lays that folder's tree out once
// per commit in a private folder of its own (`quorb-hooks-XXXXXX`, held, removed with
// the pin), at its path in the repository, with what husky keeps beside it: the files
// directly in the folder that holds it (`.husky/pre-commit`, which husky's
// `.husky/_/h` runs), and the files of the folder that the person's main checkout
// holds and the commit does not (those husky writes there, `.husky/_/*`), which are
// the person's, never the agent's. The blobs are read as git stores them: no filter of
// the configuration runs on them.
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ranges>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb/task/local_walls_given.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "supervise/supervise.h"
#include "user_home/user_home.h"

extern char** environ;

namespace quorb::task::local {

namespace fs = std::filesystem;

// One commit's hooks folder, laid out.
struct CommittedHooks {
  std::string commit;
  // The folder's path in the repository, and the private folder that stands for the
  // repository's top, holding it.
  fs::path relative;
  quorb_boundary::boundary::Temporary top;
  // Why the commit's folder could not be laid out; none where it was.
  std::optional<std::string> unlaid;
};

namespace {

// The most of a hooks folder the pin lays out: its entries and their bytes.
constexpr std::size_t hooks_most_entries = 512;
constexpr std::uint64_t hooks_most_bytes = std::uint64_t{8} << 20;

// The variables of this process a hook's step is given besides PATH, HOME and what
// the wall reads of the toolchains: the locale, who runs it, and which git
// configuration git reads (the files a test or the person set aside or named).
constexpr std::string_view hooks_kept_variables[] = {
    "LANG",
    "LANGUAGE",
    "TZ",
    "USER",
    "LOGNAME",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_NOSYSTEM",
    "GIT_ATTR_NOSYSTEM",
    "GIT_EXEC_PATH",
    "XDG_CONFIG_HOME",
};

using HooksGit = std::function<std::expected<std::string, GitError>(const std::vector<std::string>&)>;

fs::path hooks_real_or_plain(const fs::path& path) {
  auto real = platform::files::real_path(path);
  return real ? *real : path.lexically_normal();
}

// One entry of `git ls-tree -l -z`: "<mode> <type> <id> <size>\t<path>".
struct HooksEntry {
  std::string mode;
  std::string id;
  std::uint64_t size = 0;
  fs::path path;
};

// The blobs and links of the tree `tree` ("<commit>:<folder>"), at their paths below
// `under`; `whole` takes the folders below as well. Nothing where the commit holds no
// such folder.
std::expected<std::vector<HooksEntry>, std::string> hooks_tree(const HooksGit& git, const std::string& tree,
                                                               const fs::path& under, bool whole) {
  // (What follows the ":" is all path: the tree is asked for by name alone.)
  if (!git({"rev-parse", "-q", "--verify", tree})) return std::vector<HooksEntry>();
  std::vector<std::string> words = {"ls-tree", "-z", "-l"};
  if (whole) words.emplace_back("-r");
  words.push_back(tree);
  auto listed = git(words);
  if (!listed) return std::unexpected(listed.error().text);
  std::vector<HooksEntry> out;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = platform::text::split_words(line.substr(0, tab));
    if (fields.size() != 4 || (fields[1] != "blob")) continue;
    const fs::path path(std::string(line.substr(tab + 1)));
    // A tree's names are never "." or "..", but one made by hand may hold them.
    for (const fs::path& part : path) {
      if (part == "." || part == ".." || part.empty())
        return std::unexpected(fmt::format("it names {}", path.string()));
    }
    out.push_back(HooksEntry{std::string(fields[0]), std::string(fields[2]),
                             platform::text::ascii_digits(fields[3]).value_or(0), under / path});
  }
  return out;
}

// Writes each entry below `top`: a file 0700 where git keeps it executable, else
// 0600; a link as the tree holds it where it leads to a path below `top`.
std::expected<void, std::string> hooks_write(const HooksGit& git, const fs::path& top,
                                             const std::vector<HooksEntry>& entries, std::set<fs::path>& written) {
  std::uint64_t bytes = 0;
  for (const HooksEntry& entry : entries) {
    bytes += entry.size;
    if (written.size() >= hooks_most_entries || bytes > hooks_most_bytes) {
      return std::unexpected(
          fmt::format("it holds more than {} files or {} MiB", hooks_most_entries, hooks_most_bytes >> 20));
    }
    const fs::path file = top / entry.path;
    for (fs::path folder = top; const fs::path& part : entry.path.parent_path()) {
      folder /= part;
      if (auto made = platform::files::ensure_private_dir(folder); !made) {
        return std::unexpected(fmt::format("cannot make {}: {}", folder.string(), made.error().message()));
      }
    }
    auto blob = git({"cat-file", "blob", entry.id});
    if (!blob) return std::unexpected(blob.error().text);
    if (entry.mode == "120000") {
      const fs::path target(*blob);
      if (target.is_absolute() ||
          !platform::files::lies_under((file.parent_path() / target).lexically_normal(), top.lexically_normal())) {
        continue;
      }
      std::error_code error;
      fs::create_symlink(target, file, error);
      if (error) return std::unexpected(fmt::format("cannot make {}: {}", file.string(), error.message()));
    } else if (auto made = platform::files::write_new(file, *blob, entry.mode == "100755" ? 0700 : 0600); !made) {
      return std::unexpected(fmt::format("cannot write {}: {}", file.string(), made.error().message()));
    }
    written.insert(entry.path);
  }
  return {};
}

// The files of `folder` in the person's main checkout `main` that the commit does
// not hold (husky's own, which it writes there), each as it is there: regular files
// only, never through a link.
std::expected<void, std::string> hooks_untracked(const fs::path& main, const fs::path& folder, const fs::path& top,
                                                 std::set<fs::path>& written) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(main / folder, error))) return {};
  fs::recursive_directory_iterator walk(main / folder, fs::directory_options::none, error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    if (!walk->is_regular_file(error) || walk->is_symlink(error)) continue;
    const fs::path relative = folder / walk->path().lexically_relative(main / folder);
    if (written.contains(relative)) continue;
    if (written.size() >= hooks_most_entries) return {};
    auto bytes = platform::files::read_file(walk->path(), 1 << 20, platform::files::Links::refuse,
                                            platform::files::Wipe::never);
    if (!bytes) continue;
    const fs::path file = top / relative;
    for (fs::path made = top; const fs::path& part : relative.parent_path()) {
      made /= part;
      if (auto ok = platform::files::ensure_private_dir(made); !ok) {
        return std::unexpected(fmt::format("cannot make {}: {}", made.string(), ok.error().message()));
      }
    }
    const bool executable = (walk->status(error).permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (auto made = platform::files::write_new(file, *bytes, executable ? 0700 : 0600); !made) {
      return std::unexpected(fmt::format("cannot write {}: {}", file.string(), made.error().message()));
    }
    written.insert(relative);
  }
  return {};
}

// The main checkout of the repository whose common Git folder is `common` (its
// `.git` folder), where it is not `worktree`; none for a bare repository.
std::optional<fs::path> hooks_main_checkout(const fs::path& common, const fs::path& worktree) {
  const fs::path real = hooks_real_or_plain(common);
  if (real.filename() != ".git") return std::nullopt;
  const fs::path main = real.parent_path();
  std::error_code error;
  if (!fs::equivalent(main / ".git", real, error) || error) return std::nullopt;
  if (fs::equivalent(main, worktree, error)) return std::nullopt;
  return main;
}

}  // namespace

void GitPin::hooks_from(std::string commit, bool required) {
  std::lock_guard lock(wall_mutex_);
  hooks_base_ = std::move(commit);
  hooks_required_ = required;
}

std::expected<std::optional<GitPin::CommittedHook>, std::string> GitPin::committed_hook(std::string_view name,
                                                                                        const fs::path& folder) {
  const fs::path worktree = hooks_real_or_plain(worktree_);
  const bool lexical = platform::files::lies_under(folder.lexically_normal(), worktree_.lexically_normal());
  fs::path relative = lexical ? folder.lexically_normal().lexically_relative(worktree_.lexically_normal())
                              : hooks_real_or_plain(folder).lexically_relative(worktree);
  // A folder named with a trailing slash (`core.hooksPath = .githooks/`) is the folder.
  if (!relative.has_filename() && relative.has_parent_path()) relative = relative.parent_path();
  const fs::path hook = (relative / std::string(name)).lexically_normal();
  std::error_code error;
  const bool in_worktree = fs::exists(fs::symlink_status(worktree_ / hook, error));
  if (hooks_base_.empty()) {
    if (!in_worktree) return std::nullopt;
    return std::unexpected(fmt::format("its folder {} lies in the worktree, which the agent wrote, and the run named "
                                       "no commit of the person's to take it from",
                                       relative.string()));
  }
  const std::string commit(platform::text::first_chars(hooks_base_, 10));
  if (!committed_hooks_ || committed_hooks_->commit != hooks_base_ || committed_hooks_->relative != relative) {
    auto laid = std::make_shared<CommittedHooks>();
    laid->commit = hooks_base_;
    laid->relative = relative;
    auto made = platform::files::make_held_temporary_dir(platform::files::temporary_folder(), "quorb-hooks-");
    if (!made) {
      laid->unlaid = fmt::format("cannot make a private folder for them: {}",
                                 platform::files::io_error_text(made.error()));
    } else {
      laid->top = quorb_boundary::boundary::Temporary(made->path, std::move(made->held));
      const HooksGit git = [this](const std::vector<std::string>& words) { return own_git(words); };
      std::set<fs::path> written;
      const std::string root = relative == "." || relative.empty() ? hooks_base_
                                                                   : hooks_base_ + ":" + relative.string();
      auto entries = hooks_tree(git, root, relative == "." ? fs::path() : relative, true);
      // What husky keeps beside its folder: the files directly in the one that holds it.
      if (entries && relative.has_parent_path()) {
        auto beside = hooks_tree(git, hooks_base_ + ":" + relative.parent_path().string(), relative.parent_path(),
                                 false);
        if (!beside) {
          entries = std::unexpected(std::move(beside.error()));
        } else {
          entries->insert(entries->end(), beside->begin(), beside->end());
        }
      }
      std::expected<void, std::string> done =
          entries ? hooks_write(git, laid->top.path(), *entries, written)
                  : std::expected<void, std::string>(std::unexpected(std::move(entries.error())));
      if (done) {
        if (const auto main = hooks_main_checkout(common_dir_, worktree)) {
          done = hooks_untracked(*main, relative, laid->top.path(), written);
        }
      }
      if (!done) laid->unlaid = std::move(done.error());
    }
    committed_hooks_ = std::move(laid);
  }
  if (committed_hooks_->unlaid) {
    return std::unexpected(fmt::format("Quorb could not take {} from the commit {}: {}", relative.string(), commit,
                                       *committed_hooks_->unlaid));
  }
  const fs::path path = committed_hooks_->top.path() / hook;
  if (fs::exists(fs::symlink_status(path, error))) {
    return CommittedHook{path, fmt::format("{} as the commit {} holds it", hook.string(), commit),
                         committed_hooks_->top.path()};
  }
  if (!in_worktree) return std::nullopt;
  return std::unexpected(fmt::format("the worktree's {} is the agent's: the commit {}, which the change starts from, "
                                     "holds no such hook",
                                     hook.string(), commit));
}

namespace {

// The environment of a hook's step, as a check's is: nothing of this process's but
// PATH, HOME, the locale, what the wall reads of the toolchains' homes and caches,
// and the variables that say which git configuration git reads.
void hooks_environment(platform::process::Command& command) {
  command.env_clear();
  for (auto& [name, value] : quorb_boundary::wall::environment_of(user_home::env_lookup)) {
    command.env(std::move(name), std::move(value));
  }
  if (const auto home = user_home::home_dir()) command.env("HOME", home->string());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = variable.substr(0, equals);
    bool kept = name.starts_with("LC_");
    for (const std::string_view wanted : hooks_kept_variables) kept = kept || name == wanted;
    if (kept) command.env(std::string(name), std::string(variable.substr(equals + 1)));
  }
}

// The most of a refusing hook's words that the flow repeats.
constexpr std::size_t hooks_words_kept = 4096;

// The folder of the person's hooks: the last `core.hooksPath` of the configuration
// (relative to the worktree's top, as git takes it), else the repository's own.
fs::path hooks_folder_of(const std::vector<ConfiguredSetting>& settings, const fs::path& worktree,
                         const fs::path& common) {
  std::optional<std::string> named;
  for (const ConfiguredSetting& setting : settings) {
    if (platform::text::ascii_iequals(setting.key, "core.hookspath")) named = setting.value;
  }
  if (!named || named->empty()) return common / "hooks";
  fs::path folder(*named);
  if (named->starts_with("~/")) {
    if (const auto home = user_home::home_dir()) folder = *home / named->substr(2);
  }
  return (folder.is_absolute() ? folder : worktree / folder).lexically_normal();
}

// The branches a pre-push hook's lines ("<local ref> <local id> <remote ref> <remote
// id>") push to, each in backquotes, for the words of a refusal.
std::string hooks_pushed_branches(std::string_view lines) {
  std::vector<std::string> named;
  for (const auto line : std::views::split(lines, '\n')) {
    const std::vector<std::string_view> fields = platform::text::split_words(std::string_view(line));
    if (fields.size() < 3) continue;
    std::string_view target = fields[2];
    if (target.starts_with("refs/heads/")) target.remove_prefix(11);
    named.push_back(fmt::format("`{}`", target));
  }
  if (named.empty()) return "origin";
  return fmt::format("{}", fmt::join(named, ", "));
}

// The failure of the person's hook `name` that did not run where it had to.
std::unexpected<GitError> hooks_not_run(std::string_view name, const std::string& why) {
  return std::unexpected(
      GitError{GitError::Kind::failed,
               fmt::format("The person's {} hook did not run, so Quorb went no further: {}", name, why)});
}

// What a hook that ended with a failure said, as the flow repeats it.
std::string hooks_refusal_words(const supervise::Ended& ended) {
  const std::string said(platform::text::trim_white_space(ended.out.text + ended.err.text));
  // What the hook said may hold what it read (the repository's script it sources is
  // the agent's): only what passed the secret screen is told. A hook may say
  // megabytes: its first words are what the closing, the notes and a comment can
  // carry beside what the flow says of the change, screened with what follows them
  // so that no secret is cut short of its shape, in plain words first so that no
  // escape sequence splits one the screen would then miss.
  std::string words = secret_screen::screen_text(
      platform::text::readable_plain(platform::text::prefix_within(said, hooks_words_kept * 2)));
  if (words.empty()) words = fmt::format("it ended without a word ({})", ended.ending.display());
  if (const std::string_view first = platform::text::prefix_within(words, hooks_words_kept);
      first.size() < words.size() || said.size() > hooks_words_kept * 2) {
    words = fmt::format("{}… ({} bytes more)", first, said.size() - std::min(said.size(), first.size()));
  }
  return words;
}

// What the flow says of the person's hook `name` (`shown`, given `input`) that ended
// as `ended`, `interrupt` the run's: that it passed, or that it refused, was stopped
// or did not start.
std::expected<std::string, GitError> hooks_ending(std::string_view name, const std::string& shown,
                                                  const std::string& input, const supervise::Ended& ended,
                                                  const std::stop_token& interrupt) {
  if (auto unstarted = quorb_boundary::step::unstarted(fmt::format("the {} hook", name), ended)) {
    return hooks_not_run(name, *unstarted);
  }
  if (!ended.spawned) return hooks_not_run(name, "it could not start");
  const std::string_view held_back = name == "pre-push" ? "pushed" : "committed";
  if (ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
    if (interrupt.stop_requested()) {
      return std::unexpected(
          GitError{GitError::Kind::interrupted, interrupted(fmt::format("The person's {} hook", name))});
    }
    return std::unexpected(GitError{
        GitError::Kind::timed_out,
        fmt::format("The person's {} hook ({}) did not end within {} seconds, so Quorb stopped it and {} nothing", name,
                    shown, git_deadline.count(), held_back)});
  }
  if (!ended.ending.success()) {
    const std::string words = hooks_refusal_words(ended);
    if (name != "pre-push") {
      return std::unexpected(
          GitError{GitError::Kind::refused_by_hook, fmt::format("The person's {} hook ({}) refused the commit, so "
                                                                "Quorb committed nothing: {}",
                                                                name, shown, words)});
    }
    // A push refused to one branch says so: the flow may still keep the change on another.
    return std::unexpected(GitError{GitError::Kind::refused_by_hook,
                                    fmt::format("The person's pre-push hook ({}) refused the push to {}, so Quorb "
                                                "pushed nothing there: {}",
                                                shown, hooks_pushed_branches(input), words)});
  }
  return fmt::format("The person's {} hook passed.", name);
}

}  // namespace

std::expected<std::string, GitError> GitPin::person_hook(std::string_view name,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& input,
                                                         const std::vector<fs::path>& writable) {
  const fs::path folder = hooks_folder_of(configured(false), worktree_, common_dir_);
  fs::path hook = folder / name;
  std::string shown = hook.string();
  std::shared_ptr<const GitWallsGiven> given;
  bool required = false;
  std::optional<CommittedHook> committed;
  // A folder of the worktree is the agent's: what it holds is no check of the
  // person's, which comes from the commit the change starts from; nor is a hook that
  // leads into it (a link to a script the repository tracks).
  const fs::path worktree = hooks_real_or_plain(worktree_);
  const bool in_worktree = platform::files::lies_under(folder.lexically_normal(), worktree_.lexically_normal()) ||
                           platform::files::lies_under(hooks_real_or_plain(folder), worktree);
  {
    std::lock_guard lock(wall_mutex_);
    given = walls_given_;
    required = hooks_required_;
    if (in_worktree) {
      auto taken = committed_hook(name, folder);
      if (!taken && required) return hooks_not_run(name, taken.error());
      if (!taken) return fmt::format("The person's {} hook did not run: {}.", name, taken.error());
      if (!*taken) return std::string();
      committed = std::move(**taken);
    }
  }
  std::error_code error;
  if (committed) {
    hook = committed->path;
    shown = committed->shown;
  } else if (!fs::is_regular_file(fs::status(hook, error))) {
    return std::string();
  } else if (const fs::path real = hooks_real_or_plain(hook); platform::files::lies_under(real, worktree)) {
    const std::string why = fmt::format("it is {}, in the worktree, which the agent wrote.", real.string());
    if (required) return hooks_not_run(name, why);
    return fmt::format("The person's {} hook did not run: {}", name, why);
  }
  if (::access(hook.c_str(), X_OK) != 0) {
    return fmt::format("The person's {} hook did not run: {} is not executable, and git skips it too.", name, shown);
  }
  static const GitWallsGiven nothing;
  const GitWallsGiven& walls = given ? *given : nothing;
  quorb_boundary::step::Step step(walls.record, walls.settings,
                                  quorb_boundary::wall::environment_of(user_home::env_lookup));
  step.checkout = worktree_;
  step.readable = {folder, git_dir_, common_dir_};
  if (committed) step.readable.push_back(committed->top);
  step.output = writable;
  auto walled = quorb_boundary::step::command(step, hook, arguments);
  if (!walled) return hooks_not_run(name, quorb_boundary::wall::reason(walled.error()));
  platform::process::Command command = std::move(walled->command);
  hooks_environment(command);
  point(command);
  // git-lfs's own pre-push hook sends nothing from inside: the product's push sends
  // the LFS objects itself (`push_lfs`).
  command.env("GIT_LFS_SKIP_PUSH", "1");
  command.current_dir(worktree_);
  supervise::job::Job job(std::move(command));
  job.limits.timeout = git_deadline;
  job.limits.output = std::size_t{1} << 20;
  job.limits.memory = std::nullopt;
  if (!input.empty()) job.input = input;
  // The person's program may wait on the network or on nothing: an interrupt stops
  // it at once, as it stops the product's own network calls.
  const std::stop_token interrupt = platform::signals::interrupt_token();
  const supervise::Ended ended = job.run(interrupt);
  return hooks_ending(name, shown, input, ended, interrupt);
}

std::expected<void, GitError> GitPin::pre_push(const std::vector<std::string>& arguments) {
  const auto what = pushed(arguments);
  if (!what) return {};
  const std::string zeros(40, '0');
  const auto id = [this](const std::string& revision) {
    auto out = own_git({"rev-parse", "-q", "--verify", revision + "^{commit}"});
    return out ? std::string(platform::text::trim_white_space(*out)) : std::string();
  };
  // One line per ref, as git gives them: "<local ref> <local id> <remote ref> <remote id>".
  std::string lines;
  for (const auto& [source, target] : what->refs) {
    const std::string branch = target.starts_with("refs/heads/") ? target.substr(11) : target;
    const std::string local = source.empty() ? std::string() : id(source);
    const std::string theirs = id(fmt::format("refs/remotes/{}/{}", what->remote, branch));
    lines += fmt::format("{} {} {} {}\n", source.empty() ? "(delete)" : source, local.empty() ? zeros : local, target,
                         theirs.empty() ? zeros : theirs);
  }
  auto url = own_git({"remote", "get-url", "--push", what->remote});
  const std::string address = url ? std::string(platform::text::trim_white_space(*url)) : what->remote;
  auto said = person_hook("pre-push", {what->remote, address}, lines);
  if (!said) return std::unexpected(std::move(said.error()));
  if (!said->empty()) {
    std::lock_guard lock(wall_mutex_);
    if (std::ranges::find(hook_notices_, *said) == hook_notices_.end()) hook_notices_.push_back(std::move(*said));
  }
  return {};
}

std::vector<std::string> GitPin::hook_notices() {
  std::lock_guard lock(wall_mutex_);
  return std::exchange(hook_notices_, {});
}

}  // namespace quorb::task::local
