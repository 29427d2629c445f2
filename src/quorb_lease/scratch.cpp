/*
 * Makes, records and removes the private folder that delegated sessions write to. A choice is read
 * from the environment, then carried out at once or at the first `delegate_dir`; both paths end in
 * `scratch_enable_chosen`, which records the folder for later readers. The `.session` marker ties
 * creation to removal: `ensure` writes it, and `remove_stale` and `release_own` take a process id
 * from it before deleting anything. One mutex guards the pending choice and another the recorded
 * folder; where both are held, the choice's is taken first.
 */
#include "quorb_lease/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quorb_lease/root.h"
#include "quorb_lease/table.h"
#include "user_home/user_home.h"

namespace quorb_lease::scratch {

namespace {

std::shared_mutex scratch_delegates_mutex;
std::optional<std::filesystem::path> scratch_delegates;

// `session_pid` matches these exactly, and a session with another word keeps its folder. "quorb"
// must stay for the fallback of `delegate_session`. Keep the size equal to the word count: a spare
// element would be an empty word, and ":42" would then match.
constexpr std::array<std::string_view, 13> session_agent_words = {
    "amp",    "grok",   "codex",   "quorb",    "devin",      "aider",       "goose",
    "claude", "gemini", "process", "opencode", "pellumbrix", "cursor-agent"};

void record_scratch_delegate(const std::filesystem::path& folder) {
  std::unique_lock lock(scratch_delegates_mutex);
  scratch_delegates = folder;
}

std::optional<std::string> scratch_env_value(std::string_view name) {
  return user_home::explicit_value(user_home::env_lookup(name));
}

constexpr std::size_t scratch_marker_limit = 4096;

// The session named by the marker of `folder`: none when it is not a regular file
// (a link included), is too long or is not UTF-8.
std::optional<std::string> scratch_marker(const std::filesystem::path& folder) {
  auto bytes = platform::files::read_file(folder / ".session", scratch_marker_limit, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes || !platform::text::is_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool scratch_real_folder(const std::filesystem::path& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the folder holds one entry, its marker.
bool scratch_only_marker(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return false;
  std::size_t count = 0;
  for (const auto& entry : entries) {
    if (entry.path().filename() != ".session" || ++count > 1) return false;
  }
  // An empty folder gives false as well, since it has no marker to show whose it is.
  return count == 1;
}

// The process that enabled the folder removed at exit (a forked child that exits
// is not it).
pid_t scratch_owner_pid = 0;

void scratch_release_at_exit() {
  if (::getpid() == scratch_owner_pid) (void)release_own();
}

std::optional<std::filesystem::path> scratch_recorded() {
  std::shared_lock lock(scratch_delegates_mutex);
  return scratch_delegates;
}

// What `enable_from_env` reads of the environment, read when the choice is made.
struct ScratchChoice {
  std::optional<std::string> given;  // VELQUARINE_SCRATCH
  std::expected<std::filesystem::path, Error> root;
  std::string session;
  bool stale_removed = false;
};

ScratchChoice scratch_choice_from_env() {
  return ScratchChoice{scratch_env_value("VELQUARINE_SCRATCH"),
                       root_from([](std::string_view name) { return user_home::env_lookup(name); }),
                       delegate_session()};
}

// `enable_from_env` on a choice made earlier.
std::expected<std::filesystem::path, Error> scratch_enable_chosen(const ScratchChoice& choice) {
  // A given folder gets no marker, no stale sweep and no removal at exit. When it cannot be made
  // private, its error is dropped and the scratch root is used instead.
  if (choice.given) {
    const std::filesystem::path folder(*choice.given);
    if (make_private(folder)) {
      record_scratch_delegate(folder);
      return folder;
    }
  }
  if (!choice.root) return std::unexpected(choice.root.error());
  // Still to do when the choice was not swept earlier, which includes a given folder that has just
  // failed.
  if (!choice.stale_removed) (void)remove_stale(*choice.root);
  auto folder = ensure(*choice.root, choice.session);
  if (!folder) {
    return std::unexpected(
        folder.error().after(fmt::format("the scratch directory could not be made under {}: ", choice.root->string())));
  }
  record_scratch_delegate(*folder);
  static std::once_flag registered;
  std::call_once(registered, [] {
    // Set before the handler is registered: the handler compares it with the running process, and
    // the initial 0 would match none.
    scratch_owner_pid = ::getpid();
    (void)std::atexit(scratch_release_at_exit);
  });
  return folder;
}

// The choice of `enable_from_env_when_asked`, until `delegate_dir` first asks for
// the folder. Held while the folder is made, so that a reader on another thread
// waits for it rather than finding none.
std::mutex scratch_choice_mutex;
std::optional<ScratchChoice> scratch_pending_choice;

}  // namespace

std::expected<std::filesystem::path, Error> root_from(const Lookup& env) {
  if (auto root = user_home::explicit_value(env("VELQUARINE_SCRATCH_ROOT"))) return std::filesystem::path(*root);
  auto lease_root = root::root_from([&](std::string_view name) { return user_home::explicit_value(env(name)); });
  if (!lease_root) {
    return std::unexpected(
        Error::unavailable(fmt::format("Quorb couldn't find your user folder; set {} or {} to choose the scratch root",
                                       "VELQUARINE_SCRATCH_ROOT", "VELQUARINE_LEASE_ROOT")));
  }
  // "/home/u/.velquarine/leases" gives "/home/u/.velquarine/scratch". A bare relative "leases" has
  // no parent, so it gives "leases/scratch".
  const std::filesystem::path parent = lease_root->parent_path();
  if (parent.empty()) return *lease_root / "scratch";
  return parent / "scratch";
}

// Different sessions can share a name: "a:b" and "a-b" both give "a-b". That is why the marker
// keeps the full session text and the name is never turned back into a session.
std::string dir_name(std::string_view session) {
  std::string mapped;
  std::size_t at = 0;
  while (at < session.size()) {
    const unsigned char byte = static_cast<unsigned char>(session[at]);
    if (byte >= 0x80) {
      // One replacement per character, however many bytes it takes.
      const std::size_t length = platform::text::utf8_sequence_length(session.substr(at));
      mapped.push_back('_');
      // A length of 0 still moves on one byte, so that malformed input cannot stall the loop.
      at += length == 0 ? 1 : length;
      continue;
    }
    const bool ascii_word = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9');
    if (ascii_word || byte == '-' || byte == '.') {
      mapped.push_back(static_cast<char>(byte));
    } else if (byte == ':') {
      mapped.push_back('-');
    } else {
      mapped.push_back('_');
    }
    ++at;
  }
  // With the leading dots gone, a session such as ".." cannot name the root itself or its parent;
  // it ends up as "session".
  const std::size_t first = mapped.find_first_not_of('.');
  mapped = first == std::string::npos ? std::string() : mapped.substr(first);
  // Every character is ASCII by now, so the cut cannot split one.
  if (mapped.size() > 96) mapped.resize(96);
  if (mapped.empty()) return "session";
  return mapped;
}

std::expected<void, Error> make_private(const std::filesystem::path& path) {
  const auto not_folder = [&path] { return Error::invalid(fmt::format("{} is not a directory", path.string())); };
  if (auto made = platform::files::ensure_private_dir(path); !made) {
    if (made.error() == std::errc::too_many_symbolic_link_levels || made.error() == std::errc::not_a_directory) {
      return std::unexpected(not_folder());
    }
    return std::unexpected(Error::io(made.error()));
  }
  // Looked at with `lstat`, so that a link is refused rather than judged by its target.
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(Error::io({errno, std::system_category()}));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(not_folder());
  // An existing folder may be more open: 0755 is changed to 0700. Bits above 0777 are not
  // compared, so 01700 passes unchanged.
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(Error::io({errno, std::system_category()}));
  }
  return {};
}

std::expected<std::filesystem::path, Error> ensure(const std::filesystem::path& root, std::string_view session) {
  const std::filesystem::path folder = root / dir_name(session);
  // The root is closed to others before the session's folder is made in it.
  if (auto made = make_private(root); !made) return std::unexpected(made.error());
  if (auto made = make_private(folder); !made) return std::unexpected(made.error());
  struct ::stat info {};
  // An existing marker is left as it is, so when two sessions map to one folder, the first one
  // stays named as its owner.
  if (::lstat((folder / ".session").c_str(), &info) != 0) {
    if (auto written = table::write_atomic(folder / ".session", session); !written) {
      return std::unexpected(Error::io(written.error()));
    }
  }
  return folder;
}

// Unlike `enable_from_env`, this neither sweeps stale folders nor registers the removal at exit.
std::expected<std::filesystem::path, Error> enable(const std::filesystem::path& root) {
  auto folder = ensure(root, delegate_session());
  // A failure returns before the pending choice is dropped, so `delegate_dir` can still carry that
  // one out.
  if (!folder) return folder;
  {
    // A folder chosen here replaces one still to be made.
    std::lock_guard pending(scratch_choice_mutex);
    scratch_pending_choice.reset();
  }
  record_scratch_delegate(*folder);
  return folder;
}

std::expected<std::filesystem::path, Error> enable_from_env() {
  {
    // Dropped before the attempt, so even when this call fails, a later `delegate_dir` does not
    // fall back to the older choice.
    std::lock_guard pending(scratch_choice_mutex);
    scratch_pending_choice.reset();
  }
  return scratch_enable_chosen(scratch_choice_from_env());
}

void enable_from_env_when_asked() {
  ScratchChoice choice = scratch_choice_from_env();
  // A root that could not be found is stored with the choice all the same; its error comes up when
  // the folder is asked for.
  if (!choice.given && choice.root) {
    (void)remove_stale(*choice.root);
    choice.stale_removed = true;
  }
  std::lock_guard pending(scratch_choice_mutex);
  scratch_pending_choice = std::move(choice);
}

std::size_t remove_stale(const std::filesystem::path& root) {
  // A root that is a link leads to folders this process never made.
  if (!scratch_real_folder(root)) return 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return 0;
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const std::filesystem::path folder = entry.path();
    if (!scratch_real_folder(folder)) continue;
    const auto session = scratch_marker(folder);
    // The name must agree with the marker, so a folder called "backup" that holds a copied marker
    // "quorb:4242" is kept; only "quorb-4242" matches it.
    if (!session || folder.filename() != dir_name(*session)) continue;
    const auto pid = session_pid(*session);
    // `session_pid` allows ids up to 4294967295, while `pid_t` is signed: with 32 bits, 3000000000
    // would turn negative, which signal calls read as a process group.
    if (!pid || *pid == own || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) continue;
    // Only a definite "no such process" goes on to removal. Any other result, such as a refused
    // permission, keeps the folder.
    if (platform::process::signal_probe(static_cast<pid_t>(*pid)) != std::errc::no_such_process) continue;
    // The entry is looked at once more right before it goes: a link put in its
    // place meanwhile is left alone, and removal never follows one inside.
    if (!scratch_real_folder(folder)) continue;
    std::error_code failed;
    std::filesystem::remove_all(folder, failed);
    if (!failed) ++removed;
  }
  return removed;
}

bool release_own() {
  const auto folder = scratch_recorded();
  if (!folder || !scratch_real_folder(*folder)) return false;
  const auto session = scratch_marker(*folder);
  // VELQUARINE_SESSION may name another process; that folder is not this one's to remove and waits
  // for `remove_stale`. A marker without a process id compares unequal too.
  if (!session || session_pid(*session) != static_cast<std::uint32_t>(::getpid())) return false;
  if (!scratch_only_marker(*folder)) return false;
  const std::filesystem::path marker = *folder / ".session";
  // The marker has to go first because `rmdir` takes only an empty folder, which also means that a
  // file arriving late is never deleted.
  if (::unlink(marker.c_str()) != 0) return false;
  if (::rmdir(folder->c_str()) == 0) return true;
  // Something arrived between the look and the removal: the folder stays, marked.
  (void)table::write_atomic(marker, *session);
  return false;
}

std::optional<std::filesystem::path> delegate_dir() {
  {
    std::lock_guard pending(scratch_choice_mutex);
    if (scratch_pending_choice) {
      (void)scratch_enable_chosen(*scratch_pending_choice);
      // Cleared whether or not the folder was made, so a failure is not tried again at each call.
      scratch_pending_choice.reset();
    }
  }
  return scratch_recorded();
}

std::string delegate_session() {
  // Text that is not UTF-8 is passed over because `scratch_marker` would refuse it when reading
  // the marker back.
  if (auto session = scratch_env_value("VELQUARINE_SESSION"); session && platform::text::is_utf8(*session)) {
    return *session;
  }
  return fmt::format("quorb:{}", ::getpid());
}

std::optional<std::uint32_t> session_pid(std::string_view session) {
  // Split at the last colon, so the word is all that comes before it: "quorb:42" gives 42, but
  // "quorb:x:42" gives nothing, as "quorb:x" is not a known word.
  const std::size_t colon = session.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view agent = session.substr(0, colon);
  if (std::find(session_agent_words.begin(), session_agent_words.end(), agent) == session_agent_words.end()) {
    return std::nullopt;
  }
  auto number = platform::text::unsigned_decimal(session.substr(colon + 1));
  // The range is checked before the cast, which would otherwise wrap a larger number to some other
  // process's id.
  if (!number || *number > UINT32_MAX || *number <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::expected<std::set<std::string>, Error> live_sessions(const std::filesystem::path& lease_root) {
  struct ::stat info {};
  // Any failure of `stat` counts as no table and gives an empty set, not an error.
  if (::stat((lease_root / "table.json").c_str(), &info) != 0) return std::set<std::string>();
  auto guard = table::Guard::open(lease_root);
  if (!guard) return std::unexpected(guard.error());
  if (guard->prune() > 0) {
    if (auto saved = guard->save(); !saved) return std::unexpected(saved.error());
  }
  std::set<std::string> sessions;
  // A session that holds several leases appears once.
  for (const table::Entry& entry : guard->table.leases) sessions.insert(entry.holder.session);
  return sessions;
}

}  // namespace quorb_lease::scratch
