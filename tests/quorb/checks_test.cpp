// Requirements, check lineage, the frozen check context and the check report:
// every refusal in its order, the digests, and the report's evidence rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "atif/document.h"
#include "nostr/contracts/json.h"
#include "quorb/fixtures.h"
#include "quorb/task/checks.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qt = quorb::task;
namespace qc = quorb::task::checks;
namespace lineage = quorb::task::checks::lineage;
using ErrorKind = qt::Error::Kind;

// Dereferences the result of from without testing it, so a text that from refuses must not be
// passed in. Empty, absolute and dotted texts do get through here. The tests below rely on that,
// because the refusals they expect have to come from validate and not from building the path.
qt::PathText path_of(std::string text) { return *qt::PathText::from(std::move(text)); }

// The knowledge entry file granted as `id` version 2, written from `sources`.
std::string entry_file(std::string status = "admitted", std::string written_from = "    - reference\n    - manual\n") {
  // The digest of a grant is taken over these exact bytes, so any edit here, even to a blank,
  // changes it. The written_from argument is pasted between two YAML keys: each item needs its
  // four-space indent and the last one its line feed, or the cites key would run into the list.
  return "---\nid: shell.quote-arguments\nversion: 2\nkind: slip\ntitle: Quote arguments that hold blanks\n"
         "summary: >-\n  Unquoted expansions split on blanks.\ntags: [shell, quoting]\n"
         "applies_when: >-\n  A command line is built from variables.\nstatus: " +
         status + "\nauthor: curator\nprovenance:\n  written_from:\n" + written_from +
         "  cites: []\nevidence:\n  - \"admitted 2025-01-02 by review: curator\"\n---\n\nText.\n";
}

// Agrees with entry_file() called with its defaults: same id, version 2 and the same two sources.
// The digest is computed from that text instead of being spelled out, so the two stay in step when
// the text is edited.
lineage::KnowledgeInput granted_entry() {
  return {"shell.quote-arguments",
          2,
          nostr::contracts::json::digest_bytes(entry_file()),
          path_of("kb/quote.md"),
          {"reference", "manual"}};
}

// Each row makes its change to a fresh fixture and names the refusal expected from validate. Where
// a change breaks more than one rule, the expected sentence also fixes which rule is tested first.
TEST(QuorbChecksRequirements, ValidationInOrder) {
  const std::string shape = "requirements need nonempty coverage and independent typed suites";
  const std::string coverage_map = "invalid requirement or coverage map";
  struct Case {
    std::string name;
    std::function<void(qc::Requirements&)> change;
    // Valid rows still have to fill this in, and they use InvalidCommand as a filler that is not
    // compared. UnsafePath rows are refusals even though their sentence is empty.
    ErrorKind kind;
    std::string sentence;  // empty: valid
  };
  // Names c1, a check the fixture's plan holds, so an added requirement passes the coverage rules
  // and a row fails for its own reason.
  auto requirement_with = [](std::string id, std::string statement) {
    return qc::Requirement{std::move(id), std::move(statement), {"c1"}};
  };
  const Case cases[] = {
      {"the base", [](qc::Requirements&) {}, ErrorKind::InvalidCommand, ""},
      {"64 requirements",
       [&](qc::Requirements& r) {
         // The fixture already holds one requirement, so counting from 1 adds r1 to r63 and
         // reaches exactly 64, the largest count accepted.
         for (int i = 1; i < 64; ++i) r.requirements.push_back(requirement_with("r" + std::to_string(i), "S."));
       },
       ErrorKind::InvalidCommand, ""},
      {"65 requirements",
       [&](qc::Requirements& r) {
         // One turn more than the row above: r1 to r64 plus the fixture's own requirement make 65,
         // the first count refused.
         for (int i = 1; i < 65; ++i) r.requirements.push_back(requirement_with("r" + std::to_string(i), "S."));
       },
       ErrorKind::InvalidCommand, shape},
      {"no requirement", [](qc::Requirements& r) { r.requirements.clear(); }, ErrorKind::InvalidCommand, shape},
      {"version 0", [](qc::Requirements& r) { r.version = 0; }, ErrorKind::InvalidCommand, shape},
      {"another schema", [](qc::Requirements& r) { r.schema = "velquarine.quorb.task-requirements.v3"; },
       ErrorKind::InvalidCommand, shape},
      {"plan unreadable", [](qc::Requirements& r) { r.plan->erase("seconds"); }, ErrorKind::InvalidCommand,
       "invalid protected verification plan"},
      {"plan out of bounds", [](qc::Requirements& r) { (*r.plan)["seconds"] = 0; }, ErrorKind::InvalidCommand,
       "invalid protected verification bounds"},
      {"plan already prepared",
       [](qc::Requirements& r) {
         (*r.plan)["input_digest"] = fx::bare_digest('5');
         (*r.plan)["checks"][0]["acceptance"]["input_digest"] = fx::bare_digest('5');
       },
       ErrorKind::InvalidCommand, shape},
      {"argument already prepared", [](qc::Requirements& r) { (*r.plan)["checks"][0]["arguments"] = {"abc"}; },
       ErrorKind::InvalidCommand, shape},
      {"two arguments",
       [](qc::Requirements& r) { (*r.plan)["checks"][0]["arguments"].push_back("{candidate_digest}"); },
       ErrorKind::InvalidCommand, shape},
      {"exit-success check",
       [](qc::Requirements& r) {
         (*r.plan)["checks"][0]["acceptance"] = {{"kind", "exit-success"}};
       },
       ErrorKind::InvalidCommand, shape},
      {"upper-case suite digest",
       [](qc::Requirements& r) {
         (*r.plan)["checks"][0]["acceptance"]["suite_digest"] = "sha256:" + std::string(64, 'C');
       },
       ErrorKind::InvalidCommand, shape},
      {"suite digest of 63 digits",
       [](qc::Requirements& r) {
         (*r.plan)["checks"][0]["acceptance"]["suite_digest"] = "sha256:" + std::string(63, 'c');
       },
       ErrorKind::InvalidCommand, shape},
      {"suite digest without prefix",
       [](qc::Requirements& r) { (*r.plan)["checks"][0]["acceptance"]["suite_digest"] = std::string(64, 'c'); },
       ErrorKind::InvalidCommand, shape},
      {"statement of 8,192 bytes", [](qc::Requirements& r) { r.requirements[0].statement = std::string(8192, 's'); },
       ErrorKind::InvalidCommand, ""},
      {"statement of 8,193 bytes", [](qc::Requirements& r) { r.requirements[0].statement = std::string(8193, 's'); },
       ErrorKind::InvalidCommand, coverage_map},
      {"statement of spaces", [](qc::Requirements& r) { r.requirements[0].statement = "   "; },
       ErrorKind::InvalidCommand, coverage_map},
      {"statement with a tab", [](qc::Requirements& r) { r.requirements[0].statement = "a\tb"; },
       ErrorKind::InvalidCommand, coverage_map},
      {"statement with a line feed", [](qc::Requirements& r) { r.requirements[0].statement = "a\nb"; },
       ErrorKind::InvalidCommand, coverage_map},
      {"id of 128 bytes", [](qc::Requirements& r) { r.requirements[0].id = std::string(128, 'i'); },
       ErrorKind::InvalidCommand, ""},
      {"id of 129 bytes", [](qc::Requirements& r) { r.requirements[0].id = std::string(129, 'i'); },
       ErrorKind::InvalidCommand, coverage_map},
      {"id beginning with _", [](qc::Requirements& r) { r.requirements[0].id = "_i"; }, ErrorKind::InvalidCommand,
       coverage_map},
      {"id with a slash", [](qc::Requirements& r) { r.requirements[0].id = "a/b"; }, ErrorKind::InvalidCommand,
       coverage_map},
      {"twin ids", [&](qc::Requirements& r) { r.requirements.push_back(requirement_with("login-works", "S.")); },
       ErrorKind::InvalidCommand, coverage_map},
      {"no check named", [](qc::Requirements& r) { r.requirements[0].checks.clear(); }, ErrorKind::InvalidCommand,
       coverage_map},
      {"one check named twice",
       [](qc::Requirements& r) {
         // Repeating a check inside one requirement is accepted. This differs from the check
         // lineage, where naming c1 twice is refused.
         r.requirements[0].checks = {"c1", "c1"};
       },
       ErrorKind::InvalidCommand, ""},
      {"unknown check before a bad id",
       [&](qc::Requirements& r) {
         // Two faults in one record: the first requirement names an unknown check and the second
         // has a bad id. The expected sentence is about the check, so requirements are judged one
         // after another, not all ids first and all checks afterwards.
         r.requirements[0].checks = {"c9"};
         r.requirements.push_back(requirement_with("-bad", "S."));
       },
       ErrorKind::InvalidCommand, "requirement references an unknown check"},
      {"uncovered check",
       [](qc::Requirements& r) {
         // Starts again from a record with two checks, then narrows the first requirement to c1.
         // That leaves the second check in the plan with no requirement naming it, which is the
         // reverse of an unknown check.
         r = fx::requirements(2);
         r.requirements[0].checks = {"c1"};
       },
       ErrorKind::InvalidCommand, "every check needs declared requirement coverage"},
      {"plain targets",
       [](qc::Requirements& r) {
         // A trailing slash and a "." piece in the middle are accepted. The rows below show what
         // is not: an empty path, a leading ".", a ".." piece and an absolute path, each refused
         // as UnsafePath.
         r.instruction_targets = {path_of("src"), path_of("app/web/"), path_of("a/./b")};
       },
       ErrorKind::InvalidCommand, ""},
      {"empty target", [](qc::Requirements& r) { r.instruction_targets = {path_of("")}; }, ErrorKind::UnsafePath, ""},
      {"target beginning with .", [](qc::Requirements& r) { r.instruction_targets = {path_of("./src")}; },
       ErrorKind::UnsafePath, ""},
      {"target with ..", [](qc::Requirements& r) { r.instruction_targets = {path_of("src/../etc")}; },
       ErrorKind::UnsafePath, ""},
      {"absolute target", [](qc::Requirements& r) { r.instruction_targets = {path_of("/etc")}; }, ErrorKind::UnsafePath,
       ""},
      {"legacy with a task source",
       [](qc::Requirements& r) {
         // The lineage is cleared but the task sources are kept, so one leftover provenance field
         // is enough for the refusal. The next row clears both and is valid.
         r.schema = std::string(qc::legacy_requirements_schema);
         r.check_lineage.clear();
       },
       ErrorKind::InvalidCommand, "legacy requirements cannot claim new provenance fields"},
      {"legacy without provenance",
       [](qc::Requirements& r) {
         r.schema = std::string(qc::legacy_requirements_schema);
         r.check_lineage.clear();
         r.task_sources.clear();
       },
       ErrorKind::InvalidCommand, ""},
      {"current without task sources", [](qc::Requirements& r) { r.task_sources.clear(); }, ErrorKind::InvalidCommand,
       "source identities are missing or exceed their bound"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because the changes edit the record in place and would otherwise
    // pile up from row to row.
    qc::Requirements requirements = fx::requirements();
    c.change(requirements);
    auto plan = requirements.validate();
    // An empty sentence has two meanings in this table: the record is valid, or it is refused as
    // UnsafePath and the message is not compared. The kind tells them apart, so an UnsafePath row
    // must not be read as valid.
    const bool expect_valid = c.sentence.empty() && c.kind != ErrorKind::UnsafePath;
    if (expect_valid) {
      EXPECT_TRUE(plan.has_value()) << c.name << ": " << (plan ? "" : plan.error().message());
      continue;
    }
    // An ASSERT leaves the whole test at the first row that is wrongly accepted. It has to stop
    // here, since the next line reads an error that an accepted plan does not have.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().kind(), c.kind) << c.name;
    if (!c.sentence.empty()) EXPECT_EQ(plan.error().message(), c.sentence) << c.name;
  }
}

TEST(QuorbChecksRequirements, DigestCoversWhatTheRecordHolds) {
  const qc::Requirements base = fx::requirements();
  const std::string digest = base.digest();
  EXPECT_EQ(digest, atif::document::digest(base.to_json()));
  // Pins the digest as a literal, which catches a change that moves both sides of the previous
  // comparison together. Editing the fixture or the written form of the record means working out
  // this value again.
  EXPECT_EQ(digest, "5d1ace153784173491ea040718e102c09d92e5ac75c4bdc20272c5ae0284fe74");  // checked with Python

  nlohmann::ordered_json value = base.to_json();
  value["knowledge"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json plan = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so walking backwards yields the same plan with its
  // keys reversed. Together with the explicit empty knowledge list this is a different spelling of
  // the same record, and it must read back equal with the same digest.
  for (auto it = value["plan"].crbegin(); it != value["plan"].crend(); ++it) plan[it.key()] = it.value();
  value["plan"] = plan;
  auto respelled = qc::Requirements::from_json(value);
  ASSERT_TRUE(respelled);
  EXPECT_EQ(*respelled, base);
  EXPECT_EQ(respelled->digest(), digest);

  qc::Requirements changed = base;
  // A single added character in a statement must move the digest, the counterpart to the
  // respelling above, which must not.
  changed.requirements[0].statement += "!";
  EXPECT_NE(changed.digest(), digest);

  // A legacy record that writes an empty knowledge list reads as one without it.
  qc::Requirements legacy = base;
  legacy.schema = std::string(qc::legacy_requirements_schema);
  // Both provenance lists have to go, since a legacy record holding either would fail the
  // validation further down.
  legacy.task_sources.clear();
  legacy.check_lineage.clear();
  nlohmann::ordered_json legacy_value = legacy.to_json();
  EXPECT_FALSE(legacy_value.contains("knowledge"));
  legacy_value["knowledge"] = nlohmann::ordered_json::array();
  auto read = qc::Requirements::from_json(legacy_value);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, legacy);
  EXPECT_TRUE(read->validate());
  // A knowledge entry counts as a new provenance field just like a task source. The next line
  // reads the error directly, so it depends on this record being refused.
  legacy.knowledge.push_back(granted_entry());
  EXPECT_EQ(legacy.validate().error().message(), "legacy requirements cannot claim new provenance fields");
}

TEST(QuorbChecksRequirements, PreparedBindsTheCandidate) {
  // Two checks, so the loop below shows that the candidate is bound into more than the first one.
  qc::Requirements requirements = fx::requirements(2);
  (*requirements.plan)["checks"][0]["arguments"] = {"{candidate_digest}"};
  // The unprepared plan holds the placeholder {candidate_digest} as its argument. Preparing puts
  // the candidate's digest in its place and also sets it as the input digest of the plan and of
  // each check's suite acceptance.
  auto plan = qc::prepared(requirements, fx::bare_digest('5'));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->input_digest, fx::bare_digest('5'));
  for (const auto& check : plan->checks) {
    EXPECT_EQ(check.arguments, std::vector<std::string>{fx::bare_digest('5')});
    EXPECT_EQ(check.acceptance.suite()->input_digest, fx::bare_digest('5'));
  }
  EXPECT_TRUE(plan->validate());
  // Preparing validates the requirements first: with version 0 it hands back the same sentence
  // that validate gives, and the candidate "x" does not come into it.
  requirements.version = 0;
  EXPECT_EQ(qc::prepared(requirements, "x").error().message(),
            "requirements need nonempty coverage and independent typed suites");
}

TEST(QuorbChecksLineage, SourcesAndValidation) {
  const std::string bound = "source identities are missing or exceed their bound";
  const std::string unique = "source identities must be unique nonempty text";
  struct SourceCase {
    std::vector<std::string> list;
    bool required;
    std::string sentence;
  };
  // The 257 copies of "x" are also duplicates, yet the bound's sentence is expected, so size is
  // tested before uniqueness. An empty list is refused just when sources are required. The pair
  // "a" and "a-1" is accepted although the second also yields "a", so uniqueness is judged on the
  // texts as listed.
  const SourceCase source_cases[] = {
      {{}, true, bound},
      {{}, false, ""},
      {std::vector<std::string>(257, "x"), false, bound},
      {{"   "}, true, unique},
      {{std::string(1025, 'x')}, true, unique},
      {{"a\tb"}, true, unique},
      {{"a", "a"}, true, unique},
      {{"a", "a-1"}, true, ""},
  };
  for (const auto& c : source_cases) {
    auto set = lineage::sources(c.list, c.required);
    EXPECT_EQ(set.has_value(), c.sentence.empty()) << c.list.size();
    if (!set) EXPECT_EQ(set.error().message(), c.sentence);
  }
  // A source with a numeric tail stands for itself and for the name without that tail:
  // "fix-parser-12" gives "fix-parser" and "fix-parser-12". The exclusion rules below build on
  // this, since two sources are related when these sets overlap.
  EXPECT_EQ(*lineage::sources({"fix-parser-12"}, true),
            (std::set<std::string, std::less<>>{"fix-parser", "fix-parser-12"}));

  const std::string excluded = "check lineage is missing, repeated, or source-excluded";
  const std::string knowledge = "knowledge identity or source provenance is invalid";
  struct Case {
    std::string name;
    std::function<void(qc::Requirements&)> change;
    std::string sentence;
  };
  // Sets the knowledge list to one good entry before applying the change, so index 0 exists and a
  // row differs from a valid record in one respect. The inner lambda captures the change by copy
  // because it outlives this call's parameter.
  auto with_input = [](std::function<void(lineage::KnowledgeInput&)> change) {
    return [change](qc::Requirements& r) {
      r.knowledge = {granted_entry()};
      change(r.knowledge[0]);
    };
  };
  // The seventeen entries are copies with the same id, yet the expected sentence is the one for
  // missing lineage, not the one for twin ids. The counts are therefore tested before any single
  // entry is looked at.
  const Case cases[] = {
      {"check derived from the task's form", [](qc::Requirements& r) { r.check_lineage[0].sources = {"issue-42-7"}; },
       excluded},
      {"check derived from an exclusion",
       [](qc::Requirements& r) {
         // The exclusion names "upstream" and the check cites "upstream-3". They match because the
         // cited source also stands for its name without the numeric tail.
         r.source_exclusions = {"upstream"};
         r.check_lineage[0].sources = {"upstream-3"};
       },
       excluded},
      {"a lineage entry short",
       [](qc::Requirements& r) {
         // Two checks with one lineage entry left: the count differs from the number of checks,
         // which gives a sentence of its own.
         r = fx::requirements(2);
         r.check_lineage.pop_back();
       },
       "every independent check needs source lineage"},
      {"seventeen knowledge inputs", [](qc::Requirements& r) { r.knowledge.assign(17, granted_entry()); },
       "every independent check needs source lineage"},
      {"lineage of an unknown check", [](qc::Requirements& r) { r.check_lineage[0].check = "c9"; }, excluded},
      {"a check named twice",
       [](qc::Requirements& r) {
         // Here the count is right, two entries for two checks, but both name c1. The count test
         // passes and the repeated name is found entry by entry, hence the other sentence.
         r = fx::requirements(2);
         r.check_lineage[1].check = "c1";
       },
       excluded},
      {"check without sources", [](qc::Requirements& r) { r.check_lineage[0].sources.clear(); }, bound},
      {"a granted entry", with_input([](lineage::KnowledgeInput&) {}), ""},
      {"path with a . piece", with_input([](lineage::KnowledgeInput& k) { k.path = path_of("a/./b"); }), ""},
      {"id with a slash", with_input([](lineage::KnowledgeInput& k) { k.id = "notes/x"; }), ""},
      {"upper-case digest", with_input([](lineage::KnowledgeInput& k) { k.digest = "sha256:" + std::string(64, 'A'); }),
       knowledge},
      {"version 0", with_input([](lineage::KnowledgeInput& k) { k.version = 0; }), knowledge},
      {"id beginning with -", with_input([](lineage::KnowledgeInput& k) { k.id = "-x"; }), knowledge},
      {"id of 129 bytes", with_input([](lineage::KnowledgeInput& k) { k.id = std::string(129, 'k'); }), knowledge},
      {"empty path", with_input([](lineage::KnowledgeInput& k) { k.path = path_of(""); }), knowledge},
      {"absolute path", with_input([](lineage::KnowledgeInput& k) { k.path = path_of("/kb/x.md"); }), knowledge},
      {"path beginning with .", with_input([](lineage::KnowledgeInput& k) { k.path = path_of("./x.md"); }), knowledge},
      {"path with ..", with_input([](lineage::KnowledgeInput& k) { k.path = path_of("a/../x.md"); }), knowledge},
      {"knowledge from the task", with_input([](lineage::KnowledgeInput& k) { k.sources = {"issue-42"}; }), knowledge},
      {"twin knowledge ids",
       [](qc::Requirements& r) {
         // Two identical entries clash on their id. With two the count is within its bound, so the
         // refusal is the one for knowledge identity.
         r.knowledge = {granted_entry(), granted_entry()};
       },
       knowledge},
      {"check derived from another task", [](qc::Requirements& r) { r.check_lineage[0].sources = {"fix-2"}; }, ""},
  };
  for (const auto& c : cases) {
    qc::Requirements requirements = fx::requirements();
    c.change(requirements);
    auto plan = requirements.validate();
    EXPECT_EQ(plan.has_value(), c.sentence.empty()) << c.name;
    if (!plan) EXPECT_EQ(plan.error().message(), c.sentence) << c.name;
  }
}

TEST(QuorbChecksLineage, CurrentTaskAndFrozenKnowledge) {
  lineage::Lineage lineage_value;
  // "fix-parse" is a near miss: it is a prefix of "fix-parser" but not one of the forms of
  // "fix-parser-3". Matching goes by whole names, so this lineage counts as independent of the
  // current task.
  lineage_value.checks = {{"c1", {"fix-parse", "other-task"}}};
  EXPECT_TRUE(lineage_value.excludes_current({}, "fix-parser-3"));
  // The task "fix-parser-3" stands for "fix-parser" and "fix-parser-3". All three sources share a
  // form with it, even "fix-parser-7", whose own number differs but whose shortened name is the
  // same.
  for (const char* source : {"fix-parser", "fix-parser-3", "fix-parser-7"}) {
    lineage::Lineage derived;
    derived.checks = {{"c1", {source}}};
    EXPECT_FALSE(derived.excludes_current({}, "fix-parser-3")) << source;
    lineage::FrozenKnowledge frozen{granted_entry(), entry_file()};
    // Just the granted sources change, while the frozen text still cites reference and manual.
    // With an empty lineage beside it, the refusal can come from nothing but the sources in the
    // knowledge input.
    frozen.input.sources = {source};
    EXPECT_FALSE(lineage::Lineage{}.excludes_current({frozen}, "fix-parser-3")) << source;
  }

  const lineage::FrozenKnowledge frozen{granted_entry(), entry_file()};
  EXPECT_TRUE(frozen.valid());
  struct Case {
    std::string name;
    lineage::FrozenKnowledge value;
    bool valid;
  };
  // Grants an altered text under its own digest, so a refusal comes from what the entry says and
  // not from a digest mismatch.
  auto regranted = [](std::string text) {
    lineage::KnowledgeInput input = granted_entry();
    // The digest has to be taken before the text is moved into the result on the next line.
    input.digest = nostr::contracts::json::digest_bytes(text);
    return lineage::FrozenKnowledge{input, std::move(text)};
  };
  // The order of written_from does not matter here, and a candidate entry is as good as an
  // admitted one, while a withdrawn one is not. The edited text deliberately bypasses regranted:
  // it keeps the old digest, which no longer fits the longer text.
  const Case cases[] = {
      {"sources in another order", regranted(entry_file("admitted", "    - manual\n    - reference\n")), true},
      {"candidate entry", regranted(entry_file("candidate")), true},
      {"withdrawn entry", regranted(entry_file("withdrawn")), false},
      {"written from another task", regranted(entry_file("admitted", "    - issue-9\n")), false},
      {"edited text", lineage::FrozenKnowledge{granted_entry(), entry_file() + "More.\n"}, false},
      {"another version",
       [] {
         // The text and its digest are untouched and still agree. What fails is the granted
         // version 3 against the version 2 written in the entry.
         lineage::FrozenKnowledge f{granted_entry(), entry_file()};
         f.input.version = 3;
         return f;
       }(),
       false},
      {"not an entry", regranted("plain text"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.valid(), c.valid) << c.name;
}

TEST(QuorbChecksLineage, MatchesReVerifiesTheFrozenContext) {
  qc::Requirements requirements = fx::requirements();
  requirements.knowledge = {granted_entry()};
  const lineage::Lineage frozen_lineage = lineage::Lineage::of(&requirements);
  const std::vector<lineage::FrozenKnowledge> frozen = {{granted_entry(), entry_file()}};
  EXPECT_TRUE(lineage::matches(frozen_lineage, frozen, &requirements, "t1"));
  // Without requirements, an empty lineage and no knowledge are a match. The next line shows the
  // other side: frozen provenance with no requirements to account for it is refused, even when no
  // current task is given.
  EXPECT_TRUE(lineage::matches({}, {}, nullptr, "t1"));
  EXPECT_FALSE(lineage::matches(frozen_lineage, frozen, nullptr, std::nullopt));

  qc::Requirements two_sources = requirements;
  two_sources.check_lineage[0].sources = {"host-suite", "vendor"};
  lineage::Lineage reordered = lineage::Lineage::of(&two_sources);
  // The sources of a check are compared in order, so swapping two distinct ones is enough to break
  // the match. Frozen knowledge is more lenient, where another order of written_from still holds.
  std::swap(reordered.checks[0].sources[0], reordered.checks[0].sources[1]);
  EXPECT_FALSE(lineage::matches(reordered, frozen, &two_sources, "t1"));
  auto edited = frozen;
  // The entry's text grows but its granted digest stays, so the frozen text must be tested against
  // the digest again and not taken over from an earlier check.
  edited[0].text += "x";
  EXPECT_FALSE(lineage::matches(frozen_lineage, edited, &requirements, "t1"));
  EXPECT_FALSE(lineage::matches(frozen_lineage, {}, &requirements, "t1"));

  // Without a current task the test of derivation is skipped.
  qc::Requirements derived = requirements;
  // "t1-2" also stands for "t1", the current task, so the same lineage is refused with the task
  // given and accepted without it.
  derived.check_lineage[0].sources = {"t1-2"};
  EXPECT_FALSE(lineage::matches(lineage::Lineage::of(&derived), frozen, &derived, "t1"));
  EXPECT_TRUE(lineage::matches(lineage::Lineage::of(&derived), frozen, &derived, std::nullopt));
}

TEST(QuorbChecksContext, DigestValidityAndProvenance) {
  const qt::Task task = fx::submitted("t1");
  const qc::Requirements requirements = fx::requirements();
  const qc::Context context = fx::context_for(task, &requirements);
  EXPECT_TRUE(context.valid(task, &requirements));
  // The context was frozen with a lineage taken from the requirements, so it cannot be valid when
  // none are given.
  EXPECT_FALSE(context.valid(task, nullptr));

  // Written without lineage or knowledge when they are empty; the digest covers both.
  const qc::Context bare = fx::context_for(task, nullptr);
  const nlohmann::ordered_json value = bare.to_json();
  EXPECT_FALSE(value.contains("lineage"));
  EXPECT_FALSE(value.contains("knowledge"));
  auto read = qc::Context::from_json(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bare);
  nlohmann::ordered_json covered = value;
  covered.erase("digest");
  // The written form leaves these two out when empty, but the digest is taken as if they were
  // there. Hashing the written JSON as it stands would give another value.
  covered["lineage"] = lineage::Lineage{}.to_json();
  covered["knowledge"] = nlohmann::ordered_json::array();
  EXPECT_EQ(bare.digest, atif::document::digest(covered));
  EXPECT_TRUE(bare.valid(task, nullptr));

  // A version 1 context covers five members and pairs only with legacy requirements or none.
  qc::Context legacy = bare;
  legacy.schema = std::string(qc::legacy_context_schema);
  // The schema has to be set first, because it decides which members the expected digest covers.
  legacy.digest = legacy.expected_digest();
  nlohmann::ordered_json five = value;
  // Leaving out the digest gives the five covered members: schema, task_revision, prompt,
  // instructions and suites.
  five.erase("digest");
  five["schema"] = legacy.schema;
  EXPECT_EQ(legacy.digest, atif::document::digest(five));
  EXPECT_TRUE(legacy.valid(task, nullptr));
  qc::Requirements old = requirements;
  // The two calls below differ in nothing but this schema text, so it is what decides whether a
  // version 1 context may pair with the requirements.
  old.schema = std::string(qc::legacy_requirements_schema);
  EXPECT_TRUE(legacy.provenance_matches(&old, "t1"));
  EXPECT_FALSE(legacy.provenance_matches(&requirements, "t1"));

  struct Case {
    std::string name;
    std::function<void(qc::Context&)> change;
  };
  const Case invalid[] = {
      {"another schema", [](qc::Context& c) { c.schema = "velquarine.quorb.task-context.v3"; }},
      {"another revision", [](qc::Context& c) { c.task_revision = 2; }},
      {"another prompt", [](qc::Context& c) { c.prompt = "x"; }},
      {"a stale digest", [](qc::Context& c) { c.digest = fx::bare_digest('0'); }},
      {"a file changed under its digest", [](qc::Context& c) { c.instructions[0].text += "!"; }},
      {"a v1 context with lineage", [](qc::Context& c) { c.schema = std::string(qc::legacy_context_schema); }},
  };
  for (const auto& c : invalid) {
    qc::Context changed = context;
    c.change(changed);
    // The digest is renewed after each change so that the refusal comes from the changed member
    // itself. The stale digest row is left out, since renewing would undo its change. The row is
    // found by its name, so renaming it means changing this line too.
    if (c.name != "a stale digest") changed.digest = changed.expected_digest();
    EXPECT_FALSE(changed.valid(task, &requirements)) << c.name;
  }

  // A correction moves the task on: the frozen context no longer belongs to it.
  qt::Task corrected = task;
  corrected.revision = 2;
  // The revision and the prompt move on together, while the context still holds the earlier ones.
  // Its own digest remains correct, so validity has to be judged against the task.
  corrected.corrections = {{2, "new prompt", "why"}};
  EXPECT_FALSE(context.valid(corrected, &requirements));

  // The positional form holds all eight members in order.
  nlohmann::ordered_json members = context.to_json();
  // An empty knowledge list is left out of the written form, but the positional form needs a value
  // in every place. Without this line the lookup below would insert null for it.
  members["knowledge"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json positional = nlohmann::ordered_json::array();
  for (const char* key :
       {"schema", "task_revision", "prompt", "instructions", "suites", "lineage", "knowledge", "digest"}) {
    positional.push_back(members[key]);
  }
  auto from_array = qc::Context::from_json(positional);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, context);
}

TEST(QuorbChecksReport, ReportsWithoutEvidence) {
  const qt::Task task = fx::submitted("t1");
  const auto admission = fx::admission_for(task, fx::grant_for(task, fx::requirements()));
  // These are references into the admission, which must outlive them.
  const auto& requirements = *admission.grant.requirements;
  const auto& context = admission.context;
  EXPECT_TRUE(fx::unavailable_report(admission).validate(requirements, context, std::nullopt));

  struct Case {
    std::string name;
    std::function<void(qc::Report&)> change;
    // The candidate handed to validate, separate from the one the report names. The two must
    // agree: giving one without the other is refused in both directions.
    std::optional<std::string> candidate;
  };
  // Without evidence a report needs a nonempty reason and may not claim failed. Unavailable is
  // accepted above and disputed below, so those verdicts can stand on a reason alone.
  const Case refused[] = {
      {"empty reason", [](qc::Report& r) { r.reason = ""; }, std::nullopt},
      {"no reason", [](qc::Report& r) { r.reason.reset(); }, std::nullopt},
      {"verdict failed", [](qc::Report& r) { r.verdict = qt::Checks::failed; }, std::nullopt},
      {"candidate given, none reported", [](qc::Report&) {}, fx::bare_digest('5')},
      {"candidate reported, none given", [](qc::Report& r) { r.candidate_snapshot = fx::bare_digest('5'); },
       std::nullopt},
      {"another schema", [](qc::Report& r) { r.schema = "velquarine.quorb.task-checks.v2"; }, std::nullopt},
      {"another requirements digest", [](qc::Report& r) { r.requirements_digest = fx::bare_digest('0'); },
       std::nullopt},
      {"another context digest", [](qc::Report& r) { r.context_digest = fx::bare_digest('0'); }, std::nullopt},
  };
  for (const auto& c : refused) {
    qc::Report report = fx::unavailable_report(admission);
    c.change(report);
    auto result = report.validate(requirements, context, c.candidate);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidTransition) << c.name;
  }
  qc::Report disputed = fx::unavailable_report(admission);
  disputed.verdict = qt::Checks::disputed;
  EXPECT_TRUE(disputed.validate(requirements, context, std::nullopt));
}

TEST(QuorbChecksReport, ReportsWithEvidence) {
  const std::string candidate = fx::bare_digest('5');
  const qt::Task task = fx::submitted("t1");
  // Three checks leave room for incomplete and misordered lists of entries. The admission is not
  // const because its requirements are changed near the end of the test.
  auto admission = fx::admission_for(task, fx::grant_for(task, fx::requirements(3)));
  const auto& requirements = *admission.grant.requirements;
  const auto& context = admission.context;
  const qc::Report passing = fx::passing_report(admission, candidate);
  // The rows below all start from this report. If it were invalid, every row expecting a refusal
  // would pass for the wrong reason, so the test stops here.
  ASSERT_TRUE(passing.validate(requirements, context, candidate))
      << passing.validate(requirements, context, candidate).error().message();
  EXPECT_FALSE(passing.validate(requirements, context, std::nullopt));

  struct Case {
    std::string name;
    // The evidence sits in a box inside an optional, so a row edits a plain copy of it beside the
    // report, and the loop boxes the copy again.
    std::function<void(qc::Report&, nlohmann::ordered_json&)> change;
    bool valid;
  };
  // 3,600,000 + 60,000 = 3,660,000 milliseconds, an hour and a minute. That value is still
  // accepted and 3,660,001 is refused.
  const std::uint64_t longest = 3600ULL * 1000 + 60'000;
  const Case cases[] = {
      {"one failed entry of three, evidence failed",
       [](qc::Report& r, nlohmann::ordered_json& e) {
         // One entry of three is enough when that entry failed and the evidence says failed. The
         // next row keeps the same single entry as passed and is refused, because a pass needs all
         // three checks.
         e["checks"] = nlohmann::ordered_json::array({e["checks"][0]});
         e["checks"][0]["verdict"] = "failed";
         // A failed entry may lack suite evidence, while a row below shows that a passed entry may
         // not.
         e["checks"][0].erase("suite_evidence");
         e["verdict"] = "failed";
         // The report's own verdict has to follow the evidence. Left at passed, it would
         // contradict the failed verdict just set.
         r.verdict = qt::Checks::failed;
       },
       true},
      {"one passed entry of three, evidence passed",
       [](qc::Report&, nlohmann::ordered_json& e) { e["checks"] = nlohmann::ordered_json::array({e["checks"][0]}); },
       false},
      {"passed entry without suite evidence",
       [](qc::Report&, nlohmann::ordered_json& e) { e["checks"][0].erase("suite_evidence"); }, false},
      {"passed entry with truncated output",
       [](qc::Report&, nlohmann::ordered_json& e) { e["checks"][0]["output_truncated"] = true; }, false},
      {"passed entry whose suite failed",
       [](qc::Report&, nlohmann::ordered_json& e) { e["checks"][0]["suite_evidence"]["verdict"] = "failed"; }, false},
      {"elapsed at the bound", [&](qc::Report&, nlohmann::ordered_json& e) { e["checks"][0]["elapsed_ms"] = longest; },
       true},
      {"elapsed past the bound",
       [&](qc::Report&, nlohmann::ordered_json& e) { e["checks"][0]["elapsed_ms"] = longest + 1; }, false},
      {"after snapshot changed, still claiming passed",
       [](qc::Report&, nlohmann::ordered_json& e) { e["after_snapshot"] = fx::bare_digest('6'); }, false},
      {"after snapshot changed, unavailable",
       [](qc::Report& r, nlohmann::ordered_json& e) {
         // A snapshot that changed during the run takes the weight from the result: the evidence
         // still says passed, but the report may claim no more than unavailable. The row above
         // claims passed with the same snapshot and is refused.
         e["after_snapshot"] = fx::bare_digest('6');
         r.verdict = qt::Checks::unavailable;
       },
       true},
      {"an extra evidence key", [](qc::Report&, nlohmann::ordered_json& e) { e["note"] = 1; }, false},
      {"no before snapshot", [](qc::Report&, nlohmann::ordered_json& e) { e.erase("before_snapshot"); }, false},
      {"another plan digest", [](qc::Report&, nlohmann::ordered_json& e) { e["plan_digest"] = fx::bare_digest('0'); },
       false},
      {"entries out of order",
       [](qc::Report&, nlohmann::ordered_json& e) { std::swap(e["checks"][0], e["checks"][1]); }, false},
      {"an entry without a reason", [](qc::Report&, nlohmann::ordered_json& e) { e["checks"][0]["reason"] = ""; },
       false},
      {"no entries, unverifiable",
       [](qc::Report& r, nlohmann::ordered_json& e) {
         // An empty list of entries can stand when the evidence says unverifiable, and the report
         // then has to say unavailable.
         e["checks"] = nlohmann::ordered_json::array();
         e["verdict"] = "unverifiable";
         r.verdict = qt::Checks::unavailable;
       },
       true},
      {"evidence null is no evidence",
       [](qc::Report& r, nlohmann::ordered_json& e) {
         // Null is a signal to the loop below, which then drops the evidence altogether. The
         // report falls under the rules for reports without evidence, so it also needs a reason
         // and a verdict other than passed.
         e = nullptr;
         r.verdict = qt::Checks::unavailable;
         r.reason = "no verification ran";
       },
       true},
  };
  for (const auto& c : cases) {
    qc::Report report = passing;
    // A copy, so the passing report keeps its evidence for the next row and for the comparisons
    // after the loop.
    nlohmann::ordered_json evidence = **report.evidence;
    c.change(report, evidence);
    if (evidence.is_null()) {
      report.evidence.reset();
    } else {
      report.evidence = platform::json::Box(evidence);
    }
    auto result = report.validate(requirements, context, candidate);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) EXPECT_EQ(result.error().kind(), ErrorKind::InvalidTransition) << c.name;
  }

  // Requirements that no longer validate give their own refusal.
  admission.grant.requirements->version = 0;
  qc::Report stale = passing;
  // The digest is renewed for the changed requirements, so the report still names the right
  // record. What is left to refuse is the requirements' own version 0, which gives InvalidCommand
  // and not the InvalidTransition of a bad report.
  stale.requirements_digest = admission.grant.requirements->digest();
  auto result = stale.validate(*admission.grant.requirements, context, candidate);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidCommand);

  // Equality and reading ignore the key order inside the evidence.
  qc::Report reordered = passing;
  nlohmann::ordered_json flipped = nlohmann::ordered_json::object();
  // Inserting the keys from last to first reverses their order without touching a value, and the
  // two reports must still compare equal.
  for (auto it = (**passing.evidence).crbegin(); it != (**passing.evidence).crend(); ++it)
    flipped[it.key()] = it.value();
  reordered.evidence = platform::json::Box(flipped);
  EXPECT_EQ(reordered, passing);
  auto read = qc::Report::from_json(fx::parse(passing.to_json().dump()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, passing);
  // The verdict is required for reading, whereas the next case shows that reason, candidate and
  // evidence may be absent. That case reads although "s" is no known schema and a failed verdict
  // has no evidence: reading judges the form, and validate judges the content.
  EXPECT_FALSE(qc::Report::from_json(fx::parse(R"({"schema":"s","requirements_digest":"r","context_digest":"c"})")));
  EXPECT_TRUE(qc::Report::from_json(
      fx::parse(R"({"schema":"s","requirements_digest":"r","context_digest":"c","verdict":"failed"})")));
  // The same record with one unknown key is refused, so a new member of the report must be made
  // known to the reader before anyone writes it.
  EXPECT_FALSE(qc::Report::from_json(
      fx::parse(R"({"schema":"s","requirements_digest":"r","context_digest":"c","verdict":"failed","x":1})")));
}

}  // namespace
