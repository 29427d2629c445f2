// `pellumbrix kb evidence`, `kb admit` and `kb review` as processes on temporary
// folders: the lines on both streams, the exit codes, the report files and the
// entry files they change (or never change).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kb_process.h"
#include "knowledge/write.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace kb_evidence_tests {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr std::string_view kb_evidence_rule =
    "rule: Historical screening never authorizes admission or automatic demotion. A prospective comparison "
    "requires independently verified pre-run protocol and assignments, complete intake, exact entry and "
    "configuration identities, and uncertainty supporting its declared acceptance rule. The historical reader "
    "does not verify prospective studies.\n";

std::string kb_evidence_entry(std::string_view id, unsigned version, std::string_view status,
                              std::string_view written_from, std::string_view evidence) {
  return fmt::format("---\nid: {}\nversion: {}\nkind: tool\ntitle: Title of {}\nsummary: >-\n  A summary.\ntags: [a]\n"
                     "applies_when: >-\n  Always.\nstatus: {}\nauthor: curator\nprovenance:\n  written_from:{}\n"
                     "  cites:\n    - https://example.com\nevidence:{}\n---\n\nBody.\n",
                     id, version, id, status, written_from, evidence);
}

struct KbEvidence {
  TempDir home;
  TempDir base;
  TempDir corpus;  // the benchmark's tasks that kb admit checks entries against: none
  fs::path runs = home / "runs";
  fs::path reports = home / "reports";

  kb_process::Ran run(std::vector<std::string> words) const {
    words.insert(words.end(), {"--dir", base.path().string(), "--runs", runs.string(), "--evidence-dir",
                               reports.string(), "--corpus", corpus.path().string()});
    return kb_process::run(home.path(), words);
  }
  void run_dir(const std::string& name, const std::string& task, double reward, bool shows) const {
    const std::string knowledge = shows ? R"([{"id":"tool.a","version":1}])" : "[]";
    home.write("runs/" + name + "/summary.json",
               fmt::format(R"({{"task":"{}","model":"m","reward":{},"outcome":{{"model_usd":0.1,"orwick_usd":0,)"
                           R"("embedding_usd":0,"knowledge":{}}}}})",
                           task, reward, knowledge));
  }
};

TEST(KbEvidenceProcess, MeasuresOwnEntriesWritesReportsAndAttachesOneLine) {
  KbEvidence kb;
  kb.base.write("tool.a.md", kb_evidence_entry("tool.a", 1, "candidate", "\n    - src-1736500000000",
                                               "\n  - \"measured 2020-01-01: old\"\n  - Measured by hand\n"
                                               "  - we measured it once"));
  kb.base.write("tool.w.md", kb_evidence_entry("tool.w", 3, "withdrawn", " []", " []"));
  kb.run_dir("t-1736500000001", "t", 1, true);
  kb.run_dir("t-1736500000002", "t", 0, false);
  kb.run_dir("src-1736500000003", "src", 1, true);
  kb.home.write("runs/broken-1/summary.json", "{");

  const auto first = kb.run({"evidence", "--attach"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out,
            fmt::format("4 intake records (including incomplete and unreadable attempts) in {}\n{}"
                        "tool.a v1 [candidate]: 1 run with it; 1 paired task: 1 for it, 0 against it: inconclusive "
                        "(not counting src, src-1736500000000, which it was written from)\nreports in {}\n",
                        kb.runs.string(), kb_evidence_rule, kb.reports.string()));
  EXPECT_TRUE(fs::exists(kb.reports / "tool.a.v1.json"));
  EXPECT_FALSE(fs::exists(kb.reports / "tool.w.v3.json"));
  EXPECT_TRUE(fs::is_directory(kb.reports / "artifacts"));

  ASSERT_EQ(kb.run({"evidence", "tool.a", "--attach"}).status, 0);
  auto entry = xp_ledger::entry::Entry::parse(test_support::read_text(kb.base / "tool.a.md"));
  ASSERT_TRUE(entry) << entry.error().message();
  ASSERT_EQ(entry->evidence.size(), 3u);
  EXPECT_EQ(entry->evidence[0], "Measured by hand");
  EXPECT_EQ(entry->evidence[1], "we measured it once");
  const std::string digest = xp_ledger::entry::digest(test_support::read_text(kb.reports / "tool.a.v1.json"));
  EXPECT_EQ(entry->evidence[2], fmt::format("measured {}: 1 paired task: 1 for it, 0 against it (inconclusive) {}",
                                            knowledge::write::today(), digest));
  // The second measurement kept the first report aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(kb.reports / "history"), fs::directory_iterator()), 1);

  const auto missing = kb.run({"evidence", "nope"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.ends_with(fmt::format("no entry nope in {}\n", kb.base.path().string()))) << missing.err;
}

TEST(KbEvidenceProcess, AnotherAuthorsEntriesNeedTheCacheAndAValidKey) {
  KbEvidence kb;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string hex(64, 'a');
  for (const Case& c : std::vector<Case>{
           {{"evidence", "--author", hex, "--attach"},
            "--attach edits a local entry file; another author's entry isn't yours to edit\n"},
           {{"evidence", "--author", "someone", "--remote", (kb.home / "cache").string()},
            "someone isn't an npub or a hex public key\n"},
       }) {
    const auto ran = kb.run(c.words);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, c.err);
  }
  fs::create_directories(kb.runs);
  const auto none = kb.run({"evidence", "--author", "0000000000000000000000000000000000000000000000000000000000000001",
                            "--remote", (kb.home / "cache").string()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("; run pellumbrix kb sync --author npub1"), std::string::npos) << none.err;
  EXPECT_TRUE(none.out.starts_with("0 runs with a summary in ")) << none.out;
}

TEST(KbEvidenceProcess, AdmitByReviewerPromotesAWaitingVersionAndEvidenceNeverAdmits) {
  KbEvidence kb;
  kb.base.write("tool.a.md", kb_evidence_entry("tool.a", 1, "admitted", " []", " []"));
  kb.base.write("versions/tool.a.v2.md", kb_evidence_entry("tool.a", 2, "candidate", " []", " []"));

  for (const auto& words : std::vector<std::vector<std::string>>{
           {"admit", "tool.a"}, {"admit", "tool.a", "--reviewer", "r", "--evidence"}}) {
    const auto ran = kb.run(words);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "kb admit needs either --reviewer NAME or --evidence\n");
  }
  const auto unmeasured = kb.run({"admit", "tool.a", "--evidence"});
  EXPECT_EQ(unmeasured.status, 1);
  EXPECT_EQ(unmeasured.err, fmt::format("not admitted: no evidence recorded at {}; run kb evidence first\n",
                                        (kb.reports / "tool.a.v2.json").string()));
  kb.home.write("reports/tool.a.v2.json", R"({"verdict":"pass"})");
  const auto measured = kb.run({"admit", "tool.a", "--evidence"});
  EXPECT_EQ(measured.status, 1);
  EXPECT_EQ(measured.err, "not admitted: evidence for tool.a v2 cannot authorize admission: a verified prospective "
                          "study is required; use operator review for historical evidence\n");
  EXPECT_EQ(test_support::read_text(kb.base / "tool.a.md"), kb_evidence_entry("tool.a", 1, "admitted", " []", " []"));

  const std::string line = fmt::format("admitted {} by review: Ann Lee", knowledge::write::today());
  const auto promoted = kb.run({"admit", "tool.a", "--reviewer", "Ann Lee"});
  ASSERT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_EQ(promoted.out, "promoted version 2 of tool.a; version 1 moved to versions/\ntool.a v2: " + line + "\n");
  EXPECT_EQ(test_support::read_text(kb.base / "versions/tool.a.v1.md"),
            kb_evidence_entry("tool.a", 1, "admitted", " []", " []"));
  const auto again = kb.run({"admit", "tool.a", "--reviewer", "Ann Lee"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "tool.a v2: " + line + "\n");
  auto entry = xp_ledger::entry::Entry::parse(test_support::read_text(kb.base / "tool.a.md"));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->status, xp_ledger::entry::Status::Admitted);
  EXPECT_EQ(entry->evidence, (std::vector<std::string>{line, line}));
}

TEST(KbEvidenceProcess, ReviewCountsAndChangesNothing) {
  KbEvidence kb;
  kb.base.write("tool.a.md", kb_evidence_entry("tool.a", 1, "candidate", " []", " []"));
  kb.run_dir("t-1", "t", 1, true);
  for (const auto& words : std::vector<std::vector<std::string>>{{"review"}, {"review", "--apply"}}) {
    const auto ran = kb.run(words);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "1 entry against 1 intake record. Historical screening does not authorize automatic "
                       "admission or demotion.\nnothing to change\n");
  }
  EXPECT_EQ(test_support::read_text(kb.base / "tool.a.md"), kb_evidence_entry("tool.a", 1, "candidate", " []", " []"));
  const auto missing = kb.run({"review", "nope"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, fmt::format("no entry nope in {}\n", kb.base.path().string()));
}

}  // namespace kb_evidence_tests
