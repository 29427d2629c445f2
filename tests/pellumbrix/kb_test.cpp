// `pellumbrix kb ...` run as a process on temporary folders: HOME and
// VELQUARINE_KNOWLEDGE point into the test's own folder, never at the user's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kb_process.h"
#include "knowledge/cli.h"
#include "knowledge/knowledge.h"
#include "knowledge/workbench_refusal.h"
#include "knowledge/write.h"
#include "platform/process.h"
#include "supervise/job.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using Result = kb_process::Ran;

struct Kb {
  TempDir home;
  std::optional<std::string> knowledge;  // VELQUARINE_KNOWLEDGE, when set
  std::string path = "/usr/bin:/bin";
  std::vector<std::pair<std::string, std::string>> extra_env;

  Result run(const std::vector<std::string>& words) const {
    auto env = extra_env;
    if (knowledge) env.emplace_back("VELQUARINE_KNOWLEDGE", *knowledge);
    return kb_process::run(home.path(), words, env, path);
  }
  fs::path default_dir() const { return home / ".velquarine/knowledge/entries"; }
};

std::string entry_file(std::string_view id, std::string_view title, std::string_view tags = "[a]") {
  return fmt::format("---\nid: {}\nversion: 1\nkind: tool\ntitle: {}\nsummary: >-\n  A summary.\ntags: {}\n"
                     "applies_when: >-\n  Always.\nstatus: admitted\nauthor: curator\nprovenance:\n  written_from:\n"
                     "    - reference\n  cites:\n    - https://example.com\nevidence: []\n---\n\nBody of {}.\n",
                     id, title, tags, id);
}

std::string usage() { return std::string(knowledge::cli::usage()) + "\n"; }

TEST(KbProcess, UsageOnEitherStream) {
  Kb kb;
  EXPECT_EQ(kb.run({}).status, 2);
  EXPECT_EQ(kb.run({}).err, usage());
  const Result help = kb.run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage());
  EXPECT_EQ(help.err, "");
  const Result search_help = kb.run({"search", "--help"});
  EXPECT_EQ(search_help.status, 0);
  EXPECT_EQ(search_help.out, usage());
  // -h or --help stops parsing at once, so nothing is seeded.
  EXPECT_FALSE(fs::exists(kb.default_dir()));
  // help as the command answers as --help does.
  const Result help_word = kb.run({"help"});
  EXPECT_EQ(help_word.status, 0);
  EXPECT_EQ(help_word.out, usage());
  for (const std::string word : {"Search", "study-x", "frobnicate"}) {
    const Result unknown = kb.run({word, "--candidates"});
    EXPECT_EQ(unknown.status, 2);
    // The usage, then the error again as the last line.
    EXPECT_EQ(unknown.err,
              fmt::format("unknown command {0}\n\n{1}\npellumbrix kb: unknown command {0}\n", word, usage()));
  }
  // A word that is no command is told before the options are read: nothing is seeded.
  EXPECT_FALSE(fs::exists(kb.home / ".velquarine"));
  const Result bad_option = kb.run({"search", "--dir=foo"});
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_EQ(bad_option.err, "unknown option --dir=foo\n\n" + usage() + "\npellumbrix kb: unknown option --dir=foo\n");
}

// A start of the engine makes no scratch folder of its own unless a delegated
// session asks for one, and removes the folders of sessions whose process has
// ended, keeping every other.
TEST(KbProcess, AStartLeavesNoScratchFolderBehind) {
  Kb kb;
  const fs::path root = kb.home / ".velquarine" / "scratch";
  EXPECT_EQ(kb.run({"search", "--help"}).status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  platform::process::Command ended_command("/bin/true");
  auto ended_child = platform::process::spawn(ended_command);
  ASSERT_TRUE(ended_child) << ended_child.error().message();
  const std::string dead = std::to_string(ended_child->id());
  ASSERT_TRUE(ended_child->reap());
  kb.home.write(".velquarine/scratch/quorb-" + dead + "/.session", "quorb:" + dead);
  kb.home.write(".velquarine/scratch/quorb-" + dead + "/capture.txt", "left by a killed run");
  const std::string live = "claude:" + std::to_string(::getpid());
  kb.home.write(".velquarine/scratch/claude-" + std::to_string(::getpid()) + "/.session", live);
  fs::create_directories(root / ("codex-" + dead) / ".session");  // a marker that cannot be read
  for (int start = 0; start < 2; ++start) EXPECT_EQ(kb.run({"search", "--help"}).status, 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"claude-" + std::to_string(::getpid()), "codex-" + dead}));
}

TEST(KbProcess, SearchSeedsTheDefaultFolderAndRanksByWords) {
  Kb kb;
  const Result r = kb.run({"search", "--lexical", "how", "do", "I", "recover", "a", "lost", "git", "commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "entries: bundled entries and local changes in " + kb.default_dir().string());
  EXPECT_EQ(lines[1], "ranked by words alone: --lexical was given");
  EXPECT_EQ(lines.size(), 12u);  // ten hits by default
  const std::regex hit(R"(( \d|\d\d)\. \d\.\d{3}  [a-z0-9.-]+  \[(method|edge-case|slip|environment|tool|product), )"
                       R"((admitted|candidate), [^\]]+\]  words \d\.\d{2}  .+)");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], hit)) << lines[i];
  EXPECT_TRUE(lines[2].starts_with(" 1. ")) << lines[2];
  EXPECT_NE(lines[2].find("  git.reflog-recover-detached-commit  [tool, "), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[11].starts_with("10. ")) << lines[11];
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(kb.default_dir())) ++files;
  EXPECT_EQ(files, 154u);

  const Result plain = kb.run({"search", "git", "commit", "--limit", "2"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // No key and no Google credential in the child's environment: the choice's
  // refusal is the reason.
  EXPECT_NE(plain.out.find("\nranked by words alone: no OpenAI key: set OPENAI_API_KEY; no OpenRouter key: set "
                           "OPENROUTER_API_KEY or write {\"api_key\": \"...\"} to ~/.velquarine/openrouter.json\n"),
            std::string::npos)
      << plain.out;
  const Result foo = kb.run({"search", "--embeddings", "foo", "--limit", "1", "git"});
  EXPECT_NE(foo.out.find("\nranked by words alone: the embeddings provider can be vertex or gateway, not foo\n"),
            std::string::npos)
      << foo.out;
  const Result nothing = kb.run({"search"});
  EXPECT_EQ(nothing.status, 2);
  EXPECT_EQ(nothing.err, "kb search needs the text to search for\n");
  const Result limit = kb.run({"search", "--limit", "-1", "x"});
  EXPECT_EQ(limit.status, 2);
  EXPECT_EQ(limit.err, "--limit wants a number, not -1\n");
}

// A kb command is one start of the engine, which sets its allocator up in process
// (a second start through /proc/self/exe would be named "exe"): what it runs
// (gcloud, for a Vertex AI token) sees no allocator settings of the program's, and
// a user's own settings pass through untouched.
TEST(KbProcess, OneEngineStartAndNoAllocatorSettingsInChildren) {
  Kb kb;
  const fs::path bin = kb.home / "bin";
  fs::create_directories(bin);
  const fs::path seen = kb.home / "gcloud-env";
  const fs::path parent = kb.home / "gcloud-parent";
  test_support::fake_program(
      bin, "gcloud",
      fmt::format("env > '{}'\ncat /proc/$PPID/comm > '{}'\necho ya29.not-a-token\n", seen.string(), parent.string()));
  kb.path = bin.string() + ":/usr/bin:/bin";
  kb.extra_env = {{"KB_VERTEX_URL", "http://127.0.0.1:1"}};
  const std::vector<std::string> words = {"search", "--embeddings", "vertex", "--limit", "1", "git", "commit"};

  const Result first = kb.run(words);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(fs::exists(seen)) << first.out;
  const std::string env = test_support::read_text(seen);
  EXPECT_EQ(env.find("GLIBC_TUNABLES"), std::string::npos) << env;
  EXPECT_EQ(env.find("PELLUMBRIX_ALLOCATOR"), std::string::npos) << env;
  // The kernel keeps a program's name to 15 bytes.
  EXPECT_EQ(test_support::read_text(parent), "pellumbrix-engi\n");

  fs::remove(seen);
  kb.extra_env.emplace_back("GLIBC_TUNABLES", "glibc.malloc.perturb=0");
  const Result own = kb.run(words);
  ASSERT_EQ(own.status, 0) << own.err;
  const std::string own_env = test_support::read_text(seen);
  EXPECT_NE(own_env.find("GLIBC_TUNABLES=glibc.malloc.perturb=0\n"), std::string::npos) << own_env;
  EXPECT_EQ(own_env.find("PELLUMBRIX_ALLOCATOR"), std::string::npos) << own_env;
}

TEST(KbProcess, SearchOnAChosenDirectory) {
  Kb kb;
  TempDir base;
  kb.knowledge = base.path().string();
  std::ofstream(base / "a.md") << entry_file("a", "Rebase a git branch");
  std::ofstream(base / "b.md") << entry_file("b", "Nothing relevant");
  const Result none = kb.run({"search", "--lexical", "zzzz", "qqqq"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, fmt::format("entries: local entries in {}\nranked by words alone: --lexical was given\n"
                                  "No entries match \"zzzz qqqq\".\n",
                                  base.path().string()));
  const Result found = kb.run({"search", "--lexical", "rebase", "git"});
  EXPECT_EQ(found.status, 0);
  EXPECT_TRUE(std::regex_search(
      found.out,
      std::regex(R"(\n 1\. 0\.\d{3}  a  \[tool, admitted, curator\]  words 0\.\d\d  Rebase a git branch\n$)")))
      << found.out;
  EXPECT_FALSE(fs::exists(kb.default_dir()));  // a chosen directory is never seeded

  std::ofstream(base / "c.md") << "broken";
  const Result broken = kb.run({"search", "rebase"});
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.err, fmt::format("the knowledge base in {0} has 1 problem; the first is c.md: the file doesn't "
                                    "start with a --- line. Fix or remove {0}/c.md; kb lint lists every problem\n",
                                    base.path().string()));
  const Result trust = kb.run({"search", "--trust", "Listed", "rebase"});
  EXPECT_EQ(trust.err, "--trust wants own, listed, or all, not Listed\n");
}

TEST(KbProcess, ShowAnEntryAndItsWaitingVersion) {
  Kb kb;
  TempDir base;
  const std::string text = entry_file("a", "Title");
  std::ofstream(base / "a.md") << text << "\n\n";
  const Result shown = kb.run({"show", "--dir", base.path().string(), "a"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, fmt::format("entries: local entries in {}\n{}\n{}", base.path().string(),
                                   xp_ledger::entry::digest(text + "\n\n"), text));
  std::string next = entry_file("a", "Title");
  next.replace(next.find("version: 1"), 10, "version: 2");
  fs::create_directory(base / "versions");
  std::ofstream(base / "versions/a.v2.md") << next;
  const Result waiting = kb.run({"show", "--dir", base.path().string(), "a"});
  EXPECT_TRUE(waiting.out.ends_with(fmt::format(
      "\n\nVersion 2 is waiting as a candidate in {}; kb admit promotes it.\n", (base / "versions/a.v2.md").string())))
      << waiting.out;
  const Result missing = kb.run({"show", "--dir", base.path().string(), "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, fmt::format("no entry nope in {}\n", base.path().string()));
  const Result two = kb.run({"show", "--dir", base.path().string(), "a", "b"});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err, "kb show needs one entry ID\n");
}

TEST(KbProcess, AddWritesATemplateOnceAndLintRefusesIt) {
  Kb kb;
  TempDir base;
  kb.knowledge = base.path().string();
  const Result added = kb.run({"add", "shell.quote-arguments", "--kind", "product", "--title", "Quote arguments"});
  ASSERT_EQ(added.status, 0) << added.err;
  const fs::path path = base / "shell.quote-arguments.md";
  EXPECT_EQ(added.out, fmt::format("wrote {}: a candidate with template text marked TODO. Fill in the summary, "
                                   "applies_when, tags, citations, and body, then run kb lint.\n",
                                   path.string()));
  const std::string written = test_support::read_text(path);
  EXPECT_EQ(written, *knowledge::write::template_text("shell.quote-arguments", xp_ledger::entry::Kind::Product,
                                                      "Quote arguments", "velquarine"));
  const Result again = kb.run({"add", "shell.quote-arguments", "--kind", "slip", "--title", "Other"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, fmt::format("{} already exists; edit it, or pick another ID\n", path.string()));
  EXPECT_EQ(test_support::read_text(path), written);

  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"add", "x", "--title", "T"}, "kb add needs --kind: method, edge-case, slip, environment, or tool"},
      {{"add", "x", "--kind", "Tool", "--title", "T"},
       "unknown kind Tool: use method, edge-case, slip, environment, or tool"},
      {{"add", "x", "--kind", "tool"}, "kb add needs --title"},
      {{"add", "--kind", "tool", "--title", "T"}, "kb add needs one entry ID"},
      {{"add", "../x", "--kind", "tool", "--title", "T"},
       "the id `../x` must be lowercase letters, digits, dots, and hyphens, starting with a letter"},
  };
  for (const auto& [words, message] : refusals) {
    const Result r = kb.run(words);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, message + "\n");
  }

  TempDir corpus;
  const Result lint = kb.run({"lint", "--corpus", corpus.path().string()});
  EXPECT_EQ(lint.status, 1);
  EXPECT_EQ(lint.out, fmt::format("checked 1 entry in {} against 0 tasks and 0 test files\n"
                                  "- shell.quote-arguments: it cites no source; add one under provenance.cites\n"
                                  "- shell.quote-arguments: it still has template text marked TODO; replace it\n"
                                  "2 problems\n",
                                  base.path().string()));
  // A corpus folder the user named that is not there (a typo) would check task names
  // against nothing: it is refused.
  const Result typo = kb.run({"lint", "--corpus", (corpus / "taks").string()});
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(typo.err, fmt::format("can't read the --corpus folder {}: No such file or directory (os error 2)\n",
                                  (corpus / "taks").string()));

  // A reviewer cannot admit what kb publish would refuse to share; the file stays.
  const Result admitted =
      kb.run({"admit", "shell.quote-arguments", "--reviewer", "Ann Lee", "--corpus", corpus.path().string()});
  EXPECT_EQ(admitted.status, 1);
  EXPECT_EQ(admitted.out, "");
  EXPECT_EQ(admitted.err,
            "not admitted: shell.quote-arguments v1: it cites no source; add one under provenance.cites\n"
            "not admitted: shell.quote-arguments v1: it still has template text marked TODO; replace it\n");
  EXPECT_EQ(test_support::read_text(path), written);
}

TEST(KbProcess, LintPassesACleanBaseAndNamesTasks) {
  Kb kb;
  TempDir base;
  TempDir corpus;
  std::ofstream(base / "a.md") << entry_file("a", "Fine");
  const Result clean = kb.run({"lint", "--dir", base.path().string(), "--corpus", corpus.path().string()});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out,
            fmt::format("checked 1 entry in {} against 0 tasks and 0 test files\nno problems\n", base.path().string()));
  fs::create_directories(corpus / "fix-git/tests");
  std::ofstream(corpus / "fix-git/tests/test.sh") << "true";
  std::ofstream(base / "b.md") << entry_file("b", "How to fix-git quickly");
  const Result named = kb.run({"lint", "--dir", base.path().string(), "--corpus", corpus.path().string()});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, fmt::format("checked 2 entries in {} against 1 task and 1 test file\n"
                                   "- b: it names the benchmark task fix-git\n1 problem\n",
                                   base.path().string()));
  // Without --corpus the default corpus lies under the (temporary) home folder; the
  // line that says it is missing, on standard error, names both places it is looked
  // for. An empty PELLUMBRIX_TASKS counts as unset.
  const std::string where =
      " (the default corpus: the folder PELLUMBRIX_TASKS names when it is set, else "
      "~/.velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks; --corpus names another)\n";
  const std::string home_tasks = (kb.home / ".velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks").string();
  for (const auto& env :
       std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"PELLUMBRIX_TASKS", ""}}}) {
    kb.extra_env = env;
    const Result defaults = kb.run({"lint", "--dir", base.path().string()});
    EXPECT_EQ(defaults.status, 0);
    EXPECT_EQ(defaults.err, fmt::format("skipped {}: it isn't there{}", home_tasks, where));
    EXPECT_TRUE(defaults.out.starts_with("checked 2 entries in ")) << defaults.out;
  }
  // A folder PELLUMBRIX_TASKS names is named as --corpus names one: a typo is refused,
  // as kb admit refuses it, and nothing is reported as checked.
  kb.extra_env = {{"PELLUMBRIX_TASKS", (corpus / "elsewhere").string()}};
  const Result typo = kb.run({"lint", "--dir", base.path().string()});
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(typo.err, fmt::format("can't read the lint corpus {} (named by PELLUMBRIX_TASKS): No such file or "
                                  "directory (os error 2); kb lint checks that no entry names or quotes a benchmark "
                                  "task, so set PELLUMBRIX_TASKS to the benchmark's tasks folder or name one with "
                                  "--corpus\n",
                                  (corpus / "elsewhere").string()));
  // The tasks folder the benchmark run reads is the default corpus of lint and admit.
  kb.extra_env = {{"PELLUMBRIX_TASKS", corpus.path().string()}};
  const Result tasks = kb.run({"lint", "--dir", base.path().string()});
  EXPECT_EQ(tasks.status, 1);
  EXPECT_EQ(tasks.out, named.out);
  const Result admitted = kb.run({"admit", "b", "--dir", base.path().string(), "--reviewer", "Ann Lee"});
  EXPECT_EQ(admitted.status, 1);
  EXPECT_EQ(admitted.err, "not admitted: b v1: it names the benchmark task fix-git\n");
}

// kb admit and kb publish check each entry against the benchmark's tasks; without
// them the check would be off, so a corpus that is not there, whoever named it, is
// refused before anything changes: the folder, where it was taken from and the way on.
TEST(KbProcess, AdmitAndPublishRefuseACorpusThatIsNotThere) {
  Kb kb;
  TempDir base;
  std::ofstream(base / "b.md") << entry_file("b", "How to fix-git quickly");
  const std::string entry = test_support::read_text(base / "b.md");
  const std::string home_tasks = (kb.home / ".velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks").string();
  const std::string typo = (base / "taks").string();
  const auto way_on = [](std::string_view command) {
    return fmt::format("kb {} checks that no entry names or quotes a benchmark task, so set PELLUMBRIX_TASKS to "
                       "the benchmark's tasks folder or name one with --corpus\n",
                       command);
  };
  const std::string missing = ": No such file or directory (os error 2); ";
  struct Case {
    std::optional<std::string> tasks;  // PELLUMBRIX_TASKS
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<std::string> admit = {"admit", "b", "--dir", base.path().string(), "--reviewer", "Ann Lee"};
  const std::vector<std::string> publish = {"publish", "--relay", "ws://127.0.0.1:1", "--dir", base.path().string()};
  const std::vector<Case> cases = {
      {std::nullopt, admit,
       "can't read the lint corpus " + home_tasks + " (the default, as PELLUMBRIX_TASKS is not set)" + missing +
           way_on("admit")},
      {"", admit,
       "can't read the lint corpus " + home_tasks + " (the default, as PELLUMBRIX_TASKS is not set)" + missing +
           way_on("admit")},
      {typo, admit, "can't read the lint corpus " + typo + " (named by PELLUMBRIX_TASKS)" + missing + way_on("admit")},
      {typo, publish,
       "can't read the lint corpus " + typo + " (named by PELLUMBRIX_TASKS)" + missing + way_on("publish")},
  };
  for (const Case& c : cases) {
    kb.extra_env.clear();
    if (c.tasks) kb.extra_env.emplace_back("PELLUMBRIX_TASKS", *c.tasks);
    const Result r = kb.run(c.words);
    EXPECT_EQ(r.status, 2) << c.words.front() << " " << c.tasks.value_or("(unset)");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  kb.extra_env.clear();
  std::vector<std::string> named = admit;
  named.insert(named.end(), {"--corpus", typo});
  const Result refused = kb.run(named);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "can't read the --corpus folder " + typo + ": No such file or directory (os error 2)\n");
  // Nothing changed: the entry is as it was, and no signing key was made.
  EXPECT_EQ(test_support::read_text(base / "b.md"), entry);
  EXPECT_FALSE(fs::exists(kb.home / ".velquarine/nostr"));
}

TEST(KbProcess, WithdrawMarksAnEntryAndKeepsItsFile) {
  Kb kb;
  TempDir base;
  kb.knowledge = base.path().string();
  std::ofstream(base / "a.md") << entry_file("a", "Title");
  const Result first = kb.run({"withdraw", "a", "--reason", "it was wrong: see the docs"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "a v1 is withdrawn: it's never shown, and its file stays. pellumbrix kb publish sends the "
                       "withdrawal to a relay it was published to.\n");
  const Result second = kb.run({"withdraw", "a"});
  ASSERT_EQ(second.status, 0) << second.err;
  auto entry = xp_ledger::entry::Entry::parse(test_support::read_text(base / "a.md"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->status, xp_ledger::entry::Status::Withdrawn);
  const std::string today = knowledge::write::today();
  EXPECT_EQ(entry->evidence, (std::vector<std::string>{"withdrawn " + today + ": it was wrong: see the docs",
                                                       "withdrawn " + today + ": marked wrong"}));
  EXPECT_EQ(entry->body, "Body of a.");
  // A withdrawn entry is never shown.
  const Result search = kb.run({"search", "--lexical", "--candidates", "title"});
  EXPECT_NE(search.out.find("No entries match"), std::string::npos) << search.out;
  const Result missing = kb.run({"withdraw", "nope"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, fmt::format("no entry nope in {}\n", base.path().string()));

  // A link in place of the entry file is never written through.
  TempDir outside;
  std::ofstream(outside / "real.md") << entry_file("linked", "Linked");
  fs::create_symlink(outside / "real.md", base / "linked.md");
  const Result linked = kb.run({"withdraw", "linked"});
  EXPECT_EQ(linked.status, 2);
  EXPECT_EQ(linked.err,
            (base / "linked.md").string() + " is a symbolic link; entry files are never written through one\n");
  EXPECT_EQ(test_support::read_text(outside / "real.md"), entry_file("linked", "Linked"));
}

TEST(KbProcess, CommandsOfLaterSubsystemsParseThenSayTheyAreMissing) {
  Kb kb;
  TempDir base;
  kb.knowledge = base.path().string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"admit", "--limit", "x"}, "--limit wants a number, not x"},
      {{"sync", "--timeout", "soon"}, "--timeout needs seconds"},
      {{"private-seal", "--retain-until"}, "--retain-until needs a value"},
      // A wrong form: the commands, then what is wrong and every command's words.
      {{"workbench"}, workbench_refusal::wrong_form("a command is missing")},
      {{"workbench", "inspect", "a", "b"}, workbench_refusal::wrong_form("inspect takes SESSION, not 2 words")},
      {{"workbench", "inspect", "/nonexistent/session.json"},
       "kb workbench inspect: can't read the session /nonexistent/session.json: No such file or directory (os error "
       "2)"},
  };
  for (const auto& [words, message] : cases) {
    const Result r = kb.run(words);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\n");
  }
}

// Every path under `root` with its kind and mode, and the digest of a file's bytes
// or a link's target: two listings are equal exactly when nothing below `root`
// changed.
std::vector<std::string> kb_tree_listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = fmt::format("{} {:o}", fs::relative(it->path(), root).string(), st.st_mode);
    if (S_ISREG(st.st_mode)) line += " " + xp_ledger::entry::digest(test_support::read_text(it->path()));
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every field a writing kb command takes into an entry file, given what the entry
// reader refuses: the command writes nothing, says which file it would have been
// and what to change, and the base still reads.
TEST(KbProcess, NoCommandWritesAnEntryTheReaderRefuses) {
  Kb kb;
  TempDir base;
  kb.knowledge = base.path().string();
  std::ofstream(base / "a.md") << entry_file("a", "Title");
  const std::vector<std::string> before = kb_tree_listing(base.path());
  const std::string not_utf8 = "can't read the file: it is not valid UTF-8";
  const std::string no_author = "`author` is missing or empty";
  const std::string added = (base / "x.y.md").string();
  const std::string current = (base / "a.md").string();
  struct Case {
    std::vector<std::string> words;
    std::string path;
    std::string why;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {{"add", "x.y", "--kind", "tool", "--title", "bad \xff title"}, added, not_utf8, "--title and --author"},
      {{"add", "x.y", "--kind", "tool", "--title", "cut \xc3"}, added, not_utf8, "--title and --author"},
      {{"add", "x.y", "--kind", "tool", "--title", "T", "--author", "\xfe"}, added, not_utf8, "--title and --author"},
      {{"add", "x.y", "--kind", "tool", "--title", "T", "--author", ""}, added, no_author, "--title and --author"},
      {{"add", "x.y", "--kind", "tool", "--title", "T", "--author", "   "}, added, no_author, "--title and --author"},
      {{"withdraw", "a", "--reason", "bad \xff reason"}, current, not_utf8, "--reason"},
      {{"admit", "a", "--reviewer", "\xff"}, current, not_utf8, "--reviewer"},
  };
  for (const Case& c : cases) {
    const Result r = kb.run(c.words);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.words);
    EXPECT_EQ(r.err, fmt::format("the knowledge base would refuse {} ({}), so nothing was written; check the {} "
                                 "given\n",
                                 c.path, c.why, c.fields))
        << testing::PrintToString(c.words);
    EXPECT_EQ(kb_tree_listing(base.path()), before) << testing::PrintToString(c.words);
  }
  const Result search = kb.run({"search", "--lexical", "--candidates", "title"});
  EXPECT_EQ(search.status, 0) << search.err;
  const Result add = kb.run({"add", "x.y", "--kind", "tool", "--title", "Caf\xc3\xa9 au lait"});
  EXPECT_EQ(add.status, 0) << add.err;
}

// A command that is refused leaves the home folder byte for byte as it was: no key
// made, no report written, no run folder counted as a record.
TEST(KbProcess, ARefusedCommandLeavesTheHomeFolderAsItWas) {
  Kb kb;
  // Parsing seeds the default folder; seeded beforehand, no parse writes to it.
  ASSERT_TRUE(knowledge::seed_bundled(kb.default_dir()));
  TempDir base;
  std::ofstream(base / "a.md") << entry_file("a", "Title");
  // The engine's start makes its own folders under .velquarine once; they are no command's.
  ASSERT_EQ(kb.run({"-h"}).status, 0);
  const std::vector<std::string> before = kb_tree_listing(kb.home.path());
  // (A folder that is not there, in the test's own: a path of the computer's such as
  // "/nonexistent", the home of its user nobody, may be made meanwhile.)
  const std::string missing = (base / "missing").string();
  const std::string runs_typo = "can't read the runs directory " + missing + ": No such file or directory (os error 2)";
  const std::string relay = "ws://127.0.0.1:1";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"snapshot-create"}, "--package is required"},
      {{"snapshot-create", "--package", "p", "--snapshot-version", "1", "--license", "MIT"}, "--output is required"},
      {{"private-seal", "a", "--dir", base.path().string()}, "--recipient is required"},
      {{"private-show", (base / "a.md").string()},
       "private reader key must already exist: there's no key file " +
           (kb.home / ".velquarine/nostr/knowledge-key").string()},
      {{"evidence", "--runs", missing}, runs_typo},
      {{"review", "--runs", missing}, runs_typo},
      {{"lint", "--corpus", missing},
       "can't read the --corpus folder " + missing + ": No such file or directory (os error 2)"},
      {{"publish", "--relay", relay, "nope"}, fmt::format("no entry nope in {}", kb.default_dir().string())},
      {{"publish-evidence", "--relay", relay, "--runs", missing}, runs_typo},
      {{"add", "x.y", "--kind", "tool", "--title", "bad \xff title"},
       fmt::format("the knowledge base would refuse {}/x.y.md (can't read the file: it is not valid UTF-8), so "
                   "nothing was written; check the --title and --author given",
                   kb.default_dir().string())},
  };
  for (const auto& [words, message] : cases) {
    const Result r = kb.run(words);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(words) << r.out;
    EXPECT_EQ(r.err, message + "\n") << testing::PrintToString(words);
    EXPECT_EQ(kb_tree_listing(kb.home.path()), before) << testing::PrintToString(words);
  }
}

// A sharing or bundle command refused before it reads the entries writes nothing, not
// even the bundled entries into a default folder that is not there yet; a --dir that is
// not there is named once.
TEST(KbProcess, ASharingCommandRefusedBeforeItReadsEntriesSeedsNothing) {
  Kb kb;
  ASSERT_EQ(kb.run({"-h"}).status, 0);
  const std::vector<std::string> before = kb_tree_listing(kb.home.path());
  const std::string no_relay =
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; publishing sends entries to other people, "
      "so there's no default relay";
  const std::string relay = "ws://127.0.0.1:1";
  const std::string gone = (kb.home / "gone").string();
  const std::string gone_dir = gone + ": can't read the directory: No such file or directory (os error 2)";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"publish"}, no_relay},
      {{"sync"},
       "name the relay with --relay, such as --relay ws://127.0.0.1:7447; sync takes other people's entries from the "
       "relay you name, so there's no default relay"},
      {{"publish-evidence"}, no_relay},
      {{"sync", "--relay", relay, "--author", "npub1nope"}, "--author needs an npub or a hex public key"},
      {{"snapshot-create"}, "--package is required"},
      {{"private-seal", "a"}, "--recipient is required"},
      {{"publish", "--relay", relay, "--dir", gone}, gone_dir},
      {{"publish-evidence", "--relay", relay, "--dir", gone}, gone_dir},
  };
  for (const auto& [words, message] : cases) {
    const Result r = kb.run(words);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(words) << r.out;
    EXPECT_EQ(r.err, message + "\n") << testing::PrintToString(words);
    EXPECT_EQ(kb_tree_listing(kb.home.path()), before) << testing::PrintToString(words);
  }
  EXPECT_FALSE(fs::exists(kb.default_dir()));
}

// A home where no benchmark run has recorded anything yet has no runs folder: kb
// evidence, kb review and kb publish-evidence say so and succeed, writing nothing
// (publish-evidence makes no key and contacts no relay).
TEST(KbProcess, AFreshHomeHasNoRunsRecordedYet) {
  Kb kb;
  ASSERT_TRUE(knowledge::seed_bundled(kb.default_dir()));
  ASSERT_EQ(kb.run({"-h"}).status, 0);
  const std::vector<std::string> before = kb_tree_listing(kb.home.path());
  const std::string said = fmt::format("no runs recorded yet in {}\n",
                                       (kb.home / ".velquarine/pellumbrix/runs").string());
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"evidence"}, {"evidence", "--attach"}, {"review"}, {"publish-evidence", "--relay", "ws://127.0.0.1:1"}}) {
    const Result r = kb.run(words);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(words) << r.err;
    EXPECT_EQ(r.out, said) << testing::PrintToString(words);
    EXPECT_EQ(r.err, "") << testing::PrintToString(words);
    EXPECT_EQ(kb_tree_listing(kb.home.path()), before) << testing::PrintToString(words);
  }
  // An entry that is not there is still named.
  const Result nope = kb.run({"evidence", "nope"});
  EXPECT_EQ(nope.status, 2);
  EXPECT_EQ(nope.err, fmt::format("no entry nope in {}\n", kb.default_dir().string()));
}

// `pellumbrix kb words...` with the home folder bind-mounted read-only, in a mount
// namespace of its own so that the mount ends with the command; none where this
// machine allows no such mount.
std::optional<Result> kb_on_read_only_home(const Kb& kb, const std::vector<std::string>& words) {
  const std::string home = kb.home.path().string();
  platform::process::Command command("/usr/bin/unshare");
  command.arg("--mount").arg("/bin/sh").arg("-c");
  command.arg(R"(mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" || exit 97; shift; exec "$@")");
  command.arg("sh").arg(home).arg(PELLUMBRIX_BIN).arg("kb").args(words);
  command.env_clear().env("HOME", home).env("PATH", "/usr/bin:/bin");
  supervise::job::Job job(std::move(command));
  job.limits.memory = std::nullopt;
  job.limits.timeout = std::chrono::seconds(60);
  const supervise::Ended ended = job.run();
  const int status = ended.ending.code().value_or(-1);
  if (status == 97 || (status != 0 && ended.err.text.starts_with("unshare:"))) return std::nullopt;
  return Result{status, ended.out.text, ended.err.text};
}

// The commands that only read a base read it on a read-only home folder, also
// when a seed is missing there that they would otherwise put back.
TEST(KbProcess, ReadingCommandsReadABaseOnAReadOnlyHome) {
  Kb kb;
  ASSERT_TRUE(knowledge::seed_bundled(kb.default_dir()));
  const auto seeds = knowledge::seeds();
  ASSERT_GE(seeds.size(), 2u);
  fs::remove(kb.default_dir() / seeds.front().name);
  const std::string shown(seeds.back().name.substr(0, seeds.back().name.size() - 3));
  const std::optional<Result> search = kb_on_read_only_home(kb, {"search", "--lexical", "git"});
  if (!search) GTEST_SKIP() << "no read-only bind mount in a private mount namespace here (unshare --mount)";
  EXPECT_EQ(search->status, 0) << search->err;
  // The lease shims cannot be written there either: the start goes on without them, silently.
  EXPECT_EQ(search->err, "");
  EXPECT_FALSE(fs::exists(kb.home / ".velquarine/bin/lease-shims"));
  EXPECT_TRUE(search->out.starts_with("entries: bundled entries and local changes in ")) << search->out;
  const std::optional<Result> show = kb_on_read_only_home(kb, {"show", shown});
  ASSERT_TRUE(show);
  EXPECT_EQ(show->status, 0) << show->err;
  EXPECT_NE(show->out.find("id: " + shown + "\n"), std::string::npos) << show->out;
  // A command that writes still says it can't.
  const std::optional<Result> add = kb_on_read_only_home(kb, {"add", "x.y", "--kind", "tool", "--title", "T"});
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 2);
  EXPECT_NE(add->err.find("Read-only file system"), std::string::npos) << add->err;
  EXPECT_FALSE(fs::exists(kb.default_dir() / seeds.front().name));
}

}  // namespace
