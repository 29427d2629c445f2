/*
 * Turns kb command lines into options, refusals or help, then resolves those options into folders,
 * trust settings and selected entries, comparing the results with exact text. Each test builds a
 * Parsing first, because its guards redirect HOME and set the knowledge variable that parsing
 * depends on. A parse can write to disk by seeding the default folder, so several checks look at
 * what exists afterwards. Trust settings are read from disk at each call, which lets one set of
 * options be tried against a file that is rewritten in between.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/cli.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cli = knowledge::cli;
using test_support::EnvGuard;
using test_support::TempDir;

// Parses with HOME in a temporary folder and VELQUARINE_KNOWLEDGE as given.
struct Parsing {
  // Members are built in declaration order, so the folder has to stand above the guard whose
  // initializer reads its path.
  TempDir home;
  EnvGuard home_env{"HOME", home.path().string()};
  EnvGuard knowledge_env;
  explicit Parsing(std::optional<std::string> knowledge = std::nullopt)
      : knowledge_env("VELQUARINE_KNOWLEDGE", std::move(knowledge)) {}

  std::expected<cli::Options, cli::ParseError> parse(const std::vector<std::string>& words) const {
    return cli::parse(words);
  }
  fs::path default_dir() const { return home / ".velquarine/knowledge/entries"; }
};

TEST(KbParse, DefaultsAndSeedingOfTheDefaultFolder) {
  for (const std::optional<std::string>& knowledge : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Parsing p(knowledge);
    auto options = p.parse({});
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->dir, p.default_dir());
    EXPECT_EQ(options->limit, 10u);
    EXPECT_TRUE(options->seeded);
    // One known bundled entry is enough to show that the parse filled the folder, since the
    // temporary home starts without it.
    EXPECT_TRUE(fs::exists(p.default_dir() / "statistics.variance-ddof.md"));
    EXPECT_EQ(cli::source(*options), "bundled entries and local changes in " + p.default_dir().string());
  }
  // A folder named by the variable is taken as it is: a relative path stays relative, nothing is
  // seeded, and the missing folder isn't created.
  Parsing chosen("chosen-kb");
  auto options = chosen.parse({});
  EXPECT_EQ(options->dir, fs::path("chosen-kb"));
  EXPECT_FALSE(options->seeded);
  EXPECT_FALSE(fs::exists("chosen-kb"));
  EXPECT_EQ(cli::source(*options), "local entries in chosen-kb");
  Parsing with_dir;
  EXPECT_FALSE(with_dir.parse({"--dir", (with_dir.home / "x").string()})->seeded);
  EXPECT_FALSE(fs::exists(with_dir.default_dir()));
}

TEST(KbParse, ReadsEveryOptionForm) {
  Parsing p("kb");
  // An option that wants a value takes the next word whatever it looks like, so --title gets
  // --kind and --reason gets --help without asking for help. The words x, -v, -, the empty string
  // and -5 are left over as arguments, since a single dash doesn't start an option.
  auto o = p.parse({"--author",  "a",
                    "--author",  "b",
                    "--title",   "--kind",
                    "x",         "-v",
                    "-",         "--reason",
                    "--help",    "--limit",
                    "+7",        "--timeout",
                    "30",        "--retain-until",
                    "0",         "--corpus",
                    "c1",        "--corpus",
                    "c2",        "--model-recipient",
                    "m1",        "--model-recipient",
                    "m2",        "--candidates",
                    "--lexical", "--lexical",
                    "--attach",  "--evidence",
                    "--apply",   "--key-file",
                    "k",         "--embeddings",
                    "vertex",    "",
                    "-5"});
  ASSERT_TRUE(o.has_value()) << o.error().display();
  // A repeated --author is kept in two forms: the last value in author and the full list, in
  // order, in authors.
  EXPECT_EQ(o->author, "b");
  EXPECT_EQ(o->authors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->title, "--kind");
  EXPECT_EQ(o->reason, "--help");
  EXPECT_EQ(o->args, (std::vector<std::string>{"x", "-v", "-", "", "-5"}));
  EXPECT_EQ(o->limit, 7u);
  EXPECT_EQ(o->timeout, 30u);
  EXPECT_EQ(o->retain_until, 0u);
  EXPECT_EQ(o->corpus, (std::vector<fs::path>{"c1", "c2"}));
  EXPECT_EQ(o->model_recipients, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(o->candidates && o->lexical && o->attach && o->evidence && o->apply);
  EXPECT_EQ(o->key_file, "k");
  EXPECT_EQ(o->embeddings, "vertex");
  EXPECT_EQ(p.parse({"--limit", "0"})->limit, 0u);
  EXPECT_EQ(p.parse({"--limit", "1", "--limit", "2"})->limit, 2u);
}

TEST(KbParse, RefusalsAndHelp) {
  Parsing p;
  const std::string usage(cli::usage());
  // Every command, the study commands and the sharing options are listed, and no
  // program this build does not ship is named.
  for (std::string_view listed : {"search <text>",
                                  "show <id>",
                                  "lint ",
                                  "add <id>",
                                  "harvest <run>",
                                  "harvest-trace <",
                                  "harvest-contrast <",
                                  "evidence [ids]",
                                  "admit <id>",
                                  "withdraw <id>",
                                  "review [",
                                  "publish --relay",
                                  "sync --relay",
                                  "publish-evidence --relay",
                                  "snapshot-create [ids]",
                                  "snapshot-check FILE",
                                  "private-seal ID",
                                  "private-show FILE",
                                  "private-grant FILE",
                                  "workbench inspect",
                                  "study draft",
                                  "study freeze",
                                  "study run",
                                  "study report",
                                  "--relay URL",
                                  "--author KEY",
                                  "--key-file FILE",
                                  "--timeout SECONDS"}) {
    EXPECT_NE(usage.find(listed), std::string::npos) << listed;
  }
  EXPECT_EQ(usage.find("velquarine settings"), std::string::npos);
  // Parsing stops at the first word it can't accept: with --limit x --help the number is refused
  // before help is seen. A value is consumed even when it begins with a dash, so -1 reaches the
  // number check. The long run of nines is beyond a 64-bit number and is refused rather than
  // wrapped or clamped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--limit", "x", "--help"}, "--limit wants a number, not x"},
      {{"--limit", "-1"}, "--limit wants a number, not -1"},
      {{"--limit", "+"}, "--limit wants a number, not +"},
      {{"--limit", ""}, "--limit wants a number, not "},
      {{"--limit", "99999999999999999999"}, "--limit wants a number, not 99999999999999999999"},
      {{"--timeout", "1s"}, "--timeout needs seconds"},
      {{"--retain-until", "-3"}, "--retain-until needs Unix seconds"},
      {{"--dir"}, "--dir needs a value"},
      {{"x", "--model-recipient"}, "--model-recipient needs a value"},
      // The usage, then the error again as the last line.
      {{"--dir=foo"}, "unknown option --dir=foo\n\n" + usage + "\n\npellumbrix kb: unknown option --dir=foo"},
      {{"--"}, "unknown option --\n\n" + usage + "\n\npellumbrix kb: unknown option --"},
  };
  for (const auto& [words, message] : cases) {
    auto o = p.parse(words);
    ASSERT_FALSE(o.has_value()) << message;
    EXPECT_EQ(o.error().kind, cli::ParseError::Kind::Message);
    EXPECT_EQ(o.error().display(), message);
  }
  // Help wins over the unknown option behind it because parsing ends at --help; the options before
  // it had to be valid.
  auto help = p.parse({"--dir", "X", "--limit", "3", "--help", "--bogus"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().kind, cli::ParseError::Kind::Help);
  EXPECT_EQ(help.error().display(), usage);
  EXPECT_FALSE(fs::exists(p.default_dir()));  // nothing seeded on a refusal or on help
}

TEST(KbParse, ResolvingOperations) {
  Parsing p("kb");
  auto o = *p.parse({"a", "b"});
  EXPECT_EQ(cli::one_id(o, "show").error(), "kb show needs one entry ID");
  EXPECT_EQ(*cli::one_id(*p.parse({"a"}), "show"), "a");
  EXPECT_EQ(*o.evidence_dir(), p.home / ".velquarine/knowledge/evidence");
  EXPECT_EQ(*o.runs(), p.home / ".velquarine/pellumbrix/runs");
  EXPECT_EQ(*p.parse({"--runs", "r", "--evidence-dir", "e"})->runs(), fs::path("r"));

  EXPECT_EQ(o.trust()->mode, knowledge::remote::Trust::Own);
  EXPECT_EQ(p.parse({"--trust", "Listed"})->trust().error(), "--trust wants own, listed, or all, not Listed");
  const fs::path file = p.home / ".velquarine/knowledge/trust.json";
  fs::create_directories(file.parent_path());
  const std::string key = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
  // The unnamed stream closes at the end of the statement, so the text is on disk before trust
  // reads it. The blanks around the key must be trimmed off and the unknown member ignored for the
  // expectations below to hold.
  std::ofstream(file) << R"({"mode": "listed", "authors": [" )" << key << R"( "], "other": 1})";
  auto listed = *o.trust();
  EXPECT_EQ(listed.mode, knowledge::remote::Trust::Listed);
  EXPECT_EQ(listed.authors, std::vector<std::string>{key});
  // The command line replaces only the mode; the authors still come from the file, which says
  // listed.
  auto all = *p.parse({"--trust", "all"})->trust();
  EXPECT_EQ(all.mode, knowledge::remote::Trust::All);
  EXPECT_EQ(all.authors, std::vector<std::string>{key});

  // The first file has two faults and the mode is reported, so it is checked before the authors. A
  // number among the authors has no text to quote, which is why that message starts with a space.
  const std::vector<std::pair<std::string, std::string>> files = {
      {R"({"mode": "Listed", "authors": [1]})", "mode must be own, listed, or all, not Listed"},
      {R"({"authors": [1]})", " isn't an npub or a hex public key"},
      {R"({"authors": ["ABC"]})", "ABC isn't an npub or a hex public key"},
      {"{",
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2"},
  };
  for (const auto& [text, message] : files) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(o.trust().error(), file.string() + ": " + message) << text;
  }
  // Valid JSON of another shape counts as no setting: a mode of 3 is ignored, while the string
  // Listed above is an error.
  for (const char* text : {"[]", "null", "{}", R"({"mode": 3, "authors": "x"})"}) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(*o.trust(), knowledge::remote::TrustConfig{}) << text;
  }
}

TEST(KbSelected, NamedEntriesInDirectoryOrder) {
  Parsing p;
  TempDir dir;
  auto entry = [](std::string id) {
    return fmt::format("---\nid: {0}\nversion: 1\nkind: tool\ntitle: T\nsummary: S\napplies_when: W\nstatus: admitted\n"
                       "author: a\n---\nBody\n",
                       id);
  };
  std::ofstream(dir / "a.md") << entry("a");
  std::ofstream(dir / "b.md") << entry("b");
  // Naming b twice gives one entry, and the result follows the directory: b, a, b selects a and
  // then b.
  auto picked = cli::selected(*p.parse({"--dir", dir.path().string(), "b", "a", "b"}));
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0].id, "a");
  // No IDs means the whole folder, while one unknown ID fails the selection instead of being
  // skipped.
  EXPECT_EQ(cli::selected(*p.parse({"--dir", dir.path().string()}))->size(), 2u);
  EXPECT_EQ(cli::selected(*p.parse({"--dir", dir.path().string(), "c"})).error(),
            fmt::format("no entry c in {}", dir.path().string()));
  // One unreadable file fails a selection even when the other two entries are good and no ID names
  // it.
  std::ofstream(dir / "c.md") << "broken";
  EXPECT_EQ(cli::selected(*p.parse({"--dir", dir.path().string()})).error(),
            fmt::format("{}: c.md: the file doesn't start with a --- line", dir.path().string()));
}

}  // namespace
