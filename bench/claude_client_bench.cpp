// The Claude client against the scripted claude child (tests/support/fake_claude):
// 100,000 assistant lines of about 1 KiB through reader, router and stream; 1,000
// tool permission requests in turn, answered by an in-process handler; and the
// sandbox merge over settings of 10,000 keys. The timed span starts once the query
// is up (the child's start and the initialize exchange are not counted).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "claude_agent_sdk/options.h"
#include "claude_agent_sdk/query.h"

namespace {

using Json = nlohmann::ordered_json;

// Owns a fresh temporary directory and deletes it with all its contents when it goes out of scope.
// Pass it by reference: a copy would hold the same path and remove the directory when the copy
// dies.
struct ClaudeScratch {
  std::filesystem::path path;
  ClaudeScratch() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // string rather than a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellumbrix-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ClaudeScratch() { std::filesystem::remove_all(path); }
};

// Tries the PATH entries from left to right and returns the first executable `node`: with "/a:/b"
// that is /a/node, then /b/node. An unset or empty PATH, or one without a match, gives the fixed
// fallback, which is not checked.
std::string node_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "/usr/bin/node";
}

// Spliced unquoted into the steps as the last line the child prints, so it must stay a valid JSON
// object.
const std::string kBenchResult =
    R"J({"type":"result","subtype":"error_max_turns","is_error":true,"duration_ms":1,"duration_api_ms":1,"num_turns":1,"session_id":"s","total_cost_usd":0,"usage":{},"modelUsage":{},"permission_denials":[],"errors":[],"uuid":"u"})J";

// Writes the child's script: answer initialize, await the user message, run `middle`, print the
// result. `middle` must be complete JSON steps without a leading or trailing comma. Each call
// overwrites the same steps.json.
claude_agent_sdk::options::QueryOptions options_for(const ClaudeScratch& scratch, const std::string& middle) {
  const auto steps = scratch.path / "steps.json";
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // child is started with it.
  std::ofstream(steps) << R"([{"expect": {"type": "control_request", "subtype": "initialize"}, "as": "init"},
      {"answer": {"to": "init", "response": {}}}, {"expect": {"type": "user"}}, )"
                       << middle << R"(, {"print": )" << kBenchResult << "}]";
  claude_agent_sdk::options::QueryOptions options;
  options.executable = {
      std::filesystem::path(PELLUMBRIX_SOURCE_DIR) / "tests/support/fake_claude/fake_claude.js", node_on_path(), {}};
  options.env = std::map<std::string, std::string>{{"FAKE_CLAUDE_STEPS", steps.string()}};
  return options;
}

// Counts everything before StreamEnd, which is itself left out.
std::size_t drain_stream(claude_agent_sdk::query::Query& query) {
  std::size_t items = 0;
  while (!std::holds_alternative<claude_agent_sdk::query::StreamEnd>(query.next())) ++items;
  return items;
}

void ClaudeQueryStreamsAssistantLines(benchmark::State& state) {
  constexpr int kLines = 100'000;
  ClaudeScratch scratch;
  // The JSON around the text adds about 180 bytes, which brings a line to roughly 1,060.
  const std::string text(880, 'x');
  const std::string line = fmt::format(
      R"({{"type":"assistant","message":{{"id":"m","type":"message","role":"assistant","model":"m","content":[{{"type":"text","text":"{}"}}]}},"parent_tool_use_id":null,"uuid":"u","session_id":"s"}})",
      text);
  const std::string middle = fmt::format(R"({{"print_repeat": {{"line": {}, "count": {}}}}})", line, kLines);
  for (auto _ : state) {
    auto query = claude_agent_sdk::query::Query::create("go", options_for(scratch, middle));
    if (!query) {
      state.SkipWithError(query.error().message().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t items = drain_stream(*query);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The extra one is the closing result: 100,000 assistant lines make 100,001 items.
    if (items != kLines + 1) state.SkipWithError("lost lines");
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
// Manual time reports only what SetIterationTime was given, which keeps the child's start out of
// the figure.
BENCHMARK(ClaudeQueryStreamsAssistantLines)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void ClaudeQueryAnswersPermissions(benchmark::State& state) {
  ClaudeScratch scratch;
  const std::string middle =
      R"({"requests": {"count": 1000, "body": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "ls"}, "tool_use_id": "t"}}})";
  auto handler = std::make_shared<claude_agent_sdk::permissions::CallbackPermissionHandler>(
      [](std::string, claude_agent_sdk::protocol::JsonValue input, std::string,
         claude_agent_sdk::permissions::PermissionContext, std::stop_token) -> claude_agent_sdk::permissions::Decision {
        // Allows the call with its input unchanged. The handler keeps no state, so one instance
        // serves all iterations.
        return claude_agent_sdk::protocol::control::PermissionResult::allow(std::move(input));
      });
  for (auto _ : state) {
    auto query = claude_agent_sdk::query::Query::create("go", options_for(scratch, middle), handler);
    if (!query) {
      state.SkipWithError(query.error().message().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    drain_stream(*query);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
// One iteration covers 1,000 requests, so a reading in milliseconds is also the average
// microseconds per request.
BENCHMARK(ClaudeQueryAnswersPermissions)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void ClaudeSandboxMergeOverManyKeys(benchmark::State& state) {
  // A sandbox of 10,000 settings, half of them set again by the options, with
  // nested objects and deny lists among them.
  Json base = Json::object();
  Json overlay = Json::object();
  for (int i = 0; i < 10'000; ++i) {
    base[fmt::format("setting{}", i)] = i % 10 == 0 ? Json::object({{"mode", "a"}, {"level", i}}) : Json(i);
    // Multiples of 10 are even, so each nested object meets an overlay object: setting10 pairs
    // mode "a", level 10 with level -10 alone. setting12 pairs two plain numbers, and setting11 is
    // only in the base.
    if (i % 2 == 0) overlay[fmt::format("setting{}", i)] = i % 10 == 0 ? Json::object({{"level", -i}}) : Json(-i);
  }
  base["filesystem"] = Json::object({{"denyRead", Json::array({"/a", "/b"})}});
  // "/b" is in both lists, so the merge meets a duplicate as well as new entries.
  overlay["filesystem"] = Json::object({{"denyRead", Json::array({"/b", "/c"})}});
  for (auto _ : state) {
    Json merged = claude_agent_sdk::options::merge_sandbox_at(&base, overlay, "");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(ClaudeSandboxMergeOverManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace
