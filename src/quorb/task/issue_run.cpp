#include "quorb/task/issue_run.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/json_reader.h"

namespace quorb::task::issue_run {

std::optional<Flow> load(const std::filesystem::path& store, std::string_view task) {
  auto bytes = platform::files::read_file(store / "local" / fmt::format("{}.issue.json", task), 64 * 1024 * 1024,
                                          platform::files::Links::refuse, platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  auto value = platform::json::read_text(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto schema = value->find("schema");
  const auto named = value->find("task");
  const auto finished = value->find("finished");
  if (schema == value->end() || !schema->is_string() || *schema != flow_schema) return std::nullopt;
  if (named == value->end() || !named->is_string() || *named != task) return std::nullopt;
  if (finished == value->end() || !finished->is_boolean()) return std::nullopt;
  return Flow{std::string(task), finished->get<bool>()};
}

std::filesystem::path stop_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.issue-stop", task);
}

}  // namespace quorb::task::issue_run
