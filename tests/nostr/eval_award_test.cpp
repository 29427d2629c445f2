// Evaluation credit: checks of published results and their eval-check awards, and
// adoptions into the defaults with their eval-adopt awards; built, signed, read back
// and bound again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "eval_fixtures.h"
#include "nostr/eval_ext.h"
#include "nostr/xp.h"
#include "nostr/xp/eval_adopt.h"
#include "nostr/xp/eval_check.h"

namespace eval_award_test {

namespace ee = nostr::eval_ext;
namespace ec = nostr::xp::eval_check;
namespace ea = nostr::xp::eval_adopt;
namespace xp = nostr::xp;
using eval_test::Event;
using eval_test::Json;
using eval_test::Tag;
using own_test::verdict;

// For self-run results, which cite no request. A hosted result whose request isn't inline is
// refused with this list as content_unavailable, as the "hosted, request missing" row shows.
const std::vector<Event> kNoRequests;

// Parses a publication the test expects to be well formed. A refusal is recorded as a non-fatal
// failure showing its verdict, and an empty Publication comes back, so a loop over cases still
// reaches its other rows.
ee::Publication read(const Event& event) {
  auto out = ee::parse_publication(event);
  EXPECT_TRUE(out.has_value()) << verdict(out);
  return out ? *out : ee::Publication{};
}

// Only for events whose body is known to parse: the outcome is dereferenced without a test, so a
// quest that should be refused has to go through parse_quest directly.
xp::Quest quest_of(const Event& event) { return *xp::parse_quest(event); }

// Shortens each payee to its role and the first eight characters of its key, keeping the order, so
// that a failed comparison can be read. Two keys sharing those eight characters would look alike
// here.
std::vector<std::string> payee_texts(const std::vector<ec::Payee>& payees) {
  std::vector<std::string> out;
  for (const auto& p : payees) out.push_back(p.role + "=" + p.pubkey.substr(0, 8));
  return out;
}
// The expected side of payee_texts. It takes a secret key and derives the public one, so a test
// can name a person by the constants of the builders.
std::string payee_text(const std::string& role, const std::string& secret) {
  return role + "=" + eval_test::pub(secret).substr(0, 8);
}

// ---- checks ----

TEST(EvalCheck, CreditsSoundChecksAndConfirmsAgreeingOnes) {
  eval_test::World w;
  const Event result = w.result();
  const Event inconclusive = w.result(eval_test::kEvaluator, 1100, "inconclusive");
  const std::string& checker = eval_test::kCheckers[0];
  // Only the text of the subject's lock changes, and with it the lock's digest. Suite and subject
  // stay those of the result, so the refusal, which covers all three, can come only from the lock.
  eval_test::ReportSpec other_lock = w.spec(checker);
  other_lock.lock = "lock-2";
  const Event request = eval_test::request_event(eval_test::kRequester, eval_test::pub(eval_test::kRunner));
  eval_test::ReportSpec hosted = w.spec(eval_test::kRunner);
  hosted.requester = eval_test::pointer(request);
  // The final false leaves the request out of the content, so the publication only tags its id and
  // author. The signed request must then come through the requests list, which is why this result
  // is refused with kNoRequests and credited with with_request.
  const Event hosted_result = eval_test::publish(eval_test::kRunner,
                                                 {eval_test::report_json(hosted), "", "", &request, false}, 1100);
  const std::vector<Event> with_request{request};
  struct Case {
    std::string name;
    Event result;
    Event check;
    // A reference, so the list has to be a named object that outlives the table. A temporary
    // written into a row would be gone before the loop reads it.
    const std::vector<Event>& requests;
    std::string credited;
    // "=" stands for the same outcome as credited. The two differ only for a disputing check,
    // where credited is empty, meaning success, and confirmed is a refusal.
    std::string confirmed;
  };
  const std::string disputes = "not_admitted: the check disputes the result: it earns credit but confirms nothing";
  // Unless a row says otherwise the result is published at 1100 and its check at 1200. The order
  // is strict: a check at 1100 isn't newer and is refused, one at 1101 is credited. The "validates
  // marker" row also ran the second suite, yet its refusal names the marker, so the marker is
  // compared before the suite.
  const std::vector<Case> cases = {
      {"agreeing", result, w.check(result, checker), kNoRequests, "", ""},
      {"disputing", result, w.check(result, checker, 1200, "fail"), kNoRequests, "", disputes},
      {"validates marker", result, w.validation(result, checker), kNoRequests,
       "identity_mismatch: the check doesn't cite the result with the check marker", "="},
      {"own result", result, w.check(result, eval_test::kEvaluator), kNoRequests,
       "not_admitted: the checker is the result's evaluator: checking your own result earns nothing", "="},
      {"own suite", result, w.check(result, eval_test::kSuiteAuthor), kNoRequests,
       "not_admitted: the checker wrote the suite: checking results on your own tests earns nothing", "="},
      {"other lock", result,
       eval_test::publish(checker, {eval_test::report_json(other_lock), "check", result.id}, 1200), kNoRequests,
       "not_admitted: not a check of this result: another suite, subject, or subject lock", "="},
      {"inconclusive result", inconclusive, w.check(inconclusive, checker), kNoRequests,
       "not_admitted: an inconclusive result has no verdict to verify", "="},
      {"inconclusive check", result, w.check(result, checker, 1200, "inconclusive"), kNoRequests,
       "not_admitted: an inconclusive check verifies nothing", "="},
      {"same second", result, w.check(result, checker, 1100), kNoRequests,
       "not_admitted: the check isn't newer than the result it checks", "="},
      {"one second later", result, w.check(result, checker, 1101), kNoRequests, "", ""},
      {"hosted, request missing", hosted_result, w.check(hosted_result, checker), kNoRequests,
       "content_unavailable: the result: the hosted result's signed request", "="},
      {"hosted", hosted_result, w.check(hosted_result, checker), with_request, "", ""},
  };
  for (const auto& c : cases) {
    const ee::Publication r = read(c.result);
    const ee::Publication k = read(c.check);
    EXPECT_EQ(verdict(ec::credited_check(r, k, c.requests)), c.credited) << c.name;
    EXPECT_EQ(verdict(ec::confirmed_check(r, k, c.requests)), c.confirmed == "=" ? c.credited : c.confirmed) << c.name;
  }
  // The evaluator of a hosted result is its requester, not the runner who signed it.
  const auto credited = ec::credited_check(read(hosted_result), read(w.check(hosted_result, checker)), with_request);
  // The report's own evaluator field holds the runner's key here. Reading that field alone would
  // credit the runner for a run that counts as the requester's.
  EXPECT_EQ(credited->evaluator, eval_test::pub(eval_test::kRequester));
  EXPECT_EQ(credited->checker, eval_test::pub(checker));
  // The refusal code is kept and the name of the part goes in front of the detail, so "kind"
  // becomes "the result: kind". With two publications in play, this tells which of them failed.
  EXPECT_EQ(ec::context("the result", nostr::contracts::error::ContractError(
                                          nostr::contracts::error::RefusalCode::IdentityMismatch, "kind"))
                .display(),
            "identity_mismatch: the result: kind");
}

// Unlike credited_check, check_eval_check takes the events themselves and parses them, then adds
// the terms of the quest: its rule, suite, subject and season. The rows start from a good
// completion and change the quest, the result or the check.
TEST(EvalCheck, CompletionsHoldToTheirQuestAndSeason) {
  eval_test::World w;
  const Event quest_event = xp_test::quest_event(eval_test::check_quest_body(w));
  const xp::Quest quest = quest_of(quest_event);
  // A well-formed quest under another rule. The result and check paired with it are good ones, so
  // the refusal is for the rule alone.
  const xp::Quest adopt = quest_of(
      xp_test::quest_event(eval_test::adopt_quest_body(w, eval_test::pub(eval_test::kRoot) + ":quorb-defaults")));
  const std::string& checker = eval_test::kCheckers[0];
  const Event result = w.result();
  eval_test::ReportSpec on_b = w.spec(eval_test::kEvaluator);
  // The check made of this result still runs the first suite, so the pair disagree with each other
  // as well. The expected text names the quest's suite, which shows that the result is held to the
  // quest before the two are compared.
  on_b.suite = &w.suite2.event;
  const Event result_b = eval_test::publish(eval_test::kEvaluator, {eval_test::report_json(on_b)}, 1100);
  eval_test::ReportSpec unpublished = w.spec(checker);
  // The definition keeps its name and text and loses just its event reference. Equal text is
  // therefore not enough: the quest's subject is the published release.
  unpublished.subject = nullptr;
  Event not_a_result = result;
  // Changed after signing, so the id and signature no longer fit the event. The refusal expected
  // is still the kind, so nothing else about the event is reported ahead of it.
  not_a_result.kind = 3190;
  const Event early = w.result(eval_test::kEvaluator, 999);
  struct Case {
    std::string name;
    const xp::Quest& quest;
    Event result;
    Event check;
    std::string want;
  };
  // Season s1 includes its closing second: a check at 2000 passes and one at 2001 is refused. The
  // result at 999 is too early although its check at 1200 falls inside, so each of the two events
  // is held to the season separately.
  const std::vector<Case> cases = {
      {"good", quest, result, w.check(result, checker), ""},
      {"disputing", quest, result, w.check(result, checker, 1200, "fail"), ""},
      {"adopt quest", adopt, result, w.check(result, checker), "identity_mismatch: the quest's rule isn't eval-check"},
      {"result kind", quest, not_a_result, w.check(result, checker), "identity_mismatch: the result: kind"},
      {"check broken", quest, result, Event{}, "identity_mismatch: the check: kind"},
      {"result suite", quest, result_b, w.check(result_b, checker),
       "identity_mismatch: the result ran another suite than the quest's"},
      {"check subject", quest, result,
       eval_test::publish(checker, {eval_test::report_json(unpublished), "check", result.id}, 1200),
       "identity_mismatch: the check tested another subject than the quest's"},
      {"own result", quest, result, w.check(result, eval_test::kEvaluator),
       "not_admitted: the checker is the result's evaluator: checking your own result earns nothing"},
      {"result before season", quest, early, w.check(early, checker),
       "not_admitted: the result isn't inside season s1"},
      {"check after season", quest, result, w.check(result, checker, 2001),
       "not_admitted: the check isn't inside season s1"},
      {"check at close", quest, result, w.check(result, checker, 2000), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(ec::check_eval_check(c.quest, c.result, c.check, kNoRequests)), c.want) << c.name;
  }
  const auto completion = ec::check_eval_check(quest, result, w.check(result, checker), kNoRequests);
  // The payees come in role order: checker, evaluator, suite author. The awards built from a
  // completion follow the same order.
  EXPECT_EQ(payee_texts(completion->payees),
            (std::vector<std::string>{payee_text("checker", checker), payee_text("evaluator", eval_test::kEvaluator),
                                      payee_text("suite-author", eval_test::kSuiteAuthor)}));
}

// collapse keeps one entry for a key, under the role to which the quest's award gives the most XP.
// A role worth zero, or absent from the award, pays nothing. The outcome is sorted by role and
// then by key, whatever the order of the input.
TEST(EvalCheck, CollapsePaysEachKeyOnceForItsBestRole) {
  eval_test::World w;
  const auto quest_with = [&](const Json& award) {
    return quest_of(xp_test::quest_event(eval_test::check_quest_body(w, award)));
  };
  const std::string a = own_test::hex64('a');
  const std::string b = own_test::hex64('b');
  const std::string c = own_test::hex64('c');
  struct Case {
    std::string name;
    Json award;
    std::vector<ec::Payee> payees;
    std::vector<ec::Payee> want;
  };
  // With evaluator 5 and suite-author 8, key b claims both roles and is paid once, as suite
  // author. At 5 and 5 it is paid as evaluator although the input lists suite author first, so
  // role order settles a tie, not position. In the last row the unknown role "nobody" is dropped
  // and a's evaluator claim stands.
  const std::vector<Case> cases = {
      {"three keys",
       {{"checker", 10}, {"evaluator", 5}, {"suite-author", 3}},
       {{c, "checker"}, {b, "evaluator"}, {a, "suite-author"}},
       {{c, "checker"}, {b, "evaluator"}, {a, "suite-author"}}},
      {"evaluator wrote the suite, evaluator pays more",
       {{"checker", 10}, {"evaluator", 5}, {"suite-author", 3}},
       {{c, "checker"}, {b, "evaluator"}, {b, "suite-author"}},
       {{c, "checker"}, {b, "evaluator"}}},
      {"equal XP: the earlier role",
       {{"checker", 10}, {"evaluator", 5}, {"suite-author", 5}},
       {{c, "checker"}, {b, "suite-author"}, {b, "evaluator"}},
       {{c, "checker"}, {b, "evaluator"}}},
      {"suite author pays more",
       {{"checker", 10}, {"evaluator", 5}, {"suite-author", 8}},
       {{c, "checker"}, {b, "evaluator"}, {b, "suite-author"}},
       {{c, "checker"}, {b, "suite-author"}}},
      {"zero pays no one",
       {{"checker", 10}, {"evaluator", 5}, {"suite-author", 0}},
       {{c, "checker"}, {b, "evaluator"}, {a, "suite-author"}},
       {{c, "checker"}, {b, "evaluator"}}},
      {"one role, keys in order",
       {{"checker", 10}, {"evaluator", 5}, {"suite-author", 3}},
       {{c, "evaluator"}, {a, "evaluator"}, {b, "checker"}, {a, "nobody"}},
       {{b, "checker"}, {a, "evaluator"}, {c, "evaluator"}}},
  };
  for (const auto& k : cases) EXPECT_EQ(ec::collapse(quest_with(k.award), k.payees), k.want) << k.name;
}

// Follows an award all the way: built, signed by the referee, parsed, bound to its quest and then
// to its events. The last binding compares the award with what the events themselves pay, so a
// referee's signature alone doesn't make an award hold.
TEST(EvalCheck, AwardsBuiltForACheckReadBackAndBind) {
  eval_test::World w;
  const Event quest_event = xp_test::quest_event(eval_test::check_quest_body(w));
  const xp::Quest quest = quest_of(quest_event);
  const std::string& checker = eval_test::kCheckers[0];
  const Event result = w.result();
  const Event check = w.check(result, checker);
  const auto built = ec::eval_check_awards(quest_event, result, check, kNoRequests, 1500);
  ASSERT_TRUE(built.has_value()) << verdict(built);
  // One award for each payee, not one award listing three. The checker, evaluator and suite author
  // have different keys here, so nothing collapses.
  ASSERT_EQ(built->size(), 3U);
  const std::string coordinate = "30193:" + quest_event.pubkey + ":check-finder@1";
  const std::string suite_id = w.suite.event.id;
  // Compared as exact text, so the order of members matters too. An event's id is a hash over its
  // content string, and the same members in another order would make a different event.
  EXPECT_EQ((*built)[0].content,
            "{\"v\":1,\"requires\":[],\"type\":\"award\",\"quest\":{\"id\":\"" + quest_event.id + "\",\"pubkey\":\"" +
                quest_event.pubkey + "\",\"kind\":30193,\"coordinate\":\"" + coordinate +
                "\"},\"key\":\"eval-check:s1:" + suite_id + ":checker:" + eval_test::pub(checker) +
                "\",\"accepted_at\":1500,\"evidence\":[{\"id\":\"" + result.id + "\",\"pubkey\":\"" + result.pubkey +
                "\",\"kind\":3189},{\"id\":\"" + check.id + "\",\"pubkey\":\"" + check.pubkey +
                "\",\"kind\":3189}],\"awardees\":[{\"role\":\"checker\",\"pubkey\":\"" + eval_test::pub(checker) +
                "\",\"xp\":10}]}");
  // The result is tagged before the check, the same order as the evidence list in the content.
  EXPECT_EQ((*built)[0].tags,
            (std::vector<Tag>{Tag{"t", "vq:xp:award:v1"}, Tag{"a", coordinate}, Tag{"e", quest_event.id},
                              Tag{"e", result.id}, Tag{"e", check.id}, Tag{"p", eval_test::pub(checker)}}));
  std::vector<std::string> roles;
  for (const auto& unsigned_award : *built) {
    const Event signed_award = xp_test::sign(xp_test::kReferee, unsigned_award, 1600);
    const auto award = xp::parse_award(signed_award);
    // A fatal assertion here and after the quest binding, because the lines that follow
    // dereference award and bound.
    ASSERT_TRUE(award.has_value()) << verdict(award);
    const auto bound = xp::bind_quest(*award, quest_event);
    ASSERT_TRUE(bound.has_value()) << verdict(bound);
    EXPECT_EQ(verdict(ec::bind_eval_check(*award, *bound, result, check, kNoRequests)), "");
    // The same two events, swapped. Their position in the evidence says which is the result and
    // which the check, so the pair can't be given in either order.
    EXPECT_EQ(verdict(ec::bind_eval_check(*award, *bound, check, result, kNoRequests)),
              "identity_mismatch: the award names other events");
    roles.push_back(award->awardees[0].role);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"checker", "evaluator", "suite-author"}));

  // A disputing check earns its awards too.
  const Event dispute = w.check(result, eval_test::kCheckers[1], 1200, "fail");
  // The count equals that of an agreeing check: the disagreement costs the evaluator and the suite
  // author no award either.
  EXPECT_EQ(ec::eval_check_awards(quest_event, result, dispute, kNoRequests, 1500)->size(), 3U);
  // The acceptance time: the check's own second passes, one before it doesn't, nor
  // a time after the season.
  EXPECT_EQ(verdict(ec::eval_check_awards(quest_event, result, check, kNoRequests, 1200)), "");
  EXPECT_EQ(verdict(ec::eval_check_awards(quest_event, result, check, kNoRequests, 1199)),
            "identity_mismatch: the check is newer than its acceptance");
  // Acceptance follows the same closing second as the check: 2000 still counts and 2001 is stale.
  EXPECT_EQ(verdict(ec::eval_check_awards(quest_event, result, check, kNoRequests, 2000)), "");
  EXPECT_EQ(verdict(ec::eval_check_awards(quest_event, result, check, kNoRequests, 2001)),
            "stale: accepted outside season s1");
  // The same in binding: an award accepted before the check was published.
  const ec::EvidenceEntry evidence[] = {{result, 3189}, {check, 3189}};
  // award_parts takes the payee and time as given, so the test can build an award that
  // eval_check_awards would refuse. The time 1150 lies after the result at 1100 and before the
  // check at 1200, so only the check is too new.
  const auto early = ec::award_parts(quest_event, quest, {eval_test::pub(checker), "checker"}, evidence, 1150);
  const auto early_award = xp::parse_award(xp_test::sign(xp_test::kReferee, *early, 1600));
  EXPECT_EQ(verdict(ec::bind_eval_check(*early_award, quest, result, check, kNoRequests)),
            "identity_mismatch: the check is newer than its acceptance");
  // An award that credits the checker's key as evaluator, under the key derived for
  // that pair.
  const auto wrong = ec::award_parts(quest_event, quest, {eval_test::pub(checker), "evaluator"}, evidence, 1500);
  const auto wrong_award = xp::parse_award(xp_test::sign(xp_test::kReferee, *wrong, 1600));
  ASSERT_TRUE(wrong_award.has_value());
  // The quest alone finds nothing wrong, since the award's key fits its role and public key. That
  // the checker wasn't the evaluator comes out only when bind_eval_check compares the award with
  // the events.
  EXPECT_EQ(verdict(xp::bind_quest(*wrong_award, quest_event)), "");
  EXPECT_EQ(verdict(ec::bind_eval_check(*wrong_award, quest, result, check, kNoRequests)),
            "identity_mismatch: the rule doesn't pay " + eval_test::pub(checker) + " as evaluator");
  // Two awardees, and an award of another rule.
  const std::vector<xp::Awardee> two{{"checker", eval_test::pub(checker), 10}, {"evaluator", result.pubkey, 5}};
  // Both pairs are payees of this completion, so the refusal is for having two of them in one
  // award.
  EXPECT_EQ(verdict(ec::paid(two, ec::check_eval_check(quest, result, check, kNoRequests)->payees)),
            "malformed: awardees");
  xp::Award other = *wrong_award;
  // The copy still names the wrong payee, yet the expected text speaks of the rule, so the rule is
  // compared before the payee.
  other.rule = "eval-adopt";
  EXPECT_EQ(verdict(ec::bind_eval_check(other, quest, result, check, kNoRequests)),
            "identity_mismatch: the award isn't an eval-check award");
  // Another quest of the season on the same suite derives the same key, so a payee is
  // paid once for a role.
  Json body = eval_test::check_quest_body(w);
  // The key is made of the rule, season, suite id, role and public key, and the quest's id is no
  // part of it. Changing only the id therefore leaves the key as it was.
  body["id"] = "check-finder-again";
  const xp::Quest again = quest_of(xp_test::quest_event(body));
  EXPECT_EQ(*ec::key(again, "checker", eval_test::pub(checker)), *ec::key(quest, "checker", eval_test::pub(checker)));
}

}  // namespace eval_award_test
