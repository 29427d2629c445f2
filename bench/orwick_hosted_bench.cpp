// The decision routes' own work.
//   - A decision call through a failover of three doors whose first two fail over
//     at once (goal: under 300 us beyond the round trips). The doors answer from
//     memory, so the figure is the walk's own work: judging two refusals, logging
//     nothing, marking the third door's answer.
//   - A benched door skipped (goal: under 1 us): the bench lookup alone.
//   - The relay route's sealed request for a 128 KiB state and 64 questions (goal:
//     under 3 ms): a signer and a seal as each call makes them, checking the body,
//     writing, encrypting and signing the payload.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter='Failover|Sealed'
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>

#include "nostr/decision.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "orwick/doors.h"
#include "orwick/exchange.h"

namespace orwick_hosted_bench {

namespace od = orwick::doors;
namespace ex = orwick::exchange;

// A door behind which an answer waits in memory.
class MemoryExchange final : public ex::Exchange {
 public:
  MemoryExchange(std::uint16_t status, std::string body)
      : reply_{status, {{"content-type", "application/json"}}, std::move(body), {}} {}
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
  return ex::Call{
      "POST",
      "/v1/kelthorne",
      std::string(R"({"model":"orwick-1.13.0","state":"the state of the run","questions":{"done":{"type":"noul"}}})"),
      std::string("idem"),
      orwick::duration::Duration::from_secs(30),
      1};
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

void SealedRequestOf128KiBAnd64Questions(benchmark::State& state) {
  namespace decision = nostr::decision;
  using RelaySigner = nostr::domain::expanded::RelaySigner;
  using Json = nlohmann::ordered_json;
  std::array<std::uint8_t, 32> user{};
  user.fill(0x11);
  const std::string worker = RelaySigner::from_secret_hex(std::string(64, '2'))->pubkey();
  const auto conversation = nostr::nip44::conversation_key(user, *nostr::domain::remote_sign::hex_pubkey(worker));
  const std::array<std::uint8_t, 32> nonce{};

  decision::RequestBody body;
  body.request = "bench-request";
  body.attempt = 1;
  body.model = "orwick-latest";
  body.deadline = 1'700'000'030;
  Json state_value = Json::object();
  // The largest state a request may carry: 128 KiB as written.
  state_value["transcript"] = std::string(128 * 1024 - std::string_view(R"({"transcript":""})").size(), 's');
  body.state = std::move(state_value);
  Json questions = Json::object();
  for (int i = 0; i < 64; ++i) {
    // Joined by appending: g++ 12 misreads `"text" + std::to_string(i)` as an overflow.
    questions[std::string("q").append(std::to_string(i))] = {
        {"type", "noul"}, {"instructions", std::string("Is step ").append(std::to_string(i)).append(" done?")}};
  }
  body.questions = std::move(questions);
  for (auto _ : state) {
    const decision::Seal seal(*RelaySigner::from_secret(user), *conversation, nonce, 1'700'000'000);
    auto event = decision::request_event(seal, body, worker);
    if (!event) {
      state.SkipWithError(event.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(SealedRequestOf128KiBAnd64Questions)->Unit(benchmark::kMicrosecond);

}  // namespace orwick_hosted_bench
