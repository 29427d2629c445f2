/*
 * Finds and reads a task's publication ledger, a JSON file in the store's `local` folder, and
 * never writes it. `last` relies on `load`, which takes the path from `ledger_path` and hands it
 * to a private reader. A missing, unreadable or malformed file ends as an empty ledger, so callers
 * cannot tell damage from a task that has published nothing.
 */
#include "quorb/task/publish.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/record.h"

namespace quorb::task::publish {

namespace {

// Far above any ledger the issue flow writes; a larger file reads as empty.
constexpr std::size_t publish_ledger_bytes = std::size_t{64} << 20;

std::optional<Ledger> publish_read_ledger(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, publish_ledger_bytes, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  auto value = platform::json::read_text(*bytes, {.keep_duplicates = true});
  if (!value) return std::nullopt;
  namespace record = platform::record;
  Ledger out;
  auto read = record::read(
      *value, {.name = "Ledger"},
      {record::required("schema", out.schema), record::required("task", out.task),
       record::required("publications", out.publications, &quorb_access::review::Publication::list_from_json)});
  if (!read) return std::nullopt;
  return out;
}

}  // namespace

std::filesystem::path ledger_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.publish.json", task);
}

Ledger load(const std::filesystem::path& store, std::string_view task) {
  auto read = publish_read_ledger(ledger_path(store, task));
  // The task named inside the file must match too, so a ledger copied under another task's file
  // name counts as empty.
  if (read && read->schema == ledger_schema && read->task == task) return std::move(*read);
  Ledger empty;
  empty.task = std::string(task);
  return empty;
}

std::optional<quorb_access::review::Publication> last(const std::filesystem::path& store, std::string_view task) {
  Ledger ledger = load(store, task);
  if (ledger.publications.empty()) return std::nullopt;
  return std::move(ledger.publications.back());
}

}  // namespace quorb::task::publish
