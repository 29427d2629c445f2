/*
 * Converts one document holding every task into a file per task, once the document agrees with its
 * own journal. `replay_document` merges the command and owner-record lists by sequence number, and
 * `lay_out` then splits the same lists by task id into a layout in memory. `place_task_files` and
 * `read_back` both work from that layout, which also supplies the identity log. `migrate` fixes
 * the order of the steps and returns at the first failure; `tasks.json` is renamed only in its
 * last step, `keep_legacy`.
 */
#include "quorb/task/migrate.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/record.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"

namespace quorb::task {

namespace fs = std::filesystem;
namespace record = platform::record;

namespace {

constexpr std::size_t max_legacy_tasks = 1'024;

Read<Accepted> legacy_accepted_from_json(const Json& value) { return Accepted::from_json(value); }
Read<owner::Record> legacy_record_from_json(const Json& value) { return owner::Record::from_json(value); }

// Replays the document's journal, numbers 1 to `sequence`, into a task map.
Result<TaskMap> replay_document(const Document& document) {
  // Starts empty: the document's own task states are not consulted here, so the caller can compare
  // them with the result.
  TaskMap tasks;
  std::set<std::string, std::less<>> command_ids;
  std::size_t next_command = 0;
  std::size_t next_event = 0;
  // Each number uses up exactly one entry. With two commands and one owner record numbered 2, the
  // order is command, record, command. `read_document` has already checked that `sequence` equals
  // the two counts added together, so a replay that reaches the end has used every entry.
  for (std::uint64_t n = 1; n <= document.sequence; ++n) {
    // Only the front record is looked at, so records must be stored in rising order. Given one
    // command and records numbered 3 then 2, number 2 finds neither a matching record nor a
    // command left, and the replay reports a gap.
    if (next_event < document.host_events.size() && document.host_events[next_event].sequence == n) {
      if (auto applied = owner::transition(document.host_events[next_event], tasks); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      ++next_event;
      continue;
    }
    if (next_command >= document.commands.size()) {
      return std::unexpected(Error::corrupt("the task journal has a sequence gap"));
    }
    const Accepted& entry = document.commands[next_command++];
    if (entry.receipt.sequence != n) return std::unexpected(Error::corrupt("the task journal is out of order"));
    auto command = parse_command(entry.request);
    if (!command) return std::unexpected(Error::corrupt("the retained task command is invalid"));
    // `insert` reports false for an id already seen, so a command id may occur once in the whole
    // document, not once per task.
    if (!command_ids.insert(command->command_id).second) {
      return std::unexpected(Error::corrupt("the task document repeats a command identity"));
    }
    // Applies the command to `tasks` and computes its receipt afresh from the digest of the
    // retained request text. The stored receipt must then match in full, not just in its sequence
    // number.
    auto receipt = transition(*command, nostr::contracts::json::digest_bytes(entry.request), n, tasks);
    if (!receipt) return std::unexpected(Error::corrupt("the task command history contains an invalid transition"));
    if (*receipt != entry.receipt) {
      return std::unexpected(Error::corrupt("the task receipt does not match its command and transition"));
    }
  }
  return tasks;
}

// One task file per task of the document, with its commands and owner records, and
// the identity log that goes with them.
struct MigratedLayout {
  // Keyed by task id, the key by which commands and owner records find their file.
  std::map<std::string, TaskFile, std::less<>> files;
  std::string identities;
};

Result<MigratedLayout> lay_out(const Document& document) {
  MigratedLayout out;
  for (const auto& [id, task] : document.tasks) {
    TaskFile file;
    // The state is copied from the document, not replayed again; `read_document` has already found
    // it equal to the replayed one.
    file.task = task;
    out.files.emplace(id, std::move(file));
  }
  // Sets capacity only; longer lines still fit, at the cost of a reallocation.
  out.identities.reserve(96 * document.commands.size());
  // Entries are appended in document order, so each task's file keeps its commands in the order
  // they were replayed.
  for (const Accepted& entry : document.commands) {
    auto command = parse_command(entry.request);
    if (!command) return std::unexpected(Error::corrupt("the retained task command is invalid"));
    auto file = out.files.find(command->task_id);
    if (file == out.files.end()) return std::unexpected(Error::corrupt("a retained command names no task"));
    file->second.commands.push_back(entry);
    const bool submit = std::holds_alternative<Action::Submit>(command->action.value);
    // One line per command across all tasks, in journal order. Owner records add none.
    out.identities += Identity{command->command_id, command->task_id, submit}.line();
  }
  for (const owner::Record& entry : document.host_events) {
    auto file = out.files.find(entry.task_id);
    if (file == out.files.end()) return std::unexpected(Error::corrupt("a retained owner event names no task"));
    file->second.host_events.push_back(entry);
  }
  return out;
}

// Task "a1" gets ".a1.json.tmp". It sits in the same directory as its target, so the rename stays
// within one file system.
fs::path migration_temporary(const fs::path& task_dir, std::string_view id) {
  return task_dir / ("." + std::string(id) + ".json.tmp");
}

// Writes every task file under its temporary name, then renames each into place.
Result<void> place_task_files(const MigratedLayout& layout, const fs::path& task_dir, platform::files::Writer& writer) {
  // Every file is encoded, measured and written before the first rename, so one task that is too
  // large stops the migration while no target name has been touched.
  for (const auto& [id, file] : layout.files) {
    auto bytes = encode_task_file(file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() > max_task_file_bytes) return std::unexpected(Error::limit_exceeded());
    if (auto written = write_new(migration_temporary(task_dir, id), *bytes, writer); !written) return written;
  }
  for (const auto& entry : layout.files) {
    const fs::path target = task_dir / (entry.first + ".json");
    auto there = regular_or_absent(target);
    if (!there) return std::unexpected(std::move(there.error()));
    // `rename` replaces a file already at the target, so a repeated run can put its files over
    // those placed by an earlier one.
    if (::rename(migration_temporary(task_dir, entry.first).c_str(), target.c_str()) != 0) {
      return std::unexpected(io_from_errno());
    }
  }
  // A rename is a change to the directory, so one flush after the loop covers them all.
  return sync_directory(task_dir, writer);
}

// Every migrated task file reads back, proven, with its task.
Result<void> read_back(const MigratedLayout& layout, const fs::path& task_dir, const platform::clock::Clock& clock) {
  for (const auto& [id, file] : layout.files) {
    auto read = read_task_file(task_dir / (id + ".json"), id, clock);
    if (!read) return std::unexpected(std::move(read.error()));
    // An absent file reads as an empty optional, not an error, so it has to be refused here.
    if (!*read) return std::unexpected(Error::corrupt("a migrated task file is missing"));
    if ((*read)->task != file.task) {
      return std::unexpected(Error::corrupt("a migrated task file differs from its document"));
    }
  }
  return {};
}

}  // namespace

Read<Document> Document::from_json(const Json& value) {
  Document out;
  // Fields are matched by name and an unknown one is refused. Without "host_events" the list stays
  // empty, and the later checks treat it as zero records.
  auto r = record::read(
      value, {.name = "Document", .positional = false, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("sequence", out.sequence),
       record::required("tasks", out.tasks, tasks_from_json),
       record::required("commands", out.commands,
                        [](const Json& v) { return record::list<Accepted>(v, legacy_accepted_from_json); }),
       record::defaulted("host_events", out.host_events,
                         [](const Json& v) { return record::list<owner::Record>(v, legacy_record_from_json); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<Document> read_document(const fs::path& store) {
  // The inner block ends the lifetime of the descriptor, the raw text and the parsed JSON before
  // the replay, leaving only the typed document in memory.
  Document document;
  {
    auto fd = private_open(store / "tasks.json", false, false);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto bytes = read_bounded(fd->get(), max_task_file_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto value = nostr::contracts::json::parse_strict_bounded(*bytes, max_task_file_bytes);
    if (!value) return std::unexpected(Error::corrupt("the task document is not strict JSON"));
    auto read = Document::from_json(*value);
    if (!read) return std::unexpected(Error::corrupt("the task document does not match the closed store schema"));
    document = std::move(*read);
  }
  if (document.schema != legacy_store_schema && document.schema != legacy_inbox_schema) {
    return std::unexpected(Error::unsupported_schema());
  }
  // The counts are bounded before the replay, whose length depends on them. Exactly 1,024 tasks
  // still pass.
  if (document.tasks.size() > max_legacy_tasks || document.commands.size() > max_task_commands ||
      document.host_events.size() > max_owner_records) {
    return std::unexpected(Error::limit_exceeded());
  }
  if (document.schema == legacy_inbox_schema && !document.host_events.empty()) {
    return std::unexpected(Error::corrupt("a legacy inbox cannot contain execution events"));
  }
  // Five commands and two owner records require a sequence of 7. The replay relies on this
  // equality to leave no entry unread.
  if (document.sequence != document.commands.size() + document.host_events.size()) {
    return std::unexpected(Error::corrupt("the task document sequence does not match its command history"));
  }
  auto tasks = replay_document(document);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  // Catches a task state that was changed, added or dropped without a journal entry to account for
  // it.
  if (*tasks != document.tasks) {
    return std::unexpected(Error::corrupt("the task states do not match their command history"));
  }
  return document;
}

Result<void> migrate(const fs::path& store, platform::files::Writer& writer, const platform::clock::Clock& clock) {
  if (auto discarded = discard_pending(store, writer); !discarded) return discarded;
  auto document = read_document(store);
  if (!document) return std::unexpected(std::move(document.error()));
  auto task_dir = task_directory(store, writer);
  if (!task_dir) return std::unexpected(std::move(task_dir.error()));
  auto layout = lay_out(*document);
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (auto placed = place_task_files(*layout, *task_dir, writer); !placed) return placed;
  // The files are read back before the log and the marker are written, so a file that fails its
  // check leaves the store without a new marker and with `tasks.json` still in place.
  if (auto read = read_back(*layout, *task_dir, clock); !read) return read;
  // The log is passed whole, built from the layout, so its content does not depend on what an
  // earlier run wrote.
  if (auto log = replace_file(store, "identities.log", layout->identities, writer); !log) return log;
  if (auto marker = write_marker(store, migrated_marker_name, writer); !marker) return marker;
  return keep_legacy(store, writer);
}

Result<void> keep_legacy(const fs::path& store, platform::files::Writer& writer) {
  std::optional<fs::path> chosen;
  // The 64-bit counter can step past the 32-bit maximum without overflow, which lets the loop end
  // when no name is free. Zero stands for the plain backup name, 1 for "tasks.v2.1.json".
  for (std::int64_t counter = 0; counter <= std::numeric_limits<std::int32_t>::max() && !chosen; ++counter) {
    const std::string name = counter == 0 ? std::string(migrated_marker_name)
                                          : "tasks.v2." + std::to_string(counter) + ".json";
    struct stat st {};
    // `lstat` looks at the entry itself, so a name held by a dangling link counts as taken.
    if (::lstat((store / name).c_str(), &st) != 0) chosen = store / name;
  }
  if (!chosen) return std::unexpected(Error::io(std::make_error_code(std::errc::file_exists)));
  // `rename` would silently replace an older backup, which is why an unused name is sought first.
  if (::rename((store / "tasks.json").c_str(), chosen->c_str()) != 0) return std::unexpected(io_from_errno());
  return sync_directory(store, writer);
}

}  // namespace quorb::task
