/*
 * Turns a task's records into compact JSON bytes and back, and rebuilds a task from its journal
 * before handing it out. A read goes from bounded bytes to a strict JSON value, then to records,
 * then through a replay whose result must equal the stored task. A write checks each value against
 * the strict reader's limits while its text is appended. The store functions around this create
 * the directory's parts, check them, and clear away an interrupted write. They share no state in
 * memory, so the order in which files are replaced on disk carries the guarantees.
 */
#include "quorb/task/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/task/fields.h"
#include "quorb/task/files.h"

namespace quorb::task {

namespace fs = std::filesystem;
namespace record = platform::record;

namespace {

// Equals 2^53 - 1, up to which a double holds each integer exactly.
constexpr std::uint64_t largest_strict_integer = 9'007'199'254'740'991ULL;
constexpr std::size_t strict_nesting = 64;

// The strict reader reads the compact text of `value` back as the same value: every
// integer within ±(2^53 - 1), every float finite, every text and key UTF-8, arrays
// and objects nested at most 64 deep.
bool strict_reader_reads_back(const Json& value, std::size_t depth) {
  // `depth` counts the containers already around `value`, so a root value starts at 0. An object
  // or array met at depth 63 is the 64th level and passes; one at depth 64 would be the 65th and
  // is refused. Scalars add no level.
  switch (value.type()) {
    case Json::value_t::object:
      if (depth + 1 > strict_nesting) return false;
      for (const auto& [key, member] : value.items()) {
        if (!platform::text::is_utf8(key) || !strict_reader_reads_back(member, depth + 1)) return false;
      }
      return true;
    case Json::value_t::array:
      if (depth + 1 > strict_nesting) return false;
      for (const auto& element : value) {
        if (!strict_reader_reads_back(element, depth + 1)) return false;
      }
      return true;
    case Json::value_t::string: return platform::text::is_utf8(value.get_ref<const std::string&>());
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() <= largest_strict_integer;
    // The bound is cast to signed so that both sides compare as signed numbers. Compared with the
    // unsigned constant, -1 would convert to a huge value and be refused.
    case Json::value_t::number_integer: {
      const std::int64_t n = value.get<std::int64_t>();
      return n >= -static_cast<std::int64_t>(largest_strict_integer) &&
             n <= static_cast<std::int64_t>(largest_strict_integer);
    }
    // JSON has no spelling for NaN or infinity, so such a float could not come back as the same
    // value.
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    // Neither kind has a JSON text form. Null and booleans take the default branch and pass.
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    default: return true;
  }
}

Read<Accepted> accepted_from_json(const Json& value) { return Accepted::from_json(value); }
Read<owner::Record> owner_record_from_json(const Json& value) { return owner::Record::from_json(value); }

// The reader's message travels in the error, but `read_identities` replaces it with its own fixed
// sentence.
Read<Identity> identity_line(std::string_view line) {
  auto value = platform::json::read_text(line, {.keep_duplicates = true});
  if (!value) return std::unexpected(std::move(value.error().message));
  return Identity::from_json(*value);
}

// The replay of one task file's journal: the table it builds and what it has seen.
struct JournalReplay {
  // Borrowed from the caller, whose string must outlive the replay.
  std::string_view task_id;
  // Starts empty and is changed by the transitions, so what it holds at the end comes from the
  // journal alone and not from the stored task.
  TaskMap table;
  std::set<std::string, std::less<>> command_ids;

  // Derives the receipt again from the retained request bytes and compares it with the stored one.
  // An error can leave `table` and `command_ids` partly advanced, so the replay must be abandoned
  // after it, as `replay_journal` does.
  Result<void> command(const Accepted& entry) {
    auto command = parse_command(entry.request);
    if (!command) return std::unexpected(Error::corrupt("the retained task command is invalid"));
    if (command->task_id != task_id) return std::unexpected(Error::corrupt("the task journal names another task"));
    // `insert` reports false when the identity is already in the set, so one lookup both tests and
    // records it. The test comes before the transition, so a repeated command never reaches the
    // table.
    if (!command_ids.insert(command->command_id).second) {
      return std::unexpected(Error::corrupt("the task file repeats a command identity"));
    }
    const std::string digest = nostr::contracts::json::digest_bytes(entry.request);
    // The sequence handed in is the stored receipt's own, so the comparison below is no proof of
    // its position. The ordering checks in `replay_journal` cover that.
    auto receipt = transition(*command, digest, entry.receipt.sequence, table);
    if (!receipt) return std::unexpected(Error::corrupt("the task command history contains an invalid transition"));
    if (*receipt != entry.receipt) {
      return std::unexpected(Error::corrupt("the task receipt does not match its command and transition"));
    }
    return {};
  }

  // An owner record has no receipt to compare. Its effect is proven by the transition accepting it
  // and by the final comparison of the table with the stored task.
  Result<void> event(const owner::Record& entry) {
    if (entry.task_id != task_id) return std::unexpected(Error::corrupt("the task journal names another task"));
    if (!owner::transition(entry, table)) {
      return std::unexpected(Error::corrupt("the task event history contains an invalid transition"));
    }
    return {};
  }
};

// Replays commands and owner records merged by sequence number.
Result<void> replay_journal(const TaskFile& file, std::string_view task_id) {
  JournalReplay replay;
  replay.task_id = task_id;
  std::size_t next_command = 0;
  std::size_t next_event = 0;
  std::uint64_t last = 0;
  while (next_command < file.commands.size() || next_event < file.host_events.size()) {
    const bool commands_left = next_command < file.commands.size();
    const bool events_left = next_event < file.host_events.size();
    bool take_command = commands_left;
    if (commands_left && events_left) {
      const std::uint64_t a = file.commands[next_command].receipt.sequence;
      const std::uint64_t b = file.host_events[next_event].sequence;
      // Commands and owner records share one numbering, so a tie leaves no order between the two
      // and is refused before either is applied.
      if (a == b) return std::unexpected(Error::corrupt("the task journal is out of order"));
      take_command = a < b;
    }
    const std::uint64_t sequence = take_command ? file.commands[next_command].receipt.sequence
                                                : file.host_events[next_event].sequence;
    // `last` starts at 0, so sequence 0 is refused and numbers must rise strictly. Gaps pass this
    // test: 1 followed by 5 is accepted here.
    if (sequence <= last) return std::unexpected(Error::corrupt("the task journal is out of order"));
    last = sequence;
    auto applied = take_command ? replay.command(file.commands[next_command++])
                                : replay.event(file.host_events[next_event++]);
    if (!applied) return applied;
  }
  // Exactly one task must result, under the expected id and equal to the stored one. An empty
  // journal leaves the table empty and is refused here. The size test must come first, since
  // `begin()` of an empty table may not be dereferenced.
  if (replay.table.size() != 1 || replay.table.begin()->first != task_id || replay.table.begin()->second != file.task) {
    return std::unexpected(Error::corrupt("the task state does not match its command history"));
  }
  return {};
}

}  // namespace

// --- records ---

std::string Marker::compact() const {
  Json out = Json::object();
  out["schema"] = schema;
  if (migrated_from) out["migrated_from"] = *migrated_from;
  return platform::json::compact(out);
}

// Checks the shape of the marker but not which schema it names; `validate_initialized` compares
// that, so the two cases give different errors.
Read<Marker> Marker::from_json(const Json& value) {
  Marker out;
  auto r = record::read(value, {.name = "Marker", .positional = false, .deny_unknown = true},
                        {record::required("schema", out.schema), record::optional("migrated_from", out.migrated_from)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string Identity::line() const {
  Json out = Json::object();
  out["command_id"] = command_id;
  out["task_id"] = task_id;
  out["submit"] = submit;
  if (digest) out["digest"] = *digest;
  std::string text = platform::json::compact(out);
  // The line feed marks the line as complete. `read_identities` ignores whatever follows the last
  // one, so a line cut short before its feed does not count as an accepted identity.
  text.push_back('\n');
  return text;
}

Read<Identity> Identity::from_json(const Json& value) {
  Identity out;
  auto r = record::read(value, {.name = "Identity", .positional = false, .deny_unknown = true},
                        {record::required("command_id", out.command_id), record::required("task_id", out.task_id),
                         record::required("submit", out.submit), record::optional("digest", out.digest)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json TaskFile::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["task"] = task.to_json();
  Json list = Json::array();
  for (const auto& entry : commands) list.push_back(entry.to_json());
  out["commands"] = std::move(list);
  // Leaving the member out matches `from_json`, where it is defaulted, so an empty list is read
  // back as an empty list.
  if (!host_events.empty()) {
    Json events = Json::array();
    for (const auto& entry : host_events) events.push_back(entry.to_json());
    out["host_events"] = std::move(events);
  }
  return out;
}

Read<TaskFile> TaskFile::from_json(const Json& value) {
  TaskFile out;
  auto r = record::read(value, {.name = "TaskFile", .positional = false, .deny_unknown = true},
                        {record::required("schema", out.schema), record::required("task", out.task, &Task::from_json),
                         record::required("commands", out.commands,
                                          [](const Json& v) { return record::list<Accepted>(v, accepted_from_json); }),
                         record::defaulted("host_events", out.host_events, [](const Json& v) {
                           return record::list<owner::Record>(v, owner_record_from_json);
                         })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Looks only at the last entry of each list, which is enough because both rise in sequence, as the
// replay demands. Receipts ending at 4 and owner records ending at 3 give 5; two empty lists give
// 1.
std::uint64_t TaskFile::next_sequence() const {
  const std::uint64_t last_receipt = commands.empty() ? 0 : commands.back().receipt.sequence;
  const std::uint64_t last_record = host_events.empty() ? 0 : host_events.back().sequence;
  return std::max(last_receipt, last_record) + 1;
}

// The member names, their order and the omission of an empty `host_events` are written by hand
// here and must stay in step with `TaskFile::to_json` and `TaskFile::from_json`. A member added in
// one place only would be lost or refused on reading.
Result<std::string> encode_task_file(const TaskFile& file) {
  // Member by member, each record's value built and written on its own: the same
  // text as the whole value written at once, without holding the whole value.
  std::string out;
  // Once false it stays false: the loops stop early, and the text built so far is dropped at the
  // end.
  bool readable = platform::text::is_utf8(file.schema);
  auto append_member = [&](const Json& value, std::size_t depth) {
    readable = readable && strict_reader_reads_back(value, depth);
    platform::json::append_compact(out, value);
  };
  out += "{\"schema\":";
  platform::json::append_string(out, file.schema);
  out += ",\"task\":";
  // The depth is the number of containers already opened by hand: 1 for the task, inside the outer
  // object, and 2 for a journal entry, inside the outer object and its array. A wrong number here
  // would shift the nesting limit away from what the reader counts.
  append_member(file.task.to_json(), 1);
  out += ",\"commands\":[";
  for (std::size_t i = 0; i < file.commands.size() && readable; ++i) {
    if (i != 0) out += ',';
    append_member(file.commands[i].to_json(), 2);
  }
  out += ']';
  if (!file.host_events.empty()) {
    out += ",\"host_events\":[";
    for (std::size_t i = 0; i < file.host_events.size() && readable; ++i) {
      if (i != 0) out += ',';
      append_member(file.host_events[i].to_json(), 2);
    }
    out += ']';
  }
  out += '}';
  if (!readable) return std::unexpected(Error::corrupt("the task file could not be encoded"));
  return out;
}

// --- the store's parts ---

Result<void> initialize(const fs::path& store, platform::files::Writer& writer) {
  if (auto task = task_directory(store, writer); !task) return std::unexpected(std::move(task.error()));
  if (auto log = replace_file(store, "identities.log", "", writer); !log) return log;
  return write_marker(store, std::nullopt, writer);
}

Result<void> write_marker(const fs::path& store, std::optional<std::string_view> migrated_from,
                          platform::files::Writer& writer) {
  Marker marker;
  if (migrated_from) marker.migrated_from = std::string(*migrated_from);
  // Checked before the text is built, because `migrated_from` comes from the caller and may hold
  // any bytes.
  if (!platform::text::is_utf8(marker.schema) ||
      (marker.migrated_from && !platform::text::is_utf8(*marker.migrated_from))) {
    return std::unexpected(Error::corrupt("the task store marker could not be encoded"));
  }
  return replace_file(store, "store.json", marker.compact(), writer);
}

Result<void> validate_initialized(const fs::path& store) {
  auto fd = private_open(store / "store.json", false, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_bounded(fd->get(), max_marker_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto value = nostr::contracts::json::parse_strict_bounded(*bytes, max_marker_bytes);
  if (!value) return std::unexpected(Error::corrupt("the task store marker is not strict JSON"));
  // The shape is tested before the schema name, so a marker with unknown members is reported as
  // corrupt even when it also names another schema.
  auto marker = Marker::from_json(*value);
  if (!marker) return std::unexpected(Error::corrupt("the task store marker does not match its schema"));
  if (marker->schema != store_schema) return std::unexpected(Error::unsupported_schema());

  const fs::path task = store / "task";
  struct stat st {};
  if (::lstat(task.c_str(), &st) != 0) {
    return std::unexpected(Error::corrupt("the task directory is missing from an initialized store"));
  }
  if (::lstat(task.c_str(), &st) != 0) return std::unexpected(io_from_errno());
  // `lstat` does not follow links, so a symbolic link to a directory fails the directory test. The
  // mask 077 covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return std::unexpected(Error::unsafe_path());

  auto log = regular_or_absent(store / "identities.log");
  if (!log) return std::unexpected(std::move(log.error()));
  // Only the presence of the log is settled here; its lines are checked when `read_identities`
  // runs.
  if (!*log) return std::unexpected(Error::corrupt("the command identity log is missing from an initialized store"));
  return {};
}

Result<void> discard_pending(const fs::path& store, platform::files::Writer& writer) {
  const fs::path pending = store / ".tasks.pending";
  struct stat st {};
  // `lstat` describes the entry itself, so a symbolic link of this name is refused below and
  // neither followed nor removed. With no entry there is nothing to flush, and the call succeeds
  // at once.
  if (::lstat(pending.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_from_errno());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::unsafe_path());
  if (::unlink(pending.c_str()) != 0) return std::unexpected(io_from_errno());
  // Without the flush, a crash could bring the removed name back.
  return sync_directory(store, writer);
}

Result<Identities> read_identities(const fs::path& store) {
  auto fd = private_open(store / "identities.log", false, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_bounded(fd->get(), max_identity_log_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view text = *bytes;
  // A log of 100 bytes whose last line feed is at offset 79 gives a `complete_length` of 80, and
  // the 20 bytes after it are left unread. With no line feed at all the result is empty with
  // length 0.
  const std::size_t last_feed = text.rfind('\n');
  Identities out;
  if (last_feed == std::string_view::npos) return out;
  out.complete_length = last_feed + 1;
  std::string_view rest = text.substr(0, out.complete_length);
  while (!rest.empty()) {
    // `rest` ends in a line feed whenever it is not empty, so `find` always succeeds here and
    // `feed + 1` stays within the view.
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
    // Empty lines yield no identity but still count in `complete_length`.
    if (line.empty()) continue;
    auto identity = identity_line(line);
    // One invalid whole line refuses the entire log, unlike a partial tail, which is ignored. A
    // missing digest is accepted; one that is present must be lower case and carry its prefix.
    if (!identity || !identifier(identity->command_id, false) || !identifier(identity->task_id, false) ||
        (identity->digest && !platform::digest::Sha256::parse(*identity->digest, platform::digest::Case::lower,
                                                              platform::digest::Prefix::required))) {
      return std::unexpected(Error::corrupt("the command identity log has an invalid line"));
    }
    out.identities.push_back(std::move(*identity));
  }
  return out;
}

Result<std::optional<std::string>> task_file_bytes(const fs::path& path, const platform::clock::Clock& clock) {
  constexpr int replaced_retries = 200;
  for (int attempt = 0;; ++attempt) {
    auto fd = private_open(path, false, false);
    if (fd) {
      auto bytes = read_bounded(fd->get(), max_task_file_bytes);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return std::optional<std::string>(std::move(*bytes));
    }
    // Absence is an ordinary answer and not an error, so it returns an empty optional without any
    // retry.
    if (fd.error().kind() == Error::Kind::Io && fd.error().io_error() == std::errc::no_such_file_or_directory) {
      return std::optional<std::string>();
    }
    if (fd.error().kind() != Error::Kind::UnsafePath) return std::unexpected(std::move(fd.error()));
    // A writer may have renamed a new file over this one between the open and the
    // identity test: look again while the path still names a regular file.
    struct stat st {};
    // `attempt` starts at 0 and the loop gives up at 200, which makes at most 201 opens and 200
    // pauses of 1 ms, about 0.2 seconds of waiting. A path that no longer names a regular file
    // ends the loop at once.
    if (attempt >= replaced_retries || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(Error::unsafe_path());
    }
    clock.sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

// Steps 2 on of proving a task file, from its strictly read value (released as soon
// as the records are read, so the value and the records are never held with the
// bytes as well).
Result<TaskFile> prove_task_file(Json value, std::string_view task_id) {
  TaskFile file;
  {
    auto read = TaskFile::from_json(value);
    // Swapping with a temporary frees the JSON tree right here, before the replay builds its own
    // table. This is sound because the records in `read` are already built.
    Json().swap(value);
    if (!read) return std::unexpected(Error::corrupt("the task file does not match the closed store schema"));
    file = std::move(*read);
  }
  if (file.schema != task_file_schema) return std::unexpected(Error::unsupported_schema());
  if (file.task.task_id != task_id) return std::unexpected(Error::corrupt("the task file names another task"));
  // Checked before the replay, so its work is bounded: 2,048 commands pass and 2,049 are refused.
  if (file.commands.size() > max_task_commands || file.host_events.size() > max_owner_records) {
    return std::unexpected(Error::limit_exceeded());
  }
  if (auto replayed = replay_journal(file, task_id); !replayed) return std::unexpected(std::move(replayed.error()));
  return file;
}

}  // namespace

Result<std::optional<TaskFile>> read_task_file(const fs::path& path, std::string_view task_id,
                                               const platform::clock::Clock& clock) {
  auto bytes = task_file_bytes(path, clock);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<TaskFile>();
  auto value = nostr::contracts::json::parse_strict_bounded(**bytes, max_task_file_bytes);
  // Assigning an empty string could keep the buffer; the swap gives up to 16 MiB back before the
  // records are built. Nothing below may use the bytes again.
  std::string().swap(**bytes);
  if (!value) return std::unexpected(Error::corrupt("the task file is not strict JSON"));
  auto file = prove_task_file(std::move(*value), task_id);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<TaskFile>(std::move(*file));
}

// Takes a view, so the caller's bytes stay in memory throughout the proof, whereas
// `read_task_file` releases its own copy after parsing.
Result<TaskFile> parse_task_file(std::string_view bytes, std::string_view task_id) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, max_task_file_bytes);
  if (!value) return std::unexpected(Error::corrupt("the task file is not strict JSON"));
  return prove_task_file(std::move(*value), task_id);
}

}  // namespace quorb::task
