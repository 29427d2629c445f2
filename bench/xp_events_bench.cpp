// Speed of the experience-event readers: a 2 KiB award with its signature check;
// the binding of a knowledge-transfer award to its quest, entry and evidence (every
// event read again); run evidence carrying a 32 KiB run report; the check of a
// reproduction against its claim; and a mix of every XP kind through its reader.
// Targets: award under 150 µs, binding under 1 ms, run evidence under 600 µs,
// reproduction check under 1.5 ms, the mix at 8,000 events per second or more.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/domain/expanded.h"
#include "nostr/kb.h"
#include "nostr/xp.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "nostr/xp/trainer.h"
#include "platform/json_text.h"

namespace xp_events_bench {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using nostr::domain::expanded::RelaySigner;
namespace xp = nostr::xp;
namespace rp = nostr::xp::reproduce;

// Makes the signer for a digit on first use and keeps it. The digit repeated 64 times is the
// secret: '4' fills slot 4 from 64 fours. The vector keeps its size and holds pointers, so the
// references handed out stay valid.
const RelaySigner& key(char digit) {
  static std::vector<std::unique_ptr<RelaySigner>> keys(16);
  auto& slot = keys[static_cast<std::size_t>(digit - '0') % 16];
  if (!slot) slot = std::make_unique<RelaySigner>(*RelaySigner::from_secret_hex(std::string(64, digit)));
  return *slot;
}
// Fixed roles for the fixtures: the referee signs quests, awards and the revocation, the author
// the knowledge entry, the runner its evidence and the trainer link, and the claimant and the
// reproducer their own run evidence. Distinct digits keep their public keys distinct.
const RelaySigner& referee() { return key('4'); }
const RelaySigner& runner() { return key('5'); }
const RelaySigner& author() { return key('6'); }
const RelaySigner& claimant() { return key('2'); }
const RelaySigner& reproducer() { return key('3'); }

// Signs an unsigned event at the given time, with the extra tags placed after its own. The tags
// are copied first because u is const and may be used again by the caller.
Event sign(const RelaySigner& signer, const nostr::kb::Unsigned& u, std::uint64_t at,
           std::vector<nostr::domain::event::Tag> extra = {}) {
  auto tags = u.tags;
  tags.insert(tags.end(), extra.begin(), extra.end());
  return *signer.sign(at, u.kind, tags, u.content);
}

// Shared by both quests. The fixtures' times are chosen around this window: quests are signed at
// 900, before it opens, while entries, evidence and awards fall between 1,000 and 1,600.
const Json season = {{"id", "s1"}, {"opens_at", 1000}, {"closes_at", 2000}};

// A complete knowledge transfer. The excluded list stays empty here; the same list goes to making
// the award and to binding its evidence.
struct Transfer {
  Event quest, entry, evidence, award;
  std::vector<std::string> excluded;
};

// Built and signed once, outside any timed loop. The order matters because later events name
// earlier ones: the evidence cites the entry's id, and the award is made from the quest, the entry
// and the evidence.
const Transfer& transfer() {
  static const Transfer t = [] {
    Transfer out;
    const Json body = {
        {"id", "transfer-demo"},
        {"version", 3},
        {"title", "Teach the cache"},
        {"objective", "Help."},
        {"season", season},
        {"acceptance",
         {{"rule", "kb-transfer"}, {"task", "fix-git"}, {"min_pass_rate", 0.75}, {"max_usd_per_run", 0.25}}},
        {"award", {{"author", 60}, {"runner", 40}}},
        {"reference", nullptr}};
    out.quest = sign(referee(), *xp::quest(body), 900);
    out.entry = sign(author(), *nostr::kb::entry("cache.tip", 2, "method", {}, "# Use the cache\n"), 1000);
    // The artifact is computed from the same text the entry was made with above; a change to one
    // needs the same change to the other.
    const Json definition = {{"id", nostr::kb::qualified_id(out.entry.pubkey, "cache.tip")},
                             {"artifact", nostr::kb::document_artifact("# Use the cache\n")},
                             {"event", {{"kind", 3190}, {"id", out.entry.id}, {"pubkey", out.entry.pubkey}}}};
    // Figures that meet the quest's acceptance rule: 4 of 4 runs pass with the entry, a rate of
    // 1.0 against the required 0.75, compared with 1 of 4 without it. The cost of 0.2 stays under
    // 0.25 even if taken as the cost of one run.
    const Json pairs = Json::array({{{"task", "fix-git"},
                                     {"with", {{"runs", 4}, {"passes", 4}, {"usd", 0.2}}},
                                     {"without", {{"runs", 4}, {"passes", 1}, {"usd", 0.2}}}}});
    const std::string report = platform::json::compact(Json{{"evaluator", runner().pubkey()},
                                                            {"subject", {{"definition", definition}}},
                                                            {"verdict", "pass"},
                                                            {"meta", {{"kb", {{"pairs", pairs}}}}}});
    out.evidence = sign(runner(), *nostr::kb::evidence(report, std::vector<std::string>{out.entry.id}), 1500);
    const auto award = xp::award(out.quest, out.entry, out.evidence, out.excluded, 1600);
    // Pad the event to about 2 KiB with a tag the reader does not look at.
    const std::size_t size = award->content.size() + 7 * 80;
    // The padding is what the estimate lacks to 2,048: 600 bytes of content give an estimate of
    // 1,160 and a tag of 888 letters. The comparison comes first because the subtraction is
    // unsigned and would wrap for a larger award, which gets a single letter instead.
    out.award = sign(referee(), *award, 1600, {{"alt", std::string(size < 2048 ? 2048 - size : 1, 'a')}});
    return out;
  }();
  return t;
}

struct Runs {
  Event claim, reproduction, quest;
};

// A run record whose summary names source hints until the run report of `evaluator`
// on `recipe` comes within a source hint of 32,768 bytes.
Json padded_record(const std::string& summary_text, const std::string& evaluator, const Json& recipe,
                   const std::vector<std::string>& cites) {
  Json record = *rp::record_from_summary(summary_text);
  // Drops any sources the record already has, so its length is set by the padding added below.
  record["summary"]["sources"] = Json::array();
  // The report takes shape only when the evidence is built, so each measurement builds it whole
  // and reads the report back out of the content. The evaluator, recipe and cites must be the ones
  // the caller then signs with, or the measured length would not be that of the signed report.
  const auto report_size = [&] {
    const auto built = rp::run_evidence(evaluator, claimant().pubkey(), recipe, record, cites);
    return built ? Json::parse(built->content)["meta"]["run_report"].get<std::string>().size() : SIZE_MAX;
  };
  while (report_size() + 300 <= 32'768) record["summary"]["sources"].push_back({{"url", std::string(256, 'u')}});
  return record;
}

// The events are made in order of dependency, not of their times. The reproduction cites the
// claim's id, and the quest names the claim's id, key and recipe digest, so the quest is built
// last although it is dated 900 and the claim 1,200.
const Runs& runs() {
  static const Runs r = [] {
    Runs out;
    Json summary = {{"task", "fix-git"},
                    {"model", "m1"},
                    {"effort", "high"},
                    {"image", "img:1"},
                    {"kb", "off"},
                    {"reward", 1.0},
                    {"outcome", {{"ending", {{"reason", "done"}}}, {"steps", 7}, {"seconds", 2.5}}}};
    const std::string claim_summary = summary.dump();
    // Added after the claim's summary was dumped, so only the reproduction carries the note and
    // the two records differ.
    summary["note"] = "reproduction";
    const std::string repro_summary = summary.dump();
    // Derived once from the claim and used for both runs, so claim and reproduction share one
    // recipe.
    const Json recipe = *rp::recipe_from_summary(claim_summary, "tbench", "2.0");
    const std::vector<std::string> none;
    out.claim = sign(claimant(),
                     *rp::run_evidence(claimant().pubkey(), claimant().pubkey(), recipe,
                                       padded_record(claim_summary, claimant().pubkey(), recipe, none), none),
                     1200);
    const std::vector<std::string> cites{out.claim.id};
    // The evaluator is now the reproducer, while the second key stays the claimant's, as in the
    // claim.
    out.reproduction = sign(
        reproducer(),
        *rp::run_evidence(reproducer().pubkey(), claimant().pubkey(), recipe,
                          padded_record(repro_summary, reproducer().pubkey(), recipe, cites), cites),
        1300);
    // The digest is taken from the signed claim through its reader, so the quest names the value
    // that reader reports.
    const auto read = rp::parse_run_evidence(out.claim);
    const Json body = {{"id", "repro-demo"},
                       {"version", 1},
                       {"title", "Reproduce"},
                       {"objective", "Again."},
                       {"season", season},
                       {"acceptance",
                        {{"rule", "reproduce"},
                         {"task", "fix-git"},
                         {"recipe", read->recipe_digest},
                         {"claim", {{"id", out.claim.id}, {"pubkey", out.claim.pubkey}, {"kind", 3189}}}}},
                       {"award", {{"claimant", 10}, {"reproducer", 20}}},
                       {"reference", nullptr}};
    out.quest = sign(referee(), *xp::quest(body), 900);
    return out;
  }();
  return r;
}

// The fixture is fetched before the loop, so making and signing it is not timed. The label, set
// afterwards, gives the size of the whole event as compact JSON.
void BM_XpParseAward(benchmark::State& state) {
  const Event& award = transfer().award;
  for (auto _ : state) benchmark::DoNotOptimize(xp::parse_award(award));
  state.SetLabel(std::to_string(award.to_compact().size()) + " bytes");
}
BENCHMARK(BM_XpParseAward)->Unit(benchmark::kMicrosecond);

void BM_XpBindTransferAward(benchmark::State& state) {
  const Transfer& t = transfer();
  // Parsed once outside the loop: only the two bindings are timed. The second works on the quest
  // the first returns, so the fixture's award and quest must keep matching.
  const xp::Award award = *xp::parse_award(t.award);
  for (auto _ : state) {
    auto quest = xp::bind_quest(award, t.quest);
    benchmark::DoNotOptimize(xp::bind_evidence(award, *quest, t.entry, t.evidence, t.excluded));
  }
}
BENCHMARK(BM_XpBindTransferAward)->Unit(benchmark::kMicrosecond);

void BM_XpParseRunEvidence(benchmark::State& state) {
  const Event& claim = runs().claim;
  for (auto _ : state) benchmark::DoNotOptimize(rp::parse_run_evidence(claim));
  // The report is a string inside the content's JSON, so the size shown is that of the unescaped
  // text, not of the bytes it takes up in the event.
  const Json content = Json::parse(claim.content);
  state.SetLabel(std::to_string(content["meta"]["run_report"].get<std::string>().size()) + " byte report");
}
BENCHMARK(BM_XpParseRunEvidence)->Unit(benchmark::kMicrosecond);

void BM_XpCheckReproduce(benchmark::State& state) {
  const Runs& r = runs();
  // The quest is parsed beforehand; the claim and the reproduction are passed as raw events, so
  // what the check reads from them counts in the time.
  const xp::Quest quest = *xp::parse_quest(r.quest);
  for (auto _ : state) benchmark::DoNotOptimize(rp::check_reproduce(quest, r.claim, r.reproduction));
}
BENCHMARK(BM_XpCheckReproduce)->Unit(benchmark::kMicrosecond);

// Every kind of XP event once, with the reader it goes to.
std::vector<std::pair<Event, int>> mix() {
  // The number beside each event selects the case in BM_XpMixedReaders and must be kept in step
  // with that switch. Ten events are added; quests (0) and awards (1) appear twice, once from each
  // fixture, the other kinds once.
  std::vector<std::pair<Event, int>> out;
  const Transfer& t = transfer();
  out.emplace_back(t.quest, 0);
  out.emplace_back(t.award, 1);
  out.emplace_back(sign(referee(), *xp::revocation(t.award, "withdrawn"), 1700), 2);
  // The link and the profile below name each other's side: the runner signs the link to key 9, and
  // key 9 signs a profile that lists the runner.
  out.emplace_back(sign(runner(), *xp::trainer::link(runner().pubkey(), key('9').pubkey()), 5), 3);
  const Json profile = {{"v", 1},
                        {"requires", Json::array()},
                        {"type", "profile"},
                        {"keys", Json::array({runner().pubkey()})},
                        {"shown", true}};
  out.emplace_back(*key('9').sign(5, 13193, {{"t", "vq:xp:profile:v1"}, {"p", runner().pubkey()}}, profile.dump()), 4);
  // Key 8 signs the session and names key 7, which signs the report below at 1,400, after the
  // session's 1,360.
  out.emplace_back(
      sign(key('8'), *xp::playtest::playtest_session("onboarding", "group", "1.4", key('7').pubkey(), 1350), 1360), 5);
  const Json report = {{"v", 1},
                       {"requires", Json::array()},
                       {"type", "playtest-report"},
                       {"build", "1.4"},
                       {"platform", "linux"},
                       {"kind", "bug"},
                       {"digest", std::string(64, 'c')},
                       {"script", nullptr}};
  out.emplace_back(*key('7').sign(1400, 3197, {{"t", "vq:xp:playtest-report:v1"}}, report.dump()), 6);
  // No padding here: this run evidence stays small, unlike the claim of about 32 KiB that
  // BM_XpParseRunEvidence reads.
  Json summary = {{"task", "fix-git"}, {"model", "m1"}, {"effort", "high"},
                  {"image", "img:1"},  {"kb", "off"},   {"reward", 1.0}};
  const std::vector<std::string> none;
  out.emplace_back(sign(claimant(),
                        *rp::run_evidence(claimant().pubkey(), claimant().pubkey(),
                                          *rp::recipe_from_summary(summary.dump(), "tbench", "2.0"),
                                          *rp::record_from_summary(summary.dump()), none),
                        1200),
                   7);
  out.emplace_back(runs().quest, 0);
  out.emplace_back(sign(referee(), *rp::reproduce_award(runs().quest, runs().claim, runs().reproduction, 1500), 1500),
                   1);
  return out;
}

// One pass makes 100,000 reads by cycling through the ten events, so each is read 10,000 times.
// The rate is therefore an average over unequal events and shifts when the mix changes.
void BM_XpMixedReaders(benchmark::State& state) {
  const auto events = mix();
  constexpr std::size_t count = 100'000;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [event, reader] = events[i % events.size()];
      switch (reader) {
        case 0: benchmark::DoNotOptimize(xp::parse_quest(event)); break;
        case 1: benchmark::DoNotOptimize(xp::parse_award(event)); break;
        case 2: benchmark::DoNotOptimize(xp::parse_revocation(event)); break;
        case 3: benchmark::DoNotOptimize(xp::trainer::parse_link(event)); break;
        case 4: benchmark::DoNotOptimize(xp::trainer::parse_profile(event)); break;
        case 5: benchmark::DoNotOptimize(xp::playtest::parse_playtest_session(event)); break;
        case 6: benchmark::DoNotOptimize(xp::playtest::parse_playtest_report(event)); break;
        default: benchmark::DoNotOptimize(rp::parse_run_evidence(event)); break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_XpMixedReaders)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace xp_events_bench
