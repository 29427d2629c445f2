#pragma once
// The mirror of a Devin session's conversation: Devin's SQLite database, read only,
// into a JSON Lines transcript of a header line and one line per conversation item
// (reasoning, message, tool call, tool result), in conversation order.
//
// Devin keeps a conversation as a tree of message nodes. The mirror follows the
// main chain from its newest node, puts a summarized stretch before the node that
// summarizes it, and leaves out the copies that compaction made of nodes already in
// the transcript. `sync` can extend a transcript in place from the cursor an earlier
// pass returned.
//
// Runs on the caller's thread and blocks until done. A database locked by a writer
// is retried for up to 5 seconds on the given clock, then reported.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/sqlite.h"
#include "quorb_history/error.h"

namespace quorb_history::devin {

// One row of Devin's `sessions` table.
struct Session {
  std::optional<std::int64_t> main_chain_id;
  std::string id;
  std::string working_directory;
  std::string model;
  std::optional<std::string> title;
  std::int64_t created_at = 0;
  std::int64_t last_activity_at = 0;
  bool hidden = false;
  bool engine = false;  // opened by this system's engine
};

// One message node, as the walk needs it.
struct Node {
  std::optional<std::int64_t> parent;
  std::optional<std::int64_t> summarized_from;
  std::optional<std::int64_t> compact_prior;
  bool keep = false;
};
using Nodes = std::unordered_map<std::int64_t, Node>;

// A conversation entry: the node and its origin (the node compaction copied it
// from, followed to its end; itself when it is no copy).
using Entry = std::pair<std::int64_t, std::int64_t>;

// The position of a transcript.
struct Cursor {
  std::string digest;  // of the first `nodes` entries
  std::int64_t last_activity_at = 0;
  std::int64_t main_chain_id = 0;
  std::uint64_t nodes = 0;
  std::uint64_t lines = 0;  // written by the pass, the header included
  bool reset = false;       // an existing transcript no longer matched and was rewritten
};

// "devin/cli/sessions.db" under the data folder (absolute only), else under
// ".local/share" in the home folder.
std::filesystem::path database(const std::filesystem::path& home, const std::optional<std::string>& data_home);

// Mirrors the session into `destination`; whether it changed.
// Refuses an invalid session ID (`InvalidInput`), a session the store lacks or one
// without messages (`NotFound`); the store's failures are `Store`, the
// transcript's `Io`.
Result<bool> delegate(const std::filesystem::path& database, std::string_view session_id,
                      const std::filesystem::path& destination,
                      const platform::clock::Clock& clock = platform::clock::real());

Result<std::vector<Session>> sessions(platform::sqlite::Database& db);
Result<Nodes> nodes(platform::sqlite::Database& db, std::string_view session_id);

namespace conversation {
// Appends the kept nodes of the chain ending at `tip`, oldest first, each
// summarized stretch before the node that summarizes it; tips already walked are
// skipped.
void walk(const Nodes& nodes, std::int64_t tip, std::unordered_set<std::int64_t>& walked,
          std::vector<std::int64_t>& out);
}  // namespace conversation

// SHA-256 over the origins of the first `count` entries (8 bytes each, little
// endian), as 64 lower-case hexadecimal digits.
std::string digest(std::span<const Entry> entries, std::size_t count);

Result<Cursor> sync(platform::sqlite::Database& db, const Session& session, std::int64_t tip,
                    const std::filesystem::path& transcript, const Cursor& cursor);

}  // namespace quorb_history::devin
