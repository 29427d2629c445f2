// Reading claude's stream-JSON output (in memory, and from a child through the
// generator), and capacity-book decisions over a book of 1,000 refusals.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_folder.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/claude.h"

namespace {

// Leaves the tmpfs choice at its default, so the folder is made under the system's temporary
// folder.
struct CapacityBenchFolder : bench_support::Folder {
  CapacityBenchFolder() : Folder("pellumbrix-bench") {}
};

// 100,000 lines as claude writes them: mostly structured-answer deltas, some
// assistant lines, then the result.
std::string make_claude_stream_lines() {
  std::string out;
  // Room is set aside up front so that the string is not copied again and again as it grows.
  out.reserve(30'000'000);
  out +=
      R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"StructuredOutput","input":{}}}})";
  out += '\n';
  for (int i = 0; i < 99'998; ++i) {
    // Indices 0, 100 and so on up to 99,900 give 1,000 assistant lines; the other 98,998 are
    // deltas. With the opening and the result line that makes 100,000.
    if (i % 100 == 0) {
      out +=
          R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","content":[{"type":"text","text":"working on the step, line )" +
          std::to_string(i) + R"("}]},"session_id":"5f0c8a8e-8d3e-4a8e-9c55-1f1d3b9e2a10"})";
    } else {
      out +=
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"commands\": [\"ls -la /tmp/work )" +
          std::to_string(i) +
          R"(\"]"}},"session_id":"5f0c8a8e-8d3e-4a8e-9c55-1f1d3b9e2a10","uuid":"0b1f5c3e-2a6d-4f7e-8c9b-3d2e1f0a9b8c"})";
    }
    out += '\n';
  }
  // The result comes last and carries the structured answer, as the end of a turn would.
  out +=
      R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"rationale":"r","commands":["ls"],"finished":false},"total_cost_usd":0.01,"usage":{"input_tokens":1,"output_tokens":1},"modelUsage":{"claude-opus":{}}})";
  out += '\n';
  return out;
}

const std::string& claude_stream_lines() {
  // Built at the first call and kept for the life of the process, so both stream benchmarks share
  // one text and a later call costs almost nothing.
  static const std::string text = make_claude_stream_lines();
  return text;
}

void BM_ReadStreamInMemory(benchmark::State& state) {
  (void)claude_stream_lines();  // built before the timing starts
  std::size_t fragments = 0;
  for (auto _ : state) {
    // The callback only counts the fragments it is handed, which keeps the caller's own work out
    // of the measurement.
    auto read = pellumbrix_loop::claude::read_stream(claude_stream_lines(), [&](std::string_view) { ++fragments; });
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * claude_stream_lines().size()));
  // A fixed label for the report, equal to the number of lines that make_claude_stream_lines
  // writes.
  state.counters["lines"] = 100'000;
}
BENCHMARK(BM_ReadStreamInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The whole run: the child is started through the supervisor, takes the message
// and writes the 100,000 lines; the generator reads them and parses the result.
void BM_ReadStreamFromChild(benchmark::State& state) {
  CapacityBenchFolder folder;
  const auto fixture = folder.path() / "lines.jsonl";
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before a child reads it. The script below is written in the same way, and must be closed
  // before it can be run.
  std::ofstream(fixture, std::ios::binary) << claude_stream_lines();
  const auto program = folder.path() / "claude";
  // The script takes one line of input as the message, then exec replaces the shell with cat, so
  // no second process is left waiting. The quotes keep a path with spaces in one piece.
  std::ofstream(program) << "#!/bin/sh\nIFS= read -r line\nexec cat '" << fixture.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  ::unsetenv("PELLUMBRIX_DUMP_REQUESTS");
  // The generator is made once and outside the loop; each invoke then runs the script anew.
  pellumbrix_loop::claude::ClaudeGenerator generator("opus", program, std::nullopt);
  for (auto _ : state) {
    auto invocation = generator.invoke("system", "prompt");
    if (!invocation.generated.action) {
      // The action holds either the parsed answer or an error, so a child that fails or writes an
      // unreadable result stops the benchmark and is not timed as a quick run.
      state.SkipWithError(invocation.generated.action.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(invocation);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * claude_stream_lines().size()));
}
// Most of the work happens in a child process, whose processor time is not charged to this thread,
// so wall-clock time is what counts. The same holds for the fixed-cost benchmark.
BENCHMARK(BM_ReadStreamFromChild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The fixed cost of one run: a child that takes the message and writes only the
// result line.
void BM_ClaudeRunFixedCost(benchmark::State& state) {
  CapacityBenchFolder folder;
  const auto program = folder.path() / "claude";
  // Set beside the previous benchmark, this one shows how much of a run is starting the child and
  // how much is reading its lines.
  std::ofstream(program) << "#!/bin/sh\nIFS= read -r line\necho '{\"type\":\"result\",\"structured_output\":"
                            "{\"rationale\":\"r\",\"commands\":[],\"finished\":true}}'\n";
  ::chmod(program.c_str(), 0755);
  ::unsetenv("PELLUMBRIX_DUMP_REQUESTS");
  pellumbrix_loop::claude::ClaudeGenerator generator("opus", program, std::nullopt);
  for (auto _ : state) {
    auto invocation = generator.invoke("system", "prompt");
    if (!invocation.generated.action) {
      state.SkipWithError(invocation.generated.action.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ClaudeRunFixedCost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

std::string book_of_thousand() {
  pellumbrix_loop::capacity::Book book;
  const auto all = pellumbrix_loop::capacity::Provider::all();
  for (int i = 0; i < 1'000; ++i) {
    // Refusals go round the providers in turn, one second apart, from 1,700,000,000 to
    // 1,700,000,999.
    pellumbrix_loop::capacity::Refusal refusal(all[static_cast<std::size_t>(i) % all.size()],
                                               pellumbrix_loop::capacity::Kind::rate_limit,
                                               1'700'000'000 + static_cast<std::uint64_t>(i), std::nullopt);
    refusal.account = "0123456789abcdef0123456789abcdef";
    book.refusals.push_back(refusal);
  }
  // Returned as text because one benchmark writes it to a file and the other parses it directly.
  return book.text();
}

// Answers that no provider has a login, so loading the book does not depend on the accounts of the
// machine that runs the benchmark.
const pellumbrix_loop::capacity::LoginLookup kNoLogin = [](pellumbrix_loop::capacity::Provider) {
  return std::optional<std::string>();
};

// Loading the book from its file (and the usage book beside it) and deciding.
void BM_CapacityDecisionWithLoad(benchmark::State& state) {
  CapacityBenchFolder folder;
  std::ofstream(folder.path() / "capacity.json") << book_of_thousand();
  const pellumbrix_loop::capacity::Provider providers[] = {pellumbrix_loop::capacity::Provider::codex,
                                                           pellumbrix_loop::capacity::Provider::claude};
  for (auto _ : state) {
    // Loading is inside the loop on purpose: each iteration reads and parses the book again before
    // it decides.
    const auto book = pellumbrix_loop::capacity::Book::load_with(folder.path(), kNoLogin);
    // The moment asked about falls inside the book's range: 101 refusals are stamped at or before
    // it and 899 after it.
    benchmark::DoNotOptimize(book.has_capacity(pellumbrix_loop::capacity::Provider::grok, 1'700'000'100));
    benchmark::DoNotOptimize(book.earliest_reset(providers, 1'700'000'100));
  }
}
BENCHMARK(BM_CapacityDecisionWithLoad)->Unit(benchmark::kMicrosecond);

// The decision on a loaded book.
void BM_CapacityDecision(benchmark::State& state) {
  // Parsed once before the loop, so that only the two queries are timed. The difference from the
  // benchmark above is the cost of loading.
  const auto book = *pellumbrix_loop::capacity::Book::parse(book_of_thousand());
  const pellumbrix_loop::capacity::Provider providers[] = {pellumbrix_loop::capacity::Provider::codex,
                                                           pellumbrix_loop::capacity::Provider::claude};
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping queries whose answers nobody uses.
    benchmark::DoNotOptimize(book.has_capacity(pellumbrix_loop::capacity::Provider::grok, 1'700'000'100));
    benchmark::DoNotOptimize(book.earliest_reset(providers, 1'700'000'100));
  }
}
BENCHMARK(BM_CapacityDecision)->Unit(benchmark::kMicrosecond);

}  // namespace
