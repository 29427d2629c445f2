// Evaluation-adoption credit: an adoption into the defaults checked against its
// quest, its awards built, signed, read back and bound again.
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

namespace eval_adopt_test {

namespace ee = nostr::eval_ext;
namespace ec = nostr::xp::eval_check;
namespace ea = nostr::xp::eval_adopt;
namespace xp = nostr::xp;
using eval_test::Event;
using eval_test::Json;
using eval_test::Released;
using own_test::verdict;

// Fills the last slot of every Adoption built in these tests, so none of the verdicts below
// depends on a request.
const std::vector<Event> kNoRequests;
// Has the form "pubkey:package". It must agree with the key and package name that
// Adopting::defaults releases under, otherwise each adoption is refused as not being the quest's
// defaults package.
const std::string kDefaults = eval_test::pub(eval_test::kRoot) + ":quorb-defaults";

// Keeps the order of the payees, so comparing the result with a list checks their order as well as
// their roles and keys.
std::vector<std::string> payee_texts(const std::vector<ec::Payee>& payees) {
  std::vector<std::string> out;
  for (const auto& p : payees) out.push_back(p.role + "=" + p.pubkey);
  return out;
}

// A tool whose result three checkers confirmed and a second suite validated, and
// the defaults release that adopts it.
struct Adopting {
  // The members are initialised in declaration order and each uses earlier ones: the result needs
  // the world, the validation needs the result, and the events need both. Reordering them would
  // read members that are not yet built.
  eval_test::World w;
  Event result = w.result();
  Event validation = w.validation(result);
  // Positions matter: the result is at 0, the two checks are at 1 and 2, and the validation is
  // last. The awards test picks the checks by index.
  std::vector<Event> events{result, w.check(result, eval_test::kCheckers[0], 1200),
                            w.check(result, eval_test::kCheckers[1], 1201), validation};
  // The event is kept beside the parsed quest because building and binding awards takes the signed
  // event, while checking an adoption takes the parsed form.
  Event quest_event = xp_test::quest_event(eval_test::adopt_quest_body(w, kDefaults));
  xp::Quest quest = *xp::parse_quest(quest_event);

  // Builds a new document on each call, so a test can edit its copy without affecting the next
  // one.
  Json admission_json() const { return eval_test::admission_json(w.tool.event, {result}, {validation}); }
  // The defaults release citing `admission`, depending on `dependencies`.
  Released defaults(const std::string& admission, std::uint64_t at = 1500,
                    std::vector<std::string> dependencies = {}) const {
    // An empty list stands for the usual dependency on the tool's release, so a release with no
    // dependencies cannot be asked for. The missing-dependency case passes the suite's id instead.
    if (dependencies.empty()) dependencies = {w.tool.event.id};
    // The receipt is made from the exact admission text handed in, which ties the release to those
    // bytes: the same admission with one trailing space no longer matches.
    return eval_test::release(eval_test::kRoot, "quorb-defaults", at, dependencies,
                              Json::array({eval_test::receipt_json(admission)}));
  }
};

TEST(EvalAdopt, AdoptionsHoldToTheirQuestReleaseAndAdmission) {
  Adopting a;
  const std::string admission = eval_test::canonical(a.admission_json());
  const xp::Quest check_quest = *xp::parse_quest(xp_test::quest_event(eval_test::check_quest_body(a.w)));
  // Same publisher, different package name, so the package alone causes the mismatch.
  const xp::Quest elsewhere = *xp::parse_quest(
      xp_test::quest_event(eval_test::adopt_quest_body(a.w, eval_test::pub(eval_test::kRoot) + ":other")));
  // Edits a new copy and puts it back into canonical form, so each case differs from the good
  // admission only by the edit it names.
  const auto admission_with = [&](const std::function<void(Json&)>& f) {
    Json doc = a.admission_json();
    f(doc);
    return eval_test::canonical(doc);
  };
  // Other results: one on the tool whose identity is unresolved, a validation on a
  // suite the tool's author released, a failing validation, one of an unconfirmed result.
  eval_test::ReportSpec unresolved_spec = a.w.spec(eval_test::kValidator);
  unresolved_spec.identity = "unresolved";
  const Event unresolved = eval_test::publish(eval_test::kValidator, {eval_test::report_json(unresolved_spec)}, 1100);
  // The suite comes from the tool's own author, so a validating result on it is not external, even
  // though another key publishes that result.
  const Released own_suite = eval_test::release(eval_test::kToolAuthor, "suite-c", 960);
  eval_test::ReportSpec own_spec = a.w.spec(eval_test::kValidator);
  own_spec.suite = &own_suite.event;
  const Event own_validation = eval_test::publish(eval_test::kValidator,
                                                  {eval_test::report_json(own_spec), "validates", a.result.id}, 1300);
  // Points at the right result with the right marker, but its outcome is "fail", so it validates
  // nothing.
  const Event failing = a.w.validation(a.result, eval_test::kValidator, 1300, "fail");
  // No check of this result is ever published, which leaves it unconfirmed, and a validation that
  // names it cannot count.
  const Event other_result = a.w.result(eval_test::kCheckers[3], 1100);
  // (Another validator: the report would otherwise be the one validating the result.)
  const Event unconfirmed = a.w.validation(other_result, eval_test::kRequester);

  struct Case {
    std::string name;
    // A reference, so the quest must outlive the table. The three quests used are locals declared
    // before it.
    const xp::Quest& quest;
    std::string admission;
    Released release;
    std::vector<Event> events;
    std::string want;
  };
  // Makes the release from the same admission text the case presents, so the provenance matches
  // and the check gets as far as the edited part. An empty event list means the standard events,
  // which is why the case without publications passes a lone suite release.
  const auto with = [&](std::string name, std::string doc, std::string want, std::vector<Event> events = {},
                        std::uint64_t at = 1500) {
    Released r = a.defaults(doc, at);
    return Case{std::move(name), a.quest, doc, r, events.empty() ? a.events : std::move(events), std::move(want)};
  };
  // Returns a copy with the extra events at the end, leaving the fixture's own list unchanged for
  // the other cases.
  const auto plus = [&](std::vector<Event> more) {
    std::vector<Event> out = a.events;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::string no_validation =
      "not_admitted: the admission cites no externally validating result: a Better result on a second suite by another "
      "author, naming a confirmed result with the validates marker";
  // Limits are inclusive: a release at 2000 is still in the season and one at 2001 is not, and an
  // admission expiring at 1500 still covers a release published at 1500, while 1499 is too early.
  // Cases written out in full need another quest, or a release that deliberately does not match
  // the admission they present.
  std::vector<Case> cases = {
      with("good", admission, ""),
      {"check quest", check_quest, admission, a.defaults(admission), a.events,
       "identity_mismatch: the quest's rule isn't eval-adopt"},
      {"other package", elsewhere, admission, a.defaults(admission), a.events,
       "identity_mismatch: the release isn't the quest's defaults package"},
      with("closing second", admission, "", {}, 2000),
      with("after the season", admission, "not_admitted: the release isn't inside season s1", {}, 2001),
      {"no dependency", a.quest, admission, a.defaults(admission, 1500, {a.w.suite.event.id}), a.events,
       "not_admitted: the release doesn't depend on the adopted extension's release"},
      {"another admission", a.quest, admission_with([](Json& d) { d["expires_at"] = 5001; }), a.defaults(admission),
       a.events, "identity_mismatch: the release's provenance doesn't cite this admission"},
      {"one byte more", a.quest, admission + " ", a.defaults(admission), a.events,
       "identity_mismatch: the release's provenance doesn't cite this admission"},
      with("rejected", admission_with([](Json& d) { d["decision"] = "reject"; }),
           "not_admitted: the admission decided reject, not admit"),
      with("no subject event", admission_with([](Json& d) { d["subject"].erase("event"); }),
           "malformed: admission.subject.event: an adoption names the extension's release"),
      with("another extension",
           admission_with([&](Json& d) { d["subject"]["event"] = eval_test::event_ref(a.w.suite.event); }),
           "identity_mismatch: the admission admits another extension release"),
      with("expires as published", admission_with([](Json& d) { d["expires_at"] = 1500; }), ""),
      with("expired", admission_with([](Json& d) { d["expires_at"] = 1499; }),
           "not_admitted: the admission had expired when the release was published"),
      with("unresolved identity",
           admission_with([&](Json& d) { d["reports"].push_back(eval_test::report_member(unresolved)); }),
           "not_admitted: a cited result's subject identity is unresolved, which no shared default may rest on",
           plus({unresolved})),
      with("only disputed", admission,
           "not_admitted: the admission cites no result on the extension that a check confirmed",
           {a.result, a.w.check(a.result, eval_test::kCheckers[0], 1200, "fail"), a.validation}),
      with("validated on the author's suite",
           admission_with([&](Json& d) { d["validation"] = Json::array({eval_test::report_member(own_validation)}); }),
           no_validation, plus({own_validation, own_suite.event})),
      with("failing validation",
           admission_with([&](Json& d) { d["validation"] = Json::array({eval_test::report_member(failing)}); }),
           no_validation, plus({failing})),
      with("validation of an unconfirmed result",
           admission_with([&](Json& d) { d["validation"] = Json::array({eval_test::report_member(unconfirmed)}); }),
           no_validation, plus({other_result, unconfirmed})),
      with("no publications", admission,
           "not_admitted: the admission cites no result on the extension that a check confirmed", {a.w.suite.event}),
  };
  for (const auto& c : cases) {
    // The same events fill both publication slots, so in this table the two never disagree.
    const ea::Adoption adoption{c.release.event, c.release.manifest, c.admission, c.events, c.events, kNoRequests};
    EXPECT_EQ(verdict(ea::check_eval_adopt(c.quest, adoption)), c.want) << c.name;
  }
}

TEST(EvalAdopt, AwardsPayTheExtensionAuthorSuiteAuthorsAndEvaluators) {
  Adopting a;
  const std::string admission = eval_test::canonical(a.admission_json());
  const Released defaults = a.defaults(admission);
  // The standard events hold one confirmed result, from which come three payees and so three
  // awards.
  const ea::Adoption adoption{defaults.event, defaults.manifest, admission, a.events, a.events, kNoRequests};
  const auto completion = ea::check_eval_adopt(a.quest, adoption);
  ASSERT_TRUE(completion.has_value()) << verdict(completion);
  ASSERT_EQ(completion->confirmed.size(), 1U);
  // The first check in id order confirms the result.
  const std::string first_check = std::min(a.events[1].id, a.events[2].id);
  EXPECT_EQ(completion->confirmed[0].check.id, first_check);
  // The checkers and the validator have no entry: their work admits the adoption but earns nothing
  // from this quest.
  EXPECT_EQ(payee_texts(completion->payees),
            (std::vector<std::string>{"extension-author=" + eval_test::pub(eval_test::kToolAuthor),
                                      "suite-author=" + eval_test::pub(eval_test::kSuiteAuthor),
                                      "evaluator=" + eval_test::pub(eval_test::kEvaluator)}));

  // Builds one unsigned award per payee, accepted at 1600, which is after the release at 1500.
  const auto built = ea::eval_adopt_awards(a.quest_event, adoption, 1600);
  ASSERT_TRUE(built.has_value()) << verdict(built);
  ASSERT_EQ(built->size(), 3U);
  // Takes each award through the full round trip: sign as referee, parse, bind to its quest, then
  // bind to the adoption. Each step needs the value of the one before, so the assertions stop at
  // the first failure.
  for (const auto& unsigned_award : *built) {
    const auto award = xp::parse_award(xp_test::sign(xp_test::kReferee, unsigned_award, 1700));
    ASSERT_TRUE(award.has_value()) << verdict(award);
    const auto quest = xp::bind_quest(*award, a.quest_event);
    ASSERT_TRUE(quest.has_value()) << verdict(quest);
    // The key is made of the adopted tool's release, the role and the payee's pubkey. The defaults
    // release is not in it, so a later defaults release adopting the same tool release would give
    // the same key.
    EXPECT_EQ(award->key,
              "eval-adopt:" + a.w.tool.event.id + ":" + award->awardees[0].role + ":" + award->awardees[0].pubkey);
    // The evidence order is fixed: the defaults release, the confirmed result, then the check that
    // confirmed it. The awards made by hand below keep to this order.
    EXPECT_EQ(award->evidence[0].id, defaults.event.id);
    EXPECT_EQ(award->evidence[1].id, a.result.id);
    EXPECT_EQ(award->evidence[2].id, first_check);
    EXPECT_EQ(verdict(ea::bind_eval_adopt(*award, *quest, adoption)), "");
  }
  // Accepted one second before the release was published: refused to build and to bind.
  EXPECT_EQ(verdict(ea::eval_adopt_awards(a.quest_event, adoption, 1499)),
            "identity_mismatch: the release is newer than its acceptance");
  // Only the id was kept above, while an evidence entry takes the whole event. The search cannot
  // miss, since the id came from this list.
  const eval_test::Event& check = *std::find_if(a.events.begin(), a.events.end(),
                                                [&](const Event& e) { return e.id == first_check; });
  const ec::EvidenceEntry evidence[] = {{defaults.event, 3184}, {a.result, 3189}, {check, 3189}};
  const ec::Payee author{eval_test::pub(eval_test::kToolAuthor), "extension-author"};
  // Assembled by hand because eval_adopt_awards refuses this date. award_parts still builds it,
  // which lets the date check in bind_eval_adopt be tested by itself.
  const auto early = ec::award_parts(a.quest_event, a.quest, author, evidence, 1499);
  const auto early_award = xp::parse_award(xp_test::sign(xp_test::kReferee, *early, 1700));
  EXPECT_EQ(verdict(ea::bind_eval_adopt(*early_award, a.quest, adoption)),
            "identity_mismatch: the release is newer than its acceptance");
  // An award naming another release is refused before the adoption is checked.
  const Released other = a.defaults(admission, 1501);
  const ec::EvidenceEntry elsewhere[] = {{other.event, 3184}, {a.result, 3189}, {check, 3189}};
  const auto moved = xp::parse_award(
      xp_test::sign(xp_test::kReferee, *ec::award_parts(a.quest_event, a.quest, author, elsewhere, 1600), 1700));
  // With an empty manifest and admission this adoption could not pass its own check, so getting
  // the release mismatch as the verdict shows that the release id is compared first.
  const ea::Adoption broken{defaults.event, "", "", a.events, a.events, kNoRequests};
  EXPECT_EQ(verdict(ea::bind_eval_adopt(*moved, a.quest, broken)),
            "identity_mismatch: the award names another release");
  // An award citing a check that confirmed nothing it pays for.
  const Event& validation = a.validation;
  // The validation takes the place of the check. Release and result are both right, so the refusal
  // shows that result and check are matched as a pair, not one by one.
  const ec::EvidenceEntry unpaired[] = {{defaults.event, 3184}, {a.result, 3189}, {validation, 3189}};
  const auto loose = xp::parse_award(
      xp_test::sign(xp_test::kReferee, *ec::award_parts(a.quest_event, a.quest, author, unpaired, 1600), 1700));
  EXPECT_EQ(verdict(ea::bind_eval_adopt(*loose, a.quest, adoption)),
            "identity_mismatch: the award's result and check aren't a confirmed pair of this adoption");
}

TEST(EvalAdopt, TwoConfirmedResultsPayEveryContributorOnce) {
  Adopting a;
  // The tool's author evaluated a second result, on the second suite; all roles pay alike.
  eval_test::ReportSpec on_b = a.w.spec(eval_test::kToolAuthor);
  // The spec holds a pointer to the suite event, so the event has to live until report_json has
  // read it; here it belongs to the fixture.
  on_b.suite = &a.w.suite2.event;
  const Event second = eval_test::publish(eval_test::kToolAuthor, {eval_test::report_json(on_b)}, 1100);
  eval_test::ReportSpec check_b = a.w.spec(eval_test::kCheckers[2]);
  // The check runs on the same suite as the result it confirms; the two together form the second
  // confirmed pair.
  check_b.suite = &a.w.suite2.event;
  const Event second_check_on_b = eval_test::publish(eval_test::kCheckers[2],
                                                     {eval_test::report_json(check_b), "check", second.id}, 1200);
  std::vector<Event> events = a.events;
  events.push_back(second);
  events.push_back(second_check_on_b);
  // Replaces the fixture's quest with one that gives 10 to each role, so no role is worth more to
  // someone who could claim two.
  const Event quest_event = xp_test::quest_event(
      eval_test::adopt_quest_body(a.w, kDefaults, {{"extension-author", 10}, {"suite-author", 10}, {"evaluator", 10}}));
  const xp::Quest quest = *xp::parse_quest(quest_event);
  const std::string admission =
      eval_test::canonical(eval_test::admission_json(a.w.tool.event, {a.result, second}, {a.validation}));
  const Released defaults = a.defaults(admission);
  const ea::Adoption adoption{defaults.event, defaults.manifest, admission, events, events, kNoRequests};
  const auto completion = ea::check_eval_adopt(quest, adoption);
  ASSERT_TRUE(completion.has_value()) << verdict(completion);
  EXPECT_EQ(completion->confirmed.size(), 2U);
  // Suite authors are expected in pubkey order, which the names of the test keys do not reveal, so
  // the expected pair is sorted here.
  std::vector<std::string> suites{eval_test::pub(eval_test::kSuiteAuthor), eval_test::pub(eval_test::kSuiteAuthor2)};
  std::sort(suites.begin(), suites.end());
  // Two results with three roles each could suggest six payments. The tool's author appears in
  // both and is paid once, as extension author, not again as evaluator. With two suite authors and
  // one other evaluator that leaves four.
  EXPECT_EQ(payee_texts(completion->payees),
            (std::vector<std::string>{"extension-author=" + eval_test::pub(eval_test::kToolAuthor),
                                      "suite-author=" + suites[0], "suite-author=" + suites[1],
                                      "evaluator=" + eval_test::pub(eval_test::kEvaluator)}));
  EXPECT_EQ(ea::eval_adopt_awards(quest_event, adoption, 1600)->size(), 4U);
}

TEST(EvalAdopt, AnEvaluatorOfTwoPairsMayCiteEither) {
  Adopting a;
  // The evaluator also ran the second suite; its result was checked too.
  eval_test::ReportSpec on_b = a.w.spec(eval_test::kEvaluator);
  // Puts the same evaluator on a different suite, so one payee ends up with two confirmed pairs to
  // choose from.
  on_b.suite = &a.w.suite2.event;
  const Event second = eval_test::publish(eval_test::kEvaluator, {eval_test::report_json(on_b)}, 1110);
  eval_test::ReportSpec check_b = a.w.spec(eval_test::kCheckers[2]);
  check_b.suite = &a.w.suite2.event;
  const Event second_check = eval_test::publish(eval_test::kCheckers[2],
                                                {eval_test::report_json(check_b), "check", second.id}, 1210);
  std::vector<Event> events = a.events;
  events.push_back(second);
  events.push_back(second_check);
  const std::string admission =
      eval_test::canonical(eval_test::admission_json(a.w.tool.event, {a.result, second}, {a.validation}));
  const Released defaults = a.defaults(admission);
  const ea::Adoption adoption{defaults.event, defaults.manifest, admission, events, events, kNoRequests};
  const auto completion = ea::check_eval_adopt(a.quest, adoption);
  ASSERT_TRUE(completion.has_value()) << verdict(completion);
  ASSERT_EQ(completion->confirmed.size(), 2U);
  const ec::Payee evaluator{eval_test::pub(eval_test::kEvaluator), "evaluator"};
  // Returns a pointer into completion->confirmed, as the address comparison below relies on, so it
  // is usable only while completion lives. It is null for someone who is not a payee.
  const ea::Confirmed* picked = completion->evidence_for(evaluator);
  ASSERT_NE(picked, nullptr);
  // Of several pairs that fit a payee, the one with the lowest result id is chosen, whatever the
  // publication times.
  EXPECT_EQ(picked->result.id, std::min(a.result.id, second.id));
  // Takes the pair that was not picked. This works only because there are exactly two, which the
  // assertion above guarantees.
  const ea::Confirmed& other = completion->confirmed[picked == &completion->confirmed[0] ? 1 : 0];
  const Event& other_result = other.result.id == second.id ? second : a.result;
  const Event& other_check = *std::find_if(events.begin(), events.end(),
                                           [&](const Event& e) { return e.id == other.check.id; });
  // Cites the pair that evidence_for would not choose. Binding still accepts it, so the picked
  // pair is a default and not the only valid evidence.
  const ec::EvidenceEntry evidence[] = {{defaults.event, 3184}, {other_result, 3189}, {other_check, 3189}};
  const auto award = xp::parse_award(
      xp_test::sign(xp_test::kReferee, *ec::award_parts(a.quest_event, a.quest, evaluator, evidence, 1600), 1700));
  EXPECT_EQ(verdict(ea::bind_eval_adopt(*award, a.quest, adoption)), "");
  // As a suite author, the evaluator is no payee.
  EXPECT_EQ(completion->evidence_for({eval_test::pub(eval_test::kEvaluator), "suite-author"}), nullptr);
}

TEST(EvalAdopt, AHandedIndexGivesTheSameVerdicts) {
  Adopting a;
  const std::string admission = eval_test::canonical(a.admission_json());
  const Released defaults = a.defaults(admission);
  ee::PublicationIndex index;
  // Keys each event by its id beside its parsed form. The parse result is dereferenced unchecked,
  // so each of the fixture's events has to be a valid publication.
  for (const Event& e : a.events) index.insert_or_assign(e.id, ee::Indexed{e, *ee::parse_publication(e)});
  // Not const, because the same adoption is checked three times with only its parsed pointer
  // changed. The first check runs with no index set and gives the result the others must equal.
  ea::Adoption adoption{defaults.event, defaults.manifest, admission, a.events, a.events, kNoRequests};
  const auto plain = ea::check_eval_adopt(a.quest, adoption);
  adoption.parsed = &index;
  // Compares the whole outcome, payees and confirmed pairs included, and not just whether both
  // were accepted.
  EXPECT_EQ(ea::check_eval_adopt(a.quest, adoption), plain);
  // An index entry for another event under the same id is not taken for it.
  ee::PublicationIndex stale = index;
  // Has the content of the validation but carries the result's id, so a lookup by id alone would
  // find the wrong publication.
  Event other = a.validation;
  other.id = a.result.id;
  // insert_or_assign is needed here, as a plain insert would keep the correct entry already stored
  // under this id. The outcome must still equal the plain one, so an entry counts only if its
  // event is the one being looked up.
  stale.insert_or_assign(a.result.id, ee::Indexed{other, *ee::parse_publication(a.validation)});
  adoption.parsed = &stale;
  EXPECT_EQ(ea::check_eval_adopt(a.quest, adoption), plain);
}

}  // namespace eval_adopt_test
