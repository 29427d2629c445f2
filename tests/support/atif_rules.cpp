/*
 * Runs a node script over an ATIF document and turns its output into a list of problems, and
 * builds such documents by sending steps through a log on disk. `problems` puts its own failures
 * in the same list as broken rules, so a test that expects an empty list also fails when the check
 * could not run. `logged_document` likewise returns a failure as a one-key JSON object in place of
 * the document.
 */
#include "support/atif_rules.h"

#include <fmt/format.h>

#include <chrono>

#include "atif/log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace test_support::atif_rules {

std::vector<std::string> problems(const nlohmann::ordered_json& document) {
  const std::string dir = std::string(source_dir) + "/tests/atif/node";
  if (!std::filesystem::exists(dir + "/node_modules/ajv")) {
    return {fmt::format("the validator's packages are missing in {}: run scripts/setup", dir)};
  }
  TempDir temp;
  // Strict handling throws on text that is not valid UTF-8; the other modes would alter it, and
  // the script would judge a different document.
  const auto file = temp.write("document.json",
                               document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
  platform::process::Command command("node");
  command.arg(dir + "/validate.mjs").arg(file.string()).current_dir(dir).inherit_env();
  command.standard_output(platform::process::Stdio::Pipe).standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  if (!child) return {fmt::format("can't start node for {}/validate.mjs: {}", dir, child.error().message())};
  std::string out, err;
  platform::process::Wait how;
  how.stdout_end = true;
  how.stderr_end = true;
  how.on_stdout = [&out](std::string_view chunk) { out.append(chunk); };
  how.on_stderr = [&err](std::string_view chunk) { err.append(chunk); };
  // Only a broken setup comes near the bound.
  how.deadline = platform::clock::real().now() + std::chrono::seconds(120);
  auto waited = child->wait(how);
  // The child is killed and reaped before this return too, so no node process outlives the call.
  if (!waited || !waited->done) {
    child->kill();
    (void)child->reap();
    return {fmt::format("the validator did not finish: {}", err)};
  }
  auto status = child->reap();
  if (!status || !status->success()) return {fmt::format("the validator failed: {}{}", out, err)};
  std::vector<std::string> found;
  // With the file `/t/document.json`, the line `/t/document.json: bad id` becomes `bad id`. A line
  // without the prefix is kept whole.
  const std::string prefix = file.string() + ": ";
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline must end the loop here: `npos + 1` wraps to 0 and would yield
    // the same text again.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (!line.empty()) found.emplace_back(line);
  }
  return found;
}

nlohmann::ordered_json logged_document(const std::filesystem::path& folder, const atif::document::Session& session,
                                       const std::vector<atif::document::Step>& steps) {
  const auto path = folder / "run.atif.jsonl";
  auto log = atif::log::Log::create_at(path, session);
  if (!log) return {{"unwritten", log.error().message()}};
  for (const auto& step : steps) {
    if (auto appended = log->append(step); !appended) return {{"unwritten", appended.error().message()}};
  }
  if (auto finished = log->finish("ended"); !finished) return {{"unwritten", finished.error().message()}};
  auto recording = atif::log::read(path);
  if (!recording) return {{"unread", recording.error().message()}};
  return recording->document();
}

atif::document::Session test_session() {
  return atif::document::Session::opening("run-1", "m1", "tests", "/work/repo", "1.0.0");
}

}  // namespace test_support::atif_rules
