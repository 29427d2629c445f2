// Fuzz target for the readers of the experience events: the first byte picks a
// route, the rest is its input. No reader may crash, hang or let an exception
// escape, and every refusal carries a message.
//
// Routes: 0 an event as JSON text, read by every XP event reader as it is; 1 the
// same event signed again with a fixed key, so that the readers get past the
// signature and read the content (the seeds are signed by that key as referee,
// moderator and claimant); 2 to 6 the blocks of a quest (acceptance, season,
// reference, award table under every rule's roles, playtest block); 7 a run recipe;
// 8 a run record; 9 a summary.json (record, recipe and the record check); 10 a key
// (the playtest and evaluation key shapes, the rule of a key, a quest address);
// 11 the small text rules (issue, build, script, slug).
//
// Seeds: PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-xp-events build-fuzz/fuzz/fuzz_xp_events
//   build-fuzz/fuzz/fuzz_xp_events -max_total_time=600 fuzz/corpus-xp-events
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/kb.h"
#include "nostr/xp.h"
#include "nostr/xp/eval_check.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "nostr/xp/trainer.h"
#include "platform/json_text.h"

namespace {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using nostr::domain::expanded::RelaySigner;
namespace xp = nostr::xp;

constexpr std::string_view kFixedSecret = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kOtherSecret = "2222222222222222222222222222222222222222222222222222222222222222";

const RelaySigner& fixed_signer() {
  static const RelaySigner signer = *RelaySigner::from_secret_hex(kFixedSecret);
  return signer;
}
const RelaySigner& other_signer() {
  static const RelaySigner signer = *RelaySigner::from_secret_hex(kOtherSecret);
  return signer;
}

// Every refusal has one of the codes the readers use and a message, except that a
// member outside a closed list is named by itself, and a member may be named "".
template <class T>
void check(const std::expected<T, nostr::contracts::error::ContractError>& result) {
  using Code = nostr::contracts::error::RefusalCode;
  if (!result) {
    const auto& error = result.error();
    fuzz::trap(!error.message.empty() || error.code == Code::UnsupportedFeature);
    switch (error.code) {
      case Code::Malformed:
      case Code::UnsupportedVersion:
      case Code::UnsupportedFeature:
      case Code::NotAdmitted:
      case Code::ContentUnavailable:
      case Code::IdentityMismatch:
      case Code::Stale:
      case Code::LimitExceeded:
      case Code::Conflict: break;
      default: fuzz::trap(false);
    }
  }
}

std::optional<Json> strict(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void every_event_reader(const Event& event) {
  check(xp::parse_quest(event));
  check(xp::parse_award(event));
  check(xp::parse_revocation(event));
  check(xp::trainer::parse_link(event));
  check(xp::trainer::parse_profile(event));
  check(xp::playtest::parse_playtest_session(event));
  check(xp::playtest::parse_playtest_report(event));
  check(xp::reproduce::parse_run_evidence(event));
  check(xp::achievement(event, "badge"));
}

void event_as_is(std::string_view bytes) {
  auto event = Event::from_text(bytes);
  if (event) every_event_reader(*event);
}

void event_signed_again(std::string_view bytes) {
  auto event = Event::from_text(bytes);
  if (!event) return;
  auto signed_event = fixed_signer().sign(event->created_at, event->kind, event->tags, event->content);
  if (signed_event) every_event_reader(*signed_event);
}

template <auto Reader>
void block(std::string_view bytes) {
  if (auto value = strict(bytes)) check(Reader(*value));
}

void award_table(std::string_view bytes) {
  auto value = strict(bytes);
  if (!value) return;
  for (const char* rule : {"reproduce", "kb-transfer", "eval-check", "eval-adopt", "sorvane-check", "playtest", "x"}) {
    check(xp::award_table(*value, xp::roles(rule)));
  }
}

void summary(std::string_view bytes) {
  auto record = xp::reproduce::record_from_summary(bytes);
  check(record);
  check(xp::reproduce::recipe_from_summary(bytes, "bench", "1"));
  if (!record) return;
  auto read = xp::reproduce::parse_record(*record);
  fuzz::trap(read.has_value());
  check(xp::reproduce::check_run_record(*read, bytes));
}

void keys(std::string_view bytes) {
  check(xp::playtest::check_key_shape(bytes));
  check(xp::eval_check::check_key_shape(bytes));
  (void)xp::eval_check::rule_of_key(bytes);
  check(xp::valid_address(bytes));
}

void text_rules(std::string_view bytes) {
  (void)xp::playtest::valid_issue(bytes);
  (void)xp::playtest::valid_build(bytes);
  (void)xp::playtest::valid_script(bytes);
  (void)xp::valid_slug(bytes);
  check(xp::check_reason(bytes));
  (void)xp::reproduce::subject_id("k", bytes);
}

const fuzz::Target targets[] = {
    event_as_is,
    event_signed_again,
    block<xp::acceptance>,
    block<xp::season>,
    block<xp::reference>,
    award_table,
    block<xp::playtest::acceptance>,
    block<xp::reproduce::parse_recipe>,
    block<xp::reproduce::parse_record>,
    summary,
    keys,
    text_rules,
};

Event signed_by(const RelaySigner& signer, const nostr::kb::Unsigned& u, std::uint64_t at) {
  return *signer.sign(at, u.kind, u.tags, u.content);
}

// One valid input of every route (the route byte first).
std::vector<std::string> seed_inputs() {
  const auto routed = [](char route, const std::string& text) { return std::string(1, route) + text; };
  std::vector<std::string> out;
  const Json season = {{"id", "s1"}, {"opens_at", 1000}, {"closes_at", 2000}};
  const Json transfer = {
      {"rule", "kb-transfer"}, {"task", "fix-git"}, {"min_pass_rate", 0.75}, {"max_usd_per_run", 0.25}};
  const Json body = {{"id", "transfer-demo"},
                     {"version", 3},
                     {"title", "t"},
                     {"objective", "o"},
                     {"season", season},
                     {"acceptance", transfer},
                     {"award", {{"author", 60}, {"runner", 40}}},
                     {"reference", nullptr}};
  const Event quest = signed_by(fixed_signer(), *xp::quest(body), 900);
  out.push_back(routed(0, quest.to_compact()));
  out.push_back(routed(1, quest.to_compact()));

  const auto entry_u = nostr::kb::entry("cache.tip", 2, "method", {}, "# doc");
  const Event entry = signed_by(other_signer(), *entry_u, 1000);
  const Json definition = {{"id", nostr::kb::qualified_id(entry.pubkey, "cache.tip")},
                           {"artifact", nostr::kb::document_artifact("# doc")},
                           {"event", {{"kind", 3190}, {"id", entry.id}, {"pubkey", entry.pubkey}}}};
  const Json pairs = Json::array({{{"task", "fix-git"},
                                   {"with", {{"runs", 4}, {"passes", 4}, {"usd", 0.2}}},
                                   {"without", {{"runs", 4}, {"passes", 1}, {"usd", 0.2}}}}});
  const std::string report = platform::json::compact(Json{{"evaluator", fixed_signer().pubkey()},
                                                          {"subject", {{"definition", definition}}},
                                                          {"verdict", "pass"},
                                                          {"meta", {{"kb", {{"pairs", pairs}}}}}});
  // The runner here is the fixed key as well as the referee: the award is built,
  // and reads as self-awarded only where the reader says so.
  const Event evidence = signed_by(fixed_signer(), *nostr::kb::evidence(report, std::vector<std::string>{entry.id}),
                                   1500);
  const std::vector<std::string> none;
  if (auto award = xp::award(quest, entry, evidence, none, 1600)) {
    const Event award_event = signed_by(fixed_signer(), *award, 1600);
    out.push_back(routed(1, award_event.to_compact()));
    if (auto revocation = xp::revocation(award_event, "withdrawn")) {
      out.push_back(routed(1, signed_by(fixed_signer(), *revocation, 1700).to_compact()));
    }
  }
  out.push_back(routed(
      1,
      signed_by(fixed_signer(), *xp::trainer::link(fixed_signer().pubkey(), other_signer().pubkey()), 5).to_compact()));
  const Json profile = {{"v", 1},
                        {"requires", Json::array()},
                        {"type", "profile"},
                        {"keys", Json::array({other_signer().pubkey()})},
                        {"shown", true}};
  out.push_back(
      routed(1, fixed_signer()
                    .sign(5, 13193, {{"t", "vq:xp:profile:v1"}, {"p", other_signer().pubkey()}}, profile.dump())
                    ->to_compact()));
  out.push_back(routed(
      1, signed_by(fixed_signer(),
                   *xp::playtest::playtest_session("onboarding", "group", "1.4", other_signer().pubkey(), 1300), 1300)
             .to_compact()));
  const Json play_report = {{"v", 1},
                            {"requires", Json::array()},
                            {"type", "playtest-report"},
                            {"build", "1.4"},
                            {"platform", "linux"},
                            {"kind", "bug"},
                            {"digest", std::string(64, 'c')},
                            {"script", nullptr}};
  out.push_back(
      routed(1, fixed_signer().sign(5, 3197, {{"t", "vq:xp:playtest-report:v1"}}, play_report.dump())->to_compact()));

  const Json summary_json = {
      {"task", "fix-git"},
      {"model", "m"},
      {"effort", "high"},
      {"image", "img"},
      {"kb", "off"},
      {"reward", 1.0},
      {"outcome", {{"ending", {{"reason", "done"}}}, {"steps", 3}, {"seconds", 2.5}, {"known_usd", 0.1}}}};
  const std::string summary_text = summary_json.dump();
  const Json record = *xp::reproduce::record_from_summary(summary_text);
  const Json recipe = *xp::reproduce::recipe_from_summary(summary_text, "bench", "1");
  const std::string me = fixed_signer().pubkey();
  if (auto run = xp::reproduce::run_evidence(me, me, recipe, record, none)) {
    out.push_back(routed(1, signed_by(fixed_signer(), *run, 1200).to_compact()));
  }
  out.push_back(routed(2, transfer.dump()));
  out.push_back(routed(
      2,
      R"({"rule":"playtest","contribution":"session","builds":["1"],"max_awards":3,"script":"s","format":"group"})"));
  out.push_back(routed(2, R"({"rule":"sorvane-check","suite":")" + std::string(64, 'a') + R"(","checker":")" +
                              std::string(64, 'b') + R"(","max_awards":3})"));
  out.push_back(routed(3, season.dump()));
  out.push_back(routed(4, R"({"label":"l","usd":1.5,"seconds":3,"source":"s"})"));
  out.push_back(routed(5, R"({"author":1,"runner":2})"));
  out.push_back(
      routed(6, R"({"rule":"playtest","contribution":"bug","builds":["1"],"max_awards":3,"severities":["p0"]})"));
  out.push_back(routed(7, recipe.dump()));
  out.push_back(routed(8, record.dump()));
  out.push_back(routed(9, summary_text));
  out.push_back(routed(10, "eval-check:s1:" + std::string(64, 'a') + ":checker:" + std::string(64, 'b')));
  out.push_back(routed(10, "playtest:s1:report:acme/app#7"));
  out.push_back(routed(11, "acme/app#7"));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(seed_inputs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
