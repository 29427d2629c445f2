/*
 * Holds what the transcript mirrors share: tolerant JSON access, time conversion, checks of
 * session IDs and the file work. `publish` is the main path: a pass builds a complete transcript
 * in a staging file beside the destination, `settle` compares the two and keeps, extends or
 * replaces the old one, and `touch` then sets the modification time. The staging file must share
 * the destination's folder, because the last step of a replacement is a rename.
 */
#include "quorb_history/history.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "acp_client/wire.h"
#include "platform/append.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/process.h"

namespace quorb_history {

// These texts become part of the names that `file_name` builds, so changing one gives the same
// session a different transcript name.
std::string_view to_string(Harness harness) {
  switch (harness) {
    case Harness::Codex: return "codex";
    case Harness::Claude: return "claude";
    case Harness::Quorb: return "quorb";
    case Harness::Opencode: return "opencode";
    case Harness::Devin: break;
  }
  return "devin";
}

namespace json_lines {

// Text that cannot be read becomes JSON null, so callers can pass the result straight to `member`,
// which finds nothing in it.
nlohmann::ordered_json parsed(std::string_view text) {
  bool duplicates = false;
  auto value = acp_client::wire::read_json(text, &duplicates);
  if (!value) return nullptr;
  if (duplicates) platform::json::fold_duplicates(*value);
  return std::move(*value);
}

// The pointer refers into `value` and is valid only while that object lives and is not changed. A
// key that holds JSON null gives a pointer to that null; only a missing key gives nullptr.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

nlohmann::ordered_json copy_or_null(const nlohmann::ordered_json* value) {
  return value == nullptr ? nlohmann::ordered_json() : *value;
}

std::string compact(const nlohmann::ordered_json& value) { return platform::json::compact(value); }

}  // namespace json_lines

// Saturates, since signed overflow is undefined: 9,223,372,036,854,775 seconds still multiply
// exactly, and one more gives the maximum. Dividing the limit avoids overflow in the test itself.
std::int64_t millis(std::int64_t seconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (seconds > max / 1000) return max;
  if (seconds < min / 1000) return min;
  return seconds * 1000;
}

namespace engine {
std::filesystem::path opencode_database(const std::filesystem::path& folder) {
  return folder / "velquarine-quorb-engine.db";
}
}  // namespace engine

namespace delegate {

namespace transcript_files {

std::string system_text(int error) {
  return platform::files::io_error_text(std::error_code(error, std::generic_category()));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Transcripts hold what the agent was told and did: private to the user.
constexpr mode_t mode = 0600;
// The most of a transcript read back whole; a larger kept one counts as unreadable
// (and is replaced), a larger fresh one fails the settling.
constexpr std::size_t read_limit = 256 * 1024 * 1024;

bool hex_task(std::string_view task) {
  if (task.size() != 64) return false;
  for (char c : task) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace transcript_files

// Allows lower-case letters, digits and hyphens, but no leading hyphen. Without dots or slashes an
// ID stays a single field of the name that `file_name` builds.
bool devin_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool opencode_session_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 64 || !id.starts_with("ses_")) return false;
  for (char c : id.substr(4)) {
    if (!transcript_files::ascii_alnum(c)) return false;
  }
  return true;
}

// Only Opencode and Devin sessions get a name. For Devin and the ID `ab-1` the result is the task,
// then `.delegate.devin.ab-1.jsonl`.
std::optional<std::string> file_name(std::string_view task, Harness harness, std::string_view session_id) {
  if (harness != Harness::Opencode && harness != Harness::Devin) return std::nullopt;
  if (!transcript_files::hex_task(task)) return std::nullopt;
  const bool valid = harness == Harness::Devin ? devin_session_id(session_id) : opencode_session_id(session_id);
  if (!valid) return std::nullopt;
  return fmt::format("{}.delegate.{}.{}.jsonl", task, to_string(harness), session_id);
}

// Replaces only the last extension: in process 42 `a.devin.b.jsonl` becomes `a.devin.b.fresh-42`,
// and staging that again as `tmp` gives `a.devin.b.tmp-42`, so the two stages do not collide. The
// name is fixed within a process, so one destination must not be published twice at the same time.
std::filesystem::path staging(const std::filesystem::path& path, std::string_view stage) {
  std::filesystem::path out = path;
  out.replace_extension(fmt::format("{}-{}", stage, platform::process::own_id()));
  return out;
}

// Follows symbolic links; a path that cannot be examined counts as not regular.
bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::string temporary = staging(path, "tmp").filename().string();
  if (auto written = platform::files::write_atomic(path, bytes, transcript_files::mode, temporary); !written) {
    return std::unexpected(
        Error::io(fmt::format("cannot write {}: {}", path.string(), platform::files::io_error_text(written.error()))));
  }
  return {};
}

// Best effort: failures are ignored, because the content is already in place. O_NONBLOCK keeps the
// open from waiting on a pipe without a reader, and O_NOFOLLOW refuses a link. The access time is
// left alone; 1,500 milliseconds become 1 second and 500,000,000 nanoseconds.
void touch(const std::filesystem::path& path, std::int64_t millis) {
  if (millis < 0) return;
  platform::Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return;
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(millis / 1000), static_cast<long>((millis % 1000) * 1'000'000)}};
  (void)::futimens(file.get(), times);
}

// The mode is set before the new bytes are written, so they never land in a file with wider
// permissions.
Result<void> append(const std::filesystem::path& path, std::string_view bytes) {
  const auto failed = [&](const std::error_code& error) {
    return std::unexpected(
        Error::io(fmt::format("cannot append to {}: {}", path.string(), platform::files::io_error_text(error))));
  };
  auto file = platform::append::open_existing(path);
  if (!file) return failed(file.error());
  // A transcript kept before transcripts were private becomes private now.
  if (auto made = platform::files::system_writer().set_mode(file->get(), transcript_files::mode); !made) {
    return failed(made.error());
  }
  if (auto appended = platform::append::append_durable(*file, bytes); !appended) return failed(appended.error());
  return {};
}

Result<platform::sqlite::Database> open_store(const std::filesystem::path& database,
                                              const platform::clock::Clock& clock) {
  auto db = platform::sqlite::Database::open_read_only(database);
  if (!db) return std::unexpected(Error::store(fmt::format("cannot open {}: {}", database.string(), db.error())));
  if (auto busy = db->busy_timeout(std::chrono::seconds(5), clock); !busy) {
    return std::unexpected(Error::store(std::move(busy.error())));
  }
  return std::move(*db);
}

Result<bool> publish(const std::filesystem::path& destination, const Pass& pass, std::int64_t millis) {
  const auto fresh = staging(destination, "fresh");
  ::unlink(fresh.c_str());
  // A failed pass returns before the destination has been touched.
  if (auto built = pass(fresh); !built) return std::unexpected(std::move(built.error()));
  auto settled = settle(fresh, destination);
  if (!settled) return std::unexpected(std::move(settled.error()));
  touch(destination, millis);
  return *settled;
}

Result<bool> settle(const std::filesystem::path& fresh, const std::filesystem::path& destination) {
  using platform::files::Links;
  using platform::files::Wipe;
  auto fresh_bytes = platform::files::read_file(fresh, transcript_files::read_limit, Links::refuse, Wipe::never);
  if (!fresh_bytes) {
    return std::unexpected(Error::io(
        fmt::format("cannot read {}: {}", fresh.string(), platform::files::io_error_text(fresh_bytes.error()))));
  }
  auto kept = platform::files::read_file(destination, transcript_files::read_limit, Links::refuse, Wipe::never);
  // A kept file that is missing, unreadable or over the limit counts as empty, which leads to the
  // rename below.
  const std::string existing = kept ? std::move(*kept) : std::string();
  if (!existing.empty()) {
    if (existing == *fresh_bytes) {
      ::unlink(fresh.c_str());
      return false;
    }
    // If the kept 4 bytes begin a fresh file of 6, only the last 2 are appended, and a reader that
    // has the file open sees them arrive. If the append fails, control falls through to the
    // rename, which replaces whatever the append left behind.
    if (fresh_bytes->size() >= existing.size() && fresh_bytes->starts_with(existing)) {
      if (append(destination, std::string_view(*fresh_bytes).substr(existing.size()))) {
        ::unlink(fresh.c_str());
        return true;
      }
    }
  }
  if (::rename(fresh.c_str(), destination.c_str()) != 0) {
    // Saved first, because the unlink may overwrite `errno`.
    const int error = errno;
    ::unlink(fresh.c_str());
    return std::unexpected(
        Error::io(fmt::format("cannot write {}: {}", destination.string(), transcript_files::system_text(error))));
  }
  // The fresh file was synced when it was written; the new name must survive too.
  const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
  if (auto synced = platform::files::sync_dir(folder); !synced) {
    return std::unexpected(Error::io(
        fmt::format("cannot write {}: {}", destination.string(), platform::files::io_error_text(synced.error()))));
  }
  return true;
}

}  // namespace delegate

}  // namespace quorb_history
