#pragma once
// Migration from the legacy layout, which kept all of a project's tasks in one
// document "tasks.json" beside "tasks.lock", to one task file per task.
//
// The legacy document is never trusted: `read_document` replays every retained
// command and owner record from nothing and refuses the document at the first
// disagreement. Only then does `migrate` write every task file under its
// temporary name, rename them all into place, read each back through the task-file
// reader, write the identity log and the marker ("migrated_from": "tasks.v2.json"),
// and last move the legacy document to its backup name ("tasks.v2.json", else the
// first free "tasks.v2.N.json"). The document is untouched until the marker is
// durable, so an interrupted migration is simply run again by the next opening,
// and one interrupted after the marker is finished by `keep_legacy`.
//
// Store opening calls these under the store lock (quorb/task/store.h); they take no
// lock of their own. Writes and flushes go through the `Writer` given.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/task/command.h"
#include "quorb/task/error.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/record.h"

namespace quorb::task {

inline constexpr std::string_view legacy_inbox_schema = "velquarine.quorb.task-store.v1";
inline constexpr std::string_view legacy_store_schema = "velquarine.quorb.task-store.v2";

// The legacy task document, read closed ("host_events" may be left out).
struct Document {
  std::string schema;
  std::uint64_t sequence = 0;  // retained commands plus owner records
  TaskMap tasks;
  std::vector<Accepted> commands;
  std::vector<owner::Record> host_events;

  static Read<Document> from_json(const Json& value);
};

// Reads "tasks.json" of `store` and proves it against its own journal.
Result<Document> read_document(const std::filesystem::path& store);

// Converts the legacy store in `store` to the current layout.
Result<void> migrate(const std::filesystem::path& store,
                     platform::files::Writer& writer = platform::files::system_writer(),
                     const platform::clock::Clock& clock = platform::clock::real());

// Moves "tasks.json" to its backup name and flushes the directory.
Result<void> keep_legacy(const std::filesystem::path& store,
                         platform::files::Writer& writer = platform::files::system_writer());

}  // namespace quorb::task
