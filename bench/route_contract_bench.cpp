// The route contract records at the sizes the task host sees them: a stream of
// observations of mixed kinds read from and written to compact text, and the
// sealing of a pending snapshot's requests.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=RouteContract
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "route_contract/observation.h"
#include "route_contract/pending.h"

namespace {

namespace observation = route_contract::observation;
namespace pending = route_contract::pending;
using observation::Body;

// The kinds rotate in blocks of ten, so this count gives 10,000 records per slot. Three of the
// slots make text bodies, hence 30,000 of those. A count that is not a multiple of ten would tilt
// the mix towards the early slots.
constexpr std::size_t observation_count = 100'000;
constexpr std::size_t request_count = 1'000;

// One body of each of the kinds an agent turn reports most, in a fixed rotation.
Body body_number(std::size_t i, std::mt19937_64& rng) {
  // The quotation marks and the line break are characters that JSON strings must escape, so text
  // bodies exercise escaping as well as plain copying.
  const std::string words = "The build passes now; the remaining failure was a stale \"fixture\" path.\n";
  // The last decimal digit of `i` picks the kind: 14 gives a tool start, 25 a tool result. Slots 1
  // and 2 share one body, which makes snapshots twice as frequent as the other kinds.
  switch (i % 10) {
    case 0: return Body{Body::Started{"claude", "claude-opus"}};
    case 1:
    case 2:
      return Body{Body::Text{observation::Channel::Text, observation::TextMode::Snapshot,
                             words + std::string(rng() % 400, 'x'), true, false}};
    case 3: return Body{Body::Text{observation::Channel::Reasoning, observation::TextMode::Delta, words, false, false}};
    case 4:
      return Body{Body::ToolStarted{"Bash", fmt::format(R"({{"command":"cargo test -p crate{} -- --nocapture"}})", i)}};
    case 5:
      // Indices here end in 5, so the first flag is true for 35, 105, 175 and so on: one result in
      // seven.
      return Body{Body::ToolResult{"running 12 tests\ntest a ... ok\ntest b ... ok\n" + std::string(rng() % 300, 'y'),
                                   i % 7 == 0, false}};
    case 6:
      return Body{Body::Plan{{{"Read the failing test", observation::PlanStatus::Completed},
                              {"Fix the fixture path", observation::PlanStatus::InProgress},
                              {"Run the suite", observation::PlanStatus::Pending}}}};
    // Braces evaluate their elements from left to right, so the three draws take the generator's
    // numbers in a fixed order.
    case 7: return Body{Body::Usage{{rng() % 100000, rng() % 5000, rng() % 90000, std::nullopt}}};
    case 8: return Body{Body::Policy{"Bash", "allowed"}};
    // Only the remainder 9 gets here; having it as the default means that every path returns a
    // body.
    default: return Body{Body::RateLimit{"allowed_warning", 1'700'000'000 + rng() % 100000}};
  }
}

// Built on the first call and kept until the process ends. Callers take the reference before their
// timed loop, so the cost of building stays out of the measurement, and the read and write
// benchmarks work from the same records.
const std::vector<observation::Observation>& observations() {
  static const std::vector<observation::Observation> records = [] {
    // The fixed seed makes text lengths and usage numbers the same in every run, so timings of two
    // runs compare like with like.
    std::mt19937_64 rng(11);
    std::vector<observation::Observation> out;
    out.reserve(observation_count);
    for (std::size_t i = 0; i < observation_count; ++i) {
      observation::Observation o;
      o.schema = observation::schema;
      o.scope = observation::Scope{"local", "task-0042", 3, 1};
      o.seq = i + 1;
      o.native_session = "7f1c2a9e-3b1d-4c55-9a0e-5d2b8f6c1e01";
      // Slots 1 to 5 of a block share one item id, made from the block's number: records 21 to 25
      // all get fifteen zeros and a 2 after the prefix. The other slots leave `item` as it was
      // constructed.
      if (i % 10 >= 1 && i % 10 <= 5) o.item = fmt::format("toolu_{:016x}", i / 10);
      o.body = body_number(i, rng);
      out.push_back(std::move(o));
    }
    return out;
  }();
  return records;
}

// Derived from `observations()`, so the first call may build both lists. They are cached apart
// because the read benchmark needs only the texts and the write benchmark only the records.
const std::vector<std::string>& observation_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    out.reserve(observation_count);
    for (const auto& o : observations()) out.push_back(o.compact());
    return out;
  }();
  return texts;
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

void BM_RouteContractObservationsRead(benchmark::State& state) {
  const auto& texts = observation_texts();
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto o = observation::Observation::parse(text);
      // A text that fails to parse marks the benchmark as failed, with the parser's message as the
      // reason.
      if (!o) state.SkipWithError(o.error().c_str());
      benchmark::DoNotOptimize(o);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

void BM_RouteContractObservationsWrite(benchmark::State& state) {
  const auto& records = observations();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& o : records) {
      // The buffer is shared by all records: emptying it makes `out.size()` below count one record
      // alone, while the memory it has grown to is in practice kept for the next one.
      out.clear();
      o.write_compact(out);
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  // `bytes` was summed inside the loop over all iterations, so unlike in the read benchmark it is
  // not multiplied by the iteration count.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

// Returns a new list on each call, since both callers seal the requests in place and must not
// share them.
std::vector<pending::Request> pending_requests() {
  std::vector<pending::Request> out;
  out.reserve(request_count);
  for (std::size_t i = 0; i < request_count; ++i) {
    pending::Request r;
    r.schema = pending::request_schema;
    r.scope = observation::Scope{"local", "task-0042", 3, 1};
    r.authority = pending::Authority{"fix the build", "grant-7", "/Users/dev/work/checkout", "main"};
    r.native_call = fmt::format("toolu_{:016x}", i);
    r.tool = "Bash";
    nlohmann::ordered_json input = nlohmann::ordered_json::object();
    input["command"] = fmt::format("git push origin HEAD:refs/heads/fix-{}", i);
    input["description"] = "Push the fix";
    input["timeout"] = 120000;
    r.input = std::move(input);
    r.prompt = pending::Prompt{fmt::format("git push origin HEAD:refs/heads/fix-{}", i), "pushes to the remote",
                               pending::Risk::High};
    // One request in four carries a question form, 250 of the 1,000, so sealing and checking meet
    // both shapes.
    if (i % 4 == 0) {
      r.form = pending::Form{pending::Form::Questions{pending::Questionnaire{
          {pending::Question{"target",
                             "Where should the change go?",
                             {pending::Choice{"pr", "Open a pull request"}, pending::Choice{"push", "Push to main"}},
                             false,
                             true}}}}};
    }
    r.expires_at = 1'700'000'120 + i;
    out.push_back(std::move(r));
  }
  return out;
}

// The list is built once, outside the timing, and sealed in place; from the second iteration on,
// `seal()` runs on requests that were sealed before.
void BM_RouteContractSealPendingSnapshot(benchmark::State& state) {
  auto requests = pending_requests();
  for (auto _ : state) {
    for (auto& r : requests) r.seal();
    benchmark::DoNotOptimize(requests.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * requests.size()));
}

void BM_RouteContractCheckPendingRequests(benchmark::State& state) {
  auto requests = pending_requests();
  // Sealing comes first and is not timed: the loop measures `valid()` alone.
  for (auto& r : requests) r.seal();
  for (auto _ : state) {
    bool all = true;
    // The `&&` stops calling `valid()` after the first failure, so only a pass in which all
    // requests are valid does the full work of 1,000 checks.
    for (const auto& r : requests) all = all && r.valid();
    if (!all) state.SkipWithError("a sealed request is not valid");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * requests.size()));
}

BENCHMARK(BM_RouteContractObservationsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteContractObservationsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteContractSealPendingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteContractCheckPendingRequests)->Unit(benchmark::kMillisecond);

}  // namespace
