// Extension evaluations read: profiles, report bodies, publications with their
// hosted requests, the relations between publications, releases and admissions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "eval_fixtures.h"
#include "nostr/eval_ext.h"

namespace eval_report_test {

namespace ee = nostr::eval_ext;
using eval_test::Event;
using eval_test::Json;
using eval_test::Tag;
using own_test::verdict;

// One row of a table of refusals, used by the profile, report and admission tests. It starts from
// a document that is accepted, breaks something in it, and names the message that must come back.
// The "good" row of each table changes nothing and shows that the starting document itself is
// accepted; without it a refusal could have another cause.
struct Change {
  std::string name;
  // Gets the copy by reference, so a row can edit one member or replace the whole document, as
  // "array" does with `p = Json::array()`.
  std::function<void(Json&)> change;
  // The whole text of `verdict`, compared for equality, not a prefix. Empty means that the
  // document is accepted.
  std::string want;
};

// ---- profiles ----

TEST(EvalProfile, RefusesEachBrokenMemberWithItsOwnMessage) {
  eval_test::World w;
  // The base profile has the two cases c1 and c2, a headline total of 2 and one pass in the
  // baseline. Rows rely on these numbers: "twice" renames the second case to c1, and "total 3 of
  // 2" raises only the total.
  const Json good = eval_test::profile_json(w.spec(eval_test::kEvaluator));
  // The ids run from c0 to c(n-1) and are distinct, so a row using this can't trip over the
  // duplicate rule. The headline is left alone: a row that wants acceptance has to set the total
  // itself.
  const auto cases_of = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"id", "c" + std::to_string(i)}, {"kind", "should-fire"}});
    return list;
  };
  // A well-formed id and key, so that in the pointers below the kind is the only thing left to
  // refuse.
  const std::string h = own_test::hex64('a');
  // Rows with more than one fault also pin the order of the checks. With 257 cases the total still
  // says 2, yet the message is about the cases: the limit on their number comes before the
  // comparison with the headline.
  const std::vector<Change> changes = {
      {"good", [](Json&) {}, ""},
      {"array", [](Json& p) { p = Json::array(); }, "malformed: meta.ext_eval"},
      {"extra key before v",
       [](Json& p) {
         // This profile lacks `v` and the other members too. The message names x, so unknown keys
         // are refused before the version or a missing member is looked at.
         p = Json{{"x", 1}};
       },
       "unsupported_feature: x"},
      {"v", [](Json& p) { p["v"] = "velquarine.ext-eval.v2"; }, "unsupported_version: meta.ext_eval.v"},
      {"gate number", [](Json& p) { p["gate"] = 1; }, "malformed: gate"},
      {"gate upper", [&](Json& p) { p["gate"] = "sha256:" + own_test::hex64('A'); }, "malformed: meta.ext_eval.gate"},
      {"no cases", [](Json& p) { p.erase("cases"); }, "malformed: cases"},
      {"no case", [](Json& p) { p["cases"] = Json::array(); }, "malformed: meta.ext_eval.cases"},
      {"256 cases",
       [&](Json& p) {
         // The upper bound itself is accepted. The total has to move from 2 to 256 together with
         // the list, or the row would fail on the headline rule instead.
         p["cases"] = cases_of(256);
         p["headline"]["total"] = 256;
       },
       ""},
      {"257 cases", [&](Json& p) { p["cases"] = cases_of(257); }, "malformed: meta.ext_eval.cases"},
      {"case not object", [](Json& p) { p["cases"][0] = 1; }, "malformed: case"},
      {"case key", [](Json& p) { p["cases"][0]["why"] = 1; }, "unsupported_feature: why"},
      {"case id number", [](Json& p) { p["cases"][0]["id"] = 1; }, "malformed: id"},
      {"twice", [](Json& p) { p["cases"][1]["id"] = "c1"; }, "malformed: meta.ext_eval.cases.id"},
      {"results", [](Json& p) { p["cases"][0]["id"] = "results"; }, "malformed: meta.ext_eval.cases.id"},
      {"dot", [](Json& p) { p["cases"][0]["id"] = ".c"; }, "malformed: meta.ext_eval.cases.id"},
      {"129 bytes", [](Json& p) { p["cases"][0]["id"] = std::string(129, 'a'); }, "malformed: meta.ext_eval.cases.id"},
      {"case kind", [](Json& p) { p["cases"][0]["kind"] = "fires"; }, "unsupported_feature: case kind"},
      {"headline missing", [](Json& p) { p.erase("headline"); }, "malformed: headline"},
      {"headline key", [](Json& p) { p["headline"]["best"] = 1; }, "unsupported_feature: best"},
      {"no total", [](Json& p) { p["headline"].erase("total"); }, "malformed: headline.total"},
      {"passed float", [](Json& p) { p["headline"]["subject_passed"] = 1.0; }, "malformed: headline.subject_passed"},
      {"no baseline", [](Json& p) { p["headline"].erase("baseline_passed"); }, "malformed: baseline_passed"},
      {"baseline text", [](Json& p) { p["headline"]["baseline_passed"] = "1"; }, "malformed: headline.baseline_passed"},
      {"total 3 of 2", [](Json& p) { p["headline"]["total"] = 3; },
       "identity_mismatch: headline: total is the case count, and no arm passes more"},
      {"baseline over", [](Json& p) { p["headline"]["baseline_passed"] = 3; },
       "identity_mismatch: headline: total is the case count, and no arm passes more"},
      {"no requester", [](Json& p) { p.erase("requester"); }, "malformed: requester"},
      {"requester kind",
       [&](Json& p) {
         // The pointer can be read, so this is a mismatch and not a malformed member. The requests
         // signed in the hosted tests below have kind 25920.
         p["requester"] = {{"id", h}, {"pubkey", h}, {"kind", 1}};
       },
       "identity_mismatch: requester.kind"},
      {"reliance empty model",
       [](Json& p) {
         p["reliance"] = {{"model", ""}};
       },
       "malformed: meta.ext_eval.reliance.model"},
      {"reliance null model",
       [](Json& p) {
         // Null is accepted where the empty string of the row above is refused, and it may stand
         // beside a member that has a value.
         p["reliance"] = {{"model", nullptr}, {"runner", "r1"}};
       },
       ""},
      {"reliance key",
       [](Json& p) {
         p["reliance"] = {{"gpu", "a"}};
       },
       "unsupported_feature: gpu"},
      {"reliance array", [](Json& p) { p["reliance"] = Json::array(); }, "malformed: meta.ext_eval.reliance"},
      {"identity capital", [](Json& p) { p["identity"] = "Content"; }, "unsupported_feature: meta.ext_eval.identity"},
      {"identity number", [](Json& p) { p["identity"] = 1; }, "malformed: meta.ext_eval.identity"},
      {"distribution empty", [](Json& p) { p["distribution"] = ""; }, "malformed: meta.ext_eval.distribution"},
      {"defaults kind",
       [&](Json& p) {
         // Only the kind is wrong: 3185 is what the release tests below sign a revocation with,
         // while a release has 3184.
         p["defaults"] = {{"id", h}, {"pubkey", h}, {"kind", 3185}};
       },
       "identity_mismatch: defaults.kind"},
      {"all nulls", [](Json& p) { p["reliance"] = p["identity"] = p["distribution"] = p["defaults"] = nullptr; }, ""},
  };
  // Each row edits its own copy of `good`, so rows can't affect one another and can be added in
  // any order. EXPECT lets the rest of the table run after a failure, and the name tells which row
  // it was.
  for (const auto& c : changes) {
    Json profile = good;
    c.change(profile);
    EXPECT_EQ(verdict(ee::parse_profile(profile)), c.want) << c.name;
  }
  // Acceptance alone wouldn't show a value read into the wrong field, so the base profile is read
  // once more and its fields are compared.
  const auto read = ee::parse_profile(good);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->cases[1], (ee::Case{"c2", ee::CaseKind::ShouldNotFire}));
  EXPECT_EQ(read->baseline_passed, 1U);
  EXPECT_EQ(read->identity, ee::IdentityStrength::Content);
  // The key must be present, as "no requester" shows, so a self-run result carries it as null and
  // it reads as no value.
  EXPECT_FALSE(read->requester.has_value());
}

TEST(EvalProfile, CaseIdsAndDigestTexts) {
  // "node_modules2" is accepted while "node_modules" below is refused: the reserved name is
  // compared whole, not as a prefix.
  for (const char* id : {"a", "A-b.c_d", "node_modules2", "9"}) EXPECT_TRUE(ee::valid_case_id(id)) << id;
  // One id for each reason to refuse: empty, reserved, a space, a letter outside ASCII, a leading
  // dot, and one byte over the limit of 128.
  for (const std::string& id : {std::string(), std::string("node_modules"), std::string("a b"), std::string("é"),
                                std::string(".hidden"), std::string(129, 'x')}) {
    EXPECT_FALSE(ee::valid_case_id(id)) << id;
  }
  EXPECT_TRUE(ee::valid_case_id(std::string(128, 'x')));
  // A digest text is the lower-case prefix and exactly 64 hex digits. The two refusals after it
  // have 65 digits and a prefix in capitals.
  EXPECT_TRUE(ee::digest_text("sha256:" + own_test::hex64('0')));
  EXPECT_FALSE(ee::digest_text("sha256:" + own_test::hex64('0') + "0"));
  EXPECT_FALSE(ee::digest_text("SHA256:" + own_test::hex64('0')));
  EXPECT_EQ(ee::parse_identity_strength("endpoint"), ee::IdentityStrength::Endpoint);
  EXPECT_EQ(ee::parse_case_kind("should-fire"), ee::CaseKind::ShouldFire);
  // The words are matched with their letter case, and an unknown word gives no value, so a caller
  // has to handle the empty result itself.
  EXPECT_EQ(ee::parse_verdict("Pass"), std::nullopt);
  EXPECT_EQ(ee::to_string(ee::Verdict::Inconclusive), "inconclusive");
}

// ---- reports ----

TEST(EvalReport, RefusesEachBrokenPartWithItsOwnMessage) {
  eval_test::World w;
  const Json good = eval_test::report_json(w.spec(eval_test::kEvaluator));
  // Takes the baseline out of all four places that must agree: the arm, its coverage, its headline
  // count and the verdict. Leaving one behind is refused with a message of its own, so rows about
  // reports without a baseline start from this and then put a single part back.
  const auto no_baseline = [](Json& r) {
    r["baseline"] = nullptr;
    r["coverage"]["baseline"] = nullptr;
    r["meta"]["ext_eval"]["headline"]["baseline_passed"] = nullptr;
    r["verdict"] = "inconclusive";
  };
  // The n measurements are identical, and 1024 of them are accepted, so repeats aren't refused and
  // only the number counts. They also show that a null value with a denominator of 0 is allowed.
  const auto measurements = [](int n) {
    Json one = {{"arm", "subject"},   {"metric", "m"},          {"value", nullptr},         {"denominator", 0},
                {"unknown_count", 0}, {"uncertainty", nullptr}, {"evidence", Json::array()}};
    // The parentheses matter: with braces this would be a list of two elements, the number n and
    // one measurement, instead of n copies.
    return Json(std::vector<Json>(static_cast<std::size_t>(n), one));
  };
  const std::vector<Change> changes = {
      {"good", [](Json&) {}, ""},
      {"extra key", [](Json& r) { r["score"] = 1; }, "unsupported_feature: score"},
      {"v", [](Json& r) { r["v"] = 1; }, "unsupported_version: report.v"},
      {"requires", [](Json& r) { r["requires"] = {"x"}; }, "unsupported_feature: requires"},
      {"no suite", [](Json& r) { r.erase("suite"); }, "malformed: suite"},
      {"suite schema", [](Json& r) { r["suite"].erase("schema"); }, "identity_mismatch: report.suite: schema"},
      {"suite event kind", [](Json& r) { r["suite"]["event"]["kind"] = 30180; },
       "identity_mismatch: report.suite.event: a NIP-EXT release"},
      {"no runs", [](Json& r) { r.erase("runs"); }, "malformed: runs"},
      {"subject event 30182", [](Json& r) { r["subject"]["definition"]["event"]["kind"] = 30182; }, ""},
      {"subject event 1", [](Json& r) { r["subject"]["definition"]["event"]["kind"] = 1; },
       "identity_mismatch: subject.definition.event: a NIP-EXT release, a NIP-CAP decision-service head, or a NIP-PRG "
       "program head"},
      {"arm key", [](Json& r) { r["subject"]["seed"] = 1; }, "unsupported_feature: seed"},
      {"arm no lock", [](Json& r) { r["subject"].erase("lock"); }, "malformed: lock"},
      {"baseline array", [](Json& r) { r["baseline"] = Json::array(); }, "malformed: baseline"},
      {"no baseline key", [](Json& r) { r.erase("baseline"); }, "malformed: baseline"},
      {"evaluator upper", [](Json& r) { r["evaluator"] = own_test::hex64('A'); }, "malformed: evaluator"},
      {"negative start", [](Json& r) { r["started_at"] = -1; }, "malformed: started_at"},
      {"start after end", [](Json& r) { r["started_at"] = 201; }, "malformed: started_at is after ended_at"},
      {"start equals end", [](Json& r) { r["started_at"] = 200; }, ""},
      {"coverage key", [](Json& r) { r["coverage"]["total"] = 1; }, "unsupported_feature: total"},
      {"coverage count", [](Json& r) { r["coverage"]["subject"].erase("refused"); },
       "malformed: coverage.subject.refused"},
      {"coverage sum",
       [](Json& r) {
         // Completed 10 and refused 1 make at least 11 outcomes for 10 attempts, whatever the
         // other three counts are, so the sum can't match.
         r["coverage"]["baseline"]["attempted"] = 10;
         r["coverage"]["baseline"]["completed"] = 10;
         r["coverage"]["baseline"]["refused"] = 1;
       },
       "identity_mismatch: coverage.baseline: the five outcome counts sum to attempted"},
      {"coverage outcomes",
       [](Json& r) {
         // The outcomes add up to the attempts: 7 + 0 + 2 + 0 + 1 = 10. Planned 99 and excluded 5
         // lie outside that sum, and the row is accepted although they match nothing else.
         r["coverage"]["subject"] = {{"planned", 99}, {"attempted", 10}, {"completed", 7}, {"refused", 0},
                                     {"failed", 2},   {"cancelled", 0},  {"unknown", 1},   {"excluded", 5}};
       },
       ""},
      {"coverage baseline without arm",
       [&](Json& r) {
         // Coverage is put back after the arm is gone. The row after this one does the reverse,
         // keeping the arm and dropping its coverage, so the rule holds in both directions.
         no_baseline(r);
         r["coverage"]["baseline"] = eval_test::coverage_json();
       },
       "identity_mismatch: coverage.baseline follows the baseline arm"},
      {"arm without coverage", [](Json& r) { r["coverage"]["baseline"] = nullptr; },
       "identity_mismatch: coverage.baseline follows the baseline arm"},
      {"1024 measurements", [&](Json& r) { r["measurements"] = measurements(1024); }, ""},
      {"1025 measurements", [&](Json& r) { r["measurements"] = measurements(1025); }, "limit_exceeded: measurements"},
      {"no measurements", [](Json& r) { r["measurements"] = Json::array(); }, ""},
      {"comparison without baseline",
       [&](Json& r) {
         // A comparison needs two arms. The rest of the report is consistent after `no_baseline`,
         // so the measurement is what gets refused.
         no_baseline(r);
         r["measurements"][0]["arm"] = "comparison";
       },
       "identity_mismatch: measurement: no baseline to measure"},
      {"arm Subject", [](Json& r) { r["measurements"][0]["arm"] = "Subject"; }, "unsupported_feature: measurement.arm"},
      {"metric 128", [](Json& r) { r["measurements"][0]["metric"] = std::string(128, 'm'); }, ""},
      {"metric 129", [](Json& r) { r["measurements"][0]["metric"] = std::string(129, 'm'); },
       "malformed: measurement.metric"},
      {"metric empty", [](Json& r) { r["measurements"][0]["metric"] = ""; }, "malformed: measurement.metric"},
      {"value text", [](Json& r) { r["measurements"][0]["value"] = "1"; }, "malformed: measurement.value"},
      {"value missing", [](Json& r) { r["measurements"][0].erase("value"); }, "malformed: value"},
      {"denominator", [](Json& r) { r["measurements"][0]["denominator"] = -2; }, "malformed: measurement.denominator"},
      {"evidence", [](Json& r) { r["measurements"][0]["evidence"] = 1; }, "malformed: measurement.evidence"},
      {"verdict", [](Json& r) { r["verdict"] = "better"; }, "unsupported_feature: verdict"},
      {"pass without baseline",
       [&](Json& r) {
         // The order counts: `no_baseline` sets the verdict to inconclusive, so "pass" has to be
         // written after it. The other way round it would be overwritten and the report accepted.
         no_baseline(r);
         r["verdict"] = "pass";
       },
       "identity_mismatch: a report without a baseline can't claim a change: its verdict is inconclusive"},
      {"inconclusive without baseline", [&](Json& r) { no_baseline(r); }, ""},
      {"meta others", [](Json& r) { r["meta"]["notes"] = "kept"; }, ""},
      {"no ext_eval", [](Json& r) { r["meta"].erase("ext_eval"); }, "malformed: meta.ext_eval"},
      {"headline follows arm", [](Json& r) { r["meta"]["ext_eval"]["headline"]["baseline_passed"] = nullptr; },
       "identity_mismatch: headline.baseline_passed follows the baseline arm"},
  };
  // As in the profile table, a fresh copy for each row keeps the edits apart.
  for (const auto& c : changes) {
    Json report = good;
    c.change(report);
    // The value rules; a thousand measurements do not fit the text's 64 KiB.
    EXPECT_EQ(verdict(ee::read_report(report)), c.want) << c.name;
  }
  // The rules about the text itself can't be shown by editing a parsed value, so from here on
  // `parse_report` gets text.
  const std::string text = platform::json::compact(good);
  // JSON allows spaces after the value, so the padded text is still the good report and only its
  // length of 65,537 bytes, one over 64 KiB, can be refused. The padding is an unsigned
  // difference: the report has to stay shorter than that, or it would wrap to a huge count.
  EXPECT_EQ(verdict(ee::parse_report(text + std::string(65'537 - text.size(), ' '))), "limit_exceeded: report");
  EXPECT_EQ(verdict(ee::parse_report("[]")), "malformed: report");
  // A plain JSON parse keeps one of two equal keys without a complaint, so this must be caught
  // while the text is read. The message names the duplicate and not the version, though neither
  // `v` would be accepted.
  EXPECT_EQ(verdict(ee::parse_report("{\"v\":1,\"v\":2}")), "malformed: duplicate object key");
  const auto read = ee::parse_report(text);
  ASSERT_TRUE(read.has_value());
  // Pass is allowed because the base report has a baseline; that is why `no_baseline` has to
  // change the verdict too.
  EXPECT_EQ(read->verdict, ee::Verdict::Pass);
  EXPECT_EQ(read->subject.definition.event->id, w.tool.event.id);
  EXPECT_TRUE(read->baseline.has_value());
}

// ---- publications ----

// Signs a publication of `p` after changing its parts.
Event changed(const std::string& secret, const eval_test::Publishing& p,
              const std::function<void(eval_test::Parts&)>& f, std::uint64_t at = 1100) {
  // The edits are made before signing. The event is then validly signed whatever `f` did, and the
  // refusal comes from the rule a row is about and not from the signature. Nothing is recomputed,
  // though: after a change to the report text, its digest, size and x tag are still the old ones
  // unless `f` renews them.
  eval_test::Parts parts = eval_test::publication_parts(p);
  f(parts);
  return eval_test::sign(secret, 3189, parts.tags, parts.content, at);
}

// Two helpers break a publication at different depths. `changed` edits the finished tags and
// content, for rules about the event; `with_report` edits the report before the event is built
// around it, for rules about what the report says. Picking the wrong one makes a row stop at an
// earlier check, such as the artifact's size.
TEST(EvalPublication, RefusesEachBrokenRuleWithItsOwnMessage) {
  eval_test::World w;
  const std::string& ev = eval_test::kEvaluator;
  const eval_test::Publishing self{eval_test::report_json(w.spec(ev))};
  // Sent to the runner by the requester. The hosted publications below hold its address, so it has
  // to outlive them.
  const Event request = eval_test::request_event(eval_test::kRequester, eval_test::pub(eval_test::kRunner));
  // A hosted result differs from a self-run one in its signer, the runner, and in its report,
  // which names the request by pointer.
  eval_test::ReportSpec hosted_spec = w.spec(eval_test::kRunner);
  hosted_spec.requester = eval_test::pointer(request);
  // The last flag says whether the signed request travels inside the content. Both forms are
  // accepted; with `false` the reader has to find the request elsewhere, as the trainer checks in
  // the next test show.
  const eval_test::Publishing hosted{eval_test::report_json(hosted_spec), "", "", &request, true};
  const eval_test::Publishing hosted_apart{eval_test::report_json(hosted_spec), "", "", &request, false};
  // The report changes before publishing, so its text, digest and tags are made from the changed
  // version and agree with each other. What remains to be refused is the report's own content.
  const auto with_report = [&](const std::function<void(Json&)>& f) {
    eval_test::Publishing p = self;
    f(p.report);
    return eval_test::publish(ev, p, 1100);
  };
  // The marker is the fourth item of an e tag. The size check comes first because t, x and p tags
  // have only two items, and reading `t[3]` there would run past the end.
  const auto drop_tag = [](std::vector<Tag>& tags, const std::string& marker) {
    std::erase_if(tags, [&](const Tag& t) { return t.size() >= 4 && t[3] == marker; });
  };
  // Changed after signing, so the id is no longer the digest of the event.
  Event forged = eval_test::publish(ev, self, 1100);
  forged.content += " ";
  // This breaks the id as well, yet the row expects the message about the kind: the kind is
  // checked before the signature.
  Event other_kind = eval_test::publish(ev, self, 1100);
  other_kind.kind = 3190;
  // One byte over 64 KiB, and not JSON either. It also fails to match the stated digest, so the
  // message about the limit shows that the length is checked first.
  const std::string big(65'537, 'x');

  // Unlike `Change`, a row holds a finished event, since different rows need different signers and
  // some are altered after signing.
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"self-run", eval_test::publish(ev, self, 1100), ""},
      {"hosted inline", eval_test::publish(eval_test::kRunner, hosted, 1100), ""},
      {"hosted apart", eval_test::publish(eval_test::kRunner, hosted_apart, 1100), ""},
      {"kind", other_kind, "identity_mismatch: kind"},
      {"signature", forged, "identity_mismatch: event signature"},
      {"third vq marker",
       changed(ev, self,
               [](auto& p) {
                 // Topics starting with "vq:" count as markers and must be exactly the two
                 // expected ones. The next row adds the topic "tools", which is ignored.
                 p.tags.push_back(Tag{"t", "vq:kb:v1"});
               }),
       "identity_mismatch: markers: a result carries exactly vq:eval:v1 and vq:ext-eval:v1"},
      {"other topic",
       changed(ev, self,
               [](auto& p) {
                 p.tags.push_back(Tag{"t", "tools"});
               }),
       ""},
      {"marker twice",
       changed(ev, self,
               [](auto& p) {
                 // Overwriting keeps the number of tags as it was, so counting markers would not
                 // be enough to notice that one of them is missing.
                 p.tags[1] = Tag{"t", "vq:eval:v1"};
               }),
       "identity_mismatch: markers: a result carries exactly vq:eval:v1 and vq:ext-eval:v1"},
      {"content array", changed(ev, self, [](auto& p) { p.content = Json::array(); }), "malformed: publication"},
      {"content key", changed(ev, self, [](auto& p) { p.content["note"] = 1; }), "unsupported_feature: note"},
      {"v", changed(ev, self, [](auto& p) { p.content["v"] = 1; }), "unsupported_version: v"},
      {"requires", changed(ev, self, [](auto& p) { p.content.erase("requires"); }), "malformed: requires"},
      {"no report", changed(ev, self, [](auto& p) { p.content.erase("report"); }), "malformed: report"},
      {"report schema", changed(ev, self, [](auto& p) { p.content["report"]["schema"] = "velquarine.kb-report.v1"; }),
       "identity_mismatch: report: schema"},
      {"x prefixed",
       changed(ev, self,
               [](auto& p) {
                 // The x tag holds the bare 64 hex digits, while the digest in the content starts
                 // with "sha256:". The two are equal only once the prefix is gone.
                 p.tags[2] = Tag{"x", p.content["report"]["digest"].template get<std::string>()};
               }),
       "identity_mismatch: x tag"},
      {"x twice", changed(ev, self, [](auto& p) { p.tags.push_back(p.tags[2]); }), "identity_mismatch: x tag"},
      {"no subject", changed(ev, self, [](auto& p) { p.content.erase("subject"); }), "malformed: subject"},
      {"supersedes text", changed(ev, self, [](auto& p) { p.content["supersedes"] = "x"; }), "malformed: supersedes"},
      {"supersedes 3190",
       changed(ev, self,
               [&](auto& p) {
                 // The outer braces make a list holding one pointer. Kind 3190 is a possible kind
                 // but not that of a result, hence a mismatch.
                 p.content["supersedes"] = {{{"id", w.tool.event.id}, {"pubkey", w.tool.event.pubkey}, {"kind", 3190}}};
               }),
       "identity_mismatch: supersedes.kind"},
      {"supersedes 70000",
       changed(
           ev, self,
           [&](auto& p) {
             // Event kinds end at 65535, so 70000 is no kind at all and is malformed, where 3190
             // in the row above was merely the wrong one.
             p.content["supersedes"] = {{{"id", w.tool.event.id}, {"pubkey", w.tool.event.pubkey}, {"kind", 70000}}};
           }),
       "malformed: supersedes.kind"},
      {"meta key", changed(ev, self, [](auto& p) { p.content["meta"]["kb_report"] = "x"; }),
       "unsupported_feature: kb_report"},
      {"no report text", changed(ev, self, [](auto& p) { p.content["meta"].erase("ext_eval_report"); }),
       "content_unavailable: meta.ext_eval_report"},
      {"report over 64 KiB", changed(ev, self, [&](auto& p) { p.content["meta"]["ext_eval_report"] = big; }),
       "limit_exceeded: meta.ext_eval_report is over 64 KiB"},
      {"report bytes",
       changed(ev, self,
               [](auto& p) {
                 // The added space leaves the report's meaning alone but makes the text a byte
                 // longer than the size stated in the content. The bytes are bound, not the parsed
                 // value.
                 p.content["meta"]["ext_eval_report"] =
                     p.content["meta"]["ext_eval_report"].template get<std::string>() + " ";
               }),
       "identity_mismatch: artifact size"},
      {"report broken", with_report([](Json& r) { r["verdict"] = "better"; }), "unsupported_feature: verdict"},
      {"evaluator", with_report([&](Json& r) { r["evaluator"] = eval_test::pub(eval_test::kValidator); }),
       "identity_mismatch: the signer isn't the report's evaluator"},
      {"request array",
       changed(eval_test::kRunner, hosted, [](auto& p) { p.content["meta"]["ext_eval_request"] = Json::array(); }),
       "malformed: meta.ext_eval_request: a signed event"},
      {"request on self-run",
       changed(ev, self, [&](auto& p) { p.content["meta"]["ext_eval_request"] = request.to_json(); }),
       "identity_mismatch: meta.ext_eval_request: only a hosted result carries a request"},
      {"subject reordered",
       changed(ev, self,
               [](auto& p) {
                 // The same three members are put together in another order. It must be accepted:
                 // the subject is compared with the report's by its members and not by its text.
                 Json reordered = Json::object();
                 for (const char* key : {"event", "artifact", "id"}) reordered[key] = p.content["subject"][key];
                 p.content["subject"] = reordered;
               }),
       ""},
      {"subject other",
       changed(ev, self, [](auto& p) { p.content["subject"]["id"] = own_test::hex64('1') + ":tools/other"; }),
       "identity_mismatch: subject: not the report's"},
      {"suite without event", with_report([](Json& r) { r["suite"].erase("event"); }),
       "malformed: report.suite.event: a published result names the suite's release"},
      {"e tag without marker",
       changed(ev, self,
               [](auto& p) {
                 // With only three items the tag has no marker. It is reported as the empty marker
                 // and not skipped.
                 p.tags.push_back(Tag{"e", own_test::hex64('1'), ""});
               }),
       "unsupported_feature: e tag marker \"\""},
      {"e tag Suite",
       changed(ev, self,
               [](auto& p) {
                 // Markers are matched with their letter case, so this isn't a second suite tag
                 // but an unknown marker.
                 p.tags.push_back(Tag{"e", own_test::hex64('1'), "", "Suite"});
               }),
       "unsupported_feature: e tag marker \"Suite\""},
      {"e tag quoted",
       changed(ev, self,
               [](auto& p) {
                 // The marker is copied into the message, so it is escaped the way JSON does it:
                 // the quote becomes \" and the newline \n, and the message stays on one line.
                 p.tags.push_back(Tag{"e", own_test::hex64('1'), "", "a\"b\n"});
               }),
       "unsupported_feature: e tag marker \"a\\\"b\\n\""},
      {"e tag id",
       changed(ev, self,
               [](auto& p) {
                 // The marker is a known one here, which leaves the id, three characters instead
                 // of 64 hex digits, as the reason.
                 p.tags.push_back(Tag{"e", "abc", "", "check"});
               }),
       "malformed: e tag"},
      {"no suite tag", changed(ev, self, [&](auto& p) { drop_tag(p.tags, "suite"); }),
       "malformed: a result has an e tag for the suite's release"},
      {"two suite tags", changed(ev, self, [](auto& p) { p.tags.push_back(p.tags[3]); }),
       "malformed: more than one suite e tag"},
      {"other suite",
       changed(ev, self,
               [](auto& p) {
                 // Index 3 is the suite's e tag. It is replaced and not added to, since a second
                 // one would stop at the rule of the row above.
                 p.tags[3] = Tag{"e", own_test::hex64('1'), "", "suite"};
               }),
       "identity_mismatch: the suite e tag isn't the report's suite release"},
      {"no subject tag", changed(ev, self, [&](auto& p) { drop_tag(p.tags, "subject"); }),
       "identity_mismatch: the subject e tag follows the subject's release"},
      {"check and validates",
       changed(ev, self,
               [](auto& p) {
                 // Different markers and different ids, so neither is a repeat: the limit of one
                 // covers check, validates and transfer together. The next row has the same marker
                 // twice and gets the message about that instead.
                 p.tags.push_back(Tag{"e", own_test::hex64('1'), "", "check"});
                 p.tags.push_back(Tag{"e", own_test::hex64('2'), "", "validates"});
               }),
       "malformed: a publication cites at most one of check, validates, and transfer"},
      {"two checks",
       changed(ev, self,
               [](auto& p) {
                 p.tags.push_back(Tag{"e", own_test::hex64('1'), "", "check"});
                 p.tags.push_back(Tag{"e", own_test::hex64('2'), "", "check"});
               }),
       "malformed: more than one check e tag"},
      {"self-run p tag",
       changed(ev, self,
               [](auto& p) {
                 p.tags.push_back(Tag{"p", own_test::hex64('1')});
               }),
       "identity_mismatch: only a hosted result names a requester"},
      {"hosted two p tags",
       changed(eval_test::kRunner, hosted,
               [&](auto& p) {
                 // The added key is the right requester's, the same as in the tag already there.
                 // Even a repeat of the correct p tag is refused, so a reader can count on exactly
                 // one.
                 p.tags.push_back(Tag{"p", request.pubkey});
               }),
       "identity_mismatch: a hosted result carries the requester's p tag and the request's e tag"},
      {"hosted no request tag", changed(eval_test::kRunner, hosted, [&](auto& p) { drop_tag(p.tags, "request"); }),
       "identity_mismatch: a hosted result carries the requester's p tag and the request's e tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(ee::parse_publication(c.event)), c.want) << c.name;

  // A report of exactly 64 KiB is read.
  const Event exact = changed(ev, self, [](auto& p) {
    std::string text = p.content["meta"]["ext_eval_report"].template get<std::string>();
    // Padding with spaces keeps the JSON valid and brings it to the limit exactly, the other side
    // of the 65,537 bytes refused above.
    text.resize(65'536, ' ');
    p.content["meta"]["ext_eval_report"] = text;
    // The text has changed, so its digest and size are taken again. Without this the event would
    // be refused for its artifact size.
    p.content["report"] = eval_test::artifact(text, "application/json", "velquarine.eval-report.v1");
    // `substr(7)` cuts off "sha256:", which is seven characters, leaving the bare digits that the
    // x tag needs.
    p.tags[2] = Tag{"x", nostr::contracts::json::digest_bytes(text).substr(7)};
  });
  EXPECT_EQ(verdict(ee::parse_publication(exact)), "");

  // A cited id is kept. (A publication can't name its own id: the id is the digest
  // of its tags.)
  const Event self_cite = changed(ev, self, [](auto& p) {
    p.tags.push_back(Tag{"e", own_test::hex64('1'), "", "check"});
  });
  // The cited id belongs to no event made here. Reading a publication only records the citation;
  // whether it fits the cited result is for `linkage` and `validation` to say, which get both
  // sides.
  auto read = ee::parse_publication(self_cite);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->check, own_test::hex64('1'));
  EXPECT_EQ(read->subject->id, w.tool.event.id);
  EXPECT_EQ(read->suite, (ee::EventPointer{w.suite.event.id, w.suite.event.pubkey, 3184}));
}

// `check_inline_request` ties a request to the report that names it: by size, by identity, by
// signature and by the runner it was sent to. `verified_trainer` then answers whose result it is:
// the requester's when hosted, the signer's when self-run.
TEST(EvalPublication, HostedRequestsAreTheOnesTheResultNames) {
  eval_test::World w;
  const std::string runner = eval_test::pub(eval_test::kRunner);
  const Event request = eval_test::request_event(eval_test::kRequester, runner);
  eval_test::ReportSpec spec = w.spec(eval_test::kRunner);
  spec.requester = eval_test::pointer(request);
  const auto report = ee::parse_report(platform::json::compact(eval_test::report_json(spec)));
  ASSERT_TRUE(report.has_value());
  const auto self_report =
      ee::parse_report(platform::json::compact(eval_test::report_json(w.spec(eval_test::kRunner))));

  // The padding alone is 96 KiB (96 * 1024 = 98,304), so the rest of the event puts it over. It
  // isn't the request the report names either, so the length is checked before the identity.
  Event big = eval_test::sign(eval_test::kRequester, 25920, {Tag{"p", runner}}, Json{{"pad", std::string(98'304, 'x')}},
                              1050);
  // Only the signature is replaced, by 128 zeros. The id still matches the report's pointer, so
  // the request is recognised and the signature is what fails.
  Event forged = request;
  forged.sig = std::string(128, '0');
  struct Case {
    std::string name;
    // A reference, so the parsed reports above have to live as long as the table; a report made
    // within a row would be gone before the loop reads it.
    const ee::Report& report;
    Event request;
    std::string want;
  };
  // "another request" has the same requester and runner and differs only in its time, 1051, which
  // gives it another id. That is enough for a refusal: the report names one event and not a pair
  // of keys.
  const std::vector<Case> cases = {
      {"good", *report, request, ""},
      {"self-run", *self_report, request,
       "identity_mismatch: meta.ext_eval_request: only a hosted result carries a request"},
      {"over 96 KiB", *report, big, "limit_exceeded: meta.ext_eval_request is over 96 KiB"},
      {"another request", *report, eval_test::request_event(eval_test::kRequester, runner, 1051),
       "identity_mismatch: not the request the result names"},
      {"signature", *report, forged, "identity_mismatch: request signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(ee::check_inline_request(c.report, c.request)), c.want) << c.name;

  // Sent to another runner, and two p tags.
  for (const std::vector<Tag>& tags : {std::vector<Tag>{Tag{"p", eval_test::pub(eval_test::kEvaluator)}},
                                       std::vector<Tag>{Tag{"p", runner}, Tag{"p", runner}}}) {
    const Event elsewhere = eval_test::sign(eval_test::kRequester, 25920, tags, Json{{"ask", "run"}}, 1050);
    eval_test::ReportSpec s = spec;
    // The report is made to name this very event, and the event is validly signed, so the p tags
    // are all that is left to refuse. The second set names the right runner twice and still fails.
    s.requester = eval_test::pointer(elsewhere);
    const auto r = ee::parse_report(platform::json::compact(eval_test::report_json(s)));
    EXPECT_EQ(verdict(ee::check_inline_request(*r, elsewhere)),
              "identity_mismatch: the request wasn't sent to the result's runner");
  }

  // The trainer of a hosted result is its requester: inline, found apart, or missing.
  const Event inline_result = eval_test::publish(eval_test::kRunner,
                                                 {eval_test::report_json(spec), "", "", &request, true}, 1100);
  const Event apart_result = eval_test::publish(eval_test::kRunner,
                                                {eval_test::report_json(spec), "", "", &request, false}, 1100);
  const auto inline_pub = ee::parse_publication(inline_result);
  const auto apart_pub = ee::parse_publication(apart_result);
  ASSERT_TRUE(inline_pub && apart_pub);
  // The inline request is kept whole in the publication, so later checks need no lookup.
  EXPECT_EQ(inline_pub->request, request);
  const std::vector<Event> none;
  // The first event is a decoy from the same requester to the same runner at time 1. The request
  // has to be picked by id; taking the first would be wrong.
  const std::vector<Event> fetched{eval_test::request_event(eval_test::kRequester, runner, 1), request};
  // Nothing fetched is needed here, because the publication brought its request along.
  EXPECT_EQ(*ee::verified_trainer(*inline_pub, none), request.pubkey);
  EXPECT_EQ(*ee::verified_trainer(*apart_pub, fetched), request.pubkey);
  // Without the request there is no answer, only an error. The requester's key isn't taken from
  // the p tag or the report alone, since neither was signed by the requester.
  EXPECT_EQ(verdict(ee::verified_trainer(*apart_pub, none)), "content_unavailable: the hosted result's signed request");
  // The id is the one wanted but the signature is bad: the event counts as found and is refused,
  // not treated as missing.
  const std::vector<Event> wrong{forged};
  EXPECT_EQ(verdict(ee::verified_trainer(*apart_pub, wrong)), "identity_mismatch: request signature");
  const auto self_pub = ee::parse_publication(w.result());
  // A self-run result has no request, so the trainer is its signer and the empty list does no
  // harm.
  EXPECT_EQ(*ee::verified_trainer(*self_pub, none), eval_test::pub(eval_test::kEvaluator));
}

// A check repeats a result by another trainer with the same lock and suite, and `linkage` says
// whether the verdicts agree. A validation tries the same subject on another suite, and
// `validation` says how strong that evidence is. Each pair below changes one condition at a time,
// so an unexpected outcome points at that condition.
TEST(EvalPublication, LinkageAndValidationRelateTwoPublications) {
  eval_test::World w;
  const auto read = [](const Event& e) { return *ee::parse_publication(e); };
  const ee::Publication result = read(w.result());
  const Event result_event = w.result();
  EXPECT_EQ(ee::linkage(result, read(w.check(result_event, eval_test::kCheckers[0]))), ee::Linkage::VerdictsEqual);
  EXPECT_EQ(ee::linkage(result, read(w.check(result_event, eval_test::kCheckers[0], 1200, "fail"))),
            ee::Linkage::VerdictsDiffer);
  // The same trainer on both sides, another lock, another suite, another citation.
  EXPECT_EQ(ee::linkage(result, read(w.check(result_event, eval_test::kEvaluator))), ee::Linkage::None);
  // The citation is still "check" and the signer is another one; only the lock differs. Citing a
  // result isn't enough to be linked to it.
  eval_test::ReportSpec other_lock = w.spec(eval_test::kCheckers[0]);
  other_lock.lock = "lock-2";
  EXPECT_EQ(
      ee::linkage(result, read(eval_test::publish(eval_test::kCheckers[0],
                                                  {eval_test::report_json(other_lock), "check", result.id}, 1200))),
      ee::Linkage::None);
  // This one cites the result with "validates" and uses the second suite, so as a check it counts
  // for nothing, though it is a good validation just below.
  EXPECT_EQ(ee::linkage(result, read(w.validation(result_event))), ee::Linkage::None);

  // Validation: the second suite later and by another key, equal labels.
  const ee::Publication v = read(w.validation(result_event));
  using V = ee::Validation;
  // The outcome has two layers: an error when the releases passed in are wrong, and inside it
  // either a validation or nothing. The star removes the outer layer only, which is why some lines
  // below compare with `nullopt` and others ask for a verdict.
  EXPECT_EQ(*ee::validation(result, v, w.suite2.event, w.tool.event),
            (V{ee::Citation::SameIdentity, ee::ReleaseOrder::SuiteLater}));
  // Two more releases named suite-b, to vary one thing each: one at 800, which isn't later than
  // the subject, and one signed by the tool's own author.
  const Event same_time = eval_test::release(eval_test::kSuiteAuthor2, "suite-b", 800).event;
  const Event by_author = eval_test::release(eval_test::kToolAuthor, "suite-b", 950).event;
  const auto with_release = [&](const Event& suite_release) {
    eval_test::ReportSpec s = w.spec(eval_test::kValidator);
    // The spec keeps the address of the release and not a copy, so the events passed in must live
    // until the report is built. That is why they are named variables above.
    s.suite = &suite_release;
    return read(eval_test::publish(eval_test::kValidator, {eval_test::report_json(s), "validates", result.id}, 1300));
  };
  // The arrow reaches the inner optional, and `value` throws if it is empty, so a missing
  // validation fails the test here and isn't read as some order.
  EXPECT_EQ(ee::validation(result, with_release(same_time), same_time, w.tool.event)->value().order,
            ee::ReleaseOrder::SuiteNotLater);
  // The author of the tool also signed this suite, so it isn't an outside opinion, and the order
  // says so.
  EXPECT_EQ(ee::validation(result, with_release(by_author), by_author, w.tool.event)->value().order,
            ee::ReleaseOrder::SameSigner);
  // Another distribution label makes a validates citation a transfer.
  eval_test::ReportSpec labelled = w.spec(eval_test::kValidator);
  labelled.suite = &w.suite2.event;
  // The suite is the second one as before and the marker is still "validates"; only the label
  // differs. The result is a transfer all the same, so the labels outweigh what the publication
  // calls itself.
  labelled.distribution = "swe-lite";
  const ee::Publication other_label =
      read(eval_test::publish(eval_test::kValidator, {eval_test::report_json(labelled), "validates", result.id}, 1300));
  EXPECT_EQ(ee::validation(result, other_label, w.suite2.event, w.tool.event)->value().citation,
            ee::Citation::Transfer);
  // This spec keeps the suite of the original result. Calling the publication a transfer doesn't
  // help when the suite is the same.
  const ee::Publication transfer = read(eval_test::publish(
      eval_test::kValidator, {eval_test::report_json(w.spec(eval_test::kValidator)), "transfer", result.id}, 1300));
  // The same suite validates nothing.
  EXPECT_EQ(*ee::validation(result, transfer, w.suite.event, w.tool.event), std::nullopt);
  EXPECT_EQ(*ee::validation(result, read(w.check(result_event, eval_test::kCheckers[0])), w.suite.event, w.tool.event),
            std::nullopt);
  // The releases are arguments, so they are checked against the publications first. The wrong one
  // is an error and not `nullopt`, which would read as a plain "doesn't validate". The second call
  // has the right suite and the wrong subject.
  EXPECT_EQ(verdict(ee::validation(result, v, w.suite.event, w.tool.event)),
            "identity_mismatch: suite_release: not the second suite's release");
  EXPECT_EQ(verdict(ee::validation(result, v, w.suite2.event, w.suite.event)),
            "identity_mismatch: subject_release: not the subject's release");
}

// ---- releases and admissions ----

TEST(EvalRelease, KeepsTheAdmissionReceiptsOfAReleaseThatMatchesItsManifest) {
  // This isn't a full admission, and that does no harm: the release carries only a receipt with
  // the digest, so `parse_release` has no admission text to read.
  const std::string admission = "{\"admission\":1}";
  // Three receipts, of which only the first is for an admission. The artifact with another schema
  // and the bare 7 are passed over without refusing the release, so the size expected below is 1.
  const Json receipts =
      Json::array({eval_test::receipt_json(admission), eval_test::artifact("other", "application/json", "x.v1"), 7});
  const auto tool = eval_test::release(eval_test::kToolAuthor, "finder", 800);
  const auto defaults = eval_test::release(eval_test::kRoot, "quorb-defaults", 900, {tool.event.id}, receipts);
  const auto read = ee::parse_release(defaults.event, defaults.manifest);
  ASSERT_TRUE(read.has_value()) << verdict(read);
  // A package is the signer's public key, a colon and the name, so two signers can use the same
  // name without a clash.
  EXPECT_EQ(read->package, eval_test::pub(eval_test::kRoot) + ":quorb-defaults");
  EXPECT_EQ(read->manifest.dependencies, std::vector<std::string>{tool.event.id});
  ASSERT_EQ(read->receipts.size(), 1U);
  EXPECT_EQ(read->receipts[0].digest, nostr::contracts::json::digest_bytes(admission));
  // No receipts is a normal release and gives an empty list, not an error.
  EXPECT_TRUE(ee::parse_release(tool.event, tool.manifest)->receipts.empty());

  const std::string package = eval_test::pub(eval_test::kRoot) + ":quorb-defaults";
  // Manifests are put in canonical form because the release is bound to their bytes: the same text
  // goes into the event and into `parse_release`. This one differs from `lower` in one capital
  // letter of the name.
  const std::string upper = *nostr::contracts::json::jcs(
      eval_test::manifest_json(eval_test::pub(eval_test::kRoot) + ":Quorb-defaults", "1", {}, Json::array()));
  const std::string lower = *nostr::contracts::json::jcs(eval_test::manifest_json(package, "1", {}, Json::array()));
  // Properly signed, with a kind of its own, so it is refused for the kind alone.
  const Event revocation = eval_test::sign(eval_test::kRoot, 3185, {Tag{"t", "vq:ext:revocation:v1"}}, Json{{"v", 1}},
                                           900);
  struct Case {
    std::string name;
    Event event;
    std::string manifest;
    std::string want;
  };
  // In the rows built with `release_event`, the event is made for the very text it is read with,
  // so the bytes agree and the refusal is about the package or the manifest. "other bytes" is the
  // reverse: one added space in an otherwise good manifest.
  const std::vector<Case> cases = {
      {"kind", revocation, lower, "identity_mismatch: kind"},
      {"record", eval_test::sign(eval_test::kRoot, 3184, {Tag{"t", "vq:ext:release:v1"}}, Json::array(), 900), lower,
       "malformed: record"},
      {"other bytes", defaults.event, defaults.manifest + " ", "identity_mismatch: artifact size"},
      {"not a manifest", eval_test::release_event(eval_test::kRoot, package, "[1]", 900), "[1]", "malformed: manifest"},
      {"other package", eval_test::release_event(eval_test::kRoot, package, upper, 900), upper, "malformed: package"},
      {"another package's", eval_test::release_event(eval_test::kRoot, package + "2", lower, 900), lower,
       "identity_mismatch: the manifest is another package's"},
      // A package differing in letter case: the record reader already refuses it.
      {"letter case",
       eval_test::release_event(eval_test::kRoot, eval_test::pub(eval_test::kRoot) + ":Quorb-defaults", lower, 900),
       lower, "malformed: package"},
  };
  // The manifest travels outside the event, so each row passes both.
  for (const auto& c : cases) EXPECT_EQ(verdict(ee::parse_release(c.event, c.manifest)), c.want) << c.name;
}

// An admission is the decision about a subject, with the evidence it rests on given as artifact
// references. The table covers its members one by one, and the checks after it show which values
// are kept.
TEST(EvalAdmission, RefusesEachBrokenMemberWithItsOwnMessage) {
  eval_test::World w;
  const Event result = w.result();
  const Event validation = w.validation(result);
  // An admit with one result and one validation, the least that is accepted: the row "admit,
  // validation null" takes the validation away and is refused.
  const Json good = eval_test::admission_json(w.tool.event, {result}, {validation});
  // A reference to some text, for members where only the shape of the reference counts. The text
  // "x" itself is never handed to the reader.
  const Json ref = eval_test::artifact("x");
  const std::vector<Change> changes = {
      {"good", [](Json&) {}, ""},
      {"meta",
       [](Json& a) {
         // `meta` is the open place: an unknown member is accepted in here, while the next row
         // puts one at the top level and is refused.
         a["meta"] = {{"note", 1}};
       },
       ""},
      {"extra", [](Json& a) { a["why"] = 1; }, "unsupported_feature: why"},
      {"v", [](Json& a) { a["v"] = "velquarine.eval-admission.v2"; }, "unsupported_version: v"},
      {"requires", [](Json& a) { a["requires"] = {"x"}; }, "unsupported_feature: requires"},
      {"no subject", [](Json& a) { a.erase("subject"); }, "malformed: subject"},
      {"reports missing", [](Json& a) { a.erase("reports"); }, "malformed: reports"},
      {"reports element", [](Json& a) { a["reports"] = {1}; }, "malformed: artifact object"},
      {"admit, validation null", [](Json& a) { a["validation"] = nullptr; },
       "not_admitted: an admit cites at least one externally validating result in validation"},
      {"reject, validation null",
       [](Json& a) {
         // The need for a validation depends on the decision. With null the admit of the row above
         // is refused, and the same admission as a reject is accepted.
         a["validation"] = nullptr;
         a["decision"] = "reject";
       },
       ""},
      {"validation text", [](Json& a) { a["validation"] = "x"; }, "malformed: validation"},
      {"marginal",
       [&](Json& a) {
         // Each of these is a reference or null, and they don't depend on one another: the middle
         // one is null while its neighbours are set.
         a["marginal"] = ref;
         a["regression"] = nullptr;
         a["reliability"] = ref;
       },
       ""},
      {"marginal broken", [](Json& a) { a["marginal"] = 1; }, "malformed: artifact object"},
      {"authority",
       [&](Json& a) {
         a["authority"] = {{"before", ref}, {"after", ref}};
       },
       ""},
      {"authority before only",
       [&](Json& a) {
         // The two references come as a pair, so one without the other is malformed and the
         // message names the missing one.
         a["authority"] = {{"before", ref}};
       },
       "malformed: after"},
      {"authority key",
       [&](Json& a) {
         // `before` and `after` are missing here too, but the unknown key is reported first, the
         // same order as at the top level.
         a["authority"] = {{"during", ref}};
       },
       "unsupported_feature: during"},
      {"authority text", [](Json& a) { a["authority"] = "x"; }, "malformed: authority"},
      {"stakes",
       [](Json& a) {
         a["stakes"] = {{"severity", "low"}, {"authority", "spend"}, {"reversibility", "costly"}};
       },
       ""},
      {"stakes severity",
       [](Json& a) {
         // A word outside the accepted ones is unsupported, with one message for the whole of
         // `stakes`. A number in the same place, in the next row, is malformed and named by its
         // member.
         a["stakes"] = {{"severity", "grave"}, {"authority", "read"}, {"reversibility", "costly"}};
       },
       "unsupported_feature: stakes"},
      {"stakes number",
       [](Json& a) {
         a["stakes"] = {{"severity", 1}, {"authority", "read"}, {"reversibility", "costly"}};
       },
       "malformed: severity"},
      {"stakes key",
       [](Json& a) {
         // The three required members are missing as well; again the unknown key comes first.
         a["stakes"] = {{"cost", "low"}};
       },
       "unsupported_feature: cost"},
      {"no policy", [](Json& a) { a.erase("policy"); }, "malformed: policy"},
      {"no scope", [](Json& a) { a.erase("scope"); }, "malformed: scope"},
      {"decision", [](Json& a) { a["decision"] = "adopt"; }, "unsupported_feature: decision"},
      {"decision number", [](Json& a) { a["decision"] = 1; }, "malformed: decision"},
      {"issuer upper", [](Json& a) { a["issuer"] = own_test::hex64('A'); }, "malformed: issuer"},
      {"expires negative", [](Json& a) { a["expires_at"] = -1; }, "malformed: expires_at"},
      {"no expiry", [](Json& a) { a.erase("expires_at"); }, "malformed: expires_at"},
  };
  // `parse_admission` takes text, so every changed copy is written out again, where the report
  // table hands over the value.
  for (const auto& c : changes) {
    Json admission = good;
    c.change(admission);
    EXPECT_EQ(verdict(ee::parse_admission(platform::json::compact(admission))), c.want) << c.name;
  }
  EXPECT_EQ(verdict(ee::parse_admission("[]")), "malformed: admission");
  // Text after the object is refused. Only the first ten characters, "malformed:", are compared,
  // which leaves the wording of the rest free.
  EXPECT_EQ(verdict(ee::parse_admission("{} x")).substr(0, 10), "malformed:");
  const auto read = ee::parse_admission(platform::json::compact(good));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->decision, "admit");
  // The reports are kept as digests and not as whole references, so a caller looks up a result by
  // the digest of its report.
  EXPECT_EQ(read->reports, std::vector<std::string>{eval_test::report_member(result)["digest"].get<std::string>()});
  EXPECT_EQ(read->subject.event->id, w.tool.event.id);
  // The time is read as an unsigned number; the row "expires negative" shows that -1 is refused
  // and doesn't wrap.
  EXPECT_EQ(read->expires_at, 5000U);
}

}  // namespace eval_report_test
