// The decision routes' own work.
//   - A decision call through a failover of three doors whose first two fail over
//     at once (goal: under 300 us beyond the round trips). The doors answer from
//     memory, so the figure is the walk's own work: judging two refusals, logging
//     nothing, marking the third door's answer.
//   - A benched door skipped (goal: under 1 us): the bench lookup alone.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Failover
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "orwick/doors.h"
#include "orwick/exchange.h"

namespace {

namespace od = orwick::doors;
namespace ex = orwick::exchange;

// A door behind which an answer waits in memory.
class MemoryExchange final : public ex::Exchange {
 public:
  MemoryExchange(std::uint16_t status, std::string body) : reply_{status, {{"content-type", "application/json"}}, std::move(body)} {}
  std::string debug() const override { return "MemoryExchange"; }
  std::expected<ex::Reply, ex::Failure> exchange(ex::Call, std::stop_token) const override { return reply_; }
  std::string service() const override { return "memory"; }
  bool relays() const override { return true; }

 private:
  ex::Reply reply_;
};

od::Door memory_door(std::string name, std::uint16_t status, std::string body) {
  return od::Door::make(name, name, od::Naming::Canonical,
                        od::DoorKey::carried(std::make_shared<MemoryExchange>(status, std::move(body))));
}

ex::Call decision_call() {
  return ex::Call{"POST", "/v1/kelthorne",
                  std::string(R"({"model":"orwick-1.13.0","state":"the state of the run","questions":{"done":{"type":"noul"}}})"),
                  std::string("idem"), orwick::duration::Duration::from_secs(30), 1};
}

void FailoverWalkThroughTwoRefusals(benchmark::State& state) {
  const od::Failover failover(memory_door("https://a", 503, R"({"error":{"code":"overloaded","message":"busy"}})"),
                              {memory_door("https://b", 429, R"({"error":{"code":"rate_limited"}})"),
                               memory_door("https://c", 200,
                                           R"({"model":"orwick-1.13","answers":{"done":{"type":"noul","noul":0.9}},)"
                                           R"("usage":{"input_tokens":812,"output_tokens":64}})")});
  for (auto _ : state) {
    auto outcome = failover.carry(decision_call(), {});
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(FailoverWalkThroughTwoRefusals)->Unit(benchmark::kMicrosecond);

void FailoverBenchedDoorSkipped(benchmark::State& state) {
  const od::Failover failover(memory_door("https://a", 402, R"({"error":{"code":"payment_required"}})"),
                              {memory_door("https://b", 200, "{}")});
  (void)failover.carry(decision_call(), {});  // benches the first door
  for (auto _ : state) {
    auto refusal = failover.benched_refusal("https://a");
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(FailoverBenchedDoorSkipped)->Unit(benchmark::kNanosecond);

}  // namespace
