// The sharing commands' relay client and the study report.
//   - BM_KbnetQuery: `Relay::query` of 20,000 events of about 1 KiB in pages of
//     1,000 from a plain WebSocket relay of the benchmark's own on 127.0.0.1 (goal:
//     under 2 s). The relay's frames are signed and serialized before the clock runs.
//   - BM_StudyReport: `arm_totals` of 4,000 finished assignments (goal: under 50 ms).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter='Kbnet|Study'
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_websocket.h"
#include "knowledge/study.h"
#include "nostr/domain/expanded.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/kbstudy.h"
#include "platform/json_text.h"
#include "quorb/relay.h"

namespace kbnet_bench {

using Json = nlohmann::ordered_json;

// This is the creation time of the event at index 0. Event i is created at kNewest - i, so the
// list runs from 100,000 down to 80,001, and serve_one turns a time back into an index by the same
// subtraction.
constexpr std::uint64_t kNewest = 100'000;

// 20,000 events, newest first, created a second apart, each about 1 KiB.
const std::vector<std::string>& kbnet_bench_events() {
  // A function-local static is filled on the first call, and later callers get the same vector.
  // BM_KbnetQuery makes that first call before its timed loop, so the 20,000 signatures stay out
  // of the measurement and the relay thread only reads.
  static const std::vector<std::string> events = [] {
    auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(std::string(64, '3'));
    std::vector<std::string> out;
    out.reserve(20'000);
    const std::string body(900, 'k');
    for (std::uint64_t i = 0; i < 20'000; ++i) {
      auto event = signer->sign(kNewest - i, 3190, {{"d", fmt::format("entry-{}", i)}}, body);
      out.push_back(platform::json::compact(event->to_json()));
    }
    return out;
  }();
  return events;
}

// Answers every REQ with the next 1,000 events at or below its "until".
class KbnetBenchRelay {
 public:
  // The port in the zeroed address stays 0, so the kernel picks a free one and getsockname reads
  // it back. The thread starts last, once listener_ and port_ are set.
  KbnetBenchRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes a blocked accept4 fail, which ends serve() and lets the join
  // finish. The descriptor is closed only after the join, so the thread cannot use a number that
  // has been given out again. A client still connected would hold up the join, so clients must be
  // gone first.
  ~KbnetBenchRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", port_); }

 private:
  void serve() {
    // Clients are served one after another on this single thread; a second connection waits in the
    // listen backlog until the first one ends.
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      serve_one(client);
      ::close(client);
    }
  }

  static void serve_one(int client) {
    if (!bench_websocket::upgrade(client)) return;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!bench_websocket::write_all(client, bench_websocket::text_frame(R"(["NOTICE","open relay"])"))) return;
    const auto& events = kbnet_bench_events();
    while (auto text = bench_websocket::read_text(client)) {
      const Json message = Json::parse(*text);
      // Other messages from the client get no answer, and the connection stays open for the next
      // REQ.
      if (message[0] != "REQ") continue;
      const std::string id = message[1];
      const Json& filter = message[2];
      const std::uint64_t until = filter.contains("until") ? filter["until"].get<std::uint64_t>() : kNewest;
      std::string frames;
      // Maps a time to an index: until 99,001 starts at index 999 and ends before 1,999. The bound
      // is inclusive, so asking again with the last time seen repeats that event. An until of
      // 80,000 starts at 20,000, past the end, and yields only the EOSE. The filter's limit is not
      // read; the page size of 1,000 matches the limit BM_KbnetQuery asks for.
      for (std::size_t i = kNewest - until; i < events.size() && i < kNewest - until + 1000; ++i) {
        frames += bench_websocket::text_frame(fmt::format(R"(["EVENT","{}",{}])", id, events[i]));
      }
      frames += bench_websocket::text_frame(fmt::format(R"(["EOSE","{}"])", id));
      if (!bench_websocket::write_all(client, frames)) return;
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_KbnetQuery(benchmark::State& state) {
  (void)kbnet_bench_events();
  // Declared before the loop, so it outlives the client opened in each iteration, also on the
  // early returns; its destructor depends on that order.
  KbnetBenchRelay server;
  auto identity = quorb::relay::Identity::from_text(std::string(64, '1'), "bench key");
  std::size_t got = 0;
  for (auto _ : state) {
    // Opening the connection is inside the timed loop, so a measured iteration covers connecting
    // as well as fetching the pages.
    auto relay = pellumbrix::kbnet::Relay::open(server.url(), *identity, stderr);
    if (!relay) {
      state.SkipWithError(relay.error().message().c_str());
      return;
    }
    auto events = relay->query(Json{{"kinds", {3190}}, {"limit", 1000}});
    if (!events) {
      state.SkipWithError(events.error().message().c_str());
      return;
    }
    got = events->size();
  }
  state.counters["events"] = static_cast<double>(got);
}
BENCHMARK(BM_KbnetQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StudyReport(benchmark::State& state) {
  namespace ks = knowledge::study;
  std::vector<ks::Row> rows(4'000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ks::Row& row = rows[i];
    row.assignment.id = fmt::format("trial-{}", i + 1);
    // Forty consecutive rows share a task, giving 100 tasks. The arms alternate by row, so a task
    // has 20 rows in each arm.
    row.assignment.task = fmt::format("task-{}", i / 40);
    row.assignment.arm = i % 2 == 0 ? ks::Arm::Subject : ks::Arm::Baseline;
    row.state = ks::State::Finished;
    ks::Finished f;
    // Every third row earns the reward. As the arms alternate by twos, both get the same share:
    // 667 of their 2,000 rows.
    f.reward = i % 3 == 0 ? 1.0 : 0.0;
    f.costs = {{"model_usd", 0.1}, {"orwick_usd", 0.01}, {"embedding_usd", 0.001}};
    // The sum of the three costs above: 0.1 + 0.01 + 0.001.
    f.known_cost_lower_bound_usd = 0.111;
    f.wall_seconds = 30;
    row.finished = std::move(f);
  }
  // The pointers refer into rows, so rows must not grow or be moved from after this point.
  std::vector<const ks::Row*> pointers;
  for (const auto& row : rows) pointers.push_back(&row);
  for (auto _ : state) {
    auto totals = pellumbrix::kbstudy::arm_totals(pointers);
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_StudyReport)->Unit(benchmark::kMillisecond);

}  // namespace kbnet_bench
