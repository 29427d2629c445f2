// The signed study records: signatures over the tagged canonical record, the frozen
// study against its candidate, the paired report, the review draft and the state a
// study bundle proves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/prospective.h"
#include "nostr/contracts/json.h"
#include "nostr/node_peer.h"
#include "platform/sha256.h"
#include "prospective_fixtures.h"
#include "study_fixtures.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace prospective_tests {

namespace prospective = knowledge::prospective;
namespace study = knowledge::study;
using Json = nlohmann::ordered_json;
using study_fixtures::digest_of;

using prospective_fixtures::candidate_text;
using prospective_fixtures::evaluator_key;
using prospective_fixtures::frozen_for;
using prospective_fixtures::operator_key;
using prospective_fixtures::sign;
using prospective_fixtures::Study;
using prospective_fixtures::trial;

// Gives the state's name or the error text in one string. The last two arguments are the keys the
// reader trusts as operator and evaluator; they are chosen apart from the bundle, so a test can
// make a reader trust someone else.
std::string state_of(const prospective::Bundle& b, std::string_view text, std::uint64_t now, int op = operator_key,
                     int ev = evaluator_key) {
  auto s = b.state(text, now, bundle_fixtures::signer(op).pubkey(), bundle_fixtures::signer(ev).pubkey());
  return s ? std::string(prospective::to_string(*s)) : s.error();
}

TEST(ProspectiveSigned, VerifiesTheTaggedCanonicalRecordOnly) {
  const Study s;
  EXPECT_TRUE(s.frozen.verify());
  EXPECT_TRUE(s.report.verify()) << s.report.verify().error();
  const std::string signer = s.frozen.signer;
  std::string upper = signer;
  // The cast matters because toupper is undefined for a negative char value.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::function<void(prospective::Signed<prospective::Frozen>&)> edit;
    std::string expected;
  };
  // The signature's form is judged before the key's, as the case with both wrong shows. 126 hex
  // digits are 63 bytes, one short of a signature. A key of all f lies above the field prime, so
  // it is malformed, while an all-zero signature has the right form and fails only in
  // verification.
  const std::vector<Case> cases = {
      {"upper-case signer", [&](auto& w) { w.signer = upper; }, ""},
      {"signature of 126 digits", [](auto& w) { w.signature.resize(126); }, "malformed signature"},
      {"bad signature and bad key", [](auto& w) { w.signature = "x", w.signer = "y"; }, "malformed signature"},
      {"key beyond the field", [](auto& w) { w.signer = std::string(64, 'f'); }, "malformed public key"},
      {"zero signature", [](auto& w) { w.signature = std::string(128, '0'); },
       "Prospective record signature does not verify"},
      {"value changed", [](auto& w) { w.record.max_total_usd = 11; }, "Prospective record signature does not verify"},
      {"untagged signature",
       [](auto& w) {
         // Signs the plain hash of the canonical JSON, without the tag and zero byte. The key and
         // record are right, so the refusal proves that the tag is part of what is signed.
         const auto digest = platform::sha256(*nostr::contracts::json::jcs(w.record.to_json()));
         w.signature = bundle_fixtures::signer(operator_key).sign_digest(digest);
       },
       "Prospective record signature does not verify"},
      {"record over 4 MiB", [](auto& w) { w.record.scope = std::string(4'194'304, 'a'); },
       "Prospective record exceeds 4 MiB"},
  };
  for (const auto& c : cases) {
    auto w = s.frozen;
    c.edit(w);
    auto r = w.verify();
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
  }
  // The key check is stricter than verification: an upper-case signer verifies above but is not
  // accepted as a key here.
  EXPECT_TRUE(prospective::key(signer));
  EXPECT_FALSE(prospective::key(upper));
  EXPECT_FALSE(prospective::key(std::string(64, 'f')));
  // The digest covers the whole wrapper.
  auto resigned = s.frozen;
  // Only the signature changes, so a different digest shows that it covers more than the record.
  // Whatever refers to a wrapper by digest must therefore be rebuilt after signing again.
  resigned.signature = std::string(128, '0');
  EXPECT_NE(*resigned.digest(), *s.frozen.digest());
  // A token has 1 to 128 characters; letters, digits, dots, dashes and underscores pass, a slash
  // or a space does not.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{{"a", true},
                                                                          {"A-b.c_9", true},
                                                                          {std::string(128, 'a'), true},
                                                                          {"", false},
                                                                          {std::string(129, 'a'), false},
                                                                          {"a/b", false},
                                                                          {"a b", false}}) {
    EXPECT_EQ(prospective::token(text), ok) << text;
  }
}

TEST(ProspectiveFrozen, FirstBrokenRuleDecides) {
  const std::string text = candidate_text();
  const std::string identity = "Unsupported prospective identity, policy, authority, or bounds";
  const std::string leakage = "Source leakage, duplicate task, or invalid case pin";
  struct Case {
    const char* name;
    std::function<void(prospective::Frozen&, std::string&)> edit;
    std::string expected;
  };
  // Several cases break two rules to fix the order: unreadable text is reported before a wrong v,
  // and a bad pin before overlapping groups. The window must last at least a second. Negative zero
  // is no budget, while the smallest positive double is. The source id origin-7 bars both a case
  // task "origin" and a case group "origin-7".
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"not an entry, wrong v too", [](auto& f, auto& t) { f.v = "x", t = "no front matter"; },
       "the file doesn't start with a --- line"},
      {"one byte changed", [](auto&, auto& t) { t.back() = '!'; }, identity},
      {"admitted entry",
       [](auto& f, auto& t) {
         t = bundle_fixtures::entry_text("tool.studied", 1, "admitted");
         // The digest is set again for the new text, so the entry's status is the rule that breaks
         // and not a stale digest.
         f.candidate_digest = xp_ledger::entry::digest(t);
       },
       identity},
      {"evaluator is the operator", [](auto& f, auto&) { f.evaluator = f.operator_; }, identity},
      {"window of no time", [](auto& f, auto&) { f.expires_at = f.committed_at; }, identity},
      {"window of one second", [](auto& f, auto&) { f.expires_at = f.committed_at + 1; }, ""},
      {"no money", [](auto& f, auto&) { f.max_total_usd = -0.0; }, identity},
      {"subnormal money", [](auto& f, auto&) { f.max_total_usd = 4.9406564584124654e-324; }, ""},
      {"one case", [](auto& f, auto&) { f.cases.pop_back(); }, identity},
      {"65 source tasks", [](auto& f, auto&) { f.source_tasks.assign(65, "t"); }, identity},
      {"source task with a slash", [](auto& f, auto&) { f.source_tasks = {"a/b"}; }, identity},
      {"case task is a source task's task", [](auto& f, auto&) { f.cases[1].task = "origin"; }, leakage},
      {"case group is a source task", [](auto& f, auto&) { f.cases[1].group = "origin-7"; }, leakage},
      {"duplicate task", [](auto& f, auto&) { f.cases[1].task = f.cases[0].task; }, leakage},
      // Tokens allow dots and dashes, but a case's task is one folder of the tasks.
      {"case task ..", [](auto& f, auto&) { f.cases[1].task = ".."; }, leakage},
      {"case task an option", [](auto& f, auto&) { f.cases[1].task = "-x"; }, leakage},
      {"group in both partitions", [](auto& f, auto&) { f.cases[1].group = f.cases[0].group; },
       "Development and confirmation groups overlap"},
      {"pin judged before partition",
       [](auto& f, auto&) { f.cases[1].group = f.cases[0].group, f.cases[1].workload_digest = "x"; }, leakage},
      {"only development", [](auto& f, auto&) { f.cases[1].partition = study::Partition::Development; },
       "Independent development and confirmation partitions are required"},
  };
  for (const auto& c : cases) {
    // Every case starts from a valid study and its text. The edit may change both, since
    // validation compares one with the other.
    prospective::Frozen f = frozen_for(text);
    std::string t = text;
    c.edit(f, t);
    auto r = f.validate(t);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
  }
}

TEST(ProspectiveBundle, StateOfAReviewedStudy) {
  const Study s;
  ASSERT_TRUE(s.report.record.validate(s.frozen)) << s.report.record.validate(s.frozen).error();
  // The report is complete and signed, but without the operator's review it can't admit the
  // candidate.
  prospective::Bundle unreviewed{s.frozen, s.report, std::nullopt, {}};
  EXPECT_EQ(state_of(unreviewed, s.text, 6000), "Operator review is missing; candidate remains inconclusive");
  const prospective::Bundle b = s.reviewed();
  EXPECT_EQ(state_of(b, s.text, 6000), "admitted");
  // The review is dated 5000 and counts from that second on; at 4999 it is still in the future and
  // does not admit. The study expires at 100'000, and that second already counts as retired.
  EXPECT_EQ(state_of(b, s.text, 5000), "admitted");
  EXPECT_EQ(state_of(b, s.text, 4999), "Unreviewed or changed candidate, report, scope, or operator decision");
  EXPECT_EQ(state_of(b, s.text, 100'000), "retired");
  // The reader trusts the evaluator's key as operator here, so a bundle with good signatures is
  // still refused.
  EXPECT_EQ(state_of(b, s.text, 6000, evaluator_key, evaluator_key),
            "Reader does not trust the declared operator/evaluator");
  // One added newline changes the digest of the text, so the frozen study no longer describes it.
  EXPECT_EQ(state_of(b, candidate_text() + "\n", 6000),
            "Unsupported prospective identity, policy, authority, or bounds");

  // A review whose admission differs from the draft does not admit.
  auto changed = b;
  Json admission = *changed.review->record.admission;
  admission["stakes"]["severity"] = "moderate";
  changed.review->record.admission = admission;
  // Signed again by the operator, so the signature holds and the refusal comes from comparing the
  // review with the draft built from the study.
  changed.review = sign(changed.review->record, operator_key);
  EXPECT_EQ(state_of(changed, s.text, 6000), "Unreviewed or changed candidate, report, scope, or operator decision");
  // The same admission with its keys in another order still admits.
  auto reordered = b;
  Json turned = Json::object();
  const Json& original = *b.review->record.admission;
  std::vector<std::string> keys;
  for (const auto& [k, v] : original.items()) keys.push_back(k);
  // Inserts the top-level keys in reverse, which this JSON type keeps. The review needs no new
  // signature, because the signature covers canonical JSON, where keys are sorted.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) turned[*k] = original[*k];
  reordered.review->record.admission = turned;
  EXPECT_EQ(state_of(reordered, s.text, 6000), "admitted");

  // A retirement by the operator retires it; one by anyone else is refused.
  prospective::Retirement retirement{std::string(prospective::retirement_schema), *b.review->digest(), 6000,
                                     "superseded"};
  auto retired = b;
  retired.retirements.push_back(sign(retirement, operator_key));
  // Read at 7000, long before the study expires, so the retirement is what retires it.
  EXPECT_EQ(state_of(retired, s.text, 7000), "retired");
  // The evaluator's signature is valid in itself; the record is refused because only the operator
  // may retire.
  retired.retirements.back() = sign(retirement, evaluator_key);
  EXPECT_EQ(state_of(retired, s.text, 7000), "Invalid retirement record");
}

TEST(ProspectiveBundle, ReviewDraftRefusesAnAdmissionThatCouldNeverAdmit) {
  const std::string long_id = "tool." + std::string(70, 'a');
  Study s;
  // The records depend on each other in this order: the frozen study pins the text's digest, and
  // the report pins the signed study's digest. A new text means building and signing both again,
  // or an earlier check would refuse before the id is reached.
  s.text = candidate_text(long_id);
  auto f = frozen_for(s.text);
  // The fixture always writes its usual id, so the long one, 75 characters, has to be set to match
  // the text.
  f.candidate_id = long_id;
  s.frozen = sign(f, operator_key);
  s.report = sign(Study::report_for(s.frozen), evaluator_key);
  // The records are consistent and signed, so the refusal comes at the draft, before the operator
  // has signed a review.
  EXPECT_EQ(prospective::review_draft(s.frozen, s.report, s.text, 5000).error(), "malformed: definition.id");
}

TEST(ProspectiveBundle, ReadsTheFileInEitherFormAndRefusesAShortWrapper) {
  const Study s;
  const prospective::Bundle b = s.reviewed();
  test_support::TempDir dir;
  auto read = prospective::Bundle::read(dir.write("bundle.json", b.to_json().dump(2)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, b);
  Json positional = b.to_json();
  // A signed wrapper may also be an array of record, signer and signature in that order. The
  // values are copied out of the old object before the array replaces it.
  positional["plan"] =
      Json::array({positional["plan"]["record"], positional["plan"]["signer"], positional["plan"]["signature"]});
  read = prospective::Bundle::read(dir.write("positional.json", positional.dump()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, b);
  // Drops the signature at index 2; the two values left are refused by count.
  positional["plan"].erase(2);
  EXPECT_EQ(prospective::Bundle::read(dir.write("short.json", positional.dump())).error(),
            "invalid length 2, expected struct Signed with 3 elements");
  EXPECT_EQ(prospective::Bundle::read(dir / "missing.json").error(), "No such file or directory (os error 2)");
}

// The operator's and evaluator's own tool (nostr-tools, sorted keys and
// JSON.stringify) signs the records: they verify here, and its canonical texts and
// wrapper digests are ours.
TEST(ProspectiveInterop, RecordsSignedByAnOutsideToolVerifyAndAdmit) {
  const Study s;
  // Has the peer sign a single record and checks that the peer derives the same public key from
  // the secret.
  auto peer_sign = [](const Json& record, int key) {
    const Json answer = node_peer::run(
        "studies.mjs", "the nostr-tools peer",
        {{"secret", bundle_fixtures::secret_hex(key)}, {"records", Json::array({record})}});
    EXPECT_EQ(answer.value("signer", ""), bundle_fixtures::signer(key).pubkey());
    return answer;
  };
  // Puts the peer's signer and signature on a copy of the wrapper. Both must be set before the
  // digests are compared, since the digest covers them. The canonical text is compared as well, so
  // a difference in serialization shows up apart from a bad signature.
  auto adopt = [](auto wrapper, const Json& answer) {
    const Json& one = answer["signed"][0];
    EXPECT_EQ(one["canonical"], *nostr::contracts::json::jcs(wrapper.record.to_json()));
    wrapper.signer = answer["signer"];
    wrapper.signature = one["signature"];
    EXPECT_TRUE(wrapper.verify()) << wrapper.verify().error();
    EXPECT_EQ(one["digest"], *wrapper.digest());
    return wrapper;
  };
  prospective::Bundle b{
      adopt(s.frozen, peer_sign(s.frozen.record.to_json(), operator_key)), s.report, std::nullopt, {}};
  // The plan carries a new signature and so may have a new digest. The report must point to it
  // before it is signed; its fixture signature is replaced on the next line.
  b.report.record.plan_digest = *b.plan.digest();
  b.report = adopt(b.report, peer_sign(b.report.record.to_json(), evaluator_key));
  auto draft = prospective::review_draft(b.plan, b.report, s.text, 5000);
  ASSERT_TRUE(draft) << draft.error();
  // The draft starts with an empty signer and signature, which the peer's answer fills in.
  b.review = adopt(prospective::Signed<prospective::Review>{*draft, "", ""}, peer_sign(draft->to_json(), operator_key));
  EXPECT_EQ(state_of(b, s.text, 6000), "admitted");
}

}  // namespace prospective_tests
