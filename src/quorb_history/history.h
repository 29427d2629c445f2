#pragma once
// Transcripts of outside agents' own session histories, kept beside a task as JSON
// Lines files "{task}.delegate.{agent}.{session}.jsonl": the agents the system
// names, the file name, the staging files, and how a freshly built transcript is
// settled onto the one already kept (appended when it only grew, left alone when
// unchanged, replaced whole otherwise). The Devin and OpenCode mirrors
// (quorb_history/devin.h, quorb_history/opencode.h) build the transcripts.
//
// Everything runs on the caller's thread and blocks until done; errors are
// `quorb_history::Error`s (quorb_history/error.h).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/sqlite.h"
#include "quorb_history/error.h"

namespace quorb_history {

// The outside agents whose sessions the system records.
enum class Harness { Codex, Claude, Quorb, Opencode, Devin };
std::string_view to_string(Harness harness);

namespace delegate {

// "{task}.delegate.{agent}.{session}.jsonl"; none for an agent without a history
// mirror, a task id that is not 64 hexadecimal digits, or an invalid session id.
std::optional<std::string> file_name(std::string_view task, Harness harness, std::string_view session_id);

// Settles the fresh transcript onto the destination: unchanged (false) when they
// hold the same bytes, the missing tail appended when the destination is a prefix,
// else the fresh file renamed over it and the folder synced (true when the
// destination changed). Each file is read whole up to 256 MiB; a larger
// destination is replaced, a larger fresh file is refused.
Result<bool> settle(const std::filesystem::path& fresh, const std::filesystem::path& destination);

// `path` with the extension of its file name replaced by "{stage}-{pid}".
std::filesystem::path staging(const std::filesystem::path& path, std::string_view stage);

// Stores the bytes at `path`, private (0600), through the platform's atomic writer
// with a "tmp-{pid}" temporary file: synced, renamed into place, folder synced;
// "cannot write {}: {}".
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// Sets the modification time of an existing file to `millis` after the Unix epoch;
// a negative time and every failure do nothing.
void touch(const std::filesystem::path& path, std::int64_t millis);
// Appends lines to an existing transcript (not through a link), durably and whole
// or not at all, and makes it private (0600): "cannot append to {}: {}".
Result<void> append(const std::filesystem::path& path, std::string_view bytes);
// Whether `path` is an existing regular file (links followed).
bool is_regular(const std::filesystem::path& path);

// Opens an agent's store read-only ("cannot open {}: {}") with a 5-second busy
// time-out on `clock`.
Result<platform::sqlite::Database> open_store(const std::filesystem::path& database,
                                              const platform::clock::Clock& clock);

// The last steps of a mirror: `pass` builds the whole transcript into the fresh
// staging file of `destination`, which is then settled onto it and given the
// modification time `millis`. Whether the destination changed.
using Pass = std::function<Result<void>(const std::filesystem::path& fresh)>;
Result<bool> publish(const std::filesystem::path& destination, const Pass& pass, std::int64_t millis);

// The session id rules of the agents with a history mirror.
bool devin_session_id(std::string_view id);
bool opencode_session_id(std::string_view id);

}  // namespace delegate

namespace engine {
// The engine's own OpenCode database in OpenCode's data folder.
std::filesystem::path opencode_database(const std::filesystem::path& folder);
}  // namespace engine

// JSON as the mirrors read it from the agents' stores and write it to transcripts.
namespace json_lines {
// A stored JSON text as a value (a key given twice keeps its later value); text
// that is not JSON is null.
nlohmann::ordered_json parsed(std::string_view text);
// The member `key` of an object; null for anything else or a missing member.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key);
// A copy of the value, JSON null for none.
nlohmann::ordered_json copy_or_null(const nlohmann::ordered_json* value);
// The compact text of a value (invalid UTF-8 replaced).
std::string compact(const nlohmann::ordered_json& value);
}  // namespace json_lines

// `time` × 1000, stopping at the signed 64-bit limits.
std::int64_t millis(std::int64_t seconds);

}  // namespace quorb_history
