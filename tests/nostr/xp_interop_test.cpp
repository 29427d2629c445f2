// A second opinion on the experience events from an independent implementation:
// the nostr-tools npm package (tests/nostr/node/xp.mjs, installed by scripts/setup).
// The unsigned quest, award, revocation, link, run evidence and session events that
// our builders make, signed there (finalizeEvent), read back here to the same
// records as when we sign them; the events we sign pass its verifyEvent; and its
// JSON.parse of our contents equals our reading of them. A missing node or package
// fails the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

#include "node_peer.h"
#include "nostr/contracts/json.h"
#include "nostr/xp.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "nostr/xp/trainer.h"
#include "xp_fixtures.h"

namespace xp_interop_test {

namespace xp = nostr::xp;
using own_test::verdict;
using xp_test::Event;
using xp_test::Json;

// One row of the comparison. Secret, unsigned event and time go unchanged to both signers, because
// a Nostr id hashes pubkey, created_at, kind, tags and content, and a difference in one of them
// would give two ids.
struct Built {
  std::string secret;
  nostr::kb::Unsigned event;
  std::uint64_t created_at;
  // The record our reader makes of a signed event, as display text or JSON.
  std::function<std::string(const Event&)> read;
};

// Turns a parse result into one comparable string. The "refused" prefix is what the test looks for
// to tell an error from a record, so keep the two in step. Callers name T explicitly, since it
// can't be deduced from a lambda passed as std::function.
template <class T>
std::string shown(const std::expected<T, own_test::ContractError>& result,
                  const std::function<std::string(const T&)>& show) {
  return result ? show(*result) : "refused: " + result.error().display();
}

TEST(XpInterop, NostrToolsAgreesOnTheExperienceEvents) {
  const Event quest_event = xp_test::quest_event(xp_test::transfer_body());
  const Event entry = xp_test::entry_event();
  const Event evidence = xp_test::good_evidence(entry);
  const std::vector<std::string> none;
  const Event claim = xp_test::claim_event();
  // Signed up front because the revocation and the achievement label are both built from a
  // finished award event. The table below builds the same award again, unsigned.
  const Event award_event = xp_test::sign(xp_test::kReferee, *xp::award(quest_event, entry, evidence, none, 1600),
                                          1600);

  const auto quest_text = [](const Event& e) {
    return shown<xp::Quest>(xp::parse_quest(e),
                            [](const xp::Quest& q) { return q.address + " " + q.title + " " + q.acceptance.rule; });
  };
  // Awardees are appended in the order the parser gives them, each as role=pubkey:xp, so a changed
  // order also counts as a difference.
  const auto award_text = [](const Event& e) {
    return shown<xp::Award>(xp::parse_award(e), [](const xp::Award& a) {
      std::string out = a.rule + " " + a.key + " " + std::to_string(a.accepted_at);
      for (const auto& awardee : a.awardees)
        out += " " + awardee.role + "=" + awardee.pubkey + ":" + std::to_string(awardee.xp);
      return out;
    });
  };
  // The names are the keys of the request and of the peer's answer, so they must stay the same on
  // both sides.
  std::map<std::string, Built> built;
  built["quest"] = {xp_test::kReferee, *xp::quest(xp_test::transfer_body()), 900, quest_text};
  built["award"] = {xp_test::kReferee, *xp::award(quest_event, entry, evidence, none, 1600), 1600, award_text};
  // The non-ASCII letters check that text reaches the peer and its id hash as the same UTF-8
  // bytes; escaping them differently would change the id.
  built["revocation"] = {
      xp_test::kReferee, *xp::revocation(award_event, "evidence withdrawn: ünïcode"), 1700, [](const Event& e) {
        return shown<xp::Revocation>(xp::parse_revocation(e),
                                     [](const xp::Revocation& r) { return r.award.id + " " + r.key + " " + r.reason; });
      }};
  built["link"] = {xp_test::kRunner,
                   *xp::trainer::link(xp_test::pub(xp_test::kRunner), xp_test::pub(xp_test::kTrainer)), 1500,
                   [](const Event& e) {
                     return shown<std::optional<std::string>>(xp::trainer::parse_link(e),
                                                              [](const auto& t) { return t.value_or("none"); });
                   }};
  // Rebuilds the unsigned form of claim_event from its parsed recipe, with the claimant as both
  // subject and recipe key.
  const auto read_claim = nostr::xp::reproduce::parse_run_evidence(claim);
  built["run"] = {xp_test::kClaimant,
                  *nostr::xp::reproduce::run_evidence(claim.pubkey, claim.pubkey, read_claim->recipe.to_value(),
                                                      xp_test::record_of(xp_test::summary_json()), {}),
                  1200, [](const Event& e) {
                    return shown<nostr::xp::reproduce::RunEvidence>(
                        nostr::xp::reproduce::parse_run_evidence(e), [](const auto& r) {
                          return r.subject + " " + r.recipe_digest + " " + r.verdict + " " + r.record.model;
                        });
                  }};
  built["session"] = {
      xp_test::kModerator,
      *nostr::xp::playtest::playtest_session("onboarding", "group", "1.4 beta 2", xp_test::pub(xp_test::kTester), 1350),
      1360, [](const Event& e) {
        return shown<nostr::xp::playtest::PlaytestSession>(
            nostr::xp::playtest::parse_playtest_session(e),
            [](const auto& s) { return s.tester + " " + s.build + " " + s.format; });
      }};

  // Two groups go to the peer: "unsigned" for it to sign, "signed" for it to verify and parse.
  Json request = {{"unsigned", Json::object()}, {"signed", Json::object()}};
  std::map<std::string, Event> ours;
  for (const auto& [name, item] : built) {
    request["unsigned"][name] = {
        {"secret", item.secret},
        {"created_at", item.created_at},
        {"event", {{"kind", item.event.kind}, {"tags", Json::array()}, {"content", item.event.content}}}};
    // Tags start as an empty array and are pushed one by one, so an event without tags still sends
    // [] and not null.
    for (const auto& tag : item.event.tags) request["unsigned"][name]["event"]["tags"].push_back(tag.items);
    ours[name] = xp_test::sign(item.secret, item.event, item.created_at);
    request["signed"][name] = ours[name].to_json();
  }
  // The label is added only to the signed group. It is verified and parsed by the peer, but not
  // signed there or read back.
  ours["label"] = xp_test::sign(xp_test::kReferee, *xp::achievement(award_event, "first-transfer"), 1700);
  request["signed"]["label"] = ours["label"].to_json();

  const Json answer = node_peer::run("xp.mjs", "the nostr-tools peer", request);
  // A null answer has to end the test here, because the lookups below index into an object.
  ASSERT_FALSE(answer.is_null());
  for (const auto& [name, item] : built) {
    auto theirs = Event::from_json(answer["signed"][name]);
    ASSERT_TRUE(theirs.has_value()) << name;
    // Ids are compared, not signatures: Schnorr signing may mix in random data, so two valid
    // signatures of one id can differ.
    EXPECT_EQ(theirs->id, ours[name].id) << name;
    const std::string mine = item.read(ours[name]);
    // Without this check, two identical refusals would pass the equality test below.
    EXPECT_FALSE(mine.starts_with("refused")) << name << ": " << mine;
    EXPECT_EQ(item.read(*theirs), mine) << name;
  }
  for (const auto& [name, event] : ours) {
    EXPECT_EQ(answer["verified"][name], true) << name;
    // Empty content is not valid JSON, so there is nothing to compare; the signature has been
    // checked by then.
    if (event.content.empty()) continue;
    EXPECT_TRUE(nostr::contracts::json::equal(answer["parsed"][name], own_test::parse(event.content)))
        << name << ": " << answer["parsed"][name].dump();
  }
}

}  // namespace xp_interop_test
