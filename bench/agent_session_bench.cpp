// The lean agent session's stream path:
//   pumping 64 MiB of Claude Code stream JSON (1 KiB lines, 64 KiB deliveries)
//     through retention, the tail reader, the normaliser, the summary reader and
//     the transport watch                                      at least 30 MB/s
//   the same with every event stamped by the session controller, recorded as a
//     trajectory step and handed through the tee to the caller's sink
//   a 1 GiB line, then 8 MiB deliveries with losses: memory grows under 24 MiB
//   shell_writes of 100,000 lines each opening a here-document never closed
//                                                              under 100 ms
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=AgentSession
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "peak_memory.h"
#include "quorb_delegate/adapter.h"
#include "quorb_delegate/delegate/summary.h"
#include "quorb_delegate/delegate/turn.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/session/drive.h"
#include "quorb_delegate/stream.h"
#include "quorb_delegate/tail.h"
#include "quorb_delegate/transport.h"
#include "supervise/live.h"

namespace {

namespace adapter = quorb_delegate::adapter;
namespace tail = quorb_delegate::tail;

// One Claude Code assistant line of exactly 1 KiB with its line feed.
std::string agent_session_claude_line(std::size_t n) {
  nlohmann::ordered_json line = {{"type", "assistant"},
                                 {"message",
                                  {{"id", "msg_" + std::to_string(n % 64)},
                                   {"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", ""}}})},
                                   {"usage", {{"input_tokens", n}, {"output_tokens", 5}}}}}};
  auto text = line.dump();
  const auto pad = 1023 - text.size();
  line["message"]["content"][0]["text"] = std::string(pad, 'x');
  return line.dump() + "\n";
}

// One process's output pumped as the session adapter pumps it.
struct AgentSessionPump {
  explicit AgentSessionPump(adapter::Retainer kept) : retainer(std::move(kept)) {}

  adapter::Retainer retainer;
  tail::Normalizer normalizer = tail::Normalizer::of(quorb_delegate::stream::Format::Claude);
  quorb_delegate::delegate::SummaryReader summary = quorb_delegate::delegate::SummaryReader::of(
      quorb_delegate::delegate::Agent::Claude, "");
  quorb_delegate::transport::Watch watch;
  std::uint64_t events = 0;

  void pump(const supervise::live::Delivery& delivery) {
    retainer.take(delivery);
    events += normalizer
                  .take(delivery,
                        [this](std::string_view line) {
                          summary.line(line);
                          watch.line(line, 0);
                        })
                  .size();
  }
};

void AgentSessionPump64MiB(benchmark::State& state) {
  bench_support::Folder folder("agent-session-pump", true);
  std::string block;
  for (std::size_t n = 0; block.size() < 65'536; ++n) block += agent_session_claude_line(n);
  block.resize(65'536);  // a delivery ends mid-line, as real ones do
  constexpr std::size_t total = 64u << 20;
  for (auto _ : state) {
    AgentSessionPump pump(adapter::Retainer::create(folder.path() / "s.stream.jsonl", "s", adapter::stream_limit));
    supervise::live::Delivery delivery;
    delivery.bytes = block;
    for (std::size_t at = 0; at < total; at += block.size()) {
      delivery.from = at;
      pump.pump(delivery);
    }
    auto record = std::move(pump.retainer).finish();
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(pump.events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(AgentSessionPump64MiB)->Unit(benchmark::kMillisecond);

// The events of each delivery go on as the driving loop takes them: observed,
// recorded in the run record and looked at through the tee.
void AgentSessionPumpToWatch(benchmark::State& state) {
  bench_support::Folder folder("agent-session-watch", true);
  std::string block;
  for (std::size_t n = 0; block.size() < 65'536; ++n) block += agent_session_claude_line(n);
  block.resize(65'536);
  constexpr std::size_t total = 64u << 20;
  for (auto _ : state) {
    AgentSessionPump pump(adapter::Retainer::create(folder.path() / "s.stream.jsonl", "s", adapter::stream_limit));
    quorb_delegate::session::Controller controller;
    controller.begin(0, "started");
    const quorb_delegate::record::Recorder recorder;
    std::uint64_t heard = 0;
    quorb_delegate::delegate::Tee tee([&heard](const quorb_delegate::stream::Event&) { ++heard; }, nullptr);
    supervise::live::Delivery delivery;
    delivery.bytes = block;
    std::uint64_t now = 0;
    for (std::size_t at = 0; at < total; at += block.size()) {
      delivery.from = at;
      now += 50;
      pump.retainer.take(delivery);
      auto events = pump.normalizer.take(delivery, [&pump](std::string_view line) {
        pump.summary.line(line);
        pump.watch.line(line, 0);
      });
      std::vector<quorb_delegate::session::Observation> observations;
      observations.reserve(events.size());
      for (auto& event : events) {
        observations.push_back(controller.observe(now, std::move(event)));
        recorder.push(quorb_delegate::session::observation_step("claude-code", observations.back()));
      }
      auto submissions = tee.look(now, observations, controller, recorder);
      benchmark::DoNotOptimize(submissions);
    }
    auto record = std::move(pump.retainer).finish();
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(heard);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(AgentSessionPumpToWatch)->Unit(benchmark::kMillisecond);

void AgentSessionLongLineMemory(benchmark::State& state) {
  bench_support::Folder folder("agent-session-memory", true);
  for (auto _ : state) {
    const auto before = bench_support::reset_peak_kib();
    {
      AgentSessionPump pump(adapter::Retainer::create(folder.path() / "s.stream.jsonl", "s", adapter::stream_limit));
      supervise::live::Delivery delivery;
      delivery.bytes.assign(8u << 20, 'y');
      std::uint64_t at = 0;
      for (int i = 0; i < 128; ++i) {  // 1 GiB without a line feed
        delivery.from = at;
        pump.pump(delivery);
        at += delivery.bytes.size();
      }
      delivery.bytes.back() = '\n';
      for (int i = 0; i < 8; ++i) {  // 8 MiB deliveries, each followed by a loss
        delivery.from = at;
        delivery.gaps = {{at + delivery.bytes.size(), 1u << 20}};
        pump.pump(delivery);
        at += delivery.bytes.size() + (1u << 20);
      }
      auto record = std::move(pump.retainer).finish();
      benchmark::DoNotOptimize(record);
      state.counters["rise_MiB"] = static_cast<double>(bench_support::peak_rise_kib(before)) / 1024.0 -
                                   8.0;  // less the test's own delivery buffer
    }
  }
}
BENCHMARK(AgentSessionLongLineMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void AgentSessionShellWritesUnclosed(benchmark::State& state) {
  std::string script;
  for (int i = 0; i < 100'000; ++i) script += "cat > f" + std::to_string(i) + " <<EOF" + std::to_string(i) + "\n";
  for (auto _ : state) {
    auto writes = quorb_delegate::stream::shell_writes(script);
    benchmark::DoNotOptimize(writes);
  }
}
BENCHMARK(AgentSessionShellWritesUnclosed)->Unit(benchmark::kMillisecond);

}  // namespace
