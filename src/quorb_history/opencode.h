#pragma once
// The mirror of an OpenCode session: OpenCode's SQLite database, read only, into a
// JSON Lines transcript of a header line, one line per message part in message
// order, and one line for each message that ended with an error. Only finished work
// is written: of a message still in progress, its finished parts up to the first
// unfinished one; a later pass goes on from the place the cursor keeps.
//
// Runs on the caller's thread and blocks until done. A database locked by a writer
// is retried for up to 5 seconds on the given clock, then reported.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/sqlite.h"
#include "quorb_history/error.h"

namespace quorb_history::opencode {

// One row of OpenCode's `session` table.
struct Session {
  std::string id;
  std::string directory;
  std::string title;
  std::string version;
  std::optional<std::string> parent_id;
  std::int64_t time_created = 0;  // milliseconds
  std::int64_t time_updated = 0;
  bool archived = false;
};

// Where a transcript stands within a session.
struct Place {
  std::string message;              // the message the transcript reached
  std::optional<std::string> part;  // its last written part
  std::int64_t time = 0;            // the message's time_created
  bool done = false;                // the message is complete and all of it written
  bool operator==(const Place&) const = default;
};

struct Cursor {
  std::optional<Place> place;
  // The session's time_updated when the pass ended with every message complete,
  // else -1 (ignored on input).
  std::int64_t settled_at = -1;
};

struct Pass {
  Cursor cursor;
  std::uint64_t lines = 0;  // written, the header included
  bool reset = false;       // the place named a message that is gone; rewritten
};

// Refuses an invalid session ID (`InvalidInput`) and a session the store lacks
// (`NotFound`); the store's failures are `Store`, the transcript's `Io`.
Result<bool> delegate(const std::filesystem::path& database, std::string_view session_id,
                      const std::filesystem::path& destination,
                      const platform::clock::Clock& clock = platform::clock::real());
Result<std::vector<Session>> sessions(platform::sqlite::Database& db);
Result<Pass> sync(platform::sqlite::Database& db, const Session& session, const std::filesystem::path& transcript,
                  const Cursor& cursor);
// The `error` member of the session's newest message; none when there is none or
// anything cannot be read.
std::optional<nlohmann::ordered_json> last_error(const std::filesystem::path& database, std::string_view session_id,
                                                 const platform::clock::Clock& clock = platform::clock::real());
// "{provider}/{model}" when both are strings, else null.
nlohmann::ordered_json pair(const nlohmann::ordered_json* provider, const nlohmann::ordered_json* model);

}  // namespace quorb_history::opencode
