// A worktree's git pinned before the agent runs, the pins in force in this process,
// its members that take the agent's branch from its own Git folder (`take.h`), and
// the run's programs.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "nostr/contracts/json.h"
#include "platform/base64.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb/task/quorb_v1.h"
#include "quorb/task/take.h"
#include "quorb_boundary/git_programs.h"
#include "quorb_boundary/wall_git.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb::task::local {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPinLinkBytes = 64 * 1024;
constexpr std::size_t kPinListingBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kPinListingDeadline{60};
// How many changed configuration entries a sentence names.
constexpr std::size_t kPinNamedChanges = 3;
// A kept pin's record: its schema, and the most bytes it may take (the listing's
// bound in base64, with room for the rest).
constexpr std::string_view kPinRecordSchema = "pellumbrix.git-pin.v1";
constexpr std::size_t kPinRecordBytes = kPinListingBytes / 3 * 4 + 1024 * 1024;

// Runs one of the pin's own git calls, within the listing's deadline and size.
supervise::Ended pin_git_run(platform::process::Command command) {
  supervise::job::Job job(std::move(command));
  job.limits.timeout = kPinListingDeadline;
  job.limits.output = kPinListingBytes;
  job.limits.memory = std::nullopt;
  return job.run();
}

struct PinRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<GitPin>> pins;
};

PinRegistry& pin_registry() {
  static PinRegistry registry;
  return registry;
}

// The path made absolute and lexically normal, without a trailing separator.
fs::path pin_plain(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Whether a pin record's worktree path names the worktree whose real path is
// `canonical`: its own real path (a record written by a process that named the
// worktree through a link holds that path) is the same.
bool pin_names_worktree(const std::string& named, const fs::path& canonical) {
  if (named == canonical.native()) return true;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(named), ec);
  return !ec && real == canonical;
}

// Whether `folder` is `root` or lies below it, compared by path components.
bool pin_inside(const fs::path& folder, const fs::path& root) {
  return !root.empty() && platform::files::lies_under(folder, root);
}

// "{device}:{inode}" of what the path names (links followed), or empty.
std::string pin_identity(const fs::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return fmt::format("{}:{}", static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
}

// What the worktree's `.git` is now; none when it is neither a folder nor a
// readable regular file (gone, a link, something else).
std::optional<GitPin::Link> pin_read_link(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  struct ::stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return GitPin::Link{.folder = true, .text = {}};
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  auto bytes = platform::files::read_file(dot_git, kPinLinkBytes, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  return GitPin::Link{.folder = false, .text = std::move(*bytes)};
}

// Whether a read failed because there is nothing at the path.
bool pin_none_there(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The bytes of a small file git reads where it is; none when there is no such file.
// One that is there but is no regular file this can read (a link, a folder, one too
// large) is a failure: git would still follow it.
std::expected<std::optional<std::string>, std::error_code> pin_read_there(const fs::path& path) {
  auto bytes = platform::files::read_file(path, kPinLinkBytes, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (pin_none_there(bytes.error())) return std::optional<std::string>();
  return std::unexpected(bytes.error());
}

// `commondir`'s bytes in the git folder, as `pin_read_there` reads them.
std::expected<std::optional<std::string>, std::error_code> pin_read_commondir(const fs::path& git_dir) {
  return pin_read_there(git_dir / "commondir");
}

// A HEAD's text without its line end.
std::string_view pin_head_text(std::string_view head) { return platform::text::trim_white_space(head); }

// Whether a HEAD names an object itself (detached): 40 or 64 lower-case hex digits.
bool pin_detached(std::string_view head) {
  const std::string_view text = pin_head_text(head);
  return (text.size() == 40 || text.size() == 64) &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether a rebase of the worktree is under way in its git folder.
bool pin_rebasing(const fs::path& git_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(git_dir / "rebase-merge", ec)) ||
         fs::exists(fs::symlink_status(git_dir / "rebase-apply", ec));
}

// Whether the HEAD `now` keeps to the HEAD pinned: the same symbolic ref, or an
// object id while a rebase detaches it; a detached HEAD stays detached.
bool pin_head_holds(std::string_view pinned, std::string_view now, bool rebasing) {
  if (pin_detached(pinned)) return pin_detached(now);
  return pin_head_text(now) == pin_head_text(pinned) || (rebasing && pin_detached(now));
}

std::string pin_head_shown(std::string_view head) {
  return fmt::format("\"{}\"", platform::text::utf8_lossy(pin_head_text(head)));
}

// What became of a file that was `before` ("" none) and is `after` now.
std::string_view pin_file_fate(std::string_view before, std::string_view after) {
  if (before.empty()) return "was made";
  if (after.empty()) return "was removed";
  return "changed";
}

// A file that names a folder: its first line trimmed, relative to `base`.
fs::path pin_named(std::string_view text, const fs::path& base) {
  const std::string_view line = platform::text::trim_white_space(text.substr(0, text.find('\n')));
  const fs::path named{std::string(line)};
  return named.is_absolute() ? named.lexically_normal() : (base / named).lexically_normal();
}

// The git folder a `.git` names: itself when it is a folder, else the path after
// "gitdir:" (none without it).
std::optional<fs::path> pin_git_folder(const GitPin::Link& link, const fs::path& worktree) {
  if (link.folder) return worktree / ".git";
  std::string_view text = link.text;
  if (!text.starts_with("gitdir:")) return std::nullopt;
  text.remove_prefix(7);
  return pin_named(text, worktree);
}

// One entry of a configuration listing: where it is, and its key.
struct PinEntry {
  std::string scope;
  std::string origin;
  std::string key;
  std::string value;
  bool has_value = false;
  bool operator==(const PinEntry&) const = default;
  auto operator<=>(const PinEntry&) const = default;
};

// The entries of `git config --list --show-origin --show-scope -z`: scope, origin
// and "key\nvalue" (no "\n" for a key without a value), each ended by NUL.
std::vector<PinEntry> pin_entries(std::string_view listing) {
  std::vector<PinEntry> out;
  std::vector<std::string_view> fields;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    fields.push_back(listing.substr(0, end));
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (fields.size() < 3) continue;
    PinEntry entry{.scope = std::string(fields[0]), .origin = std::string(fields[1]), .key = {}, .value = {}};
    const std::string_view pair = fields[2];
    const std::size_t newline = pair.find('\n');
    entry.key = std::string(pair.substr(0, newline));
    entry.has_value = newline != std::string_view::npos;
    if (entry.has_value) entry.value = std::string(pair.substr(newline + 1));
    out.push_back(std::move(entry));
    fields.clear();
  }
  return out;
}

// What changed between two listings, naming keys and where they are, never values;
// `since` says since when ("since the run started").
std::string pin_config_change(std::string_view before, std::string_view after, std::string_view since) {
  std::vector<PinEntry> old_entries = pin_entries(before);
  std::vector<PinEntry> new_entries = pin_entries(after);
  std::ranges::sort(old_entries);
  std::ranges::sort(new_entries);
  std::vector<PinEntry> gone;
  std::vector<PinEntry> added;
  std::ranges::set_difference(old_entries, new_entries, std::back_inserter(gone));
  std::ranges::set_difference(new_entries, old_entries, std::back_inserter(added));
  std::vector<std::string> said;
  for (const PinEntry& entry : added) {
    const bool was = std::ranges::any_of(gone, [&](const PinEntry& old) {
      return old.key == entry.key && old.origin == entry.origin && old.scope == entry.scope;
    });
    said.push_back(fmt::format("{} {} ({} {})", entry.key, was ? "changed" : "was added", entry.scope,
                               platform::text::utf8_lossy(entry.origin)));
  }
  for (const PinEntry& entry : gone) {
    const bool still = std::ranges::any_of(added, [&](const PinEntry& now) {
      return now.key == entry.key && now.origin == entry.origin && now.scope == entry.scope;
    });
    if (!still)
      said.push_back(
          fmt::format("{} was removed ({} {})", entry.key, entry.scope, platform::text::utf8_lossy(entry.origin)));
  }
  if (said.empty()) return fmt::format("the git configuration's entries changed order {}", since);
  std::string out = fmt::format("the git configuration changed {}: ", since);
  for (std::size_t i = 0; i < said.size() && i < kPinNamedChanges; ++i) {
    if (i > 0) out += "; ";
    out += said[i];
  }
  if (said.size() > kPinNamedChanges) out += fmt::format(" (and {} more)", said.size() - kPinNamedChanges);
  return out;
}

// The listing's entries that `kept` keeps, in the listing's own form.
template <class Keep>
std::string pin_entries_kept(std::string_view listing, const Keep& kept) {
  std::string out;
  for (const PinEntry& entry : pin_entries(listing)) {
    if (!kept(entry)) continue;
    out += entry.scope;
    out += '\0';
    out += entry.origin;
    out += '\0';
    out += entry.key;
    if (entry.has_value) out += '\n' + entry.value;
    out += '\0';
  }
  return out;
}

// The listing's entries of the repository's own configuration (scopes "local" and
// "worktree", with what they include), in the listing's own form.
std::string pin_repository_entries(std::string_view listing) {
  return pin_entries_kept(listing,
                          [](const PinEntry& entry) { return entry.scope == "local" || entry.scope == "worktree"; });
}

// Whether an entry is one that git-lfs writes of its own into the repository's
// configuration when it first runs there (the product's own `git lfs fetch`, the
// person's `git lfs pull`, another flow's push): the format it marks the repository
// with, the way in it learnt an LFS server asks for ("lfs.{url}.access"), and a
// server's lack of locking ("lfs.{url}.locksverify" false). None of them starts a
// program or names where anything goes, so they are no change of the person's.
bool pin_lfs_mark(const PinEntry& entry) {
  if (entry.scope != "local" || !entry.has_value) return false;
  if (entry.key == "lfs.repositoryformatversion") return entry.value == "0";
  const std::string_view key = entry.key;
  const auto under_url = [&](std::string_view name) {
    return key.starts_with("lfs.") && key.ends_with(name) && key.size() > 4 + name.size();
  };
  return under_url(".access") || (under_url(".locksverify") && entry.value == "false");
}

// The branch a HEAD names ("work" of "ref: refs/heads/work"); none where it is detached.
std::optional<std::string_view> pin_head_branch(std::string_view head) {
  std::string_view text = pin_head_text(head);
  constexpr std::string_view named = "ref: refs/heads/";
  if (!text.starts_with(named)) return std::nullopt;
  text.remove_prefix(named.size());
  return text;
}

// Whether an entry is git's record of a branch other than the task's `own` in the
// repository's configuration ("branch.{name}.merge" and the like): what the person's
// own work beside the task writes (another task's worktree on a branch that tracks
// `main`, `git branch -u`). No such setting starts a program or steers a call the
// product makes on the task's branch, so it is no change of the person's either.
bool pin_other_branch(const PinEntry& entry, std::optional<std::string_view> own) {
  if (entry.scope != "local") return false;
  std::string_view key = entry.key;
  constexpr std::string_view section = "branch.";
  if (!key.starts_with(section)) return false;
  key.remove_prefix(section.size());
  // "{name}.{setting}", the name itself perhaps holding dots.
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return !own || key.substr(0, dot) != *own;
}

// The listing without git-lfs's marks and the entries of branches other than the one
// `head` names, in its own form.
std::string pin_without_marks(std::string_view listing, std::string_view head) {
  const std::optional<std::string_view> own = pin_head_branch(head);
  return pin_entries_kept(listing,
                          [&](const PinEntry& entry) { return !pin_lfs_mark(entry) && !pin_other_branch(entry, own); });
}

// The words of a shell command as far as they name files: split at white space and
// the shell's operators, quotes dropped.
std::vector<std::string> pin_command_words(std::string_view command) {
  std::vector<std::string> out;
  std::string word;
  char quote = 0;
  const auto end_word = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (const char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '(' ||
               c == ')' || c == '<' || c == '>' || c == '`') {
      end_word();
    } else {
      word += c;
    }
  }
  end_word();
  return out;
}

// Whether a command git would run in the worktree's top folder `top` reaches a file
// there, which the agent wrote: a word that is a relative path with a folder in it
// ("./x", "tools/x"), an argument that names a file at the top ("strip.py" beside
// `python`), one under the worktree by its absolute path, or one that starts from
// the shell's own folder ($PWD, or the worktree git names to it, $GIT_WORK_TREE). A
// quoted word that is a command of its own ("sh -c 'python strip.py'") is read as
// one. A program named by its name alone is looked up on PATH, and a folder of the
// top named by an argument's word alone ("auth" in "gh auth git-credential") is no
// file that runs.
bool pin_runs_worktree_file(std::string_view command, const fs::path& top, const fs::path& canonical) {
  bool first = true;
  for (std::string word : pin_command_words(command)) {
    if (word.starts_with('!')) word.erase(0, 1);
    const bool program = std::exchange(first, false);
    // An option's value ("--require=./tools/x.js") is a word of its own.
    if (word.starts_with('-')) {
      const std::size_t equals = word.find('=');
      word = equals == std::string::npos ? std::string() : word.substr(equals + 1);
    }
    if (word.empty() || word.starts_with('%')) continue;
    // Shorter than the command it came from, which held its quotes.
    if (word.find_first_of(" \t\n\r;&|()<>`") != std::string::npos && pin_runs_worktree_file(word, top, canonical))
      return true;
    for (std::string_view folder : {"PWD", "GIT_WORK_TREE"}) {
      if (word.starts_with(fmt::format("${}", folder)) || word.starts_with(fmt::format("${{{}}}", folder))) return true;
    }
    if (word.starts_with('$') || word.starts_with('~')) continue;
    const fs::path path{word};
    if (path.is_absolute()) {
      if (pin_inside(path.lexically_normal(), top) || pin_inside(path.lexically_normal(), canonical)) return true;
      continue;
    }
    if (word.find('/') != std::string::npos) return true;
    if (program) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(top / path, ec);
    if (fs::exists(status) && !fs::is_directory(status)) return true;
  }
  return false;
}

std::string pin_link_text(const std::optional<GitPin::Link>& link) {
  if (!link) return "nothing git can read";
  if (link->folder) return "a folder";
  return fmt::format("\"{}\"", platform::text::utf8_lossy(platform::text::trim_white_space(link->text)));
}

std::string pin_commondir_text(const std::expected<std::optional<std::string>, std::error_code>& read) {
  if (!read) return fmt::format("nothing git can be held to ({})", platform::files::io_error_text(read.error()));
  const std::optional<std::string>& text = *read;
  if (!text) return "no file";
  return fmt::format("\"{}\"", platform::text::utf8_lossy(platform::text::trim_white_space(*text)));
}

// An empty folder named `name` inside a new folder of its own in the temporary
// folder, which holds its lock while the pin lives (so that a killed run's folders
// go with the next run's): the empty one and the lock.
std::expected<std::pair<fs::path, platform::Fd>, std::error_code> pin_held_empty_folder(std::string_view prefix,
                                                                                        std::string_view name) {
  auto held = platform::files::make_held_temporary_dir(platform::files::temporary_folder(), prefix);
  if (!held) return std::unexpected(held.error());
  fs::path empty = held->path / std::string(name);
  if (auto made = platform::files::make_private_dir(empty); !made) {
    std::error_code ignored;
    fs::remove_all(held->path, ignored);
    return std::unexpected(made.error());
  }
  return std::pair<fs::path, platform::Fd>(std::move(empty), std::move(held->held));
}

}  // namespace

std::expected<std::shared_ptr<GitPin>, GitError> GitPin::take(const fs::path& worktree, const fs::path& program) {
  std::shared_ptr<GitPin> pin(new GitPin());
  pin->worktree_ = pin_plain(worktree);
  std::error_code ec;
  pin->canonical_ = fs::weakly_canonical(pin->worktree_, ec);
  if (ec) pin->canonical_ = pin->worktree_;
  pin->program_ = program;
  const auto link = pin_read_link(pin->worktree_);
  if (!link) {
    return std::unexpected(GitError{GitError::Kind::failed,
                                    fmt::format("{} has no .git that names a git folder", pin->worktree_.string())});
  }
  pin->pointer_ = *link;
  const std::optional<fs::path> named = pin_git_folder(*link, pin->worktree_);
  if (!named) {
    return std::unexpected(
        GitError{GitError::Kind::failed, fmt::format("{} names no git folder", (pin->worktree_ / ".git").string())});
  }
  const fs::path& git_dir = *named;
  auto commondir = pin_read_commondir(git_dir);
  if (!commondir) {
    return std::unexpected(
        GitError{GitError::Kind::failed,
                 fmt::format("cannot read the git folder's commondir {}: {}", (git_dir / "commondir").string(),
                             platform::files::io_error_text(commondir.error()))});
  }
  pin->commondir_ = std::move(*commondir);
  const fs::path common_dir = pin->commondir_ ? pin_named(*pin->commondir_, git_dir) : git_dir;
  pin->git_dir_ = fs::weakly_canonical(git_dir, ec);
  if (ec) pin->git_dir_ = git_dir;
  pin->common_dir_ = fs::weakly_canonical(common_dir, ec);
  if (ec) pin->common_dir_ = common_dir;
  pin->git_dir_identity_ = pin_identity(pin->git_dir_);
  pin->common_dir_identity_ = pin_identity(pin->common_dir_);
  if (pin->git_dir_identity_.empty() || pin->common_dir_identity_.empty()) {
    return std::unexpected(
        GitError{GitError::Kind::failed, fmt::format("{} names no git folder", (pin->worktree_ / ".git").string())});
  }
  if (auto unread = pin->steering()) return std::unexpected(std::move(*unread));
  auto listed = pin->listing();
  if (!listed) return std::unexpected(std::move(listed.error()));
  pin->configuration_ = std::move(*listed);
  // What a take killed during its fetch left in the repository's object store goes.
  take::sweep(pin->common_dir_ / "objects");
  return registered(std::move(pin));
}

std::optional<GitError> GitPin::steering() {
  const fs::path head = git_dir_ / "HEAD";
  auto read = pin_read_there(head);
  if (!read || !*read) {
    return GitError{GitError::Kind::failed,
                    fmt::format("cannot read the worktree's HEAD {}: {}", head.string(),
                                read ? std::string("there is none") : platform::files::io_error_text(read.error()))};
  }
  head_ = std::move(**read);
  steering_.clear();
  for (const quorb_boundary::wall::SteeringFile& file : quorb_boundary::wall::steering_files) {
    auto digest = quorb_boundary::wall::steering_digest(common_dir_ / file.path);
    if (!digest) {
      return GitError{GitError::Kind::failed,
                      fmt::format("cannot read the git folder's {}: {}", (common_dir_ / file.path).string(),
                                  platform::files::io_error_text(digest.error()))};
    }
    steering_.push_back(std::move(*digest));
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<GitPin>, GitError> GitPin::registered(std::shared_ptr<GitPin> pin) {
  auto hooks = pin_held_empty_folder("quorb-no-hooks-", "hooks");
  if (!hooks) {
    return std::unexpected(
        GitError{GitError::Kind::failed,
                 fmt::format("cannot make an empty hooks folder: {}", platform::files::io_error_text(hooks.error()))});
  }
  pin->hooks_ = std::move(hooks->first);
  pin->hooks_held_ = std::move(hooks->second);
  auto outside = pin_held_empty_folder("quorb-git-outside-", "outside");
  if (!outside) {
    return std::unexpected(
        GitError{GitError::Kind::failed, fmt::format("cannot make a folder for git's remote commands: {}",
                                                     platform::files::io_error_text(outside.error()))});
  }
  pin->outside_ = std::move(outside->first);
  pin->outside_held_ = std::move(outside->second);
  // git-lfs reads a `.lfsconfig` in the work tree, else the index's or HEAD's, which
  // are the agent's: an empty one of the pin's own stands for it in git-lfs's calls,
  // which run from a folder of their own beside the remote commands' empty one.
  const auto lfs_made = platform::files::ensure_dir(pin->lfs_outside(), 0700, platform::files::Links::refuse);
  if (auto written = lfs_made ? platform::files::write_new(pin->lfs_outside() / ".lfsconfig", "", 0600)
                              : platform::files::Result(std::unexpected(lfs_made.error()));
      !written) {
    return std::unexpected(
        GitError{GitError::Kind::failed, fmt::format("cannot make a folder for git's remote commands: {}",
                                                     platform::files::io_error_text(written.error()))});
  }
  PinRegistry& registry = pin_registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.pins, [](const std::weak_ptr<GitPin>& held) { return held.expired(); });
  registry.pins.push_back(pin);
  return pin;
}

// A pin's record: the worktree and what it was pinned to that does not hang on the
// process's own environment (which configuration files git reads for the person
// does: HOME, XDG_CONFIG_HOME, GIT_CONFIG_*): its pointers, its folders and the
// repository's own configuration (scopes "local" and "worktree"). Paths and bytes
// as base64, since a path need not be UTF-8.
std::string GitPin::record() const {
  nlohmann::ordered_json out;
  out["schema"] = kPinRecordSchema;
  // By its real path, so that a process that names the worktree through a link
  // finds the same record.
  out["worktree"] = platform::base64::encode(canonical_.native());
  out["pointer_is_folder"] = pointer_.folder;
  out["pointer"] = platform::base64::encode(pointer_.text);
  out["commondir"] = commondir_ ? nlohmann::ordered_json(platform::base64::encode(*commondir_)) : nullptr;
  out["git_dir_identity"] = git_dir_identity_;
  out["common_dir_identity"] = common_dir_identity_;
  out["repository_configuration"] = platform::base64::encode(pin_repository_entries(configuration_));
  out["head"] = platform::base64::encode(head_);
  for (std::size_t at = 0; at < steering_.size(); ++at) {
    const quorb_boundary::wall::SteeringFile& file = quorb_boundary::wall::steering_files[at];
    if (file.recorded) out[std::string(file.name)] = steering_[at];
  }
  return out.dump(2) + "\n";
}

std::optional<std::string> GitPin::since(std::string_view record) const {
  const auto broken = [](std::string_view why) {
    return std::optional<std::string>(fmt::format("the worktree's git record {}", why));
  };
  auto value = nostr::contracts::json::parse_strict_bounded(record, kPinRecordBytes);
  if (!value || !value->is_object() || value->value("schema", "") != kPinRecordSchema) {
    return broken("is not one this program wrote");
  }
  const auto bytes = [&value](const char* key) -> std::optional<std::string> {
    const auto found = value->find(key);
    if (found == value->end() || !found->is_string()) return std::nullopt;
    auto decoded = platform::base64::decode(found->get<std::string>());
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
  };
  const auto text = [&value](const char* key) -> std::optional<std::string> {
    const auto found = value->find(key);
    if (found == value->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto named = bytes("worktree");
  const auto pointer = bytes("pointer");
  const auto repository = bytes("repository_configuration");
  const auto git_identity = text("git_dir_identity");
  const auto common_identity = text("common_dir_identity");
  const auto folder = value->find("pointer_is_folder");
  const auto commondir_value = value->find("commondir");
  if (!named || !pointer || !repository || !git_identity || !common_identity || folder == value->end() ||
      !folder->is_boolean() || commondir_value == value->end() ||
      (!commondir_value->is_null() && !commondir_value->is_string())) {
    return broken("is not whole");
  }
  std::optional<std::string> commondir;
  if (commondir_value->is_string()) {
    commondir = bytes("commondir");
    if (!commondir) return broken("is not whole");
  }
  if (!pin_names_worktree(*named, canonical_)) {
    return broken(fmt::format("is of another worktree, {}", platform::text::utf8_lossy(*named)));
  }
  const Link link{.folder = folder->get<bool>(), .text = *pointer};
  if (link != pointer_) {
    return fmt::format("the worktree's git pointer {} changed since the task's first turn: it was {}, now it is {}",
                       (worktree_ / ".git").string(), pin_link_text(link), pin_link_text(pointer_));
  }
  if (commondir != commondir_) {
    return fmt::format("the git folder's commondir {} changed since the task's first turn: it was {}, now it is {}",
                       (git_dir_ / "commondir").string(), pin_commondir_text(commondir),
                       pin_commondir_text(commondir_));
  }
  if (*git_identity != git_dir_identity_ || *common_identity != common_dir_identity_) {
    return fmt::format("the git folder {} was replaced since the task's first turn",
                       (*git_identity != git_dir_identity_ ? git_dir_ : common_dir_).string());
  }
  // Held by records written since they carry them.
  if (value->contains("head")) {
    const auto head = bytes("head");
    if (!head) return broken("is not whole");
    if (!pin_head_holds(*head, head_, pin_rebasing(git_dir_))) {
      return fmt::format("the worktree's HEAD {} changed since the task's first turn: it was {}, now it is {}",
                         (git_dir_ / "HEAD").string(), pin_head_shown(*head), pin_head_shown(head_));
    }
  }
  for (std::size_t at = 0; at < steering_.size(); ++at) {
    const quorb_boundary::wall::SteeringFile& file = quorb_boundary::wall::steering_files[at];
    const std::string key(file.name);
    if (!file.recorded || !value->contains(key)) continue;
    const auto was = text(key.c_str());
    if (!was) return broken("is not whole");
    if (*was != steering_[at]) {
      return fmt::format("the git folder's {} {} {} since the task's first turn", file.name,
                         (common_dir_ / file.path).string(), pin_file_fate(*was, steering_[at]));
    }
  }
  if (const std::string now = pin_without_marks(pin_repository_entries(configuration_), head_);
      now != pin_without_marks(*repository, head_)) {
    return pin_config_change(pin_without_marks(*repository, head_), now, "since the task's first turn");
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<GitPin>, GitError> GitPin::kept(const fs::path& store, std::string_view task,
                                                              const fs::path& worktree, const fs::path& program) {
  const fs::path folder = store / "local";
  const fs::path path = folder / fmt::format("{}.git-pin.json", task);
  const auto failure = [&path](std::string_view doing, std::error_code error) {
    return GitError{GitError::Kind::failed, fmt::format("cannot {} the worktree's git record {}: {}", doing,
                                                        path.string(), platform::files::io_error_text(error))};
  };
  auto taken = take(worktree, program);
  if (!taken) return taken;
  std::shared_ptr<GitPin>& pin = *taken;
  const auto held_to_record = [&]() -> std::expected<std::shared_ptr<GitPin>, GitError> {
    auto bytes = platform::files::read_file(path, kPinRecordBytes, platform::files::Links::refuse,
                                            platform::files::Wipe::never);
    if (!bytes) return std::unexpected(failure("read", bytes.error()));
    if (auto change = pin->since(*bytes)) {
      std::lock_guard lock(pin->mutex_);
      pin->broken_ = std::move(change);
    }
    return pin;
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return held_to_record();
  if (auto made = platform::files::ensure_private_dir(folder); !made)
    return std::unexpected(failure("keep", made.error()));
  if (auto written = platform::files::write_new(path, pin->record(), 0600); !written) {
    // Another process of the task pinned it first: its record is the start.
    if (written.error() == std::errc::file_exists) return held_to_record();
    return std::unexpected(failure("keep", written.error()));
  }
  return pin;
}

std::expected<std::vector<std::string>, GitError> GitPin::worktree_programs_aside() const {
  using quorb_boundary::git_programs::Product;
  std::vector<std::string> out;
  for (const PinEntry& entry : pin_entries(configuration_)) {
    // The walled programs run inside the wall whatever their words (`walled_programs`).
    const quorb_boundary::git_programs::Key* known = quorb_boundary::git_programs::find(entry.key);
    if (!known || (known->product != Product::outside && known->product != Product::sieved)) continue;
    if (!entry.has_value || !pin_runs_worktree_file(entry.value, worktree_, canonical_)) continue;
    // `-c` splits at the first "=": a key with one in it cannot be set aside so.
    if (!known->aside || entry.key.find('=') != std::string::npos) {
      return std::unexpected(GitError{
          GitError::Kind::failed,
          fmt::format("the repository's configuration {} runs a file of the worktree, and git cannot be told to "
                      "leave it out, so Quorb ran no git there",
                      platform::text::utf8_lossy(entry.key))});
    }
    const std::string setting = fmt::format("{}={}", entry.key, *known->aside);
    if (std::ranges::find(out, setting) == out.end()) {
      out.push_back("-c");
      out.push_back(setting);
    }
  }
  return out;
}

namespace {

// Where a setting of the listing is, as a person names it: a file in the home with
// "~", the system's and the repository's files by whose they are.
std::string pin_setting_where(std::string_view scope, std::string_view origin) {
  std::string file(origin.starts_with("file:") ? origin.substr(5) : origin);
  if (scope == "command") return "git's command line";
  if (const auto home = user_home::home_dir(); home && platform::files::lies_under(file, *home)) {
    file = "~/" + fs::path(file).lexically_relative(*home).string();
  }
  if (scope == "system") return "the system's " + file;
  if (scope == "local") return "the repository's " + file;
  if (scope == "worktree") return "the worktree's " + file;
  return file;
}

}  // namespace

std::vector<ConfiguredSetting> GitPin::configured(bool repository_only) const {
  std::vector<ConfiguredSetting> out;
  for (PinEntry& entry : pin_entries(configuration_)) {
    if (repository_only && entry.scope != "local" && entry.scope != "worktree") continue;
    if (!entry.has_value) continue;
    out.push_back(ConfiguredSetting{.key = std::move(entry.key),
                                    .value = std::move(entry.value),
                                    .where = pin_setting_where(entry.scope, entry.origin)});
  }
  return out;
}

void GitPin::point(platform::process::Command& command) const {
  command.env("GIT_DIR", git_dir_.string());
  command.env("GIT_COMMON_DIR", common_dir_.string());
  command.env("GIT_WORK_TREE", worktree_.string());
}

GitPin::~GitPin() {
  std::error_code ignored;
  // Each with the folder of its own that holds its lock.
  if (!hooks_.empty()) fs::remove_all(hooks_.parent_path(), ignored);
  if (!outside_.empty()) fs::remove_all(outside_.parent_path(), ignored);
}

std::expected<std::string, GitError> GitPin::listing() const {
  platform::process::Command command = git();
  command.run_as(program_.string(),
                 {"-C", worktree_.string(), "config", "--list", "--show-origin", "--show-scope", "-z"});
  point(command);
  const supervise::Ended ended = pin_git_run(std::move(command));
  if (!ended.spawned) return std::unexpected(GitError{GitError::Kind::not_runnable, "cannot run git"});
  if (!ended.ending.success() || ended.out.truncated) {
    return std::unexpected(
        GitError{GitError::Kind::failed,
                 fmt::format("the git configuration cannot be read: {}",
                             ended.ending.success() ? std::string("it is too long")
                                                    : std::string(platform::text::trim_white_space(ended.err.text)))});
  }
  return ended.out.text;
}

std::optional<std::string> GitPin::changed() {
  std::lock_guard lock(mutex_);
  if (!broken_) broken_ = differs();
  return broken_;
}

std::optional<std::string> GitPin::differs() const {
  const fs::path dot_git = worktree_ / ".git";
  if (const auto link = pin_read_link(worktree_); link != pointer_) {
    return fmt::format("the worktree's git pointer {} changed since the run started: it was {}, now it is {}",
                       dot_git.string(), pin_link_text(pointer_), pin_link_text(link));
  }
  const fs::path git_dir = pin_git_folder(pointer_, worktree_).value_or(git_dir_);
  if (const auto commondir = pin_read_commondir(git_dir); !commondir || *commondir != commondir_) {
    return fmt::format("the git folder's commondir {} changed since the run started: it was {}, now it is {}",
                       (git_dir / "commondir").string(), pin_commondir_text(commondir_), pin_commondir_text(commondir));
  }
  for (const auto& [folder, identity] :
       {std::pair<const fs::path&, const std::string&>{git_dir_, git_dir_identity_},
        std::pair<const fs::path&, const std::string&>{common_dir_, common_dir_identity_}}) {
    if (pin_identity(folder) != identity)
      return fmt::format("the git folder {} was replaced since the run started", folder.string());
  }
  const fs::path head_path = git_dir_ / "HEAD";
  if (const auto head = pin_read_there(head_path);
      !head || !*head || !pin_head_holds(head_, **head, pin_rebasing(git_dir_))) {
    return fmt::format("the worktree's HEAD {} changed since the run started: it was {}, now it is {}",
                       head_path.string(), pin_head_shown(head_),
                       head && *head ? pin_head_shown(**head) : std::string("nothing git can read"));
  }
  for (std::size_t at = 0; at < steering_.size(); ++at) {
    const quorb_boundary::wall::SteeringFile& file = quorb_boundary::wall::steering_files[at];
    const fs::path path = common_dir_ / file.path;
    const auto digest = quorb_boundary::wall::steering_digest(path);
    if (!digest) {
      return fmt::format("the git folder's {} {} changed since the run started: now it is nothing git can be held to "
                         "({})",
                         file.name, path.string(), platform::files::io_error_text(digest.error()));
    }
    if (*digest != steering_[at]) {
      return fmt::format("the git folder's {} {} {} since the run started", file.name, path.string(),
                         pin_file_fate(steering_[at], *digest));
    }
  }
  std::error_code ec;
  if (!fs::is_directory(hooks_, ec) || !fs::is_empty(hooks_, ec) || ec)
    return fmt::format("the run's empty hooks folder {} is not empty any more", hooks_.string());
  auto listed = listing();
  if (!listed) return listed.error().text;
  if (*listed != configuration_) {
    const std::string before = pin_without_marks(configuration_, head_);
    if (const std::string now = pin_without_marks(*listed, head_); now != before)
      return pin_config_change(before, now, "since the run started");
  }
  return std::nullopt;
}

void GitPin::shallow_written() {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  const auto& shallow = quorb_boundary::wall::shallow_file;
  const std::size_t at = static_cast<std::size_t>(&shallow - quorb_boundary::wall::steering_files);
  if (at >= steering_.size()) return;
  if (auto digest = quorb_boundary::wall::steering_digest(common_dir_ / shallow.path))
    steering_[at] = std::move(*digest);
}

std::optional<std::string> GitPin::branch() const {
  const std::string_view text = pin_head_text(head_);
  constexpr std::string_view symbolic = "ref:";
  if (!text.starts_with(symbolic)) return std::nullopt;
  const std::string name(platform::text::trim_white_space(text.substr(symbolic.size())));
  if (!name.starts_with("refs/heads/")) return std::nullopt;
  // A name that stays inside the refs: no empty, "." or ".." component.
  for (const fs::path& part : fs::path(name)) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  if (name.ends_with('/')) return std::nullopt;
  return name;
}

namespace {

// git of the pin's program on the pin's folders, hooks off, as `own_git` runs it.
supervise::Ended pin_own_git_run(const GitPin& pin, const std::vector<std::string>& arguments,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
  platform::process::Command command = git();
  std::vector<std::string> words = {"-c", fmt::format("core.hooksPath={}", pin.hooks().string()),
                                    "-c", "core.fsmonitor=false",
                                    "-C", pin.worktree().string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  command.run_as(pin.program().string(), words);
  pin.point(command);
  command.env("GIT_NO_REPLACE_OBJECTS", "1");
  for (const auto& [name, value] : env) command.env(name, value);
  return pin_git_run(std::move(command));
}

// What `own_git` gives of a call that ended as `ended`: its standard output, or its
// failure with git's words.
std::expected<std::string, GitError> pin_own_git_out(const std::vector<std::string>& arguments,
                                                     const supervise::Ended& ended) {
  if (!ended.spawned) return std::unexpected(GitError{GitError::Kind::not_runnable, "cannot run git"});
  if (!ended.ending.success()) {
    const std::string_view said = platform::text::trim_white_space(ended.err.text);
    return std::unexpected(GitError{GitError::Kind::failed,
                                    said.empty() ? fmt::format("git {} failed", arguments.empty() ? "" : arguments[0])
                                                 : platform::text::utf8_lossy(said)});
  }
  return ended.out.text;
}

}  // namespace

std::expected<std::string, GitError> GitPin::own_search(
    const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env) const {
  const supervise::Ended ended = pin_own_git_run(*this, arguments, env);
  if (ended.spawned && ended.ending.kind() == supervise::Ending::Kind::Exited && ended.ending.code() == 1 &&
      platform::text::trim_white_space(ended.err.text).empty()) {
    return std::string();
  }
  return pin_own_git_out(arguments, ended);
}

std::expected<std::string, GitError> GitPin::own_git(
    const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env) const {
  return pin_own_git_out(arguments, pin_own_git_run(*this, arguments, env));
}

// ---- the take of the agent's branch ----

void GitPin::keep_agent_git(fs::path copy) {
  std::lock_guard lock(agent_mutex_);
  agent_git_ = std::move(copy);
}

std::expected<bool, GitError> GitPin::take_agent_branch() {
  std::lock_guard lock(agent_mutex_);
  const std::optional<std::string> named = branch();
  if (!agent_git_ || !named) return false;
  const take::Into into{
      .common = common_dir_,
      .branch = *named,
      .scratch = outside_.parent_path(),
      .git = [this](const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& env) { return own_git(arguments, env); },
      .changed = [this] { return changed(); },
  };
  auto taken = take::take_branch(*agent_git_, agent_seen_, into);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (taken->index) take_notices_.push_back(std::move(*taken->index));
  return taken->moved;
}

std::vector<std::string> GitPin::take_notices() {
  std::lock_guard lock(agent_mutex_);
  return std::exchange(take_notices_, {});
}

std::vector<std::string> GitPin::agent_findings() const {
  std::lock_guard lock(agent_mutex_);
  if (!agent_git_) return {};
  return take::findings(*agent_git_,
                        take::Pinned{.common = common_dir_, .git_dir = git_dir_, .head = head_, .digests = steering_});
}

std::shared_ptr<GitPin> pinned(const fs::path& folder) {
  PinRegistry& registry = pin_registry();
  const fs::path plain = pin_plain(folder);
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(plain, ec);
  if (ec) canonical = plain;
  std::lock_guard lock(registry.mutex);
  for (auto held = registry.pins.rbegin(); held != registry.pins.rend(); ++held) {
    std::shared_ptr<GitPin> pin = held->lock();
    if (!pin) continue;
    if (pin_inside(plain, pin->worktree_) || pin_inside(canonical, pin->canonical_) ||
        pin_inside(plain, pin->canonical_) || pin_inside(canonical, pin->worktree_))
      return pin;
  }
  return nullptr;
}

Programs Programs::find() {
  Programs out;
  out.git = git_program();
  out.gh = find_one("gh");
  out.gcloud = find_one("gcloud");
  out.hostname = find_one("hostname");
  return out;
}

std::optional<fs::path> Programs::find_one(std::string_view name) {
  auto found = quorb_v1::on_path(name);
  if (!found) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(*found, ec);
  return ec ? *found : absolute.lexically_normal();
}

}  // namespace quorb::task::local
