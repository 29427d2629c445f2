// Speed of the XP ledger: the derivation over 10,000 events, with 2,000 awards of
// each rule that cites evidence (kb-transfer, reproduce, playtest, eval-check),
// the 100 eval-adopt awards of one adoption into the defaults package and 1,000
// evaluation publications (a result, its validation and 998 checks by distinct
// checkers); and the text report and JSON form of a ledger of 10,000 credits.
// The evidence the awards cite fills the rest of the 10,000 events, so awards
// share it: several awards of one reproduction, report or entry, signed at other
// times, are each verified in full and then dispute one uniqueness key. Targets:
// the derivation under 5 s on one core, reading each event of the publications'
// kind once ("publication_reads" equals "publication_events", which counts the
// claim, reproductions and evidence reports of that kind too); each output under
// 50 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/nostr/eval_fixtures.h"
#include "../tests/nostr/xp_fixtures.h"
#include "nostr/contracts/json.h"
#include "nostr/xp/eval_adopt.h"
#include "nostr/xp/eval_check.h"
#include "nostr/xp/playtest.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "xp_ledger/ledger.h"

namespace xp_ledger_bench {

using xp_test::Event;
using xp_test::Json;

std::string numbered_secret(unsigned n) {
  std::string out(64, '0');
  const std::string digits = std::to_string(n + 1);
  out.replace(64 - digits.size(), digits.size(), digits);
  return out;
}

struct Heap {
  std::vector<Event> events;
  xp_ledger::XpTrust trust;
  xp_ledger::Documents documents;
  std::size_t publication_events = 0;  // kind 3189: evaluation publications and run evidence
};

constexpr unsigned kAwardsPerRule = 2000;
constexpr unsigned kAdoptAwards = 100;
constexpr std::size_t kEvents = 10'000;
// The evidence events of the reproduce and playtest awards: what the 10,000 events
// leave after the awards, the publications and the other evidence.
constexpr unsigned kReproductions = 444;
constexpr unsigned kReports = 444;

// A result on the tool, its validation and 998 checks by distinct checkers, with
// the first 2,000 eval-check awards of the checks (each check pays its checker,
// the result's evaluator and the suite's author), then the defaults release that
// adopts the tool, its documents and 100 eval-adopt awards.
void add_evaluation(Heap& h) {
  const eval_test::World w;
  const Event result = w.result();
  const Event validation = w.validation(result);
  h.events.insert(h.events.end(), {w.tool.event, w.suite.event, w.suite2.event, result, validation});
  Json check_body = eval_test::check_quest_body(w);
  check_body["acceptance"]["max_awards"] = 10'000;
  const Event check_quest = xp_test::quest_event(check_body);
  h.events.push_back(check_quest);
  unsigned paid = 0;
  for (unsigned i = 0; i < 998; ++i) {
    const Event check = w.check(result, eval_test::secret(2000 + i), 1200);
    h.events.push_back(check);
    const auto awards = nostr::xp::eval_check::eval_check_awards(check_quest, result, check, {}, 1500);
    for (const auto& award : *awards) {
      if (paid++ < kAwardsPerRule) h.events.push_back(xp_test::sign(xp_test::kReferee, award, 1500));
    }
  }
  const std::string defaults = eval_test::pub(eval_test::kRoot) + ":quorb-defaults";
  const std::string admission = eval_test::canonical(eval_test::admission_json(w.tool.event, {result}, {validation}));
  const eval_test::Released release = eval_test::release(eval_test::kRoot, "quorb-defaults", 1400, {w.tool.event.id},
                                                         Json::array({eval_test::receipt_json(admission)}));
  h.documents[nostr::contracts::json::digest_bytes(release.manifest)] = release.manifest;
  h.documents[nostr::contracts::json::digest_bytes(admission)] = admission;
  const Event adopt_quest = xp_test::quest_event(eval_test::adopt_quest_body(w, defaults));
  h.events.insert(h.events.end(), {release.event, adopt_quest});
  std::vector<Event> publications;
  for (const Event& event : h.events) {
    if (event.kind == nostr::eval_ext::publication_kind) publications.push_back(event);
  }
  const std::vector<Event> none;
  const nostr::xp::eval_adopt::Adoption adoption{release.event, release.manifest, admission,
                                                 publications,  publications,     none};
  const auto awards = *nostr::xp::eval_adopt::eval_adopt_awards(adopt_quest, adoption, 1500);
  for (unsigned i = 0; i < kAdoptAwards; ++i) {
    h.events.push_back(xp_test::sign(xp_test::kReferee, awards[i % awards.size()], 1500 + i / awards.size()));
  }
}

// Reproductions of one claim by distinct reproducers, and 2,000 reproduce awards
// over them.
void add_reproductions(Heap& h) {
  const Event claim = xp_test::claim_event();
  const Event quest = xp_test::quest_event(xp_test::reproduce_body(claim, "per-awardee"));
  h.events.insert(h.events.end(), {claim, quest});
  const auto read = nostr::xp::reproduce::parse_run_evidence(claim);
  std::vector<Event> reproductions;
  for (unsigned i = 0; i < kReproductions; ++i) {
    reproductions.push_back(xp_test::run_event(numbered_secret(1000 + i), read->recipe_key, read->recipe.to_value(),
                                               xp_test::record_of(xp_test::summary_json("m1", 1.0, std::to_string(i))),
                                               {claim.id}, 1300));
  }
  h.events.insert(h.events.end(), reproductions.begin(), reproductions.end());
  for (unsigned i = 0; i < kAwardsPerRule; ++i) {
    const Event& repro = reproductions[i % kReproductions];
    const std::uint64_t at = 1500 + i / kReproductions;
    h.events.push_back(
        xp_test::sign(xp_test::kReferee, *nostr::xp::reproduce::reproduce_award(quest, claim, repro, at), at));
  }
}

// 2,000 knowledge-transfer awards of one quest, entry and evidence, accepted
// within the quest's season and after the evidence.
void add_transfers(Heap& h) {
  const Event quest = xp_test::quest_event(xp_test::transfer_body());
  const Event entry = xp_test::entry_event(xp_test::entry_file("\n    - build-cache-17"));
  const Event evidence = xp_test::good_evidence(entry);
  h.events.insert(h.events.end(), {quest, entry, evidence});
  const std::vector<std::string> none;
  for (unsigned i = 0; i < kAwardsPerRule; ++i) {
    h.events.push_back(
        xp_test::sign(xp_test::kReferee, *nostr::xp::award(quest, entry, evidence, none, 1500 + i / 4), 1500 + i / 4));
  }
}

// Session reports of distinct testers, and 2,000 playtest awards over them.
void add_playtests(Heap& h) {
  const Json block = {{"contribution", "session"},
                      {"builds", {"1.4 beta 2"}},
                      {"script", "onboarding"},
                      {"format", "unmoderated"},
                      {"max_awards", 10'000}};
  const Event quest = xp_test::quest_event(xp_test::playtest_body(block));
  h.events.push_back(quest);
  const Event report = xp_test::report_event("session", "1.4 beta 2", "onboarding", 1400);
  std::vector<Event> reports;
  for (unsigned i = 0; i < kReports; ++i) {
    reports.push_back(xp_test::resign(numbered_secret(3000 + i), report, xp_test::content_of(report)));
  }
  h.events.insert(h.events.end(), reports.begin(), reports.end());
  const std::string triager = xp_test::pub(xp_test::kModerator);
  for (unsigned i = 0; i < kAwardsPerRule; ++i) {
    const std::uint64_t at = 1500 + i / kReports;
    h.events.push_back(xp_test::sign(
        xp_test::kReferee, *nostr::xp::playtest::playtest_award(quest, reports[i % kReports], nullptr, triager, {}, at),
        at));
  }
}

const Heap& heap() {
  static const Heap out = [] {
    Heap h;
    h.trust.referees.insert(xp_test::pub(xp_test::kReferee));
    add_reproductions(h);
    add_transfers(h);
    add_playtests(h);
    add_evaluation(h);
    for (const Event& event : h.events) h.publication_events += event.kind == nostr::eval_ext::publication_kind;
    if (h.events.size() != kEvents) {
      std::fprintf(stderr, "the ledger heap holds %zu events, not %zu\n", h.events.size(), kEvents);
      std::abort();
    }
    return h;
  }();
  return out;
}

void BM_XpLedgerDerive(benchmark::State& state) {
  const Heap& h = heap();
  for (auto _ : state) {
    auto ledger = xp_ledger::derive_with(h.events, h.documents, h.trust);
    benchmark::DoNotOptimize(ledger);
  }
  const auto reads = nostr::eval_ext::publication_reads();
  const auto ledger = xp_ledger::derive_with(h.events, h.documents, h.trust);
  state.counters["publication_reads"] = static_cast<double>(nostr::eval_ext::publication_reads() - reads);
  state.counters["publication_events"] = static_cast<double>(h.publication_events);
  state.counters["credits"] = static_cast<double>(ledger.credits.size());
  state.counters["refused"] = static_cast<double>(ledger.refused.size());
  state.counters["conflicts"] = static_cast<double>(ledger.conflicts.size());
  state.SetLabel(std::to_string(h.events.size()) + " events");
}
BENCHMARK(BM_XpLedgerDerive)->Unit(benchmark::kMillisecond)->Iterations(3);

xp_ledger::Ledger many_credits() {
  xp_ledger::Ledger ledger;
  for (unsigned i = 0; i < 10'000; ++i) {
    const std::string key = numbered_secret(i);
    const std::string award = numbered_secret(50'000 + i / 2);
    ledger.credits.push_back({award,
                              numbered_secret(7),
                              "quest@1",
                              "A quest",
                              "s1",
                              "reproduce",
                              "reproducer",
                              key,
                              20,
                              {numbered_secret(90'000 + i)}});
    ledger.totals[key] += 20;
  }
  ledger.quests["quest@1"] = "A quest";
  return ledger;
}

void BM_XpLedgerReport(benchmark::State& state) {
  const xp_ledger::Ledger ledger = many_credits();
  xp_ledger::XpTrust trust;
  trust.referees.insert(numbered_secret(7));
  for (auto _ : state) benchmark::DoNotOptimize(pellumbrix::xpnet::ledger_report("ws://relay", trust, ledger));
}
BENCHMARK(BM_XpLedgerReport)->Unit(benchmark::kMillisecond);

void BM_XpLedgerJson(benchmark::State& state) {
  const xp_ledger::Ledger ledger = many_credits();
  for (auto _ : state) benchmark::DoNotOptimize(xp_ledger::ledger_text(ledger));
}
BENCHMARK(BM_XpLedgerJson)->Unit(benchmark::kMillisecond);

}  // namespace xp_ledger_bench
