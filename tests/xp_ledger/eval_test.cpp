// Evaluation candidates of the defaults package: confirming checks by distinct
// trainers, external validations, the candidate list and admission lifetimes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "nostr/eval_fixtures.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/trainers.h"

namespace eval_candidates_test {

namespace ev = xp_ledger::eval;
using eval_test::Event;
using eval_test::Json;
using eval_test::pub;
using xp_ledger::trainers::Trainers;

// With no profile or link events read into it, a key stands as its own trainer, which is why the
// first test expects the evaluator's own public key as the row's trainer.
const Trainers kNoTrainers;
const ev::IdSet kNoneAdopted;

// A result on the tool, three confirming checks and a validation on the second suite.
struct Candidacy {
  // Members are initialized in the order they are declared, and each step uses the one before: the
  // result needs the world, the checks and the validation need the result. Moving one of them up
  // would read a member that isn't built yet.
  eval_test::World w;
  Event result = w.result();
  // Three different keys sign, so with no trainer links these are three distinct trainers. The
  // tests below show that two counting checks are too few, so this fixture sits exactly on the
  // threshold and losing one check is enough to drop the candidate.
  std::vector<Event> checks{w.check(result, eval_test::kCheckers[0], 1200),
                            w.check(result, eval_test::kCheckers[1], 1201),
                            w.check(result, eval_test::kCheckers[2], 1202)};
  Event validation = w.validation(result);

  // The list is built anew on each call, so a test can erase from it or append to it without
  // changing the fixture.
  std::vector<Event> events() const {
    std::vector<Event> out{w.tool.event, w.suite.event, w.suite2.event, result, validation};
    out.insert(out.end(), checks.begin(), checks.end());
    return out;
  }
  // The validation is erased before `more` is appended, so a case can take out the built-in
  // validation and bring its own replacement in one call.
  std::vector<Event> with(std::vector<Event> more, bool drop_validation = false) const {
    std::vector<Event> out = events();
    if (drop_validation) std::erase(out, validation);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

// Works on its own copy, turning each secret into its public key in place. The sort has to come
// after that, because the order of the secrets says nothing about the order of their public keys.
std::vector<std::string> sorted_pubs(std::vector<std::string> secrets) {
  for (auto& s : secrets) s = pub(s);
  std::sort(secrets.begin(), secrets.end());
  return secrets;
}

// Pins each field of the one expected row, then the text form, then that duplicate input changes
// nothing.
TEST(EvalCandidates, AConfirmedAndValidatedResultMakesItsToolACandidate) {
  Candidacy c;
  const auto list = ev::candidates(c.events(), kNoTrainers, kNoneAdopted);
  ASSERT_EQ(list.size(), 1U);
  const ev::Candidate& candidate = list[0];
  EXPECT_EQ(candidate.subject, c.w.tool.event.id);
  EXPECT_EQ(candidate.author, pub(eval_test::kToolAuthor));
  EXPECT_EQ(candidate.definition, pub(eval_test::kToolAuthor) + ":tools/finder");
  ASSERT_EQ(candidate.results.size(), 1U);
  const ev::CandidateResult& row = candidate.results[0];
  EXPECT_EQ(row.result, c.result.id);
  EXPECT_EQ(row.trainer, pub(eval_test::kEvaluator));
  EXPECT_EQ(row.report, eval_test::report_member(c.result)["digest"].get<std::string>());
  EXPECT_EQ(row.confirmed_by, sorted_pubs({eval_test::kCheckers[0], eval_test::kCheckers[1], eval_test::kCheckers[2]}));
  // Ids are hashes, so they don't follow the order the checks were made in; the row lists them
  // sorted and the expectation has to be sorted too.
  std::vector<std::string> check_ids{c.checks[0].id, c.checks[1].id, c.checks[2].id};
  std::sort(check_ids.begin(), check_ids.end());
  EXPECT_EQ(row.checks, check_ids);
  EXPECT_EQ(row.validations, std::vector<std::string>{c.validation.id});

  const std::string text = ev::candidates_text(list);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"subject\": \"" + c.w.tool.event.id + "\",\n    \"author\": ")) << text;
  const std::vector<std::string> order{"\"subject\"", "\"author\"",     "\"definition\"", "\"results\"",
                                       "\"result\"",  "\"trainer\"",    "\"report\"",     "\"confirmed_by\"",
                                       "\"checks\"",  "\"validations\""};
  // Each search starts where the previous key was found, so a key written too early is not found
  // and the test stops there. The quotes are part of the search text, which keeps "result" from
  // matching inside "results".
  std::size_t at = 0;
  for (const auto& key : order) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(ev::candidates_text({}), "[]");
  // Given twice, every event counts once.
  std::vector<Event> twice = c.events();
  // A second named copy is needed because events() returns a new vector each time: calling it once
  // for begin and once for end would pair iterators of two different vectors.
  const std::vector<Event> again = c.events();
  twice.insert(twice.end(), again.begin(), again.end());
  EXPECT_EQ(ev::candidates(twice, kNoTrainers, kNoneAdopted), list);
}

// Each table row changes one thing about a valid candidacy and states how many candidates remain,
// so a failure points to a single rule.
TEST(EvalCandidates, WhatKeepsAResultOut) {
  Candidacy c;
  const std::string& ev_key = eval_test::kEvaluator;
  // Linked keys: all three checkers run by one trainer.
  const std::string trainer = eval_test::secret(60);
  // The tie is stated from both sides: the trainer's profile names the three keys, and each key
  // publishes a link event naming the trainer.
  std::vector<Event> linked{eval_test::profile_event(
      trainer, {pub(eval_test::kCheckers[0]), pub(eval_test::kCheckers[1]), pub(eval_test::kCheckers[2])})};
  for (int i = 0; i < 3; ++i)
    linked.push_back(eval_test::link_event(eval_test::kCheckers[static_cast<std::size_t>(i)], pub(trainer)));
  // A checker linked to the evaluator's trainer.
  std::vector<Event> evaluator_side{eval_test::profile_event(trainer, {pub(eval_test::kCheckers[0]), pub(ev_key)}),
                                    eval_test::link_event(eval_test::kCheckers[0], pub(trainer)),
                                    eval_test::link_event(ev_key, pub(trainer))};
  const Event late_suite = eval_test::release(eval_test::kSuiteAuthor2, "suite-b", 800).event;  // as old as the tool
  const Event authors_suite = eval_test::release(eval_test::kToolAuthor, "suite-b", 950).event;
  // Builds a validation of the fixture's result on a suite of the caller's choice. The spec keeps
  // a pointer to the suite release, so that event has to live until report_json has run; both
  // happen within this call.
  const auto validation_on = [&](const Event& suite_release, const std::string& verdict = "pass") {
    eval_test::ReportSpec s = c.w.spec(eval_test::kValidator, verdict);
    s.suite = &suite_release;
    return eval_test::publish(eval_test::kValidator, {eval_test::report_json(s), "validates", c.result.id}, 1300);
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    Trainers map;
    ev::IdSet adopted;
    std::size_t candidates;
  };
  // The trainer cases are a matter of counting. Three keys behind one trainer give one
  // confirmation. With the first checker tied to the evaluator's trainer, 3 - 1 = 2 confirmations
  // are left and the result drops out; a fourth, unlinked checker brings it back to 4 - 1 = 3. The
  // validation cases drop the built-in validation first, since it would otherwise still carry the
  // result.
  const std::vector<Case> cases = {
      {"as built", c.events(), kNoTrainers, {}, 1},
      {"adopted", c.events(), kNoTrainers, {c.w.tool.event.id}, 0},
      {"one trainer behind three keys", c.with(linked), Trainers::read(c.with(linked)), {}, 0},
      {"a checker linked to the evaluator", c.with(evaluator_side), Trainers::read(c.with(evaluator_side)), {}, 0},
      {"a fourth checker makes up for it",
       c.with({c.w.check(c.result, eval_test::kCheckers[3], 1203)}),
       Trainers::read(c.with(evaluator_side)),
       {},
       1},
      {"no validation", c.with({}, true), kNoTrainers, {}, 0},
      {"failing validation", c.with({validation_on(c.w.suite2.event, "fail")}, true), kNoTrainers, {}, 0},
      {"suite as old as the tool", c.with({late_suite, validation_on(late_suite)}, true), kNoTrainers, {}, 0},
      {"suite by the tool's author", c.with({authors_suite, validation_on(authors_suite)}, true), kNoTrainers, {}, 0},
      {"no suite release at hand",
       [&] {
         // Here the validation itself stays in the list. What goes is the release of the suite it
         // ran on, and without that release the validation doesn't count.
         auto out = c.events();
         std::erase(out, c.w.suite2.event);
         return out;
       }(),
       kNoTrainers,
       {},
       0},
  };
  for (const auto& k : cases) EXPECT_EQ(ev::candidates(k.events, k.map, k.adopted).size(), k.candidates) << k.name;

  // Checks by the evaluator or by the suite's author do not count.
  const std::vector<Event> own{c.w.tool.event,
                               c.w.suite.event,
                               c.w.suite2.event,
                               c.result,
                               c.validation,
                               c.checks[0],
                               c.checks[1],
                               c.w.check(c.result, eval_test::kSuiteAuthor, 1203),
                               c.w.check(c.result, eval_test::kEvaluator, 1204)};
  // Four checks by four keys are given, but the suite author's and the evaluator's are left out,
  // so two remain, one short of three.
  EXPECT_TRUE(ev::candidates(own, kNoTrainers, kNoneAdopted).empty());
  // A passing check is never a candidate result itself, even with three checks and a
  // validation of its own.
  const Event& first = c.checks[0];
  // The first check is signed by the first checker, so the checks on it come from the other three
  // keys. That gives it three foreign checks and a validation, and its being a check is the reason
  // left for keeping it out.
  std::vector<Event> of_check{c.w.validation(first, eval_test::kValidator, 1400)};
  for (std::size_t i = 1; i < 4; ++i) of_check.push_back(c.w.check(first, eval_test::kCheckers[i], 1300));
  const auto list = ev::candidates(c.with(of_check), kNoTrainers, kNoneAdopted);
  ASSERT_EQ(list.size(), 1U);
  ASSERT_EQ(list[0].results.size(), 1U);
  EXPECT_EQ(list[0].results[0].result, c.result.id);
}

TEST(EvalCandidates, TwoResultsOnOneToolAreOneCandidate) {
  Candidacy c;
  // A hosted result on the tool: its trainer is the requester.
  const Event request = eval_test::request_event(eval_test::kRequester, pub(eval_test::kRunner));
  // The runner signs this report, but the report points to the request, which is what ties it to
  // the requester.
  eval_test::ReportSpec hosted = c.w.spec(eval_test::kRunner);
  hosted.requester = eval_test::pointer(request);
  const Event second = eval_test::publish(eval_test::kRunner, {eval_test::report_json(hosted), "", "", &request, false},
                                          1150);
  // The request goes in twice on purpose: requests() below must return it once.
  std::vector<Event> more{second, request, request, c.w.validation(second, eval_test::kValidator, 1310)};
  for (std::size_t i = 0; i < 3; ++i) more.push_back(c.w.check(second, eval_test::kCheckers[i], 1210));
  const std::vector<Event> events = c.with(more);
  EXPECT_EQ(ev::requests(events), std::vector<Event>{request});
  const auto list = ev::candidates(events, kNoTrainers, kNoneAdopted);
  ASSERT_EQ(list.size(), 1U);
  ASSERT_EQ(list[0].results.size(), 2U);
  // Results within a candidate are sorted by id, not by time. Which of the two rows is the hosted
  // one therefore depends on the hashes, and the next line picks it by id.
  EXPECT_LT(list[0].results[0].result, list[0].results[1].result);
  const auto& hosted_row = list[0].results[0].result == second.id ? list[0].results[0] : list[0].results[1];
  EXPECT_EQ(hosted_row.trainer, pub(eval_test::kRequester));
  // Without the request the hosted result has no verified trainer.
  std::vector<Event> without = events;
  // std::erase removes both copies of the request. The hosted result then falls away while the
  // plain one keeps the tool a candidate.
  std::erase(without, request);
  ASSERT_EQ(ev::candidates(without, kNoTrainers, kNoneAdopted).size(), 1U);
  EXPECT_EQ(ev::candidates(without, kNoTrainers, kNoneAdopted)[0].results.size(), 1U);
}

TEST(EvalCandidates, PiecesTheLedgerReuses) {
  Candidacy c;
  // The index keeps one entry per id and leaves out what does not read.
  Event forged = c.result;
  // The content changes but the id stays, so the id no longer matches what it is a hash of. Four
  // events go in below: the forged one and the tool release are left out, and the result and its
  // validation make the 2 entries.
  forged.content += " ";
  const auto index = ev::publications(std::vector<Event>{c.result, forged, c.w.tool.event, c.validation});
  EXPECT_EQ(index.size(), 2U);
  EXPECT_EQ(index.at(c.result.id).event, c.result);
  const auto later = ev::publications(std::vector<Event>{c.result, c.result});
  EXPECT_EQ(later.size(), 1U);
  EXPECT_EQ(ev::validations(c.events(), ev::publications(c.events())).at(c.result.id),
            std::vector<std::string>{c.validation.id});

  // The self-check rule.
  const std::string checker = pub(eval_test::kCheckers[0]);
  const std::string evaluator = pub(eval_test::kEvaluator);
  const std::string author = pub(eval_test::kSuiteAuthor);
  const std::string trainer = eval_test::secret(61);
  // The checker and the suite's author are both tied to one outside trainer, while neither key is
  // the trainer itself.
  const Trainers linked =
      Trainers::read(std::vector<Event>{eval_test::profile_event(trainer, {checker, author}),
                                        eval_test::link_event(eval_test::kCheckers[0], pub(trainer)),
                                        eval_test::link_event(eval_test::kSuiteAuthor, pub(trainer))});
  // The other kind of link: the evaluator's own key is the trainer, so no third key is involved.
  const Trainers runs_evaluator =
      Trainers::read(std::vector<Event>{eval_test::profile_event(eval_test::kEvaluator, {checker}),
                                        eval_test::link_event(eval_test::kCheckers[0], evaluator)});
  // Turns the outcome into text, with an empty string meaning the check is allowed. The error is
  // read only after the test for success, and a failure of another kind than Refused is reported
  // here.
  const auto why = [](const xp_ledger::Result<void>& r) {
    EXPECT_TRUE(r || r.error().kind() == xp_ledger::Error::Kind::Refused);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(why(ev::distinct_trainers(kNoTrainers, checker, evaluator, author)), "");
  // Using the very same key and using a linked key are refused with different messages, so both
  // forms are tried for the evaluator and for the suite's author.
  EXPECT_EQ(why(ev::distinct_trainers(kNoTrainers, evaluator, evaluator, author)),
            "the checker is the result's evaluator: checking your own result earns nothing");
  EXPECT_EQ(why(ev::distinct_trainers(kNoTrainers, author, evaluator, author)),
            "the checker wrote the suite: checking results on your own tests earns nothing");
  EXPECT_EQ(why(ev::distinct_trainers(runs_evaluator, checker, evaluator, author)),
            "the checker's key is linked to the evaluator's trainer: checking your own result earns nothing");
  EXPECT_EQ(
      why(ev::distinct_trainers(linked, checker, evaluator, author)),
      "the checker's key is linked to the suite author's trainer: checking results on your own tests earns nothing");

  // Admission lifetimes by identity strength.
  const auto with_identity = [&](std::optional<std::string> identity) {
    eval_test::ReportSpec s = c.w.spec(eval_test::kEvaluator);
    s.identity = std::move(identity);
    // The parse result is dereferenced at once, so the report built here has to be a readable
    // publication for every identity passed in.
    return *nostr::eval_ext::parse_publication(
        eval_test::publish(eval_test::kEvaluator, {eval_test::report_json(s)}, 1100));
  };
  using P = std::vector<nostr::eval_ext::Publication>;
  // An empty group has no lifetime. Otherwise the weakest identity decides: content gives 365 days
  // and version 90, so the two together give 90, and content with endpoint gives 14. One result
  // with a missing or unresolved identity takes the lifetime away from the whole group; content
  // beside a missing identity gives none, not 365.
  EXPECT_EQ(ev::expiry_days_for(P{}), std::nullopt);
  EXPECT_EQ(ev::expiry_days_for(P{with_identity("content")}), 365U);
  EXPECT_EQ(ev::expiry_days_for(P{with_identity("version"), with_identity("content")}), 90U);
  EXPECT_EQ(ev::expiry_days_for(P{with_identity("content"), with_identity("endpoint")}), 14U);
  EXPECT_EQ(ev::expiry_days_for(P{with_identity("content"), with_identity(std::nullopt)}), std::nullopt);
  EXPECT_EQ(ev::expiry_days_for(P{with_identity("unresolved")}), std::nullopt);

  // The parts of a result an admission cites.
  const auto parts = ev::cited(c.result);
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_EQ(parts->first, eval_test::report_member(c.result));
  EXPECT_EQ(parts->second, own_test::parse(c.result.content)["subject"]);
  // A tool release is a well-formed event of another kind, so the refusal names the kind and not
  // the content.
  EXPECT_EQ(ev::cited(c.w.tool.event).error(), xp_ledger::Error::malformed("identity_mismatch: kind"));
}

}  // namespace eval_candidates_test
