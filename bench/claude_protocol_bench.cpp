// Claude Code's standard output, framed and dispatched: a 50 MB transcript of
// mixed lines fed in pipe-sized chunks through the line framer and the line
// reader (target: at least 150 MB/s), and what memory the framing holds (bounded
// by the longest line, not by the transcript).
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter=ClaudeStdout
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

#include "claude_agent_sdk/protocol.h"
#include "nostr/contracts/json.h"
#include "platform/json_reader.h"

namespace {

namespace protocol = claude_agent_sdk::protocol;

constexpr std::size_t transcript_bytes = 50u * 1000u * 1000u;
constexpr std::size_t pipe_chunk = 64u * 1024u;

// Text of about `n` bytes that reads like command output: words, paths, numbers,
// line ends and the odd quote, all of which the JSON writer escapes.
std::string output_text(std::size_t n, std::size_t seed) {
  static const char* const words[] = {"running", "test",     "src/parser.rs:120:", "ok", "FAILED", "\\n", "warning:",
                                      "unused",  "variable", "\\\"depth\\\"",      "=",  "42",     "\\t", "->"};
  std::string out;
  out.reserve(n + 16);
  for (std::size_t i = seed; out.size() < n; ++i) {
    out += words[(i * 7 + seed) % std::size(words)];
    out += (i % 9 == 0) ? "\\n" : " ";
  }
  return out;
}

// One session turn after another: stream events, an assistant turn with a tool
// call, a permission request, a hook callback, the tool result, system events and
// now and then a rate-limit event and a result.
std::string make_transcript(std::size_t target) {
  std::string out;
  out.reserve(target + 64 * 1024);
  const std::string session = "7b1c2d3e-0000-4000-8000-000000000001";
  std::size_t n = 0;
  while (out.size() < target) {
    const std::string uuid = fmt::format("a0000000-0000-4000-8000-{:012}", n++);
    const std::size_t turn = n;
    for (int d = 0; d < 4; ++d) {
      out += fmt::format(
          R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}},"parent_tool_use_id":null,"uuid":"{}","session_id":"{}"}})",
          output_text(40, turn + d), uuid, session);
      out += '\n';
    }
    out += fmt::format(
        R"({{"type":"assistant","message":{{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"{}"}},{{"type":"tool_use","id":"toolu_{}","name":"Bash","input":{{"command":"cargo test -p parser 2>&1 | tail -40","description":"Run the parser tests"}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":3,"cache_creation_input_tokens":4120,"cache_read_input_tokens":11280,"output_tokens":92}}}},"parent_tool_use_id":null,"uuid":"{}","session_id":"{}"}})",
        turn, output_text(600, turn), turn, uuid, session);
    out += '\n';
    out += fmt::format(
        R"({{"type":"control_request","request_id":"req-{}","request":{{"subtype":"can_use_tool","tool_name":"Bash","input":{{"command":"cargo test -p parser 2>&1 | tail -40"}},"permission_suggestions":[{{"type":"addRules","rules":[{{"toolName":"Bash","ruleContent":"cargo test:*"}}],"behavior":"allow","destination":"localSettings"}}],"tool_use_id":"toolu_{}"}}}})",
        turn, turn);
    out += '\n';
    out += fmt::format(
        R"({{"type":"control_request","request_id":"hook-{}","request":{{"subtype":"hook_callback","callback_id":"hook_0","input":{{"session_id":"{}","cwd":"/work/repo","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{{"command":"cargo test"}}}},"tool_use_id":"toolu_{}"}}}})",
        turn, session, turn);
    out += '\n';
    // Tool results vary from a line to several kilobytes.
    const std::size_t result_size = 200 + (turn * 2654435761u) % 12000;
    out += fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}","is_error":false}}]}},"parent_tool_use_id":null,"session_id":"{}","uuid":"{}"}})",
        turn, output_text(result_size, turn), session, uuid);
    out += '\n';
    out += fmt::format(
        R"({{"type":"system","subtype":"task_progress","task_id":"task-{}","description":"Explore the parser","usage":{{"total_tokens":940,"tool_uses":3,"duration_ms":1800}},"last_tool_name":"Grep","uuid":"{}","session_id":"{}"}})",
        turn, uuid, session);
    out += '\n';
    out += R"({"type":"keep_alive"})";
    out += '\n';
    if (turn % 10 == 0) {
      out += fmt::format(
          R"({{"type":"rate_limit_event","rate_limit_info":{{"status":"allowed_warning","resetsAt":1767225600,"rateLimitType":"five_hour","utilization":0.82}},"uuid":"{}","session_id":"{}"}})",
          uuid, session);
      out += '\n';
    }
    if (turn % 25 == 0) {
      out += fmt::format(
          R"({{"type":"result","subtype":"success","is_error":false,"duration_ms":48213,"duration_api_ms":39020,"num_turns":7,"result":"{}","session_id":"{}","total_cost_usd":0.18421,"usage":{{"input_tokens":1022,"cache_creation_input_tokens":4120,"cache_read_input_tokens":90240,"output_tokens":1311}},"modelUsage":{{"claude-sonnet-4-5":{{"inputTokens":122,"outputTokens":1271,"cacheReadInputTokens":90240,"cacheCreationInputTokens":4120,"webSearchRequests":0,"costUSD":0.17921,"contextWindow":200000}}}},"permission_denials":[],"uuid":"{}"}})",
          output_text(300, turn), session, uuid);
      out += '\n';
    }
  }
  return out;
}

const std::string& transcript() {
  static const std::string text = make_transcript(transcript_bytes);
  return text;
}

// Feeds the transcript through a fresh framer in pipe-sized chunks, once per
// iteration, handing every line to `on_line`.
template <class OnLine>
void frame_transcript(benchmark::State& state, OnLine&& on_line) {
  const std::string& text = transcript();
  for (auto _ : state) {
    protocol::LineFramer framer;
    for (std::size_t at = 0; at < text.size(); at += pipe_chunk) {
      framer.feed(std::string_view(text).substr(at, pipe_chunk), on_line);
    }
    framer.finish(on_line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ClaudeStdoutFramingAndDispatch(benchmark::State& state) {
  std::size_t lines = 0;
  std::size_t known = 0;
  std::size_t longest = 0;
  frame_transcript(state, [&](std::string_view line) {
    longest = std::max(longest, line.size());
    auto message = protocol::parse_stdout_line(line);
    ++lines;
    if (message && (!message->sdk() || message->sdk()->known())) ++known;
    benchmark::DoNotOptimize(message);
  });
  // What the framer holds between reads never exceeds the longest line.
  std::size_t held = 0;
  protocol::LineFramer framer;
  const std::string& text = transcript();
  for (std::size_t at = 0; at < text.size(); at += pipe_chunk) {
    framer.feed(std::string_view(text).substr(at, pipe_chunk), [](std::string_view) {});
    held = std::max(held, framer.pending_size());
  }
  state.counters["lines"] = static_cast<double>(lines / state.iterations());
  state.counters["read_as_records"] = static_cast<double>(known / state.iterations());
  state.counters["longest_line"] = static_cast<double>(longest);
  state.counters["most_held_by_framer"] = static_cast<double>(held);
}
BENCHMARK(ClaudeStdoutFramingAndDispatch)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The two JSON text readers alone over the same lines, for comparison: the line
// reader tries the strict one first and gives the lenient one what it refuses.
void ClaudeStdoutLenientJsonOnly(benchmark::State& state) {
  frame_transcript(state, [](std::string_view line) { benchmark::DoNotOptimize(platform::json::read_text(line)); });
}
BENCHMARK(ClaudeStdoutLenientJsonOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void ClaudeStdoutStrictJsonOnly(benchmark::State& state) {
  frame_transcript(state,
                   [](std::string_view line) { benchmark::DoNotOptimize(nostr::contracts::json::parse_strict(line)); });
}
BENCHMARK(ClaudeStdoutStrictJsonOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The framing alone: cutting lines without reading them.
void ClaudeStdoutFramingOnly(benchmark::State& state) {
  std::size_t lines = 0;
  frame_transcript(state, [&](std::string_view line) { lines += !line.empty(); });
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(ClaudeStdoutFramingOnly)->Unit(benchmark::kMillisecond);

}  // namespace
