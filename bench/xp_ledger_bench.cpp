// Speed of the XP ledger: the derivation over 10,000 events (2,000 reproduce awards
// with their reproductions, 2,000 knowledge-transfer awards, 1,000 evaluation
// publications (a result, its validation and 998 checks by distinct checkers) with
// the eval-check award of each checker, 100 eval-adopt awards of one adoption into
// the defaults package, and awards of an untrusted referee to fill), and the text
// report and JSON form of a ledger of 10,000 credits. The eval-adopt awards are the
// three of the adoption signed again at other times: each is verified in full, over
// the publications the derivation read once. Targets: the derivation under 5 s on
// one core, each output under 50 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "../tests/nostr/eval_fixtures.h"
#include "../tests/nostr/xp_fixtures.h"
#include "nostr/contracts/json.h"
#include "nostr/xp/eval_adopt.h"
#include "nostr/xp/eval_check.h"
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
};

// A result on the tool, its validation and 998 checks by distinct checkers, with
// the eval-check award of every checker (and of the evaluator and the suite's
// author once), then the defaults release that adopts the tool, its documents and
// 100 eval-adopt awards.
void add_evaluation(Heap& h) {
  const eval_test::World w;
  const Event result = w.result();
  const Event validation = w.validation(result);
  h.events.insert(h.events.end(), {w.tool.event, w.suite.event, w.suite2.event, result, validation});
  Json check_body = eval_test::check_quest_body(w);
  check_body["acceptance"]["max_awards"] = 10'000;
  const Event check_quest = xp_test::quest_event(check_body);
  h.events.push_back(check_quest);
  std::set<std::string> keys;
  for (unsigned i = 0; i < 998; ++i) {
    const Event check = w.check(result, eval_test::secret(2000 + i), 1200);
    h.events.push_back(check);
    const auto awards = nostr::xp::eval_check::eval_check_awards(check_quest, result, check, {}, 1500);
    for (const auto& award : *awards) {
      const std::string key = Json::parse(award.content)["key"];
      if (keys.insert(key).second) h.events.push_back(xp_test::sign(xp_test::kReferee, award, 1500));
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
  const nostr::xp::eval_adopt::Adoption adoption{release.event, release.manifest, admission, publications,
                                                 publications,  none};
  const auto awards = *nostr::xp::eval_adopt::eval_adopt_awards(adopt_quest, adoption, 1500);
  for (unsigned i = 0; i < 100; ++i) {
    h.events.push_back(xp_test::sign(xp_test::kReferee, awards[i % awards.size()], 1500 + i / awards.size()));
  }
}

const Heap& heap() {
  static const Heap out = [] {
    Heap h;
    h.trust.referees.insert(xp_test::pub(xp_test::kReferee));
    // Reproductions of one claim, one award per reproducer.
    const Event claim = xp_test::claim_event();
    const Event repro_quest = xp_test::quest_event(xp_test::reproduce_body(claim, "per-awardee"));
    h.events = {claim, repro_quest};
    const auto read = nostr::xp::reproduce::parse_run_evidence(claim);
    for (unsigned i = 0; i < 2000; ++i) {
      const std::string secret = numbered_secret(1000 + i);
      const Event repro = xp_test::run_event(secret, read->recipe_key, read->recipe.to_value(),
                                             xp_test::record_of(xp_test::summary_json("m1", 1.0, std::to_string(i))),
                                             {claim.id}, 1300);
      h.events.push_back(repro);
      h.events.push_back(
          xp_test::sign(xp_test::kReferee, *nostr::xp::reproduce::reproduce_award(repro_quest, claim, repro, 1500), 1500));
    }
    // Knowledge-transfer awards of one quest, entry and evidence, accepted within
    // the quest's season and after the evidence.
    const Event quest = xp_test::quest_event(xp_test::transfer_body());
    const Event entry = xp_test::entry_event(xp_test::entry_file("\n    - build-cache-17"));
    const Event evidence = xp_test::good_evidence(entry);
    h.events.insert(h.events.end(), {quest, entry, evidence});
    const std::vector<std::string> none;
    for (unsigned i = 0; i < 2000; ++i) {
      h.events.push_back(
          xp_test::sign(xp_test::kReferee, *nostr::xp::award(quest, entry, evidence, none, 1500 + i / 4), 1500 + i / 4));
    }
    add_evaluation(h);
    // Awards of a referee nobody trusts.
    while (h.events.size() < 10'000) {
      const auto at = static_cast<std::uint64_t>(1000 + h.events.size() % 1000);
      h.events.push_back(xp_test::sign(xp_test::kModerator, *nostr::xp::award(quest, entry, evidence, none, at),
                                       at + h.events.size()));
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
  const auto ledger = xp_ledger::derive_with(h.events, h.documents, h.trust);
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
    ledger.credits.push_back({award, numbered_secret(7), "quest@1", "A quest", "s1", "reproduce", "reproducer", key,
                              20, {numbered_secret(90'000 + i)}});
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
