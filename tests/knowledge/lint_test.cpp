/*
 * Checks which problems the lint reports for knowledge entries, first with rules that need no
 * corpus, then against a corpus of benchmark tasks. Entries with planted problems go through the
 * lint, and the messages are compared as a whole list, so wording, count and order all matter. A
 * corpus is read from task folders in a temporary directory, so the files must be written before
 * the read. The helpers that prepare text for quote matching are also tested alone.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "knowledge/lint.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace {

namespace fs = std::filesystem;
using knowledge::Problem;
using knowledge::lint::Corpus;
using test_support::TempDir;
using xp_ledger::entry::Entry;

// Fills the fields so that no rule fires and a test plants just the problem it wants; an empty
// cites list trips the citation rule.
Entry lint_entry(std::string id, std::string body, std::vector<std::string> cites = {"https://example.com"}) {
  Entry e;
  e.id = std::move(id);
  e.title = "Title";
  e.summary = "Summary.";
  e.applies_when = "When.";
  e.author = "curator";
  e.provenance.cites = std::move(cites);
  e.body = std::move(body);
  return e;
}

std::vector<std::string> messages(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p.display());
  return out;
}

TEST(Lint, RulesWithoutACorpus) {
  const Corpus none;
  Entry long_summary = lint_entry("long", "Body.");
  // 599 letters and two two-byte letters make 603 bytes but 601 characters, so the expected
  // message proves that characters are counted. Exactly 600 draws no message.
  long_summary.summary = std::string(599, 'x') + "\xc3\xa9\xc3\xa9";  // 601 characters
  Entry exact = lint_entry("exact", "Body.");
  exact.summary = std::string(600, 'x');
  const std::vector<Entry> entries = {
      lint_entry("uncited", "It cites https://example.com in the body only.", {}),
      lint_entry("template", "Still has TODO: text."),
      lint_entry("fine", "No todo: here, and TODO without a colon."),
      long_summary,
      exact,
  };
  EXPECT_EQ(messages(knowledge::lint::lint(entries, none)),
            (std::vector<std::string>{"uncited: it cites no source; add one under provenance.cites",
                                      "template: it still has template text marked TODO; replace it",
                                      "long: its summary has 601 characters; keep it under 600"}));
  Entry in_tags = lint_entry("tags", "Body.");
  in_tags.tags = {"TODO:"};
  EXPECT_EQ(knowledge::lint::lint(std::vector<Entry>{in_tags}, none).size(), 1u);
}

TEST(Lint, NamesAndQuotesOfBenchmarkTasks) {
  TempDir corpus_dir;
  const std::string quoted = "the answer is to rebase onto the upstream branch and force push";
  corpus_dir.write("tasks/fix-git/tests/test_outputs.py", "assert x\n# " + quoted + "\n");
  corpus_dir.write("tasks/fix-git/tests/deeper/also.py", quoted);
  corpus_dir.write("tasks/zebra-task/tests/t.py", "THE ANSWER IS TO REBASE ONTO THE UPSTREAM BRANCH AND FORCE PUSH");
  corpus_dir.write("tasks/no-tests/instruction.md", "x");
  corpus_dir.write("tasks/loose-file", "not a task");
  // A folder without tests is still a task but adds no file, a loose file is no task, and an
  // absent root is recorded instead of failing the read.
  const Corpus corpus = Corpus::read(std::vector<fs::path>{corpus_dir / "tasks", corpus_dir / "missing"});
  EXPECT_EQ(corpus.tasks, (std::vector<std::string>{"fix-git", "no-tests", "zebra-task"}));
  ASSERT_EQ(corpus.files.size(), 3u);
  // Both files of this task hold the passage; the quote message below names this one, the first in
  // the list.
  EXPECT_EQ(corpus.files[0].second, corpus_dir / "tasks/fix-git/tests/deeper/also.py");
  EXPECT_EQ(corpus.missing, std::vector<fs::path>{corpus_dir / "missing"});

  // Case is ignored and a full stop ends a word, but a hyphen, underscore or letter beside the
  // name makes another word. In "later" the search must go on past prefix-git. Line breaks and
  // runs of spaces don't hide a quote, and a second entry with the same passage draws no message.
  const std::vector<Entry> entries = {
      lint_entry("names", "Solve Fix-Git. first."),
      lint_entry("near", "fix-git-history, fix-git_2 and prefix-git are other words."),
      lint_entry("later", "prefix-git and then fix-git as a word."),
      lint_entry("quotes", "Remember:   the answer is to rebase\nonto the upstream branch and force push."),
      lint_entry("quotes-too", "Also: the answer is to rebase onto the upstream branch and force push."),
  };
  const std::string file = (corpus_dir / "tasks/fix-git/tests/deeper/also.py").string();
  EXPECT_EQ(messages(knowledge::lint::lint(entries, corpus)),
            (std::vector<std::string>{
                "names: it names the benchmark task fix-git",
                "later: it names the benchmark task fix-git",
                fmt::format("quotes: it shares \"the answer is to rebase onto the upstrea\" with {}; reword it", file),
            }));
}

TEST(Lint, TextHelpers) {
  EXPECT_EQ(knowledge::lint::collapse("  a \t\n b\u3000c  "), "a b c");
  // Offsets are in bytes and include the end: the accented letter fills bytes 1 and 2, so 2 is no
  // boundary.
  EXPECT_EQ(knowledge::lint::windows("a\xc3\xa9z"), (std::vector<std::size_t>{0, 1, 3, 4}));
  Entry e = lint_entry("id", "Body");
  e.tags = {"t1", "t2"};
  EXPECT_EQ(knowledge::lint::full_text(e), "id\nTitle\nSummary.\nt1 t2\nWhen.\nhttps://example.com\nBody");
}

TEST(Lint, ExactlyFortyCharactersAreQuotedOnlyWhole) {
  TempDir dir;
  const std::string forty = "0123456789012345678901234567890123456789";
  // 39 shared digits are one short of a quote.
  dir.write("tasks/t/tests/a", "xx " + forty.substr(0, 39));
  const Corpus partial = Corpus::read(std::vector<fs::path>{dir / "tasks"});
  Entry e = lint_entry("a", "b");
  e.title = e.summary = e.applies_when = e.body = "";
  e.provenance.cites = {};
  e.id = forty;  // an id is not checked here; the text is what counts
  // The entry text is the id and six empty pieces: collapsed, exactly the forty characters.
  EXPECT_EQ(knowledge::lint::collapse(knowledge::lint::full_text(e)), forty);
  EXPECT_EQ(knowledge::lint::lint(std::vector<Entry>{e}, partial).size(), 1u);  // only the citation rule
  dir.write("tasks/t/tests/b", forty);
  // The first corpus was read before the second file existed, so the folder is read again.
  const Corpus whole = Corpus::read(std::vector<fs::path>{dir / "tasks"});
  EXPECT_EQ(knowledge::lint::lint(std::vector<Entry>{e}, whole).size(), 2u);
}

}  // namespace
