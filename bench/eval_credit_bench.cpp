// Speed of extension-evaluation credit: one publication with a report of 64 KiB (as
// many measurements as fit: a measurement takes at least 108 bytes, so 1,024 never
// fit in a report) and an inline request of 96 KiB; the candidate list over 3,000
// publications (1,000 results with two checks each), 200 trainer events and 100
// requests, run at a third of that size too, so that a check found by a scan per
// result would show as growth faster than the input; and the adoption check over
// 2,000 publications among results and checks, with and without a parsed index.
// Targets: the publication under 3 ms, the candidates under 2 s, the adoption check
// under 500 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../tests/nostr/eval_builders.h"
#include "nostr/eval_ext.h"
#include "nostr/xp.h"
#include "nostr/xp/eval_adopt.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/trainers.h"

namespace eval_credit_bench {

namespace ee = nostr::eval_ext;
using eval_test::Event;
using eval_test::Json;

// A report of exactly 64 KiB with as many measurements as fit, hosted, with the
// request inline and 96 KiB long.
const Event& big_publication() {
  static const Event out = [] {
    eval_test::World w;
    const std::string runner = eval_test::pub(eval_test::kRunner);
    // Padded so that the request, written back as compact JSON, is exactly 96 KiB.
    const auto padded = [&](std::size_t pad) {
      return eval_test::sign(eval_test::kRequester, 25920, {{"p", runner}}, Json{{"pad", std::string(pad, 'r')}}, 1050);
    };
    const Event request = padded(98'304 - (padded(0).to_compact().size()));
    eval_test::ReportSpec spec = w.spec(eval_test::kRunner);
    spec.requester = eval_test::pointer(request);
    Json report = eval_test::report_json(spec);
    const Json one = report["measurements"][0];
    while (platform::json::compact(report).size() + 200 < 65'536) report["measurements"].push_back(one);
    report["meta"]["pad"] = "";
    report["meta"]["pad"] = std::string(65'536 - platform::json::compact(report).size(), 'p');
    return eval_test::publish(eval_test::kRunner, {report, "", "", &request, true}, 1100);
  }();
  return out;
}

void BM_ParsePublication(benchmark::State& state) {
  const Event& event = big_publication();
  for (auto _ : state) {
    auto read = ee::parse_publication(event);
    if (!read) state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ParsePublication)->Unit(benchmark::kMillisecond);

// `results` results on one tool, each with two checks; every tenth result hosted
// with its request apart; 100 trainer profiles and 100 links.
std::vector<Event> candidate_events(std::size_t results) {
  eval_test::World w;
  std::vector<Event> out{w.tool.event, w.suite.event, w.suite2.event};
  for (std::size_t i = 0; i < results; ++i) {
    const std::string lock = "lock-" + std::to_string(i);
    eval_test::ReportSpec spec = w.spec(eval_test::secret(100 + static_cast<unsigned>(i % 50)));
    spec.lock = lock;
    const bool hosted = i % 10 == 0;
    std::string signer = eval_test::secret(100 + static_cast<unsigned>(i % 50));
    Event request;
    if (hosted) {
      signer = eval_test::kRunner;
      request = eval_test::request_event(eval_test::secret(400 + static_cast<unsigned>(i)), eval_test::pub(signer),
                                         1000 + i);
      spec.evaluator = eval_test::pub(signer);
      spec.requester = eval_test::pointer(request);
      out.push_back(request);
    }
    const Event result = eval_test::publish(
        signer, {eval_test::report_json(spec), "", "", hosted ? &out.back() : nullptr, false}, 1100);
    out.push_back(result);
    for (unsigned k = 0; k < 2; ++k) {
      const std::string checker = eval_test::secret(200 + static_cast<unsigned>((2 * i + k) % 60));
      eval_test::ReportSpec check = w.spec(checker);
      check.lock = lock;
      out.push_back(eval_test::publish(checker, {eval_test::report_json(check), "check", result.id}, 1200));
    }
  }
  for (unsigned t = 0; t < 100; ++t) {
    const std::string trainer = eval_test::secret(300 + t);
    const std::string key = eval_test::secret(200 + t % 60);
    out.push_back(eval_test::profile_event(trainer, {eval_test::pub(key)}));
    out.push_back(eval_test::link_event(key, eval_test::pub(trainer)));
  }
  return out;
}

void BM_Candidates(benchmark::State& state) {
  const std::vector<Event> events = candidate_events(static_cast<std::size_t>(state.range(0)));
  const xp_ledger::eval::IdSet adopted;
  for (auto _ : state) {
    const auto map = xp_ledger::trainers::Trainers::read(events);
    auto list = xp_ledger::eval::candidates(events, map, adopted);
    benchmark::DoNotOptimize(list);
  }
  state.counters["publications"] = static_cast<double>(3 * state.range(0));
}
BENCHMARK(BM_Candidates)->Arg(333)->Arg(1000)->Unit(benchmark::kMillisecond);

// 2,000 publications in one list: 400 results on the tool, four checks of each,
// and the validation; the admission cites 20 results.
struct Adoption {
  eval_test::World w;
  std::vector<Event> publications;
  std::string admission;
  eval_test::Released release;
  Event quest_event;
  xp_ledger::eval::PublicationIndex index;
};

const Adoption& adoption() {
  static const Adoption out = [] {
    Adoption a;
    std::vector<Event> cited;
    for (unsigned i = 0; a.publications.size() < 1'999; ++i) {
      eval_test::ReportSpec spec = a.w.spec(eval_test::kEvaluator);
      spec.lock = "lock-" + std::to_string(i);
      const Event result = eval_test::publish(eval_test::kEvaluator, {eval_test::report_json(spec)}, 1100);
      a.publications.push_back(result);
      if (cited.size() < 20) cited.push_back(result);
      for (unsigned k = 0; k < 4 && a.publications.size() < 1'999; ++k) {
        eval_test::ReportSpec check = a.w.spec(eval_test::kCheckers[k]);
        check.lock = spec.lock;
        a.publications.push_back(
            eval_test::publish(eval_test::kCheckers[k], {eval_test::report_json(check), "check", result.id}, 1200));
      }
    }
    eval_test::ReportSpec v = a.w.spec(eval_test::kValidator);
    v.suite = &a.w.suite2.event;
    v.lock = "lock-0";
    const Event validation = eval_test::publish(eval_test::kValidator,
                                                {eval_test::report_json(v), "validates", cited[0].id}, 1300);
    a.publications.push_back(validation);
    a.admission = eval_test::canonical(eval_test::admission_json(a.w.tool.event, cited, {validation}));
    a.release = eval_test::release(eval_test::kRoot, "quorb-defaults", 1500, {a.w.tool.event.id},
                                   Json::array({eval_test::receipt_json(a.admission)}));
    const Json body = {{"id", "adopt-finder"},
                       {"version", 1},
                       {"title", "Adopt"},
                       {"objective", "Adopt the finder."},
                       {"season", {{"id", "s1"}, {"opens_at", 1000}, {"closes_at", 2000}}},
                       {"acceptance",
                        {{"rule", "eval-adopt"},
                         {"defaults", eval_test::pub(eval_test::kRoot) + ":quorb-defaults"},
                         {"subject", eval_test::pointer(a.w.tool.event)}}},
                       {"award", {{"extension-author", 20}, {"suite-author", 10}, {"evaluator", 10}}},
                       {"reference", nullptr}};
    a.quest_event = own_test::sign(eval_test::kRoot, *nostr::xp::quest(body), 900);
    a.index = xp_ledger::eval::publications(a.publications);
    return a;
  }();
  return out;
}

void BM_CheckEvalAdopt(benchmark::State& state) {
  const Adoption& a = adoption();
  const nostr::xp::Quest quest = *nostr::xp::parse_quest(a.quest_event);
  const std::vector<Event> none;
  nostr::xp::eval_adopt::Adoption input{a.release.event,
                                        a.release.manifest,
                                        a.admission,
                                        a.publications,
                                        a.publications,
                                        none,
                                        state.range(0) != 0 ? &a.index : nullptr};
  for (auto _ : state) {
    auto completion = nostr::xp::eval_adopt::check_eval_adopt(quest, input);
    if (!completion) state.SkipWithError(completion.error().display().c_str());
    benchmark::DoNotOptimize(completion);
  }
  state.counters["publications"] = static_cast<double>(a.publications.size());
}
BENCHMARK(BM_CheckEvalAdopt)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace eval_credit_bench
