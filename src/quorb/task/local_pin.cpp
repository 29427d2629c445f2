// A worktree's git pinned before the agent runs, the pins in force in this process,
// the take of the agent's branch from its own Git folder, and the run's programs.
#include <dirent.h>
#include <fcntl.h>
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
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb/task/quorb_v1.h"
#include "quorb_boundary/git_programs.h"
#include "quorb_boundary/wall_git.h"
#include "supervise/job.h"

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

// The digest of a file of any size that git reads where it is ("" when there is
// none), or why it cannot be read.
std::expected<std::string, std::error_code> pin_digest(const fs::path& path) {
  platform::Sha256 hash;
  auto read = platform::files::read_pieces(path, [&hash](std::string_view piece) { hash.update(piece); });
  if (!read) {
    if (pin_none_there(read.error())) return std::string();
    return std::unexpected(read.error());
  }
  return platform::hex::encode_lower(hash.finish());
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

// The listing's entries of the repository's own configuration (scopes "local" and
// "worktree", with what they include), in the listing's own form.
std::string pin_repository_entries(std::string_view listing) {
  std::string out;
  for (const PinEntry& entry : pin_entries(listing)) {
    if (entry.scope != "local" && entry.scope != "worktree") continue;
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
  for (auto [held, relative] : {std::pair<std::string*, const char*>{&alternates_, "objects/info/alternates"},
                                std::pair<std::string*, const char*>{&grafts_, "info/grafts"},
                                std::pair<std::string*, const char*>{&shallow_, "shallow"}}) {
    auto digest = pin_digest(common_dir_ / relative);
    if (!digest) {
      return GitError{GitError::Kind::failed,
                      fmt::format("cannot read the git folder's {}: {}", (common_dir_ / relative).string(),
                                  platform::files::io_error_text(digest.error()))};
    }
    *held = std::move(*digest);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<GitPin>, GitError> GitPin::registered(std::shared_ptr<GitPin> pin) {
  auto hooks = platform::files::make_temporary_dir(platform::files::temporary_folder(), "quorb-no-hooks-");
  if (!hooks) {
    return std::unexpected(
        GitError{GitError::Kind::failed,
                 fmt::format("cannot make an empty hooks folder: {}", platform::files::io_error_text(hooks.error()))});
  }
  pin->hooks_ = std::move(*hooks);
  auto outside = platform::files::make_temporary_dir(platform::files::temporary_folder(), "quorb-git-outside-");
  if (!outside) {
    return std::unexpected(
        GitError{GitError::Kind::failed, fmt::format("cannot make a folder for git's remote commands: {}",
                                                     platform::files::io_error_text(outside.error()))});
  }
  pin->outside_ = std::move(*outside);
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
  out["alternates"] = alternates_;
  out["grafts"] = grafts_;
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
  for (auto [key, now, relative] :
       {std::tuple<const char*, const std::string*, const char*>{"alternates", &alternates_, "objects/info/alternates"},
        std::tuple<const char*, const std::string*, const char*>{"grafts", &grafts_, "info/grafts"}}) {
    if (!value->contains(key)) continue;
    const auto was = text(key);
    if (!was) return broken("is not whole");
    if (*was != *now) {
      return fmt::format("the git folder's {} {} {} since the task's first turn", key,
                         (common_dir_ / relative).string(), pin_file_fate(*was, *now));
    }
  }
  if (const std::string now = pin_repository_entries(configuration_); now != *repository) {
    return pin_config_change(*repository, now, "since the task's first turn");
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

std::vector<std::pair<std::string, std::string>> GitPin::configured(bool repository_only) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (PinEntry& entry : pin_entries(configuration_)) {
    if (repository_only && entry.scope != "local" && entry.scope != "worktree") continue;
    if (entry.has_value) out.emplace_back(std::move(entry.key), std::move(entry.value));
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
  if (!hooks_.empty()) fs::remove_all(hooks_, ignored);
  if (!outside_.empty()) fs::remove_all(outside_, ignored);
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
  for (auto [name, held, relative] :
       {std::tuple<const char*, const std::string*, const char*>{"alternates", &alternates_, "objects/info/alternates"},
        std::tuple<const char*, const std::string*, const char*>{"grafts", &grafts_, "info/grafts"},
        std::tuple<const char*, const std::string*, const char*>{"shallow file", &shallow_, "shallow"}}) {
    const fs::path path = common_dir_ / relative;
    const auto digest = pin_digest(path);
    if (!digest) {
      return fmt::format("the git folder's {} {} changed since the run started: now it is nothing git can be held to "
                         "({})",
                         name, path.string(), platform::files::io_error_text(digest.error()));
    }
    if (*digest != *held) {
      return fmt::format("the git folder's {} {} {} since the run started", name, path.string(),
                         pin_file_fate(*held, *digest));
    }
  }
  std::error_code ec;
  if (!fs::is_directory(hooks_, ec) || !fs::is_empty(hooks_, ec) || ec)
    return fmt::format("the run's empty hooks folder {} is not empty any more", hooks_.string());
  auto listed = listing();
  if (!listed) return listed.error().text;
  if (*listed != configuration_) return pin_config_change(configuration_, *listed, "since the run started");
  return std::nullopt;
}

void GitPin::shallow_written() {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  if (auto digest = pin_digest(common_dir_ / "shallow")) shallow_ = std::move(*digest);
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

std::expected<std::string, GitError> GitPin::own_git(
    const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env) const {
  platform::process::Command command = git();
  std::vector<std::string> words = {
      "-c", fmt::format("core.hooksPath={}", hooks_.string()), "-c", "core.fsmonitor=false", "-C", worktree_.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  command.run_as(program_.string(), words);
  point(command);
  command.env("GIT_NO_REPLACE_OBJECTS", "1");
  for (const auto& [name, value] : env) command.env(name, value);
  const supervise::Ended ended = pin_git_run(std::move(command));
  if (!ended.spawned) return std::unexpected(GitError{GitError::Kind::not_runnable, "cannot run git"});
  if (!ended.ending.success()) {
    const std::string_view said = platform::text::trim_white_space(ended.err.text);
    return std::unexpected(GitError{GitError::Kind::failed,
                                    said.empty() ? fmt::format("git {} failed", arguments.empty() ? "" : arguments[0])
                                                 : platform::text::utf8_lossy(said)});
  }
  return ended.out.text;
}

// ---- the take of the agent's branch ----

namespace {

// The most bytes of the copy's packed refs read to find the branch.
constexpr std::size_t kTakePackedRefsBytes = std::size_t{64} << 20;

// Whether `name` is `digits` lower-case hexadecimal digits.
bool take_hex(std::string_view name, std::size_t digits) {
  return name.size() == digits &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A folder opened beneath the open folder `at` (or at the path, for AT_FDCWD), no
// link followed; an invalid descriptor when it is no folder.
platform::Fd take_folder(int at, const char* name) {
  return platform::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open folder, "." and ".." aside.
std::vector<std::string> take_names(int folder) {
  std::vector<std::string> out;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return out;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(listing);
  return out;
}

// Copies the regular file `name` of the open folder `from` to the new file `to`,
// read-only; nothing for an entry that is no regular file (a link, a FIFO never
// opened for long). A copy cut short is removed.
std::error_code take_copy(int from, const std::string& name, const fs::path& to) {
  const platform::Fd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return {};
  struct ::stat info {};
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const platform::Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (!target) return errno == EEXIST ? std::error_code() : std::error_code(errno, std::generic_category());
  std::string buffer(std::size_t{1} << 18, '\0');
  std::error_code failed;
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    if (auto written = platform::files::write_all(target.get(),
                                                  std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      failed = written.error();
      break;
    }
  }
  if (failed) {
    std::error_code ignored;
    fs::remove(to, ignored);
  }
  return failed;
}

// Copies the object files of the agent's object store `objects` that `into` lacks:
// loose objects in their fan-out folders, and packs whose index is there, the pack
// before its index; every other entry is left.
std::error_code take_objects(const fs::path& objects, const fs::path& into) {
  const platform::Fd store = take_folder(AT_FDCWD, objects.c_str());
  if (!store) return std::make_error_code(std::errc::not_a_directory);
  std::error_code error;
  for (const std::string& fan : take_names(store.get())) {
    if (!take_hex(fan, 2)) continue;
    const platform::Fd folder = take_folder(store.get(), fan.c_str());
    if (!folder) continue;
    fs::create_directory(into / fan, error);
    if (error) return error;
    for (const std::string& name : take_names(folder.get())) {
      if (!take_hex(name, 38) && !take_hex(name, 62)) continue;
      if (auto copied = take_copy(folder.get(), name, into / fan / name)) return copied;
    }
  }
  const platform::Fd packs = take_folder(store.get(), "pack");
  if (!packs) return {};
  fs::create_directories(into / "pack", error);
  if (error) return error;
  const std::vector<std::string> names = take_names(packs.get());
  for (const std::string& name : names) {
    if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
    const std::string pack = name.substr(0, name.size() - 4) + ".pack";
    if (std::ranges::find(names, pack) == names.end() || fs::exists(into / "pack" / name, error)) continue;
    if (auto copied = take_copy(packs.get(), pack, into / "pack" / pack)) return copied;
    if (!fs::exists(into / "pack" / pack, error)) continue;
    if (auto copied = take_copy(packs.get(), name, into / "pack" / name)) return copied;
  }
  return {};
}

// Moves the object files a fetch wrote into the quarantine `from` into the object
// store `into`, as git moves a push's: loose objects into their fan-out folders, and
// each pack's other files before its index, so that no reader finds an index
// without its pack; a file `into` holds already stays as it is.
std::error_code take_migrate(const fs::path& from, const fs::path& into) {
  std::error_code error;
  std::vector<fs::path> indexes;
  const auto move = [&](const fs::path& file, const fs::path& target) {
    std::error_code there;
    if (fs::exists(fs::symlink_status(target, there))) return;
    fs::rename(file, target, error);
  };
  for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!fs::is_directory(entry->symlink_status(error)) || error) continue;
    if (take_hex(name, 2)) {
      fs::create_directories(into / name, error);
      for (fs::directory_iterator object(entry->path(), error); !error && object != end; object.increment(error)) {
        move(object->path(), into / name / object->path().filename());
      }
    } else if (name == "pack") {
      for (fs::directory_iterator file(entry->path(), error); !error && file != end; file.increment(error)) {
        if (file->path().extension() == ".idx") {
          indexes.push_back(file->path());
        } else {
          move(file->path(), into / "pack" / file->path().filename());
        }
      }
    }
    if (error) return error;
  }
  for (const fs::path& index : indexes) {
    move(index, into / "pack" / index.filename());
    if (error) return error;
  }
  return error;
}

}  // namespace

void GitPin::keep_agent_git(fs::path copy) {
  std::lock_guard lock(agent_mutex_);
  agent_git_ = std::move(copy);
}

std::expected<std::optional<std::string>, GitError> GitPin::agent_tip(const std::string& branch) const {
  const auto failure = [&](std::string text) {
    return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
  };
  const fs::path& copy = *agent_git_;
  const fs::path file = copy / branch;
  const auto real = platform::files::real_path(file);
  if (real) {
    const auto root = platform::files::real_path(copy);
    if (!root || !pin_inside(*real, *root)) {
      return failure(fmt::format("the agent's branch {} in its copy {} lies outside the copy", branch, file.string()));
    }
    auto bytes = platform::files::read_file(file, kPinLinkBytes, platform::files::Links::refuse,
                                            platform::files::Wipe::never);
    if (!bytes) {
      return failure(fmt::format("cannot read the agent's branch {} in its copy {}: {}", branch, file.string(),
                                 platform::files::io_error_text(bytes.error())));
    }
    return std::optional<std::string>(std::string(pin_head_text(*bytes)));
  }
  if (!pin_none_there(real.error())) {
    return failure(fmt::format("cannot read the agent's branch {} in its copy {}: {}", branch, file.string(),
                               platform::files::io_error_text(real.error())));
  }
  // Packed there (`git pack-refs`, `git gc`): "{id} {ref}" lines after a "#" header,
  // a "^" line after a tag.
  auto packed = platform::files::read_file(copy / "packed-refs", kTakePackedRefsBytes, platform::files::Links::refuse,
                                           platform::files::Wipe::never);
  if (!packed) {
    if (pin_none_there(packed.error())) return std::optional<std::string>();
    return failure(fmt::format("cannot read the agent's packed refs {}: {}", (copy / "packed-refs").string(),
                               platform::files::io_error_text(packed.error())));
  }
  for (std::string_view line : platform::text::split_lines(*packed)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.starts_with('#') || line.starts_with('^')) continue;
    if (platform::text::trim_white_space(line.substr(space + 1)) == branch) {
      return std::optional<std::string>(std::string(line.substr(0, space)));
    }
  }
  return std::optional<std::string>();
}

std::expected<void, GitError> GitPin::import_agent_commit(const std::string& commit) {
  const auto failure = [](std::string text) {
    return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
  };
  const auto io = [&](std::string_view what, std::error_code error) {
    return failure(
        fmt::format("cannot take the agent's objects ({}): {}", what, platform::files::io_error_text(error)));
  };
  // The take's own folder: a bare repository beside the copy, which the wall never
  // binds, whose objects are copies of the agent's and whose alternates name the
  // repository's own; scratch of the run's folder, written without syncs.
  const fs::path take = agent_git_->parent_path() / "take.git";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(take / "refs" / "heads", error))) {
    auto format = own_git({"rev-parse", "--show-object-format"});
    const std::string_view object_format = format ? pin_head_text(*format) : std::string_view("sha1");
    fs::remove_all(take, error);
    for (const fs::path& folder :
         {take, take / "objects", take / "objects" / "info", take / "refs", take / "refs" / "heads"}) {
      fs::create_directory(folder, error);
      if (error) return io("its folder", error);
    }
    const std::string config =
        object_format == "sha1"
            ? "[core]\n\trepositoryformatversion = 0\n\tbare = true\n"
            : fmt::format("[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tobjectformat = {}\n",
                          object_format);
    for (const auto& [name, bytes] :
         {std::pair<const char*, std::string>{"config", config},
          std::pair<const char*, std::string>{"HEAD", "ref: refs/heads/take\n"},
          std::pair<const char*, std::string>{"objects/info/alternates", (common_dir_ / "objects").string() + "\n"}}) {
      if (auto written = platform::files::write_atomic(take / name, bytes, 0600, {},
                                                       &platform::files::unsynced_writer());
          !written) {
        return io("its folder", written.error());
      }
    }
  }
  if (auto copied = take_objects(*agent_git_ / "objects", take / "objects")) return io("its object files", copied);
  // The repository's own shallow boundary, so that the walk stops where its history does.
  if (auto shallow = platform::files::read_file(common_dir_ / "shallow", SIZE_MAX, platform::files::Links::refuse,
                                                platform::files::Wipe::never)) {
    if (auto written = platform::files::write_atomic(take / "shallow", *shallow, 0600, {},
                                                     &platform::files::unsynced_writer());
        !written) {
      return io("its shallow file", written.error());
    }
  } else {
    fs::remove(take / "shallow", error);
  }
  if (auto written = platform::files::write_atomic(take / "refs" / "heads" / "take", commit + "\n", 0600, {},
                                                   &platform::files::unsynced_writer());
      !written) {
    return io("its branch", written.error());
  }
  // The fetch writes into a quarantine of its own beside the repository's objects
  // (borrowing them), whose files come into the repository only once git took them
  // whole: a fetch refused, cut short or out of disk leaves nothing of it there.
  const fs::path objects = common_dir_ / "objects";
  auto quarantine = platform::files::make_temporary_dir(objects, "tmp_objdir-pellumbrix-");
  if (!quarantine) return io("its quarantine", quarantine.error());
  const auto drop = [&] {
    std::error_code ignored;
    fs::remove_all(*quarantine, ignored);
  };
  auto fetched = own_git(
      {"-c", "transfer.fsckObjects=true", "-c", "fetch.fsckObjects=true", "fetch", "--quiet", "--no-tags",
       "--no-write-fetch-head", "--no-recurse-submodules", "--no-auto-gc", take.string(), "refs/heads/take"},
      {{"GIT_OBJECT_DIRECTORY", quarantine->string()}, {"GIT_ALTERNATE_OBJECT_DIRECTORIES", objects.string()}});
  if (!fetched) {
    drop();
    if (fetched.error().kind == GitError::Kind::not_runnable) return std::unexpected(std::move(fetched.error()));
    return failure(fmt::format("git refused the agent's commits: {}", fetched.error().text));
  }
  const std::error_code migrated = take_migrate(*quarantine, objects);
  drop();
  if (migrated) return io("its move into the repository", migrated);
  return {};
}

std::expected<bool, GitError> GitPin::take_agent_branch() {
  std::lock_guard lock(agent_mutex_);
  const std::optional<std::string> named = branch();
  if (!agent_git_ || !named) return false;
  const auto failure = [](std::string text) {
    return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
  };
  auto tip = agent_tip(*named);
  if (!tip) return std::unexpected(std::move(tip.error()));
  // None: the agent moved it nowhere.
  if (!*tip) return false;
  const std::string agent = std::move(**tip);
  if (agent == agent_seen_) return false;
  if (!pin_detached(agent)) {
    return failure(fmt::format("the agent's branch {} names no commit: its copy holds {}", *named,
                               pin_head_shown(platform::text::prefix_within(agent, 200))));
  }
  auto ours = own_git({"rev-parse", "-q", "--verify", *named});
  if (!ours && ours.error().kind == GitError::Kind::not_runnable) return std::unexpected(std::move(ours.error()));
  const std::string old(ours ? pin_head_text(*ours) : std::string_view());
  if (old == agent) {
    agent_seen_ = agent;
    return false;
  }
  if (auto why = changed()) return std::unexpected(GitError{GitError::Kind::changed, std::move(*why)});
  const auto is_commit = [&] {
    auto type = own_git({"cat-file", "-t", agent});
    return type && pin_head_text(*type) == "commit";
  };
  if (!is_commit()) {
    if (auto imported = import_agent_commit(agent); !imported) return std::unexpected(std::move(imported.error()));
    if (!is_commit()) {
      return failure(
          fmt::format("the agent's branch {} names {}, which is no commit, so it was not taken", *named, agent));
    }
  }
  auto moved = own_git({"update-ref", "-m", "pellumbrix: the agent's commits on its branch", *named, agent, old});
  if (!moved) {
    return failure(
        fmt::format("git could not take the agent's branch {} into the repository: {}", *named, moved.error().text));
  }
  // The worktree's index follows its branch (the agent's own index stays in its copy);
  // the files are the agent's as they are.
  if (!own_git({"read-tree", "-m", agent})) (void)own_git({"read-tree", agent});
  agent_seen_ = agent;
  return true;
}

std::vector<std::string> GitPin::agent_findings() const {
  std::lock_guard lock(agent_mutex_);
  std::vector<std::string> out;
  if (!agent_git_) return out;
  const fs::path& copy = *agent_git_;
  const auto bytes = [](const fs::path& path) {
    auto read = pin_read_there(path);
    return read && *read ? std::move(**read) : std::string();
  };
  const std::string own_alternates =
      (common_dir_ / "objects" / std::string(quorb_boundary::wall::base_objects)).string() + "\n";
  if (bytes(copy / "objects/info/alternates") != own_alternates) {
    out.push_back("the agent changed objects/info/alternates in its own copy of the repository's Git folder");
  }
  for (const auto& [relative, digest] : {std::pair<const char*, const std::string*>{"info/grafts", &grafts_},
                                         std::pair<const char*, const std::string*>{"shallow", &shallow_}}) {
    const auto now = pin_digest(copy / relative);
    if (!now || *now != *digest) {
      out.push_back(fmt::format("the agent changed {} in its own copy of the repository's Git folder", relative));
    }
  }
  const fs::path head = git_dir_ == common_dir_ ? copy / "HEAD" : copy / "worktrees" / git_dir_.filename() / "HEAD";
  if (pin_head_text(bytes(head)) != pin_head_text(head_)) {
    out.push_back(fmt::format("the agent pointed the worktree's HEAD elsewhere in its own copy: {}",
                              pin_head_shown(platform::text::prefix_within(bytes(head), 200))));
  }
  return out;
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
