/*
 * Exercises a folder of Markdown entry files from end to end: reading and loading it, seeding it
 * with the bundled entries, locking it for one writer, and editing, archiving and creating single
 * files. Entries are built as text by entry_file, put on disk through a TempDir, and read back
 * with Base::read, which returns the usable entries next to a list of problems, or with
 * Base::load, which turns those problems into one error. Expected messages are mostly compared as
 * whole strings, so rewording an error or changing a limit in the library breaks tests here. The
 * process environment is the one state that outlives a temporary folder, and DefaultPaths changes
 * it only through guards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/knowledge.h"
#include "knowledge/write.h"
#include "platform/clock.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace knowledge {
// Problems print as they display, in every test of this suite.
void PrintTo(const Problem& problem, std::ostream* out) { *out << problem.display(); }
}  // namespace knowledge

namespace {

namespace fs = std::filesystem;
using knowledge::Base;
using knowledge::Problem;
using test_support::EnvGuard;
using test_support::TempDir;

// The id goes into the title as well, and the version is fixed at 1, which with_version below
// relies on when it searches for "version: 1". The body is inserted byte for byte, so a test can
// pass invalid UTF-8 through it.
std::string entry_file(std::string_view id, std::string_view status = "admitted", std::string_view body = "Body.") {
  return fmt::format(
      "---\nid: {}\nversion: 1\nkind: method\ntitle: Title of {}\nsummary: >-\n  A summary.\ntags: [a]\n"
      "applies_when: >-\n  Always.\nstatus: {}\nauthor: curator\nprovenance:\n  written_from:\n    - reference\n"
      "  cites:\n    - https://example.com\nevidence: []\n---\n\n{}\n",
      id, id, status, body);
}

// Keeps the order of base.entries, so comparing the result checks the order of the entries and not
// just which ones are there.
std::vector<std::string> ids(const Base& base) {
  std::vector<std::string> out;
  for (const auto& e : base.entries) out.push_back(e.id);
  return out;
}

TEST(Base, ReadsEntriesInFileNameOrderAndReportsEveryBadFile) {
  TempDir dir;
  // Written before a.md, so a result in order of creation would differ from the expected one.
  dir.write("b.md", entry_file("b"));
  // Neither this candidate nor the withdrawn c.d is filtered out below: read keeps entries of
  // every status used here, and choosing by status is left to load.
  dir.write("a.md", entry_file("a", "candidate"));
  dir.write("c.d.md", entry_file("c.d", "withdrawn"));
  // This file and the next four are neither entries nor problems: a README, another extension, an
  // extension in capitals, a suffix after .md, and a bare .md with no name before it.
  dir.write("README.md", "not an entry");
  dir.write("notes.txt", "not an entry");
  dir.write("notes.MD", "not an entry");
  dir.write("x.md.bak", "not an entry");
  dir.write(".md", "not an entry");
  // Carries the id a a second time, yet no duplicate is expected, because reading the folder
  // doesn't take in versions/.
  dir.write("versions/a.v1.md", entry_file("a"));
  dir.write("broken.md", "no front matter");
  // A wrong file name alone doesn't cost the entry its place: e is still in the result, next to
  // the problem about its name. The file twice.md has a wrong name and a taken id, so it yields
  // two problems and no second b.
  dir.write("misnamed.md", entry_file("e"));
  dir.write("twice.md", entry_file("b"));
  // The byte 0xE9 would begin a three-byte sequence in UTF-8, but a newline follows it here, so
  // the text is invalid.
  dir.write("latin1.md", entry_file("latin", "admitted", "caf\xe9"));
  fs::create_directory(dir / "folder.md");
  // Opening a FIFO for reading normally blocks until a writer turns up, so a reader that opened it
  // like a plain file would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  // A file far larger than any entry is refused without being read whole.
  {
    const int fd = ::open((dir / "huge.md").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 104857600 bytes without writing any data, 25 times the limit of
    // 4194304 bytes that the expected message names.
    ASSERT_EQ(::ftruncate(fd, 100 * 1024 * 1024), 0);
    ::close(fd);
  }
  const Base::Read read = Base::read(dir.path());
  EXPECT_EQ(ids(read.base), (std::vector<std::string>{"a", "b", "c.d", "e"}));
  // Eight problems from seven files, ordered by file name; for twice.md the problem with the name
  // comes before the one with the id.
  const std::vector<Problem> expected = {
      {"broken.md", "the file doesn't start with a --- line"},
      {"folder.md", "can't read the file: it is a directory"},
      {"huge.md", "can't read the file: it is larger than 4194304 bytes"},
      {"latin1.md", "can't read the file: it is not valid UTF-8"},
      {"misnamed.md", "the file must be named e.md"},
      {"pipe.md", "can't read the file: not a regular file"},
      {"twice.md", "the file must be named b.md"},
      {"twice.md", "the id b is used by another file"},
  };
  EXPECT_EQ(read.problems, expected);
  EXPECT_EQ(read.problems.front().display(), "broken.md: the file doesn't start with a --- line");

  // One bad file is enough for load to refuse the whole folder, even though four entries could be
  // read. The error counts all eight problems but spells out just the first, then repeats its file
  // as a full path in the advice.
  auto loaded = Base::load(dir.path(), true);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), knowledge::Error::Kind::Invalid);
  EXPECT_EQ(loaded.error().message(),
            fmt::format("the knowledge base in {0} has 8 problems; the first is broken.md: the file "
                        "doesn't start with a --- line. Fix or remove {0}/broken.md; kb lint lists "
                        "every problem",
                        dir.path().string()));
}

// A problem and the advice name the file as the file system spells it: a name
// that is not UTF-8 is written with its stray bytes escaped, as the shell's $'...'
// reads it, so that the file can be found and two such names never read as one.
TEST(Base, TheFileToMendIsNamedAsItIsSpelt) {
  TempDir dir;
  // The bytes 0xFE and 0xFF occur in no valid UTF-8 text. The apostrophe is there because it has
  // to be escaped too once the name stands inside $'...'.
  dir.write("it's \xfe.md", "no front matter");
  dir.write("it's \xff.md", "no front matter");
  const Base::Read read = Base::read(dir.path());
  ASSERT_EQ(read.problems.size(), 2u);
  // With the C++ escapes undone this is $'it\'s \xfe.md': the apostrophe gets a backslash and the
  // stray byte becomes four plain characters. The 0xFE name sorts before the 0xFF one.
  EXPECT_EQ(read.problems[0].at, "$'it\\'s \\xfe.md'");
  EXPECT_EQ(read.problems[1].at, "$'it\\'s \\xff.md'");
  auto loaded = Base::load(dir.path(), true);
  ASSERT_FALSE(loaded.has_value());
  // The problem quotes just the file name, while the advice quotes the whole path, so there the $'
  // opens before the folder.
  EXPECT_EQ(loaded.error().message(),
            fmt::format("the knowledge base in {0} has 2 problems; the first is $'it\\'s \\xfe.md': the file doesn't "
                        "start with a --- line. Fix or remove $'{0}/it\\'s \\xfe.md'; kb lint lists every problem",
                        dir.path().string()));
}

TEST(Base, ALargeBaseReadsInNameOrderWhateverThreadReadIt) {
  TempDir dir;
  std::vector<std::string> expected;
  for (int i = 0; i < 700; ++i) {
    // Padding to four digits makes the order by name equal the order by number; unpadded, e10
    // would sort before e9.
    const std::string id = fmt::format("e{:04}", i);
    // The files 7, 107 and so on up to 607 are broken: 7 of the 700, which leaves 693 expected
    // ids.
    dir.write(id + ".md", i % 100 == 7 ? "broken" : entry_file(id));
    if (i % 100 != 7) expected.push_back(id);
  }
  // Sorts right after e0100.md, because '.' comes before 'x', so e0100.md keeps the id. This one
  // file adds two problems to the seven broken ones, which makes the nine checked below.
  dir.write("e0100x.md", entry_file("e0100"));
  const Base::Read read = Base::read(dir.path());
  EXPECT_EQ(ids(read.base), expected);
  ASSERT_EQ(read.problems.size(), 9u);
  EXPECT_EQ(read.problems[0], (Problem{"e0007.md", "the file doesn't start with a --- line"}));
  EXPECT_EQ(read.problems[1], (Problem{"e0100x.md", "the file must be named e0100.md"}));
  EXPECT_EQ(read.problems[2], (Problem{"e0100x.md", "the id e0100 is used by another file"}));
  EXPECT_EQ(read.problems[3], (Problem{"e0107.md", "the file doesn't start with a --- line"}));
  // Index 8 is the last problem. Finding e0607.md there, with e0107.md at index 3, shows that the
  // problems are in name order too and not in the order in which the files were finished.
  EXPECT_EQ(read.problems[8], (Problem{"e0607.md", "the file doesn't start with a --- line"}));
}

TEST(Base, SameIdInTwoFilesKeepsTheFirstByName) {
  TempDir dir;
  // The file that comes first by name wins the id even though it is the misnamed one; b.md, whose
  // name fits, is the one reported as a duplicate. One entry is left and each file has one
  // problem.
  dir.write("a.md", entry_file("b"));
  dir.write("b.md", entry_file("b"));
  const Base::Read read = Base::read(dir.path());
  EXPECT_EQ(ids(read.base), std::vector<std::string>{"b"});
  EXPECT_EQ(read.problems, (std::vector<Problem>{{"a.md", "the file must be named b.md"},
                                                 {"b.md", "the id b is used by another file"}}));
}

TEST(Base, EmptyAndMissingDirectories) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  auto empty = Base::read(dir / "empty");
  EXPECT_TRUE(empty.base.entries.empty());
  EXPECT_TRUE(empty.problems.empty());
  // An empty folder is a valid base without entries, unlike a missing one, which is a problem.
  EXPECT_TRUE(Base::load(dir / "empty", false).has_value());

  const fs::path missing = dir / "missing";
  auto read = Base::read(missing);
  ASSERT_EQ(read.problems.size(), 1u);
  // No single file is at fault here, so the problem is placed at the directory itself, with its
  // full path.
  EXPECT_EQ(read.problems[0].at, missing.string());
  EXPECT_EQ(read.problems[0].message, "can't read the directory: No such file or directory (os error 2)");
  auto loaded = Base::load(missing, false);
  ASSERT_FALSE(loaded.has_value());
  // The count reads "1 problem" in the singular, and the advice to fix or remove a file is absent,
  // since the problem concerns the folder.
  EXPECT_EQ(loaded.error().message(),
            fmt::format("the knowledge base in {0} has 1 problem; the first is {0}: can't read the "
                        "directory: No such file or directory (os error 2)",
                        missing.string()));
}

TEST(Base, LoadKeepsAdmittedAndOnRequestCandidates) {
  TempDir dir;
  dir.write("a.md", entry_file("a", "admitted"));
  dir.write("b.md", entry_file("b", "candidate"));
  dir.write("c.md", entry_file("c", "withdrawn"));
  // With false, just the admitted entry stays. With true, candidates join it, while the withdrawn
  // c is left out of both results.
  EXPECT_EQ(ids(*Base::load(dir.path(), false)), std::vector<std::string>{"a"});
  const Base all = *Base::load(dir.path(), true);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(all.get("b"), nullptr);
  // Lookup by id is case-sensitive, and an id that isn't there gives a null pointer, so callers
  // have to check the result.
  EXPECT_EQ(all.get("B"), nullptr);
}

TEST(Base, ProblemJsonForms) {
  const Problem problem{"x.md", "bad"};
  // Comparing the dumped text fixes the order of the keys as well: `at` comes before `message`.
  EXPECT_EQ(knowledge::to_json(problem).dump(), R"({"at":"x.md","message":"bad"})");
  // Reading is looser than writing: the keys may come in either order, and the unknown key z is
  // ignored.
  EXPECT_EQ(*knowledge::problem_from_json(nlohmann::ordered_json::parse(R"({"message":"bad","at":"x.md","z":1})")),
            problem);
  // A two-element array is accepted as well, with its values taken by position: first `at`, then
  // `message`.
  EXPECT_EQ(*knowledge::problem_from_json(nlohmann::ordered_json::parse(R"(["x.md","bad"])")), problem);
  EXPECT_EQ(knowledge::problem_from_json(nlohmann::ordered_json::parse(R"({"at":"x"})")).error(),
            "missing field `message`");
}

TEST(Base, DefaultPaths) {
  TempDir home;
  // Both default paths are built from HOME, so it points at a temporary folder for the whole test.
  EnvGuard h("HOME", home.path().string());
  {
    EnvGuard k("VELQUARINE_KNOWLEDGE", std::nullopt);
    EXPECT_EQ(knowledge::default_dir(), home.path() / ".velquarine/knowledge/entries");
  }
  {
    // A variable that is set but empty counts as unset and gives the same default; otherwise the
    // folder would be an empty path.
    EnvGuard k("VELQUARINE_KNOWLEDGE", "");
    EXPECT_EQ(knowledge::default_dir(), home.path() / ".velquarine/knowledge/entries");
  }
  EnvGuard k("VELQUARINE_KNOWLEDGE", "relative/kb");
  // A path from the variable is returned as given: a relative one is not joined to HOME or made
  // absolute.
  EXPECT_EQ(knowledge::default_dir(), fs::path("relative/kb"));
  // The cache stays under HOME although VELQUARINE_KNOWLEDGE is still set at this point; that
  // variable moves the entries folder alone.
  EXPECT_EQ(knowledge::default_cache(), home.path() / ".velquarine/knowledge/embeddings.json");
}

TEST(Seeding, WritesEachMissingSeedWholeAndNeverReplacesAFile) {
  TempDir dir;
  // Neither deep nor kb exists yet, so seeding has to create the parent folders as well.
  const fs::path kb = dir / "deep/kb";
  ASSERT_TRUE(knowledge::seed_bundled(kb).has_value());
  const auto seeds = knowledge::seeds();
  std::size_t files = 0;
  for (const auto& item : fs::directory_iterator(kb)) files += item.is_regular_file();
  EXPECT_EQ(files, seeds.size());
  // Pins the number of bundled entries, so adding or removing one means changing this number too.
  EXPECT_EQ(seeds.size(), 154u);
  for (const auto& seed : seeds) ASSERT_EQ(test_support::read_text(kb / seed.name), seed.text) << seed.name;

  // Puts the first five seed names into different states before seeding again: missing, a link to
  // a file, edited, a dangling link, and a folder. Just the missing one may be written.
  const fs::path first = kb / seeds[0].name;
  const fs::path second = kb / seeds[1].name;
  fs::remove(first);
  test_support::TempDir elsewhere;
  const fs::path outside = elsewhere.write("outside.md", "outside");
  fs::remove(second);
  fs::create_symlink(outside, second);
  const fs::path edited = kb / seeds[2].name;
  // The unnamed stream is destroyed at the end of this statement, so the new text is on disk
  // before the second seeding runs.
  std::ofstream(edited, std::ios::trunc) << "edited";
  // A name held by a link to nothing or by a folder is taken too.
  const fs::path dangling = kb / seeds[3].name;
  fs::remove(dangling);
  fs::create_symlink(elsewhere.path() / "nowhere.md", dangling);
  const fs::path folder = kb / seeds[4].name;
  fs::remove(folder);
  fs::create_directory(folder);
  ASSERT_TRUE(knowledge::seed_bundled(kb).has_value());
  EXPECT_TRUE(fs::is_symlink(dangling));
  // Opening the dangling link with plain creation would make the file it points to. That this path
  // still doesn't exist shows that nothing was written through the link.
  EXPECT_FALSE(fs::exists(elsewhere.path() / "nowhere.md"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(test_support::read_text(first), seeds[0].text);
  EXPECT_TRUE(fs::is_symlink(second));
  EXPECT_EQ(test_support::read_text(outside), "outside");
  EXPECT_EQ(test_support::read_text(edited), "edited");
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Counts every item, links and folders included, unlike the first count, which took regular
  // files alone. Each seed name is taken exactly once, so a leftover temporary file would push the
  // total above seeds.size().
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(kb)) ++entries;
  EXPECT_EQ(entries, seeds.size());
}

TEST(Seeding, ReportsAFolderItCannotCreate) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creation fails with "Not a
  // directory" and not with a missing path.
  const fs::path file = dir.write("file", "x");
  auto seeded = knowledge::seed_bundled(file / "kb");
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error().message(),
            fmt::format("can't create {}: Not a directory (os error 20)", (file / "kb").string()));
  EXPECT_EQ(seeded.error().kind(), knowledge::Error::Kind::Io);
  EXPECT_EQ(seeded.error().code(), std::errc::not_a_directory);
}

// ---- versions and writes ----

// One writer holds an entries folder at a time; holding it clears the temporary
// files that writers killed mid-write left, and only those.
TEST(Write, OneWriterHoldsTheFolderAndClearsWhatCrashedWritersLeft) {
  TempDir dir;
  TempDir outside;
  // The names that count as leftovers: a dot, an entry name ending in .md, then .tmp. and three
  // numbers; or a dot, an id and .harvest- with six characters. They are cleared in versions/ as
  // well.
  const std::vector<std::string> leftovers = {".a.md.tmp.4242.0.123", ".git.reflog-x.md.tmp.1.22.333",
                                              ".a.harvest-Ab3xZ9", "versions/.a.v2.md.tmp.7.0.9"};
  // Near misses that have to survive: two numbers instead of three, a letter among the numbers,
  // .txt for .md, no leading dot, five characters after harvest-, or a capital in the id.
  // Loosening the pattern would delete one of these.
  const std::vector<std::string> others = {
      "a.md",      ".a.md.tmp.4242.0", ".a.md.tmp.x.0.1",     ".a.txt.tmp.1.2.3", "a.md.tmp.1.2.3",
      "notes.tmp", ".a.harvest-short", ".Bad.harvest-abcdef", "versions/a.v1.md"};
  for (const auto& name : leftovers) dir.write(name, "cut");
  for (const auto& name : others) dir.write(name, "kept");
  const fs::path target = outside.write("target", "outside");
  // The name matches the pattern, but it is a symbolic link, so both the link and its target have
  // to stay.
  fs::create_symlink(target, dir / ".b.md.tmp.1.2.3");
  {
    // The lock lasts as long as this object, and the block around it sets the moment when it is
    // let go.
    auto held = knowledge::write::hold(dir.path());
    ASSERT_TRUE(held) << held.error().message();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / ".b.md.tmp.1.2.3"));
    EXPECT_EQ(test_support::read_text(target), "outside");

    // Meanwhile a second writer waits its turn, gives up saying so, and leaves the
    // holder's temporary file alone.
    dir.write(".a.md.tmp.99.0.1", "the holder's");
    // The second writer measures its wait on this clock, which lets the test check the full 30
    // seconds through clock.now().
    platform::clock::ManualClock clock;
    const auto start = clock.now();
    auto second = knowledge::write::hold(dir.path(), std::chrono::seconds(30), clock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), knowledge::Error::Kind::Busy);
    EXPECT_EQ(second.error().message(),
              fmt::format("another kb command is changing the entries in {}; nothing was changed. Try "
                          "again once it has finished",
                          dir.path().string()));
    EXPECT_GE(clock.now() - start, std::chrono::seconds(30));
    // Clearing comes only with holding the folder. A writer that cleared before it had the lock
    // would delete the file that the holder is still writing.
    EXPECT_TRUE(fs::exists(dir / ".a.md.tmp.99.0.1"));
  }
  // A timeout of zero is enough, since the first holder went out of scope. This hold clears the
  // file left above, which now belongs to nobody, and lets go itself at the end of the statement.
  EXPECT_TRUE(knowledge::write::hold(dir.path(), std::chrono::seconds(0))) << "let go with its holder";
  EXPECT_FALSE(fs::exists(dir / ".a.md.tmp.99.0.1"));
  // Holding doesn't create the folder: a missing one is an Io error, not Busy.
  auto missing = knowledge::write::hold(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), knowledge::Error::Kind::Io);
  EXPECT_EQ(missing.error().message(),
            fmt::format("can't lock {}: No such file or directory (os error 2)", (dir / "missing").string()));
}

TEST(Write, ReplacesOneKeyAndKeepsEverythingElse) {
  const std::string text =
      "---\r\nid: a\r\nstatus: admitted\r\nevidence:\r\n  - a\r\n  - b\r\nui: |\r\n  x\r\n---\r\n\r\nbody\r\n";
  // Replacing one key rewrites the line ends of the whole front matter to \n and drops the spaces
  // after the new value. What follows the closing --- keeps its \r\n, the blank line included.
  auto status = knowledge::write::replace_key(text, "status", "status: withdrawn  ");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "---\nid: a\nstatus: withdrawn\nevidence:\n  - a\n  - b\nui: |\n  x\n---\n\r\nbody\r\n");
  // The value of `evidence` covers its indented list lines, so they are replaced along with the
  // key. The item c: d gets quotes, because YAML would otherwise read it as a mapping.
  auto evidence = knowledge::write::set_evidence(*status, {"a", "b", "c: d"});
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(*evidence,
            "---\nid: a\nstatus: withdrawn\nevidence:\n  - a\n  - b\n  - \"c: d\"\nui: |\n  x\n---\n\r\nbody\r\n");
  // An empty list goes on the key's own line as [], which avoids a key with nothing under it,
  // which YAML would read as null.
  EXPECT_EQ(*knowledge::write::set_evidence(*evidence, {}),
            "---\nid: a\nstatus: withdrawn\nevidence: []\nui: |\n  x\n---\n\r\nbody\r\n");
  // A blank line after the key goes with it; a tab-indented line stays.
  EXPECT_EQ(*knowledge::write::replace_key("---\na: 1\n\n\tb\nc: 2\n---\n", "a", "a: 3"),
            "---\na: 3\n\tb\nc: 2\n---\n");
  // The key has to match in full: `tag` is not found in a header that has just `tags`.
  EXPECT_EQ(knowledge::write::replace_key("---\ntags: [a]\n---\n", "tag", "tag: x").error(),
            "the front matter has no `tag`");
  EXPECT_EQ(knowledge::write::replace_key("no header", "a", "a: 1").error(), "the file doesn't start with a --- line");
}

TEST(Write, VersionPathsAndToday) {
  EXPECT_EQ(knowledge::write::version_path("/kb", "a.b", 3), fs::path("/kb/versions/a.b.v3.md"));
  EXPECT_EQ(knowledge::write::version_path("/kb", "a", 0).filename(), "a.v0.md");
  // 1709208000 is noon UTC on 29 February 2024, so the date has to come out right on a leap day.
  const platform::clock::ManualClock leap(platform::clock::System::time_point(std::chrono::seconds(1709208000)));
  EXPECT_EQ(knowledge::write::today(leap), "2024-02-29");
  // Five seconds before the epoch is still 1969, but a time before 1970 gives the epoch's own
  // date.
  const platform::clock::ManualClock before(platform::clock::System::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(knowledge::write::today(before), "1970-01-01");
}

TEST(Write, ArchivesAndFindsTheNewestWaitingVersion) {
  TempDir dir;
  auto with_version = [](std::string id, int version) {
    std::string text = entry_file(id);
    // Replaces the 10 characters of "version: 1" at their first occurrence, which is in the front
    // matter, so the rest of the entry stays the same.
    text.replace(text.find("version: 1"), 10, "version: " + std::to_string(version));
    return text;
  };
  dir.write("a.md", with_version("a", 2));
  // Takes the very name under which version 2 of a will be archived; the archive call below has to
  // replace it.
  dir.write("versions/a.v2.md", "stale");
  dir.write("versions/a.v3.md", with_version("a", 3));
  // The file name says 5 and the entry inside says 4, which tells the two numbers apart: the path
  // found is this file's, but its version is reported as 4.
  dir.write("versions/a.v5.md", with_version("a", 4));
  // The highest number in the folder, yet it can't be parsed, so the search passes over it.
  dir.write("versions/a.v9.md", "broken");
  // Belongs to the id a.vx, although its name begins with "a.v" just like the versions of a.
  dir.write("versions/a.vx.v7.md", with_version("a.vx", 7));
  auto waiting = knowledge::write::pending(dir.path(), "a", 2);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->first, dir / "versions/a.v5.md");
  EXPECT_EQ(waiting->second.version, 4u);
  // Only an entry newer than the given version is waiting. The entry in a.v5.md is version 4,
  // which isn't above 4, so the number in the file name doesn't decide.
  EXPECT_FALSE(knowledge::write::pending(dir.path(), "a", 4).has_value());
  EXPECT_FALSE(knowledge::write::pending(dir / "nowhere", "a", 0).has_value());

  // The target name comes from the version inside a.md, here 2. The file is moved, not copied:
  // a.md is gone afterwards and the stale text is replaced.
  auto archived = knowledge::write::archive(dir.path(), "a");
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_EQ(*archived, dir / "versions/a.v2.md");
  EXPECT_FALSE(fs::exists(dir / "a.md"));
  EXPECT_EQ(test_support::read_text(*archived), with_version("a", 2));

  dir.write("b.md", "broken");
  // Without front matter there is no version to name the archive file by, so the call fails and
  // leaves b.md where it is.
  EXPECT_EQ(knowledge::write::archive(dir.path(), "b").error(),
            (dir / "b.md").string() + ": the file doesn't start with a --- line");
  EXPECT_TRUE(fs::exists(dir / "b.md"));
  EXPECT_EQ(knowledge::write::archive(dir.path(), "c").error(),
            "can't read " + (dir / "c.md").string() + ": No such file or directory (os error 2)");
}

TEST(Write, TemplateOfANewEntry) {
  auto text = knowledge::write::template_text("shell.quote-arguments", xp_ledger::entry::Kind::Slip, "Quote arguments",
                                              "curator");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "---\nid: shell.quote-arguments\nversion: 1\nkind: slip\ntitle: Quote arguments\nsummary: >-\n"
            "  TODO: one or two sentences: what the entry is about and when it applies.\ntags: []\n"
            "applies_when: >-\n  TODO: the code or state this entry bears on.\nstatus: candidate\nauthor: curator\n"
            "provenance:\n  written_from:\n    - reference\n  cites: []\nevidence: []\n---\n\n## Details\n\n"
            "TODO: the definitions, formulas, and a worked example.\n\n## How to check\n\n"
            "TODO: a property that tells the right form from the wrong one, with a runnable snippet.\n");
  EXPECT_TRUE(xp_ledger::entry::Entry::parse(*text).has_value());
  EXPECT_EQ(knowledge::write::template_text("Bad_Id", xp_ledger::entry::Kind::Slip, "t", "a").error(),
            "the id `Bad_Id` must be lowercase letters, digits, dots, and hyphens, starting with a letter");
  EXPECT_EQ(knowledge::write::template_text("a", xp_ledger::entry::Kind::Slip, "  ", "a").error(),
            "the title is empty");
  // Unquoted, YAML would drop the leading space, so the author is written in double quotes.
  EXPECT_NE(
      knowledge::write::template_text("a", xp_ledger::entry::Kind::Slip, "t", " lead")->find("author: \" lead\"\n"),
      std::string::npos);
}

TEST(Write, EntryWritesAreWholeAndNeverFollowALink) {
  TempDir dir;
  TempDir outside;
  const fs::path target = outside.write("target.md", "outside");
  fs::create_symlink(target, dir / "linked.md");
  // Writing through the link would change a file outside the folder, so write_entry fails with Io.
  // create_entry below fails with Exists instead, since the link already takes the name.
  auto refused = knowledge::write::write_entry(dir / "linked.md", entry_file("linked"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), knowledge::Error::Kind::Io);
  EXPECT_EQ(refused.error().message(),
            (dir / "linked.md").string() + " is a symbolic link; entry files are never written through one");
  EXPECT_EQ(test_support::read_text(target), "outside");
  auto created = knowledge::write::create_entry(dir / "linked.md", entry_file("linked"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), knowledge::Error::Kind::Exists);
  EXPECT_EQ(test_support::read_text(target), "outside");

  ASSERT_TRUE(knowledge::write::create_entry(dir / "a.md", entry_file("a", "candidate")).has_value());
  // create_entry never replaces a file, while write_entry on the next line does: a.md goes from
  // candidate to admitted.
  EXPECT_EQ(knowledge::write::create_entry(dir / "a.md", entry_file("a")).error().kind(),
            knowledge::Error::Kind::Exists);
  ASSERT_TRUE(knowledge::write::write_entry(dir / "a.md", entry_file("a")).has_value());
  EXPECT_EQ(test_support::read_text(dir / "a.md"), entry_file("a"));

  // A text the base would refuse to read is never written: not over a file, not in place of none.
  const std::string unreadable = entry_file("a", "admitted", "Body \xff.");
  const auto refusal = [&](std::string_view name, std::string_view why) {
    return fmt::format("the knowledge base would refuse {} ({}), so nothing was written", (dir / name).string(), why);
  };
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // Covers two stages at which reading can refuse a text: its bytes, and then the fields of its
  // front matter.
  for (const Case& c : {Case{unreadable, "can't read the file: it is not valid UTF-8"},
                        Case{"---\nid: a\n---\n", "`version` is missing or empty"}}) {
    auto written = knowledge::write::write_entry(dir / "a.md", c.text);
    ASSERT_FALSE(written) << c.why;
    EXPECT_EQ(written.error().kind(), knowledge::Error::Kind::Refused) << c.why;
    EXPECT_EQ(written.error().message(), refusal("a.md", c.why));
  }
  // Both refusals leave the earlier file whole, so the check comes before the file is touched.
  EXPECT_EQ(test_support::read_text(dir / "a.md"), entry_file("a"));
  auto refused_new = knowledge::write::create_entry(dir / "b.md", unreadable);
  ASSERT_FALSE(refused_new.has_value());
  EXPECT_EQ(refused_new.error().kind(), knowledge::Error::Kind::Refused);
  EXPECT_EQ(refused_new.error().message(), refusal("b.md", "can't read the file: it is not valid UTF-8"));
  EXPECT_FALSE(fs::exists(dir / "b.md"));
  // Joined to the folder unchecked, this id would name a path outside it; the rule for ids allows
  // no slash and asks for a letter first.
  auto escape = knowledge::entry_path(dir.path(), "../escape");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind(), knowledge::Error::Kind::Refused);
  EXPECT_EQ(escape.error().message(),
            "the id `../escape` must be lowercase letters, digits, dots, and hyphens, starting with a letter");
  // The length is given because a string built from the literal alone would end at the zero byte
  // and be the valid id "a".
  EXPECT_FALSE(knowledge::entry_path(dir.path(), std::string("a\0b", 3)).has_value());
}

}  // namespace
