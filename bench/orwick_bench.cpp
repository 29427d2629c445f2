// The decision client's two hot paths: preparing and serialising a request of 20
// questions (goal: under 50 us) and decoding a typical response (goal: under 50 us).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Orwick
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "orwick/answers.h"
#include "orwick/client.h"
#include "orwick/config.h"
#include "orwick/nip_dec.h"
#include "orwick/questions.h"

namespace {

namespace q = orwick::questions;

// The kinds rotate with i % 3, so the 20 questions are 7 nouls, 7 choices and 6 scores. The index
// in each name keeps the names distinct.
q::Questions twenty_questions() {
  q::Questions set;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "question_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        set.with(name, q::Noul{q::Entry("Has the run finished the step described in the state?"), std::nullopt});
        break;
      case 1:
        set.with(name, q::Choice{q::Entry("Which action comes next?"), {}}
                           .option("fix", "repair the failing test")
                           .option("test", "run the test suite")
                           .option("stop", "the task is complete"));
        break;
      default: {
        // Each score carries five criteria, in order from the lowest level to the highest, and is
        // moved into the set once complete.
        q::Score score{q::Entry("How far along is the task?"), {}};
        for (const char* level : {"nothing done", "started", "half way", "nearly done", "done"}) {
          score.criteria.emplace_back(q::Entry(level));
        }
        set.with(name, std::move(score));
      }
    }
  }
  return set;
}

void OrwickPrepareTwentyQuestions(benchmark::State& state) {
  // The client is created once, outside the timing. The loop only prepares requests and sends
  // none, so the base URL is never contacted.
  auto client = orwick::client::Client::create(
      orwick::config::Config().api_key("sk-bench-key-0123456789").base_url("https://decisions.example/"));
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  // The ordered JSON type keeps the members in the order written here.
  const auto run_state = nlohmann::ordered_json::parse(
      R"({"task": "fix the failing build", "step": 14, "last_command": "cargo test",
          "output": "test result: FAILED. 41 passed; 2 failed", "files": ["src/lib.rs", "tests/it.rs"]})");
  // The state and the questions are assembled before the loop, so the figure covers turning a
  // finished request into a body and not building its parts.
  const orwick::client::KelthorneRequest request(orwick::nip_dec::State::from_value(run_state), twenty_questions());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto prepared = client->prepare_kelthorne(request);
    // The same request is prepared each round; the last body's size is what the counter reports.
    bytes = prepared->body->size();
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(OrwickPrepareTwentyQuestions);

// The reply mixes all three answer kinds and some optional shapes: "disputed" has no "selected",
// and "progress" gives probabilities for three of the five levels in its legend.
constexpr std::string_view typical_response = R"({
  "model": "orwick-1.13",
  "usage": {"input_tokens": 812, "output_tokens": 64, "cost": 0.003},
  "answers": {
    "done": {"type": "noul", "noul": 0.92, "selected": "yes"},
    "repeating": {"type": "noul", "noul": 0.08, "selected": "no"},
    "next": {"type": "choice", "choice": "fix", "confidence": 0.8,
             "probabilities": {"fix": 0.8, "test": 0.15, "stop": 0.05}},
    "progress": {"type": "score", "score": 2.4, "confidence": 0.7, "selected": "2",
                 "legend": {"0": "nothing done", "1": "started", "2": "half way", "3": "nearly done", "4": "done"},
                 "probabilities": {"1": 0.1, "2": 0.5, "3": 0.4}},
    "disputed": {"type": "noul", "noul": 0.3}
  },
  "service": {"door": "vendor"}
})";

void OrwickDecodeTypicalResponse(benchmark::State& state) {
  orwick::answers::RawResponse raw;
  // The status and body are filled in once, so the loop times decoding alone, from the same
  // unchanged text.
  raw.status = 200;
  raw.body = std::string(typical_response);
  for (auto _ : state) {
    auto decoded = orwick::answers::KelthorneResponse::decode(raw);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(OrwickDecodeTypicalResponse);

}  // namespace
