// Verification plans: their validation sentences, their digest, the record
// readers' forms, and the judging of one finished check run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "quorb/fixtures.h"
#include "quorb/verification.h"
#include "supervise/supervise.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qv = quorb::verification;

// Builds a plan that passes validation, with one digest used as plan input, check argument and
// suite input, since suite evidence must be bound to the plan's input. Reading does not enforce
// the limits: a plan of 65 checks still loads here and is refused only by validate().
qv::Plan prepared_plan(std::size_t checks = 1) {
  nlohmann::ordered_json value = fx::plan_json(checks);
  value["input_digest"] = fx::bare_digest('5');
  for (auto& check : value["checks"]) {
    // The braces make a JSON array with one element, the arguments[0] that the digest test
    // changes.
    check["arguments"] = {fx::bare_digest('5')};
    check["acceptance"]["input_digest"] = fx::bare_digest('5');
  }
  auto plan = qv::Plan::from_json(value);
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

// Validation stops at the first fault, and the order is fixed: the plan's own bounds, then the
// read and network boundary, then the checks one after another. Within the list, limits come in
// pairs, the last accepted value and the first refused one, such as 128 and 129 arguments. The
// sentences are compared word for word, so a new wording has to be changed here as well.
TEST(QuorbVerificationPlan, ValidationSentencesInOrder) {
  const std::string plan_level = "verification requires a known schema, pinned input, and bounded nonempty checks";
  const std::string boundary = "this verification boundary cannot enforce read or network restrictions";
  const std::string check_level = "verification check identity, adapter, arguments, or bounds are invalid";
  const std::string binding = "suite evidence must bind the prepared verification input";
  struct Case {
    std::string name;
    // Edits a plan that is valid to begin with, so the expected sentence can come only from this
    // change.
    std::function<void(qv::Plan&)> change;
    std::string sentence;  // empty: valid
  };
  const Case cases[] = {
      {"64 checks and 3,600 seconds", [](qv::Plan& p) { p = prepared_plan(64); }, ""},
      {"65 checks", [](qv::Plan& p) { p = prepared_plan(65); }, plan_level},
      {"no checks", [](qv::Plan& p) { p.checks.clear(); }, plan_level},
      {"0 seconds", [](qv::Plan& p) { p.seconds = 0; }, plan_level},
      {"3,601 seconds", [](qv::Plan& p) { p.seconds = 3601; }, plan_level},
      {"empty input", [](qv::Plan& p) { p.input_digest.clear(); }, plan_level},
      {"another schema", [](qv::Plan& p) { p.schema = "velquarine.verification.v2"; }, plan_level},
      {"network restricted, checks invalid",
       [](qv::Plan& p) {
         // Two faults at once: the cleared id alone would give the check sentence, so getting the
         // boundary sentence proves which is tested first.
         p.allow_network = false;
         p.checks[0].id.clear();
       },
       boundary},
      {"reads restricted", [](qv::Plan& p) { p.allow_unrestricted_reads = false; }, boundary},
      {"twin ids",
       [](qv::Plan& p) {
         // Each id is fine by itself, only the repetition is at fault.
         p = prepared_plan(2);
         p.checks[1].id = p.checks[0].id;
       },
       check_level},
      {"relative manifest",
       [](qv::Plan& p) { p.checks[0].manifest = *quorb::task::PathText::from(std::string("m.json")); }, check_level},
      {"empty manifest digest", [](qv::Plan& p) { p.checks[0].manifest_digest.clear(); }, check_level},
      {"check seconds above the plan's",
       [](qv::Plan& p) {
         // 600 is a valid length for the plan, and 601 would be valid under a longer plan. The
         // fault lies only in the check outlasting its plan.
         p.seconds = 600;
         p.checks[0].seconds = 601;
       },
       check_level},
      {"output of 1,048,576 bytes", [](qv::Plan& p) { p.checks[0].output_bytes = 1'048'576; }, ""},
      {"output of 1,048,577 bytes", [](qv::Plan& p) { p.checks[0].output_bytes = 1'048'577; }, check_level},
      {"128 arguments", [](qv::Plan& p) { p.checks[0].arguments.assign(128, "a"); }, ""},
      {"129 arguments", [](qv::Plan& p) { p.checks[0].arguments.assign(129, "a"); }, check_level},
      {"argument of 65,536 bytes", [](qv::Plan& p) { p.checks[0].arguments = {std::string(65'536, 'a')}; }, ""},
      {"argument of 65,537 bytes", [](qv::Plan& p) { p.checks[0].arguments = {std::string(65'537, 'a')}; },
       check_level},
      {"argument with NUL", [](qv::Plan& p) { p.checks[0].arguments = {std::string("a\0b", 3)}; }, check_level},
      {"suite bound to other input", [](qv::Plan& p) { p.checks[0].acceptance.suite()->input_digest += "0"; }, binding},
      {"suite without digest", [](qv::Plan& p) { p.checks[0].acceptance.suite()->suite_digest.clear(); }, binding},
      {"exit-success carries no digests",
       [](qv::Plan& p) { p.checks[0].acceptance = qv::Acceptance{qv::Acceptance::ExitSuccess{}}; }, ""},
      {"binding fault before a later identity fault",
       [](qv::Plan& p) {
         // The first check has a binding fault and the second an identity fault. Getting the
         // binding sentence shows that one check is examined completely before the next, not one
         // rule across all checks.
         p = prepared_plan(2);
         p.checks[0].acceptance.suite()->input_digest = "x";
         p.checks[1].id.clear();
       },
       binding},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case keeps one change from leaking into the next.
    qv::Plan plan = prepared_plan();
    c.change(plan);
    auto result = plan.validate();
    if (c.sentence.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.sentence) << c.name;
    }
  }
}

// The digest must depend on what the plan says and not on the order its keys were written in, so a
// plan that is written out, reordered and read back keeps its digest.
TEST(QuorbVerificationPlan, DigestIgnoresKeyOrderOnly) {
  const qv::Plan plan = prepared_plan();
  nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
  const nlohmann::ordered_json value = plan.to_json();
  // Walks the keys backwards into an ordered_json, which keeps insertion order. The default
  // nlohmann::json sorts its keys and would undo the reversal, leaving nothing to test. Only the
  // top level is reversed, nested objects keep their order.
  for (auto it = value.crbegin(); it != value.crend(); ++it) reordered[it.key()] = it.value();
  auto read = qv::Plan::from_json(reordered);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->digest(), plan.digest());
  EXPECT_EQ(plan.digest().size(), 64u);
  qv::Plan changed = plan;
  // One more character in a single argument is enough to change the digest.
  changed.checks[0].arguments[0] += "0";
  EXPECT_NE(changed.digest(), plan.digest());
}

// Pins which spellings the readers accept. Each record has its own strictness, so a rule seen in
// one case does not carry over to the others.
TEST(QuorbVerificationPlan, RecordForms) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Extra keys are tolerated for exit-success but refused for a suite, which also needs both
  // digests. A record may be written as an array too, with the kind first and the fields after it
  // in fixed order.
  const Case acceptance_cases[] = {
      {R"({"kind":"exit-success","extra":1})", true},
      {R"({"kind":"suite","suite_digest":"s","input_digest":"i","extra":1})", false},
      {R"({"kind":"suite","suite_digest":"s"})", false},
      {R"(["suite","s","i"])", true},
      {R"(["exit-success"])", true},
      {R"({"kind":"exit"})", false},
  };
  for (const auto& c : acceptance_cases) {
    EXPECT_EQ(qv::Acceptance::from_json(fx::parse(c.text)).has_value(), c.reads) << c.text;
  }
  auto positional = qv::Acceptance::from_json(fx::parse(R"(["suite","s","i"])"));
  ASSERT_TRUE(positional && positional->suite());
  // The distinct letters reveal a swap: the suite digest is the second element, the input digest
  // the third.
  EXPECT_EQ(positional->suite()->input_digest, "i");

  // Details may be missing or null, but an unknown key, an unknown verdict or a missing digest is
  // refused. A verdict can be a plain string or an object with the verdict as its key and null as
  // its value.
  const Case evidence_cases[] = {
      {R"({"schema":"s","suite_digest":"d","input_digest":"i","verdict":"passed"})", true},
      {R"({"details":null,"schema":"s","suite_digest":"d","input_digest":"i","verdict":{"failed":null}})", true},
      {R"({"schema":"s","suite_digest":"d","input_digest":"i","verdict":"passed","extra":1})", false},
      {R"({"schema":"s","suite_digest":"d","input_digest":"i","verdict":"maybe"})", false},
      {R"({"schema":"s","suite_digest":"d","verdict":"passed"})", false},
  };
  for (const auto& c : evidence_cases) {
    EXPECT_EQ(qv::SuiteEvidence::from_json(fx::parse(c.text)).has_value(), c.reads) << c.text;
  }
  // Picks the second case by position, so a case inserted above it would break this check.
  auto without_details = qv::SuiteEvidence::from_json(fx::parse(evidence_cases[1].text));
  ASSERT_TRUE(without_details);
  // A null reads the same as no details at all.
  EXPECT_FALSE(without_details->details);
  EXPECT_EQ(without_details->verdict, qv::Verdict::failed);
}

// Judging goes in steps, and the first that applies decides: a cut output stream makes the run
// unverifiable, any ending other than exit 0 fails it, and only then does the acceptance rule
// count. An exit-success check passes at that point, while a suite check must still deliver
// evidence.
TEST(QuorbVerificationJudge, OneFinishedRun) {
  const qv::Plan plan = prepared_plan();
  const qv::Check& suite = plan.checks[0];
  qv::Check exit_only = suite;
  exit_only.acceptance = qv::Acceptance{qv::Acceptance::ExitSuccess{}};
  // The verdict is "failed" on purpose. A run that exits with 0 and is still judged failed shows
  // that the verdict comes from the evidence, not from the exit code. Both digests equal those
  // pinned in the plan.
  const std::string evidence = R"({"schema":"velquarine.verification.v1","suite_digest":")" + fx::prefixed_digest('c') +
                               R"(","input_digest":")" + fx::bare_digest('5') + R"(","verdict":"failed"})";
  // The flag is set independently of the text, so a case can present complete, readable evidence
  // that is still marked as cut.
  auto out = [](std::string text, bool truncated = false) {
    return supervise::Captured{std::move(text), 0, truncated, {}};
  };
  struct Case {
    std::string name;
    // Points to one of the two checks above, which outlive the table.
    const qv::Check* check;
    supervise::Ending ending;
    supervise::Captured stdout_capture;
    supervise::Captured stderr_capture;
    qv::Verdict verdict;
    std::string reason;
  };
  // The expected endings are exact text: a signal leaves no exit code and prints as None, and
  // quotes in a failure message are escaped. Blank lines around the evidence are allowed, a second
  // object after it is not. In the details cases substr(1) drops the opening brace, so the details
  // land in front inside the same object. There a repeated key spoils the whole output, even
  // though the rest is well formed.
  const Case cases[] = {
      {"cut output despite a pass", &suite, supervise::Ending::exited(0), out(evidence, true), out(""),
       qv::Verdict::unverifiable, "check output exceeded its cap"},
      {"cut error stream", &exit_only, supervise::Ending::exited(0), out(""), out("x", true), qv::Verdict::unverifiable,
       "check output exceeded its cap"},
      {"exit 1 with evidence", &suite, supervise::Ending::exited(1), out(evidence), out(""), qv::Verdict::failed,
       "check ended: Exited(Some(1))"},
      {"signal", &suite, supervise::Ending::exited(std::nullopt), out(""), out(""), qv::Verdict::failed,
       "check ended: Exited(None)"},
      {"time-out", &suite, supervise::Ending::timed_out(), out(""), out(""), qv::Verdict::failed,
       "check ended: TimedOut"},
      {"failed to run", &suite, supervise::Ending::failed("no \"such\" file"), out(""), out(""), qv::Verdict::failed,
       "check ended: Failed(\"no \\\"such\\\" file\")"},
      {"exit-success", &exit_only, supervise::Ending::exited(0), out(""), out(""), qv::Verdict::passed,
       "the host-prepared command exited successfully"},
      {"suite evidence around blank lines", &suite, supervise::Ending::exited(0), out("\n" + evidence + "\n"), out(""),
       qv::Verdict::failed, "typed suite verdict with matching identities"},
      {"two objects", &suite, supervise::Ending::exited(0), out(evidence + evidence), out(""),
       qv::Verdict::unverifiable, "suite output is missing or malformed"},
      {"empty output", &suite, supervise::Ending::exited(0), out(""), out(""), qv::Verdict::unverifiable,
       "suite output is missing or malformed"},
      {"details read", &suite, supervise::Ending::exited(0), out(R"({"details":[{"ok":[1]}],)" + evidence.substr(1)),
       out(""), qv::Verdict::failed, "typed suite verdict with matching identities"},
      {"malformed details", &suite, supervise::Ending::exited(0),
       out(R"({"details":[{"ok":1,"ok":2}],)" + evidence.substr(1)), out(""), qv::Verdict::unverifiable,
       "suite output is missing or malformed"},
  };
  for (const auto& c : cases) {
    const auto judgement = qv::judge(*c.check, c.ending, c.stdout_capture, c.stderr_capture);
    EXPECT_EQ(judgement.verdict, c.verdict) << c.name;
    EXPECT_EQ(judgement.reason, c.reason) << c.name;
  }
  qv::Check other = suite;
  // The evidence carries the digest made from 'c' and this check now expects the one made from
  // '9'. Well-formed evidence for another suite gets its own reason, different from the one for
  // malformed output.
  other.acceptance.suite()->suite_digest = fx::prefixed_digest('9');
  EXPECT_EQ(qv::judge(other, supervise::Ending::exited(0), out(evidence), out("")).reason,
            "suite evidence does not match the pinned identities");
}

}  // namespace
