// The issue gate's readers: the packages a diff touches, the mechanical checks and
// the facts the stale-dependents check rests on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <array>

#include "delegate_fixture.h"
#include "orwick/client.h"
#include "orwick/config.h"
#include "platform/clock.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/record.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Creates missing parents and replaces an existing file. Binary mode writes the bytes unchanged,
// which matters for tests that store invalid UTF-8.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(QuorbDelegateIssue, ChangedPackagesFollowTheNearestPackageManifest) {
  test_support::TempDir root;
  const fs::path repo = root.path();
  // The root has a workspace but no package, so a walk that climbs this far finds no owner:
  // README.md belongs to no package.
  put(repo / "Cargo.toml", "[workspace]\nmembers = [\"crates/*\", \"tools/gen\"]\nexclude = [\"crates/vendored\"]\n");
  put(repo / "crates/app/Cargo.toml", "[package]\nname = \"app\"\n");
  put(repo / "crates/app/nested/Cargo.toml", "[workspace]\n");  // no package: the walk goes on up
  put(repo / "crates/core/Cargo.toml", "[package]\nname = 'core-lib'  # single quotes\n");
  // The table header is not closed, so this is not valid TOML, and a change below it yields no
  // package.
  put(repo / "crates/broken/Cargo.toml", "[package\nname = \"broken\"\n");
  put(repo / "crates/vendored/Cargo.toml", "[package]\nname = \"vendored\"\n");
  // A package that is also a workspace root; its own `exclude` keeps the fixture package below it
  // out.
  put(repo / "tools/gen/Cargo.toml", "[package]\nname = \"gen\"\n[workspace]\nexclude = [\"fixtures\"]\n");
  put(repo / "tools/gen/fixtures/Cargo.toml", "[package]\nname = \"fixture\"\n");

  // Packages come in order of first appearance without repeats: core, app, core gives "core-lib",
  // "app". Only lines starting with "+++ b/" name a file, so the "--- a/" line and the indented
  // header give nothing. Paths that climb out, are absolute or are empty are ignored.
  struct Case {
    std::string diff;
    std::vector<std::string> packages;
  } cases[] = {
      {"+++ b/crates/core/src/lib.rs\n+++ b/crates/app/src/main.rs\n+++ b/crates/core/Cargo.toml\n",
       {"core-lib", "app"}},
      {"--- a/crates/app/src/main.rs\n+ +++ b/crates/core/x.rs\n@@ -1 +1 @@\n", {}},
      {"+++ b/crates/app/nested/deep/file.rs\r\n", {"app"}},
      {"+++ b/crates/broken/src/lib.rs\n+++ b/README.md\n", {}},
      {"+++ b/crates/vendored/src/lib.rs\n+++ b/tools/gen/fixtures/src/lib.rs\n", {}},
      {"+++ b/tools/gen/src/main.rs\n", {"gen"}},
      {"+++ b/../outside/src/lib.rs\n+++ b//etc/passwd\n+++ b/\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorb_delegate::issue::changed_packages(repo, c.diff), c.packages) << c.diff;
  }
}

}  // namespace

namespace {

namespace issue = quorb_delegate::issue;

// A repository with one commit, git reading no user or system settings.
struct IssueRepo {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  // Declared after `dir` because members are initialised in declaration order and this path is
  // built from `dir`.
  fs::path repo;

  IssueRepo() : repo(dir.path() / "repo") {
    // Must come before the first git command, so that git finds no user settings in the home
    // directory.
    env.set("HOME", dir.path().string());
    fs::create_directories(repo);
    // Naming the branch makes the repository independent of git's configured default.
    delegate_fixture::git(repo, {"init", "-q", "-b", "main"});
  }
  void commit(const std::string& message = "base") {
    delegate_fixture::git(repo, {"add", "-A"});
    // `--allow-empty` lets a test make its base commit even when nothing has been staged.
    delegate_fixture::git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  }
  std::string staged_diff() {
    delegate_fixture::git(repo, {"add", "-A"});
    // `--cached` compares the index with HEAD, so new files appear once added. `-U0` leaves out
    // context lines, so a hunk holds only changed lines.
    return delegate_fixture::git(repo, {"diff", "--cached", "-U0"});
  }
};

TEST(QuorbDelegateIssue, ChangedPackagesMeetTheListedCases) {
  test_support::TempDir root;
  const fs::path repo = root.path();
  put(repo / "Cargo.toml", "[package]\nname = \"tool\"\n\n[workspace]\nexclude = [\"pkgs/a\"]\n");
  // The package has a valid name, but the root workspace excludes it, so a change here yields
  // nothing.
  put(repo / "pkgs/a/Cargo.toml", "[package]\nname = \"alpha\"\n");
  put(repo / "pkgs/b/Cargo.toml", "[package]\nversion = \"1.0.0\"\n");
  // Its own `[workspace]` table makes this directory a workspace root. A change in `inner`, whose
  // manifest has no package, climbs to here and stops at "gamma".
  put(repo / "pkgs/c/Cargo.toml", "[package]\nname = \"gamma\"\n[workspace]\n");
  put(repo / "pkgs/c/inner/Cargo.toml", "[workspace]\nmembers = []\n");
  struct Case {
    std::string diff;
    std::vector<std::string> packages;
  } cases[] = {
      // The root crate is also the workspace root: a change to it runs its tests.
      {"+++ b/src/main.rs\n", {"tool"}},
      {"+++ b/pkgs/a/src/lib.rs\n", {}},
      {"+++ /dev/null\n", {}},
      // A package without a name ends the walk: the root crate is not its owner.
      {"+++ b/pkgs/b/src/lib.rs\n", {}},
      // Package and workspace in one manifest: its package, and the root's exclusions are not read.
      {"+++ b/pkgs/c/inner/x.rs\n+++ b/src/lib.rs\n+++ b/pkgs/c/src/lib.rs\n", {"gamma", "tool"}},
  };
  for (const auto& c : cases) EXPECT_EQ(issue::changed_packages(repo, c.diff), c.packages) << c.diff;
}

TEST(QuorbDelegateIssue, CommandGivesOutputOrTheFailure) {
  test_support::TempDir dir;
  // Writes to both streams and fails, to show that the error text comes from stderr with its final
  // newline trimmed.
  test_support::fake_program(dir.path(), "boom", "echo out; printf 'boom\\n' >&2; exit 1\n");
  // Prints blanks and a byte that is not valid UTF-8 to stdout, and the directory to stderr. On
  // success only stdout is returned.
  test_support::fake_program(dir.path(), "fine", "printf ' kept \\n'; printf '\\377'; pwd >&2\n");
  // The temporary directory comes first so the fakes are found; the system directories stay for
  // the shell and tools.
  const std::string path = dir.path().string() + ":/usr/bin:/bin";
  test_support::EnvGuard env("PATH", path.c_str());
  // The message has a slot for the first argument. With no arguments it is empty, which leaves two
  // blanks.
  EXPECT_EQ(issue::command(dir.path(), "boom", {}), std::unexpected(std::string("boom  failed: boom")));
  // Only the first argument is named; "x" is left out.
  EXPECT_EQ(issue::command(dir.path(), "boom", {"grep", "x"}), std::unexpected(std::string("boom grep failed: boom")));
  // The blanks and newline are kept as printed, and the invalid byte becomes the Unicode
  // replacement character.
  EXPECT_EQ(issue::command(dir.path(), "fine", {}), std::string(" kept \n\xEF\xBF\xBD"));
  // A program that cannot be started has its own wording, with the system's error text in place of
  // stderr.
  EXPECT_EQ(issue::command(dir.path(), "no-such-program-here", {"x"}),
            std::unexpected(std::string("cannot run no-such-program-here: No such file or directory")));
}

TEST(QuorbDelegateIssue, DiffWalkReadsHeadersHunksAndAddedLines) {
  using Kind = issue::DiffLine::Kind;
  // The input starts with an added line before any file header, so the walk must cope with having
  // no current file.
  issue::DiffWalk walk(
      "+early\r\n+++ /dev/null\n+++ b/a.md\r\n@@ -1,2 +3,4 @@ fn x\n@@ -1 ++7 @@\n@@ -1 +x,y @@\n-gone\n+new\n+++ b/\n");
  // Text and file name are copied into strings, so the collected lines stay comparable after the
  // walk has moved on.
  struct Seen {
    Kind kind;
    std::string text;
    // An absent number is kept apart from 0: a hunk header without a readable start or count
    // leaves them empty.
    std::optional<std::uint64_t> start, count;
    std::string file;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  while (auto line = walk.next())
    seen.push_back({line->kind, std::string(line->text), line->start, line->count, std::string(walk.file())});
  // "+++ /dev/null" is no file header, so it reads as an added line with one plus removed. "@@ -1
  // ++7 @@" still gives start 7, and "+x,y" is a hunk with neither number. A file line already
  // reports its own name as the current file, and "+++ b/" resets that name to empty.
  const std::vector<Seen> expected = {
      {Kind::added, "early", {}, {}, ""},
      {Kind::added, "++ /dev/null", {}, {}, ""},
      {Kind::file, "a.md", {}, {}, "a.md"},
      {Kind::hunk, "@@ -1,2 +3,4 @@ fn x", 3, 4, "a.md"},
      {Kind::hunk, "@@ -1 ++7 @@", 7, {}, "a.md"},
      {Kind::hunk, "@@ -1 +x,y @@", {}, {}, "a.md"},
      {Kind::other, "-gone", {}, {}, "a.md"},
      {Kind::added, "new", {}, {}, "a.md"},
      {Kind::file, "", {}, {}, ""},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(issue::file_kind("a.md"), issue::FileKind::markdown);
  // The suffix alone is enough, while "rs" without the dot has no kind.
  EXPECT_EQ(issue::file_kind(".rs"), issue::FileKind::rust);
  EXPECT_EQ(issue::file_kind("rs"), issue::FileKind::none);
}

TEST(QuorbDelegateIssue, TextReaders) {
  // The code span, the link with its target and the bare address are removed with their numbers
  // 1.5, 1.2 and 3.4, and the blanks left behind are merged. Only 2.5 remains to be checked as a
  // figure.
  EXPECT_EQ(issue::strip_code("Run `cargo 1.5` then see [a](http://x/1.2) at https://e.com/3.4  now 2.5"),
            "Run then see at now 2.5");
  EXPECT_EQ(issue::strip_code(""), "");
  using Lits = std::vector<std::string>;
  // An escape keeps the character after the backslash, so `\n` becomes "n", not a line break. The
  // number outside quotes and the literal that is never closed are dropped.
  EXPECT_EQ(issue::string_literals(R"(println!("total {}", 4.5); "a\"b\n" "open)"), (Lits{"total {}", "a\"bn"}));
  // The doubled backslash is one escape, so the quote after it does end the literal.
  EXPECT_EQ(issue::string_literals(R"(x = "é\\";)"), (Lits{"é\\"}));
  // The hashes go but the blank after them becomes the leading dash. Punctuation is removed, while
  // accented letters, underscores and hyphens stay.
  EXPECT_EQ(issue::slug("## what's new? (été) a_b-c"), "-whats-new-été-a_b-c");
  EXPECT_EQ(issue::slug("setup"), "setup");
  // The name is the word right after the keyword, so `static mut COUNT` gives "mut", while `const
  // fn` looks past to the function's name. Commented lines, a keyword with nothing after it and
  // words that merely contain one, such as `function`, give none.
  struct Case {
    std::string line;
    std::optional<std::string> name;
  } names[] = {
      {"pub const fn parse(", "parse"},
      {"static mut COUNT: usize = 0;", "mut"},
      {"// fn old()", std::nullopt},
      {"   // const X: u8 = 1;", std::nullopt},
      {"fn names() -> Vec<String> {", "names"},
      {"const fn", std::nullopt},
      {"fn", std::nullopt},
      {"let function = 1;", std::nullopt},
      {"pub(crate) fn größe() {", "größe"},
  };
  for (const auto& c : names) EXPECT_EQ(issue::defined_name(c.line), c.name) << c.line;
}

TEST(QuorbDelegateIssue, FixedOffsetPatterns) {
  // An excerpt line begins with a number column, which is not code. A fixed offset is a non-zero
  // number before " + ", or inside `.skip(...)` or `.nth(...)`. `(2 + i)` counts but `[2 + i]`,
  // `2+ b` and `_2 + b` do not. Later candidates still count: `skip(0)` is passed over and
  // `skip(07)` matches, and a match on the second excerpt line is found too.
  struct Case {
    std::string excerpt;
    bool fixed;
  } cases[] = {
      {"   42     let idx = (2 + i) * width;", true},
      {"   42     let row = lines[2 + i];", false},
      {"   42     iter.skip(1)", true},
      {"   42     iter.skip(0)", false},
      {"   42     lines[i + 1]", false},
      {"   42     let a = 3 + b;", true},
      {"   42     let a = 0 + b;", false},
      {"   42     let a = _2 + b;", false},
      {"   42     let a = (2+ b;", false},
      {"   41     x\n   42     v.nth(12)?", true},
      {"   42     v.nth() v.nth(x) v.skip(3", false},
      {"   42     v.skip(0) v.skip(07)", true},
      {"3 + x", true},  // shorter than the number column: read whole
      {"é + 2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(issue::fixed_offset(c.excerpt), c.fixed) << c.excerpt;
}

TEST(QuorbDelegateIssue, EditedLinesCoverEachHunk) {
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(issue::edited_lines("+++ b/a.rs\n@@ -10,2 +10,0 @@\n+++ b/b.rs\n@@ -3 +4,3 @@\n+x\n+y\n+z\n"),
            (Pairs{{"a.rs", 10}, {"b.rs", 4}, {"b.rs", 5}, {"b.rs", 6}}));
  // An unreadable start is recorded as 0, and hunks before any file header get an empty file name.
  EXPECT_EQ(issue::edited_lines("@@ -1 +q @@\n@@ -1 +5 @@\n+a\n"), (Pairs{{"", 0}, {"", 5}}));
  // A forged count cannot ask for more lines than the diff holds.
  EXPECT_EQ(issue::edited_lines("+++ b/a.rs\n@@ -1 +1,18446744073709551615 @@\n+a\n+b\n@@ -9 +9,900 @@\n+++ b/c\n+x\n"),
            (Pairs{{"a.rs", 1}, {"a.rs", 2}, {"a.rs", 9}}));
  EXPECT_TRUE(issue::edited_lines("").empty());
}

TEST(QuorbDelegateIssue, UnsourcedFiguresAreLookedUpOnceAtHead) {
  IssueRepo r;
  // Committed first, so 12 and 1.2.3 can be found at HEAD and are not reported below.
  put(r.repo / "data.txt", "price 12 and ratio 1.2.3\n");
  r.commit();
  // Of these figures only 3.5 is reported. "build2.1" is part of a word, and the last two sit in a
  // code span and an address, which are removed before the search.
  put(r.repo / "README.md",
      "Costs rose to $12 and 3.5% (see build2.1).\nVersion 1.2.3.\nAgain 3.5 and `9.9` and http://x/7.7\n");
  // Repeats 3.5 from the README; the figure is still reported once, against the file where it
  // appeared first.
  put(r.repo / "notes.md", "Also 3.5 here.\n");
  // In Rust files only text inside string literals is read, so 8.25 is reported and the argument
  // 4.5 is not.
  put(r.repo / "src/lib.rs", "fn f() { println!(\"total {} is 8.25\", 4.5); }\n");
  put(r.repo / "other.txt", "6.5\n");
  // The changes are staged but not committed. The lookup at HEAD therefore can't find a figure in
  // the very text that introduces it.
  const std::string diff = r.staged_diff();
  EXPECT_EQ(issue::unsourced_figures(r.repo, diff),
            (std::vector<std::string>{
                "README.md: the figure \"3.5\" appears nowhere else in the repository; cite the file it comes from "
                "and quote it exactly, or remove it",
                "src/lib.rs: the figure \"8.25\" appears nowhere else in the repository; cite the file it comes from "
                "and quote it exactly, or remove it"}));
  // Without git on PATH every figure is reported.
  test_support::EnvGuard no_git("PATH", "/nonexistent");
  EXPECT_EQ(issue::unsourced_figures(r.repo, "+++ b/a.md\n+$5 only\n").size(), 1u);
}

TEST(QuorbDelegateIssue, BrokenLinksResolveFromTheMarkdownFile) {
  IssueRepo r;
  // The file exists, so its link is reported for lying outside the repository, not for being
  // absent.
  put(r.dir.path() / "outside.md", "# Out\n");
  put(r.repo / "docs/guide.md", "# Guide\n\n## Setup\nbody\n");
  // Invalid UTF-8: a link to a heading in this file is not reported.
  put(r.repo / "docs/bad.md", "# \xFF\n");
  fs::create_directories(r.repo / "sub");
  put(r.repo / "sub/page.md", "x\n");
  // README.md appears only in the diff and is not on disk, so its own "#guide" link has no file to
  // read. Links with a scheme, the empty link and the one with no closing bracket are passed over,
  // as is the link in a Rust file.
  const std::string diff =
      "+++ b/README.md\n"
      "@@ -0,0 +1,4 @@\n"
      "+[Guide](docs/guide.md#setup) [bad](docs/guide.md#Setup) [gone](docs/none.md) [out](../outside.md)\n"
      "+[mail](mailto:a) [spec](proto://x) [empty]() [self](#guide) [t](docs/bad.md#x) [open](docs/x.md\n"
      "+++ b/sub/page.md\n"
      "@@ -0,0 +1 @@\n"
      "+[up](../docs/guide.md#guide) [here](#nothing)\n"
      "+++ b/src/lib.rs\n"
      "+[rs](nowhere.md)\n";
  // Reports follow the order of the diff. Heading anchors are case-sensitive: "#setup" is found
  // and "#Setup" is not. In sub/page.md, "../docs/guide.md" resolves from `sub`, so it is
  // accepted.
  EXPECT_EQ(issue::broken_links(r.repo, diff),
            (std::vector<std::string>{
                "README.md: the link `docs/guide.md#Setup` names a heading the file doesn't have",
                "README.md: the link `docs/none.md` points at a file that doesn't exist",
                "README.md: the link `../outside.md` points outside the repository",
                "README.md: the link `#guide` points at a file that doesn't exist",
                "sub/page.md: the link `#nothing` names a heading the file doesn't have",
            }));
}

TEST(QuorbDelegateIssue, GrownListsNameTheDefinitionAboveTheHunk) {
  test_support::TempDir dir;
  put(dir / "src/names.rs",
      "// fn commented()\nfn names() -> Vec<String> {\n    vec![\n        \"a\".to_owned(),\n        LIMIT,\n"
      "        \"b\".to_owned(),\n    ]\n}\nconst fn other() {}\n");
  const std::string diff =
      "+++ b/src/names.rs\n@@ -5,0 +6 @@\n+        \"b\".to_owned(),\n@@ -4,0 +5 @@\n+        LIMIT,\n"
      "@@ -9 +9 @@ fn\n+    \"x\",\n+++ b/src/missing.rs\n@@ -1 +1 @@\n+    \"y\",\n"
      "+++ b/README.md\n@@ -1 +1 @@\n+  \"z\",\n";
  EXPECT_EQ(issue::grown_lists(dir.path(), diff), (std::vector<std::string>{"names", "other"}));
}

}  // namespace

namespace {

// A Rust checkout whose `issue::parse` returns a list the change extends, used on
// line 100 of a 200-line file.
struct StaleRepo : IssueRepo {
  explicit StaleRepo(const std::string& use_line, const std::string& near_use = "    let n = 1;") {
    put(repo / "src/issue.rs",
        "// helpers\n\npub fn parse(text: &str) -> Vec<String> {\n    vec![\n        \"a\".to_owned(),\n    ]\n}\n");
    std::string user;
    for (int n = 1; n <= 200; ++n) {
      user += n == 100 ? use_line : n == 95 ? near_use : "    // line " + std::to_string(n);
      user += "\n";
    }
    put(repo / "src/user.rs", user);
    std::string small = "fn small() {\n";
    for (int n = 2; n <= 12; ++n) small += n == 5 ? "    issue::parse(\"x\");\n" : "    // .\n";
    put(repo / "src/small.rs", small);
    // The base must be committed before the list grows; otherwise the staged diff would show whole
    // new files, not one added item.
    commit();
    put(repo / "src/issue.rs",
        "// helpers\n\npub fn parse(text: &str) -> Vec<String> {\n    vec![\n        \"a\".to_owned(),\n"
        "        \"b\".to_owned(),\n    ]\n}\n");
    delegate_fixture::git(repo, {"add", "-A"});
  }
};

TEST(QuorbDelegateIssue, ExcerptsShowTheLinesAroundEachUse) {
  StaleRepo r("    let v = issue::parse(s)[1];");
  // The file of the definition comes first; with 20 bare hits only qualified ones count.
  put(r.repo / "src/issue.rs", test_support::read_text(r.repo / "src/issue.rs") + "fn caller() { parse(\"y\"); }\n");
  std::string many;
  // Twenty unqualified calls make `parse` too common a word for bare matches to count.
  for (int n = 0; n < 20; ++n) many += "fn f" + std::to_string(n) + "() { parse(\"z\"); }\n";
  EXPECT_EQ(issue::uses(r.repo, "src/issue.rs", "parse"),
            (std::vector<issue::Use>{{"src/issue.rs", 9}, {"src/small.rs", 5}, {"src/user.rs", 100}}));
  put(r.repo / "src/many.rs", many);
  // The new file has to be added before the search takes it into account.
  delegate_fixture::git(r.repo, {"add", "-A"});
  EXPECT_EQ(issue::uses(r.repo, "src/issue.rs", "parse"),
            (std::vector<issue::Use>{{"src/small.rs", 5}, {"src/user.rs", 100}}));
  // A stem beginning with "-" is searched as text, not read as an option.
  put(r.repo / "src/odd.rs", "fn g() { ( -v::parse(1)); }\n");
  delegate_fixture::git(r.repo, {"add", "-A"});
  // The path's stem is "-v", so the text searched for is `-v::parse`.
  EXPECT_EQ(issue::uses(r.repo, "src/-v.rs", "parse"), (std::vector<issue::Use>{{"src/odd.rs", 1}}));
  // Taken out of the index and then off the disk, so the excerpts below are not affected by it.
  delegate_fixture::git(r.repo, {"rm", "-q", "--cached", "src/odd.rs"});
  fs::remove(r.repo / "src/odd.rs");
  const std::vector<issue::Excerpt> found = issue::excerpts(r.repo);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "src/small.rs");
  EXPECT_EQ(found[0].name, "parse");
  EXPECT_EQ((std::array{found[0].line, found[0].from, found[0].to}), (std::array<std::uint64_t, 3>{5, 1, 12}));
  EXPECT_TRUE(found[0].text.starts_with("    1 fn small() {\n    2     // .\n")) << found[0].text;
  EXPECT_EQ((std::array{found[1].line, found[1].from, found[1].to}), (std::array<std::uint64_t, 3>{100, 80, 110}));
  EXPECT_TRUE(found[1].text.starts_with("   80     // line 80\n")) << found[1].text;
  EXPECT_TRUE(found[1].text.ends_with("  110     // line 110")) << found[1].text;
}

// A loopback Orwick answering every `depends_N` with one probability.
struct StaleOrwick {
  explicit StaleOrwick(double p)
      : server([this, p](const test_support::HttpRequest& request) {
          asked.push_back(request.body);
          test_support::HttpReply reply;
          reply.status = 200;
          reply.body = R"({"model":"orwick-1.13.0","usage":{"input_tokens":10,"output_tokens":1},"answers":{)";
          // Counts upwards from `depends_1` until a name is not in the request, so the reply has
          // as many answers as there were questions.
          for (std::size_t k = 1; request.body.find("depends_" + std::to_string(k)) != std::string::npos; ++k) {
            if (k > 1) reply.body += ",";
            reply.body += R"("depends_)" + std::to_string(k) + R"(":{"type":"noul","noul":)" + std::to_string(p) + "}";
          }
          reply.body += "}}";
          return reply;
        }) {
    auto made = orwick::client::Client::create(
        orwick::config::Config().api_key("sk-test-key").base_url(server.base()).clock(clock));
    // A non-fatal check, because gtest's fatal ones return from the function and can't be used in
    // a constructor. The test below guards the dereference instead.
    EXPECT_TRUE(made.has_value());
    if (made) client = std::make_shared<const orwick::client::Client>(std::move(*made));
  }
  // Declared before `server`, whose handler writes to it, so the list exists before the server
  // starts and is destroyed after it.
  std::vector<std::string> asked;
  platform::clock::ManualClock clock;
  test_support::HttpServer server;
  std::shared_ptr<const orwick::client::Client> client;
};

// `where` is "path:line". `reason` is either the probability to two decimals or the fixed-offset
// explanation.
std::string stale_problem(std::string_view where, std::string_view reason) {
  return fmt::format(
      "{} depends on the number or positions of what `parse` produces, and the change alters them ({}); update that "
      "code to match and add an assertion that calls it and checks the selected line holds a data row's content, not "
      "only its index",
      where, reason);
}

TEST(QuorbDelegateIssue, StaleDependentsAskOrwickAndReadFixedOffsets) {
  const std::string offset_reason = "the change adds items to what it returns, and this code uses a fixed offset";
  // A probability of 0.5 is already reported and 0.49 is not. A fixed offset near the use is
  // reported even with Orwick off, and its reason replaces the probability: at 0.9, small.rs cites
  // Orwick while user.rs cites the offset.
  struct Case {
    std::string near_use;
    std::optional<double> p;  // none: Orwick off
    std::vector<std::string> problems;
  } cases[] = {
      {"    let n = 1;",
       0.5,
       {stale_problem("src/small.rs:5", "Orwick 0.50"), stale_problem("src/user.rs:100", "Orwick 0.50")}},
      {"    let n = 1;", 0.49, {}},
      {"    let n = 1;", std::nullopt, {}},
      {"    let row = (2 + i) * width;",
       0.9,
       {stale_problem("src/small.rs:5", "Orwick 0.90"), stale_problem("src/user.rs:100", offset_reason)}},
      {"    let row = it.skip(1);", std::nullopt, {stale_problem("src/user.rs:100", offset_reason)}},
  };
  for (const auto& c : cases) {
    StaleRepo r("    let v = issue::parse(s);", c.near_use);
    std::optional<StaleOrwick> orwick;
    // Built in place because the server's handler holds a pointer to this object, which must not
    // move.
    if (c.p) orwick.emplace(*c.p);
    // With Orwick off, each of the two uses still leaves one recorded step.
    const quorb_delegate::record::Recorder recorder;
    // A null client means nothing is asked, and only the fixed-offset reading can report a
    // problem.
    EXPECT_EQ(issue::stale_dependents(r.repo, orwick ? orwick->client : nullptr, recorder), c.problems) << c.near_use;
    if (orwick) {
      // Both uses go into a single request, numbered in excerpt order, so user.rs is `u2`.
      ASSERT_EQ(orwick->asked.size(), 1u);
      EXPECT_NE(orwick->asked[0].find("Does the code in `uses.u2` depend on how many items"), std::string::npos);
      // The excerpt travels inside a JSON string, so its line break appears as a backslash and
      // "n".
      EXPECT_NE(orwick->asked[0].find("src/user.rs:100 uses `parse`\\n   80 "), std::string::npos);
    }
    // The ask is one invocation (start, decision, end), then one reading per probability.
    EXPECT_EQ(recorder.steps().size(), c.p ? 5u : 2u);
  }
}

TEST(QuorbDelegateIssue, StaleDependentsSkipUsesTheChangeEditsOrAsserts) {
  StaleOrwick orwick(0.9);
  StaleRepo r("    let v = issue::parse(s);");
  // small.rs is edited inside its use's window; user.rs's use is exercised by a new assertion.
  std::string small = test_support::read_text(r.repo / "src/small.rs");
  small.replace(small.find("    // ."), 8, "    // edited");
  put(r.repo / "src/small.rs", small);
  put(r.repo / "tests/it.rs", "#[test]\nfn t() { assert_eq!(parse(x), 3); }\n");
  delegate_fixture::git(r.repo, {"add", "-A"});
  // Shows that the uses are found, so the empty result below comes from skipping them and not from
  // an empty search.
  ASSERT_EQ(issue::excerpts(r.repo).size(), 3u);
  const quorb_delegate::record::Recorder recorder;
  EXPECT_EQ(issue::stale_dependents(r.repo, orwick.client, recorder), std::vector<std::string>{});
  // At 0.9 Orwick would have reported what it was asked about; skipped uses must not reach it or
  // leave a recorded step.
  EXPECT_TRUE(orwick.asked.empty());
  EXPECT_TRUE(recorder.steps().empty());
}

TEST(QuorbDelegateIssue, ReviewRequestText) {
  // The diff ends with its own newline and another is added before the closing fence, hence the
  // blank line there.
  EXPECT_EQ(issue::review_request(7, {"a.md: one", "the b tests fail"}, "diff --git a b\n+x\n"),
            "# Fix these problems in the change for issue #7 before it lands\n\n"
            "The host found them by running the tests and checking the diff; fix each one, then run the failing "
            "tests again.\n\n- a.md: one\n- the b tests fail\n\n## The diff\n\n```diff\ndiff --git a b\n+x\n\n```\n");
  // With no problems and no diff the headings and fences remain, with nothing between them.
  EXPECT_EQ(issue::review_request(0, {}, ""),
            "# Fix these problems in the change for issue #0 before it lands\n\n"
            "The host found them by running the tests and checking the diff; fix each one, then run the failing "
            "tests again.\n\n\n\n## The diff\n\n```diff\n\n```\n");
  const std::string long_diff(20'000, 'd');
  // A 20000-character diff is cut to its first 14000, and an ellipsis marks the cut.
  EXPECT_NE(
      issue::review_request(1, {}, long_diff).find("```diff\n" + std::string(14'000, 'd') + "\xE2\x80\xA6\n```\n"),
      std::string::npos);
  IssueRepo r;
  put(r.repo / "a.txt", "one\n");
  r.commit();
  put(r.repo / "a.txt", "two\n");
  delegate_fixture::git(r.repo, {"add", "-A"});
  // The request takes its diff from the repository's staged change, so the edit must be added
  // first.
  EXPECT_NE(issue::fix_request(r.repo, 3, {"p"}).find("```diff\ndiff --git a/a.txt b/a.txt\n"), std::string::npos);
  // Keeps the last two characters, counting "é" as one although it takes two bytes. The expected
  // string is split because a "d" right after `\xA6` would be read as part of the hex escape.
  EXPECT_EQ(quorb_delegate::judge::clip_tail("abcdé", 2), "\xE2\x80\xA6"
                                                          "dé");
  // Text exactly at the limit is returned unchanged, with no ellipsis.
  EXPECT_EQ(quorb_delegate::judge::clip_tail("ab", 2), "ab");
}

}  // namespace
