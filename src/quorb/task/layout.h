#pragma once
// What lies in a task store directory and how its files are read and written:
// the marker "store.json", the command identity log "identities.log", and one task
// file per task in the folder "task" (every file private, every folder a private
// directory, see quorb/task/files.h).
//
//   store.json        {"schema":"velquarine.quorb.task-store.v3"} (+ "migrated_from")
//   identities.log    one {"command_id","task_id","submit","digest"} line per accepted command
//   task/<id>.json    the task file: the task, its accepted commands, its owner records
//   task/<id>.lock    the task's lock file
//   tasks.lock        the store lock; workspaces.lock the lock of run admissions
//
// A task file is never trusted as written: `parse_task_file` replays its journal
// (accepted commands and owner records merged by their shared sequence number) from
// nothing, through the command gate, the command transition and the owner
// transition, and accepts the file only when the replay gives back every stored
// receipt and exactly the stored task. Every refusal has a fixed sentence; the
// readers' own messages never show through. Reading changes nothing on disk.
//
// Every file here is compact JSON with members in declaration order; a task file
// and the marker end at the closing brace, an identity line with one line feed.
// `encode_task_file` refuses a task file that the strict reader could not read back
// (an integer beyond 2^53 - 1, nesting beyond 64, text that is not UTF-8), so the
// store never writes a file that every later read would refuse.
//
// None of these operations takes a lock; store opening and the store's operations
// call them under the locks the store takes (quorb/task/store.h). Any thread may
// call them.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/task/command.h"
#include "quorb/task/error.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/record.h"

namespace quorb::task {

inline constexpr std::string_view store_schema = "velquarine.quorb.task-store.v3";
inline constexpr std::string_view task_file_schema = "velquarine.quorb.task-file.v1";
// The `migrated_from` of every migrated store's marker.
inline constexpr std::string_view migrated_marker_name = "tasks.v2.json";

inline constexpr std::size_t max_marker_bytes = 65'536;
inline constexpr std::size_t max_identity_log_bytes = 4'194'304;
inline constexpr std::size_t max_task_file_bytes = 16'777'216;
inline constexpr std::size_t max_task_commands = 2'048;
inline constexpr std::size_t max_owner_records = 8'192;

// The content of "store.json".
struct Marker {
  std::string schema{store_schema};
  std::optional<std::string> migrated_from;

  // `migrated_from` written only when present.
  std::string compact() const;
  static Read<Marker> from_json(const Json& value);
};

// One line of "identities.log": an accepted command identity bound to its task and
// to the digest of the command's bytes, so that the identity reused with other
// bytes is told apart even when a crash left the task file without the command.
// Lines written before digests were kept have none.
struct Identity {
  std::string command_id;
  std::string task_id;
  bool submit = false;                               // the command created its task
  std::optional<std::string> digest = std::nullopt;  // "sha256:" and 64 hex digits of the command's bytes

  bool operator==(const Identity&) const = default;
  // The compact line, with its line feed; `digest` written only when present.
  std::string line() const;
  // Whether these bytes' digest may be this identity's: equal, or none kept.
  bool admits(std::string_view bytes_digest) const { return !digest || *digest == bytes_digest; }
  static Read<Identity> from_json(const Json& value);
};

struct Identities {
  std::vector<Identity> identities;  // in file order
  // Bytes up to and including the last line feed; an append cuts the file back to
  // this length first, dropping a partial line left by a crash.
  std::uint64_t complete_length = 0;
};

// The content of one task file.
struct TaskFile {
  std::string schema{task_file_schema};
  Task task;
  std::vector<Accepted> commands;          // in the order of acceptance
  std::vector<owner::Record> host_events;  // in the order recorded; written only when not empty

  bool operator==(const TaskFile&) const = default;
  Json to_json() const;
  static Read<TaskFile> from_json(const Json& value);
  // The next journal number: one more than the larger of the last receipt's and the
  // last owner record's sequence (each 0 when its list is empty).
  std::uint64_t next_sequence() const;
};

// The compact bytes of a task file, or `Corrupt` "the task file could not be
// encoded" when the strict reader could not read them back.
Result<std::string> encode_task_file(const TaskFile& file);

// A new store in `store`: the task folder, an empty identity log, then the marker,
// each durable before the next, so a marker stands only beside its other parts.
Result<void> initialize(const std::filesystem::path& store,
                        platform::files::Writer& writer = platform::files::system_writer());

// Writes "store.json" whole.
Result<void> write_marker(const std::filesystem::path& store, std::optional<std::string_view> migrated_from,
                          platform::files::Writer& writer = platform::files::system_writer());

// Proves that a store with a marker has every part an initialized store must have.
Result<void> validate_initialized(const std::filesystem::path& store);

// Removes a ".tasks.pending" left by an interrupted write, flushing the directory.
Result<void> discard_pending(const std::filesystem::path& store,
                             platform::files::Writer& writer = platform::files::system_writer());

// The identity log's whole lines; bytes after the last line feed are ignored.
Result<Identities> read_identities(const std::filesystem::path& store);

// The bytes of a task file, none when there is no file. A file replaced between the
// open and its identity test is opened again, 1 ms apart on `clock`, up to 200 times.
Result<std::optional<std::string>> task_file_bytes(const std::filesystem::path& path,
                                                   const platform::clock::Clock& clock = platform::clock::real());

// The proven task file at `path`, none when there is no file.
Result<std::optional<TaskFile>> read_task_file(const std::filesystem::path& path, std::string_view task_id,
                                               const platform::clock::Clock& clock = platform::clock::real());

// Proves the bytes of a task file of `task_id` against its own journal.
Result<TaskFile> parse_task_file(std::string_view bytes, std::string_view task_id);

}  // namespace quorb::task
