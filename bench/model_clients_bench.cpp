// The Responses event-stream reader over a recorded stream of small deltas, and
// building and writing a long OpenRouter chat request.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter='EventStream|ChatRequest'
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "codex_transport/codex.h"
#include "openrouter/openrouter.h"

namespace {

// About 10 MB of server-sent events as the Codex backend streams a long answer:
// one text delta of a word or two per event, then the output item and completion.
// `item_id` is as long as the service's own ids (`long_ids`) or a short stand-in.
std::string delta_stream(bool long_ids) {
  const std::string item_id = long_ids ? "msg_68a1f0c2e4d88190b0f3c5e9d2a7b6c40e1f2a3b4c5d6e7f" : "msg_0a1b2c3d4e5f";
  std::string out;
  out.reserve(10'600'000);
  const char* words[] = {"the ",    "model ",       "streams ",      "small ",
                         "deltas ", "caf\xC3\xA9 ", "\xE2\x82\xAC ", "{\\\"a\\\":1} "};
  for (std::size_t i = 0; out.size() < 10'000'000; ++i) {
    out += fmt::format("event: response.output_text.delta\n"
                       "data: {{\"type\":\"response.output_text.delta\",\"sequence_number\":{},\"item_id\":\"{}\","
                       "\"output_index\":0,\"content_index\":0,\"delta\":\"{}\",\"logprobs\":[]}}\n\n",
                       i, item_id, words[i % 8]);
  }
  out += "event: response.output_item.done\n"
         "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"message\",\"content\":"
         "[{\"type\":\"output_text\",\"text\":\"done\"}]}}\n\n"
         "event: response.completed\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"model\":\"gpt-6-sol\","
         "\"usage\":{\"input_tokens\":1000,\"output_tokens\":500000}}}\n\n";
  return out;
}

// The stream fed in pieces of `state.range(0)` bytes, as a network read hands them
// over; `state.range(1)` chooses the service's long item ids or short ones.
void BM_EventStreamDeltas(benchmark::State& state) {
  static const std::string long_stream = delta_stream(true);
  static const std::string short_stream = delta_stream(false);
  const std::string& stream = state.range(1) != 0 ? long_stream : short_stream;
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t delta_bytes = 0;
  for (auto _ : state) {
    codex_transport::codex::Events events;
    delta_bytes = 0;
    const auto count = [&delta_bytes](std::string_view d) { delta_bytes += d.size(); };
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      if (!events.push_streaming(std::string_view(stream).substr(at, piece), count)) {
        state.SkipWithError("the stream failed");
        return;
      }
    }
    auto reply = std::move(events).finish();
    if (!reply) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["delta_bytes"] = static_cast<double>(delta_bytes);
}
BENCHMARK(BM_EventStreamDeltas)
    ->ArgNames({"piece", "long_ids"})
    ->Args({16 * 1024, 1})
    ->Args({1024, 1})
    ->Args({16 * 1024, 0})
    ->Unit(benchmark::kMillisecond);

// A stream whose first event is large (one data line of `state.range(0)` bytes, a
// whole output item), fed one byte at a time: reading stays linear however the
// bytes are cut, also before the first blank line has told the line ends.
void BM_EventStreamLargeFirstEventByteByByte(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string stream =
      "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"item\":{\"type\":"
      "\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"";
  stream.append(size, 'w');
  stream += "\"}]}}\n\n"
            "event: response.completed\n"
            "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"model\":\"gpt-6-sol\"}}\n\n";
  for (auto _ : state) {
    codex_transport::codex::Events events;
    for (std::size_t at = 0; at < stream.size(); ++at) {
      if (!events.push(std::string_view(stream).substr(at, 1))) {
        state.SkipWithError("the stream failed");
        return;
      }
    }
    auto reply = std::move(events).finish();
    if (!reply || reply->output.size() != 1) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_EventStreamLargeFirstEventByteByByte)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A structured chat request of 200 messages of about 1 KB each, as a long step
// history sends it: built, then written as the compact bytes the client posts.
void BM_ChatRequest200Messages(benchmark::State& state) {
  std::vector<openrouter::Message> history;
  for (int i = 0; i < 200; ++i) {
    std::string text = fmt::format("step {}: ran `ls -la /app` and saw\n", i);
    while (text.size() < 1000) text += "drwxr-xr-x 2 root root 4096 \"src\"\tcaf\xC3\xA9\n";
    openrouter::Message& message = history.emplace_back();
    message.role = i % 2 == 0 ? "user" : "assistant";
    message.content = std::move(text);
  }
  const auto schema = nlohmann::ordered_json::parse(
      R"({"type":"object","properties":{"commands":{"type":"array","items":{"type":"string"}},)"
      R"("done":{"type":"boolean"}},"required":["commands","done"],"additionalProperties":false})");
  std::size_t bytes = 0;
  // The last body stays alive until the next one is built, so the heap keeps its size
  // as a running program's does; without it glibc gives the freed quarter megabyte
  // back to the system at every iteration and the figure measures the page faults
  // that take it again.
  std::string last_body;
  for (auto _ : state) {
    std::vector<openrouter::Message> messages;
    messages.reserve(history.size() + 1);
    messages.push_back(openrouter::Message::system("You are a careful engineer."));
    messages.insert(messages.end(), history.begin(), history.end());
    std::string body = openrouter::ChatRequest::make("vendor/model", std::move(messages))
                           .effort("high")
                           .structured("next_action", schema)
                           .to_bytes();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
    last_body = std::move(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatRequest200Messages)->Unit(benchmark::kMicrosecond);

}  // namespace
