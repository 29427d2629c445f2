// The person's git hooks that the repository holds, and the environment every hook
// of the person's runs with. Where the person's `core.hooksPath` names a folder of
// the worktree (as husky sets it, `.husky/_`, or a `.githooks` the repository
// tracks), the worktree's copy of that folder is the agent's to write: the hooks that
// run are the person's as the base commit holds them (`GitPin::hooks_from`). The pin
// lays that folder's tree out once per commit in a private folder of its own
// (`quorb-hooks-XXXXXX`, held, removed with the pin), at its path in the repository,
// with what husky keeps beside it: the files directly in the folder that holds it
// (`.husky/pre-commit`, which husky's `.husky/_/h` runs), and the files of the folder
// that the person's main checkout holds and the commit does not (those husky writes
// there, `.husky/_/*`), which are the person's, never the agent's. The blobs are read
// as git stores them: no filter of the configuration runs on them.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/wall.h"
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

void GitPin::hook_environment(platform::process::Command& command) {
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

}  // namespace quorb::task::local
