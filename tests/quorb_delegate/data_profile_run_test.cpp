// The data profiler over real folders: the workspace walk, one run of the driver
// with its bounds, links and special files, and the columns shared across tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/shared.h"
#include "quorb_delegate/files.h"
#include "support/temp_dir.h"

namespace {

namespace dp = quorb_delegate::data_profile;
namespace fs = std::filesystem;

// A clock that moves on by `step` each time it is read, so that every bound and
// duration of a run is a count of readings.
class RunTestClock final : public platform::clock::Clock {
 public:
  explicit RunTestClock(std::chrono::milliseconds step) : step_(step) {}
  // The count goes up before it is used, so the first reading is one step and not zero.
  platform::clock::Time now() const override {
    return platform::clock::Time(std::chrono::duration_cast<platform::clock::Duration>(step_ * ++reads_));
  }
  platform::clock::System::time_point wall() const override { return {}; }
  // Returns at once without moving the clock, and timer() gives a null pointer, so this clock
  // suits only code that does nothing but read the time.
  bool sleep_until(platform::clock::Time, std::stop_token) const override { return true; }
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time>) const override { return nullptr; }

 private:
  std::chrono::milliseconds step_;
  // now() is const in the interface but has to count, hence mutable.
  mutable std::atomic<long> reads_{0};
};

std::vector<std::string> run_test_paths(const dp::Profile& profile) {
  std::vector<std::string> out;
  for (const dp::FileProfile& file : profile.files) out.push_back(file.path);
  return out;
}

// 46 bytes. The empty score in the second row and the NaN in the third cause the two findings that
// a test below expects; changing a byte changes the sizes and texts there.
constexpr std::string_view run_test_train = "id,name,score\n1,alpha,0.5\n2,beta,\n3,alpha,NaN\n";

TEST(DataProfileWalk, ListsFilesAndSkipsToolFolders) {
  test_support::TempDir dir;
  EXPECT_TRUE(quorb_delegate::files::workspace_files(dir.path()).empty());
  dir.write("b.csv", "x");
  dir.write("a/c.txt", "x");
  dir.write("node_modules/m.csv", "x");
  dir.write(".git/HEAD", "x");
  dir.write("sub/__pycache__/x.pyc", "x");
  dir.write(".hidden/h.csv", "x");
  // An empty folder must not be listed, since the walk returns files.
  fs::create_directories(dir / "target_folder");
  // A link to a folder is listed under its own name and not entered: a/c.txt must not come back as
  // linked/c.txt.
  fs::create_directory_symlink(dir / "a", dir / "linked");
  // The paths are sorted. A hidden folder is walked like any other, while .git, node_modules and
  // __pycache__ are left out by name.
  EXPECT_EQ(quorb_delegate::files::workspace_files(dir.path()),
            (std::vector<std::string>{".hidden/h.csv", "a/c.txt", "b.csv", "linked"}));
  // A root that doesn't exist gives an empty list, not an exception.
  EXPECT_TRUE(quorb_delegate::files::workspace_files(dir / "missing").empty());
}

TEST(DataProfileWalk, StopsAtFourThousandPaths) {
  test_support::TempDir dir;
  // The stream is a temporary, closed at the end of its statement, so the loop never holds more
  // than one file open.
  for (int i = 0; i < 4010; ++i) std::ofstream(dir / fmt::format("f{:05}", i)).put('x');
  EXPECT_EQ(quorb_delegate::files::workspace_files(dir.path()).size(), 4000u);
}

TEST(DataProfileRun, AFixtureWorkspace) {
  test_support::TempDir dir;
  dir.write("data/train.csv", run_test_train);
  dir.write("a/b.xlsx", "PK");
  // This file, the next three, .env, weird.data and the tables under data/.hidden and node_modules
  // must show up neither as profiled nor as skipped. Only a/b.xlsx is named as skipped, as a data
  // file that has no reader.
  dir.write("README.txt", "read me");
  dir.write("requirements-dev.txt", "gtest\n");
  dir.write("package.json", "{}");
  dir.write("main.py", "print(1)\n");
  dir.write("data/.hidden/x.csv", "a,b\n1,2\n");
  dir.write(".env", "A=1\n");
  dir.write("notes.txt", "2024-01-02 INFO start\nplain\n");
  dir.write("out.dat", "some words here\nand more words\n");
  dir.write("results", R"({"a": null})");
  dir.write("weird.data", "just words\n");
  dir.write("node_modules/x.csv", "a,b\n");
  // Nothing moves this clock, so each duration in the summary is 0 and the text can be compared in
  // full.
  platform::clock::ManualClock clock;
  const dp::Profile profile = dp::profile(dir.path(), dp::Params{}, clock);

  // The summary pins the order of files and keys. "results" has no extension and still comes out
  // as JSON, and out.dat as text.
  EXPECT_EQ(profile.summary().dump(),
            R"({"files":[)"
            R"({"path":"data/train.csv","kind":"csv","bytes":46,"whole":true,)"
            R"("findings":["1 empty fields in 1 columns","1 NaN values"],"ms":0},)"
            R"({"path":"notes.txt","kind":"text","bytes":28,"whole":true,"findings":[],"ms":0},)"
            R"({"path":"out.dat","kind":"text","bytes":31,"whole":true,"findings":[],"ms":0},)"
            R"({"path":"results","kind":"json","bytes":11,"whole":true,"findings":["1 null values"],"ms":0}],)"
            R"("skipped":[["a/b.xlsx","no reader for .xlsx in this build"]],"shared":null,"ms":0})");
  ASSERT_EQ(profile.files.size(), 4u);
  // The deviation divides by the number of values: for 1, 2 and 3 it is the square root of 2/3,
  // 0.8165. The score column has a single finite value, with its NaN and its empty field counted
  // apart. The head stops after three lines, the header included.
  EXPECT_EQ(profile.files[0].text,
            "The host profiled this data file by code before the session; nothing ran and nothing changed.\n"
            "data/train.csv: CSV table, 46 bytes; 3 rows × 3 columns, with a header row\n"
            "Notable: 1 empty fields in 1 columns; 1 NaN values\n"
            "Column \"id\": numeric, min 1, max 3, mean 2, standard deviation 0.8165\n"
            "Column \"name\": text, 2 distinct (most common \"alpha\" ×2, \"beta\" ×1)\n"
            "Column \"score\": numeric, min 0.5, max 0.5, mean 0.5, standard deviation 0; NaN 1; infinite 0 (1 empty)\n"
            "Head:\n  id,name,score\n  1,alpha,0.5\n  2,beta,");
  EXPECT_EQ(profile.files[1].text,
            "The host profiled this data file by code before the session; nothing ran and nothing changed.\n"
            "notes.txt: text file, 28 bytes; 2 lines\n"
            "Notable: none of all-zero rows, NaN or infinite values, duplicates, or empty fields\n"
            "Empty lines: 0; duplicate lines: 0; longest line: 21 characters\n"
            "Level words: INFO 1\n"
            "Lines that start with a date: 1\n"
            "Head:\n  2024-01-02 INFO start\n  plain");
  EXPECT_EQ(profile.files[3].text,
            "The host profiled this data file by code before the session; nothing ran and nothing changed.\n"
            "results: JSON document, 11 bytes; an object with 1 keys\n"
            "Notable: 1 null values\n"
            "Top-level keys: a (null)");
  // One item for each file. No item for shared values is added, because shared is empty here.
  const auto items = profile.items(dp::Params{});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].label, "Data profile of data/train.csv");
  EXPECT_EQ(items[0].text, profile.files[0].text);
}

TEST(DataProfileRun, FileAndTimeBounds) {
  test_support::TempDir dir;
  dir.write("a.csv", "x,y\n1,2\n");
  dir.write("b.json", "[1]");
  dir.write("c.xlsx", "x");
  dir.write("data", "x,y\n1,2\n");
  dir.write("out.dat", "words\n");
  dir.write("README.txt", "x");
  dir.write("z.TXT", "x");
  dp::Params none;
  // The missing reader is noticed before the file bound, so c.xlsx keeps its own reason.
  // README.txt, data and out.dat are passed over without a reason. z.TXT is reported, so the case
  // of an extension doesn't matter.
  none.max_files = 0;
  const dp::Profile files_bound = dp::profile(dir.path(), none);
  EXPECT_TRUE(files_bound.files.empty());
  EXPECT_EQ(files_bound.skipped,
            (std::vector<std::pair<std::string, std::string>>{{"a.csv", "over the 0-file bound"},
                                                              {"b.json", "over the 0-file bound"},
                                                              {"c.xlsx", "no reader for .xlsx in this build"},
                                                              {"z.TXT", "over the 0-file bound"}}));

  // Every reading of this clock is one millisecond later: a bound of 3 ms lets the
  // first file in and no other.
  RunTestClock clock(std::chrono::milliseconds(1));
  dp::Params brief;
  brief.wall_ms = 3;
  const dp::Profile timed = dp::profile(dir.path(), brief, clock);
  EXPECT_EQ(run_test_paths(timed), (std::vector<std::string>{"a.csv"}));
  // Durations are differences between readings: one for this file and, below, nine for the run.
  // Code that reads the clock more or less often during a run changes these numbers and which
  // files fit in the bound.
  EXPECT_EQ(timed.files[0].ms, 1u);
  EXPECT_EQ(timed.skipped,
            (std::vector<std::pair<std::string, std::string>>{{"b.json", "over the 3 ms bound"},
                                                              {"c.xlsx", "no reader for .xlsx in this build"},
                                                              {"z.TXT", "over the 3 ms bound"}}));
  EXPECT_EQ(timed.ms, 9u);
}

TEST(DataProfileRun, ReadBoundsAndTheBudget) {
  test_support::TempDir dir;
  // 40 MiB of lines: read to the first 32 MiB, cut back to the last line break.
  // Two rows and then lines of blanks, which a table only counts, keep it cheap.
  {
    // The inner block closes the stream, so the whole file is on disk before it is profiled.
    std::ofstream big(dir / "big.csv", std::ios::binary);
    big << "a,b\n1,2\n";
    const std::string blank = std::string(1023, ' ') + "\n";
    for (int i = 0; i < 40 * 1024 - 1; ++i) big << blank;
    // Makes up for the 8 bytes of the two rows: 8 + 40,959 * 1,024 + 1,016 is exactly 40 MiB.
    big << std::string(1024 - 8, ' ');
  }
  const dp::Profile profile = dp::profile(dir.path(), dp::Params{});
  ASSERT_EQ(profile.files.size(), 1u);
  const dp::FileProfile& big = profile.files[0];
  EXPECT_EQ(big.bytes, 41'943'040u);
  EXPECT_FALSE(big.whole);
  EXPECT_NE(big.text.find("\nbig.csv: CSV table, 41,943,040 bytes, first 33,554,432 bytes read; 1 rows × 2 "
                          "columns, with a header row\n"),
            std::string::npos)
      << big.text.substr(0, 400);
  // 32,767 whole lines of blanks follow the rows; the cut one is not handed on.
  EXPECT_NE(big.text.find("\nBlank lines: 32,767\n"), std::string::npos) << big.text.substr(0, 400);

  // A small budget: the first file spends it; the archive must be read whole.
  test_support::TempDir small;
  small.write("a.csv", "x,y\n1,2\n3,4\n");
  small.write("b.csv", "x,y\n1,2\n");
  small.write("c.npz", std::string(30, 'z'));
  small.write("d.npz", "PK");
  small.write("e.txt", "words\n");
  dp::Params params;
  params.total_bytes = 10;
  const dp::Profile spent = dp::profile(small.path(), params);
  // Ten bytes of a.csv end in "3,". Cut back to the last line break, that leaves the header and
  // one row, and the budget is then at zero.
  EXPECT_EQ(run_test_paths(spent), (std::vector<std::string>{"a.csv"}));
  EXPECT_NE(spent.files[0].text.find("a.csv: CSV table, 12 bytes, first 10 bytes read; 1 rows × 2 columns"),
            std::string::npos)
      << spent.files[0].text;
  EXPECT_EQ(spent.skipped, (std::vector<std::pair<std::string, std::string>>{
                               {"b.csv", "the total read bound is spent"},
                               {"c.npz", "30 bytes, over the 0-byte read bound, and an archive must be read whole"},
                               {"d.npz", "2 bytes, over the 0-byte read bound, and an archive must be read whole"},
                               {"e.txt", "the total read bound is spent"}}));

  dp::Params tight;
  // This bound is for each file, not for the run. c.npz is refused with 30 bytes. d.npz fits with
  // 2 and stays among the profiled files, although "PK" alone is no archive: a file that doesn't
  // read isn't moved to the skipped ones.
  tight.read_bytes = 20;
  const dp::Profile archive = dp::profile(small.path(), tight);
  EXPECT_EQ(archive.skipped,
            (std::vector<std::pair<std::string, std::string>>{
                {"c.npz", "30 bytes, over the 20-byte read bound, and an archive must be read whole"}}));
  EXPECT_EQ(run_test_paths(archive), (std::vector<std::string>{"a.csv", "b.csv", "d.npz", "e.txt"}));
}

TEST(DataProfileRun, LinksAndSpecialFiles) {
  // This folder lies outside the workspace. Its marker text must not turn up in a profile,
  // whichever link leads to it.
  test_support::TempDir outside;
  outside.write("credentials", "aws_secret_access_key = do-not-show\n");
  outside.write("ids.csv", "x,y\n1,2\n");
  test_support::TempDir dir;
  dir.write("data/train.csv", run_test_train);
  // A link whose target stays inside the workspace is profiled, under the name of the link.
  fs::create_symlink("data/train.csv", dir / "inside.csv");
  fs::create_symlink(outside / "credentials", dir / "notes.txt");
  fs::create_symlink(outside / "ids.csv", dir / "data/ids.csv");
  fs::create_symlink(outside.path(), dir / "folder.csv");
  fs::create_symlink(dir / "missing.csv", dir / "dangling.csv");
  // The target is taken from data/, so two steps up lead to the folder above the workspace.
  fs::create_symlink("../../", dir / "data/up.csv");
  // Opening a pipe for reading normally waits for a writer, and there is none here. Code that
  // opened it like a plain file would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  const dp::Profile profile = dp::profile(dir.path(), dp::Params{});
  EXPECT_EQ(run_test_paths(profile), (std::vector<std::string>{"data/train.csv", "inside.csv"}));
  // Links that lead out, dangling links and the pipe are dropped without an entry, so the result
  // doesn't even name them.
  EXPECT_TRUE(profile.skipped.empty());
  for (const dp::FileProfile& file : profile.files) EXPECT_EQ(file.text.find("do-not-show"), std::string::npos);

  // The path comes back with its links resolved. The expected side needs canonical() too, because
  // the temporary folder may itself be reached through a link.
  EXPECT_EQ(quorb_delegate::files::resolve_inside(dir.path(), "inside.csv"), fs::canonical(dir / "data/train.csv"));
  EXPECT_EQ(quorb_delegate::files::resolve_inside(dir.path(), "notes.txt"), std::nullopt);
  EXPECT_EQ(quorb_delegate::files::resolve_inside(dir.path(), "data/up.csv"), std::nullopt);
  EXPECT_EQ(quorb_delegate::files::resolve_inside(dir.path(), "missing"), std::nullopt);

  auto fifo = dp::read_head(dir / "pipe.csv", 10);
  ASSERT_FALSE(fifo);
  auto head = dp::read_head(dir / "data/train.csv", 4);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "id,n");
}

// ---- shared values ----

std::string run_test_ids(std::string_view header, int first, int count, int repeat = 1,
                         std::string_view prefix = "u-") {
  // Writes count * repeat rows with `count` distinct identifiers. From 0, two identifiers repeated
  // twice give u-0000,0 then u-0000,1 then u-0001,0 then u-0001,1.
  std::string out = std::string(header) + "\n";
  for (int i = first; i < first + count; ++i) {
    for (int r = 0; r < repeat; ++r) out += fmt::format("{}{:04},{}\n", prefix, i, r);
  }
  return out;
}

TEST(DataProfileShared, KeyColumns) {
  EXPECT_EQ(dp::shared::normalize("AB-12 x"), "ab12x");
  EXPECT_EQ(dp::shared::normalize("ab12X"), "ab12x");
  // Only ASCII letters and digits are kept, so the accented letters vanish instead of losing their
  // accents.
  EXPECT_EQ(dp::shared::normalize("Ünï-42"), "n42");

  auto names = [](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& column : dp::shared::columns(text, ',')) out.push_back(column.name);
    return out;
  };
  // A key column needs 50 distinct values, and they must not repeat too often: 50 in 250 rows
  // pass, 50 in 300 don't. The name is trimmed, so " id " comes out as "id".
  EXPECT_EQ(names(run_test_ids("id,n", 0, 49)), std::vector<std::string>{});
  EXPECT_EQ(names(run_test_ids(" id ,n", 0, 50, 5)), std::vector<std::string>{"id"});
  EXPECT_EQ(names(run_test_ids("id,n", 0, 50, 6)), std::vector<std::string>{});
  // A number or an empty name in the first row makes the whole table give no columns, although
  // "id" would pass on its own.
  EXPECT_EQ(names(run_test_ids("id,2024", 0, 60)), std::vector<std::string>{});
  EXPECT_EQ(names(run_test_ids("id,", 0, 60)), std::vector<std::string>{});
  EXPECT_EQ(names(run_test_ids("id,n", 0, 60, 1, "")), std::vector<std::string>{"id"});  // 0000 has four digits
  EXPECT_EQ(names(run_test_ids("id,n", 0, 60, 1, "a-")), std::vector<std::string>{"id"});
  // Column n has 100 distinct values in 200 rows, enough by both counts, but they are bare numbers
  // of one or two digits. Column m repeats one value.
  std::string small = "n,m\n";
  for (int i = 0; i < 200; ++i) small += fmt::format("{},a-b\n", i % 100);
  EXPECT_EQ(names(small), std::vector<std::string>{});
  EXPECT_EQ(names(""), std::vector<std::string>{});
  const auto found = dp::shared::columns(run_test_ids("id,n", 0, 60), ',');
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].values.size(), 60u);
  // The set holds the normalized form, so "u-0007" is found as "u0007".
  EXPECT_TRUE(found[0].values.contains("u0007"));
}

TEST(DataProfileShared, PairsAcrossFiles) {
  test_support::TempDir dir;
  dir.write("left.csv", run_test_ids("user_id,score", 0, 60));
  dir.write(
      "right.tsv", "uid\tname\n" + [] {
        std::string rows;
        // "U_0030" and "u-0030" both normalize to "u0030". The range 30 to 89 shares 30 to 59 with
        // left.csv, 30 values.
        for (int i = 30; i < 90; ++i) rows += fmt::format("U_{:04}\tn\n", i);
        return rows;
      }());
  // The identifiers run from 41 to 100. They share 41 to 59 with left.csv, one too few for a pair,
  // and 41 to 89 with right.tsv, 49 values.
  dir.write("nineteen.csv", run_test_ids("key,v", 41, 60));  // 19 in common with left.csv
  dir.write("ids.json", "[]");
  // The profiles are written by hand, and the tables are read again from the folder. The JSON file
  // has no columns to offer, and gone.csv was never written, so it must drop out without failing
  // the others.
  std::vector<dp::FileProfile> files = {{"ids.json", dp::Kind::Json, 2, true, {}, 0, ""},
                                        {"left.csv", dp::Kind::Csv, 0, true, {}, 0, ""},
                                        {"nineteen.csv", dp::Kind::Csv, 0, true, {}, 0, ""},
                                        {"right.tsv", dp::Kind::Tsv, 0, true, {}, 0, ""},
                                        {"gone.csv", dp::Kind::Csv, 0, true, {}, 0, ""}};
  const auto pairs = dp::shared::pairs(dir.path(), files, dp::Params{});
  ASSERT_EQ(pairs.size(), 2u);
  // The pair with the most values in common comes first. The three numbers are the distinct values
  // on the left, on the right, and those shared.
  EXPECT_EQ(pairs[0], (dp::shared::Pair{"nineteen.csv", "key", "right.tsv", "uid", 60, 60, 49}));
  EXPECT_EQ(pairs[1], (dp::shared::Pair{"left.csv", "user_id", "right.tsv", "uid", 60, 60, 30}));
  EXPECT_EQ(dp::shared::text(pairs),
            "Columns in different files whose values overlap, counted after keeping only letters and digits in "
            "lowercase, and comparing columns with at least 50 distinct values:\n"
            "- nineteen.csv `key` and right.tsv `uid`: 49 values in common (60 and 60 distinct)\n"
            "- left.csv `user_id` and right.tsv `uid`: 30 values in common (60 and 60 distinct)");
  EXPECT_EQ(dp::shared::text({}), std::nullopt);

  // Exactly 20 in common make a pair.
  dir.write("twenty.csv", run_test_ids("k", 40, 60));
  const std::vector<dp::FileProfile> two = {{"left.csv", dp::Kind::Csv, 0, true, {}, 0, ""},
                                            {"twenty.csv", dp::Kind::Csv, 0, true, {}, 0, ""}};
  const auto twenty = dp::shared::pairs(dir.path(), two, dp::Params{});
  ASSERT_EQ(twenty.size(), 1u);
  EXPECT_EQ(twenty[0].common, 20u);
  // The read bound applies to every file. Cut just before its last line break,
  // "late.csv" keeps its last row only when the file counts as read whole: 30 other
  // identifiers, then the 20 that left.csv also holds, the last of them unterminated.
  std::string late = "k," + std::string(110, 'p') + "\n";
  for (int i = 100; i < 130; ++i) late += fmt::format("u-{:04},0\n", i);
  for (int i = 40; i < 60; ++i) late += fmt::format("u-{:04},0\n", i);
  dir.write("late.csv", late);
  dp::Params bound;
  // One byte short of the file, so only the line feed after the last row is missing.
  bound.read_bytes = late.size() - 1;
  const std::vector<dp::FileProfile> bounded = {{"left.csv", dp::Kind::Csv, 0, true, {}, 0, ""},
                                                {"late.csv", dp::Kind::Csv, 0, true, {}, 0, ""}};
  ASSERT_EQ(dp::shared::pairs(dir.path(), bounded, bound).size(), 1u);
  std::vector<dp::FileProfile> cut = bounded;
  // Now the unterminated row is dropped. That leaves 49 distinct values and 19 in common, each one
  // below its limit.
  cut[1].whole = false;
  EXPECT_TRUE(dp::shared::pairs(dir.path(), cut, bound).empty());
}

TEST(DataProfileShared, TheTwelveBestPairs) {
  test_support::TempDir dir;
  std::string a = "a1,a2,a3,a4\n";
  std::string b = "b1,b2,b3,b4\n";
  for (int i = 0; i < 60; ++i) {
    a += fmt::format("k{0:04},k{0:04},k{0:04},k{0:04}\n", i);
    // The columns of b.csv are shifted by 0, 10, 20 and 30, so each column of a.csv shares 60, 50,
    // 40 and 30 values with them.
    b += fmt::format("k{:04},k{:04},k{:04},k{:04}\n", i, i + 10, i + 20, i + 30);
  }
  dir.write("a.csv", a);
  dir.write("b.csv", b);
  const std::vector<dp::FileProfile> files = {{"a.csv", dp::Kind::Csv, 0, true, {}, 0, ""},
                                              {"b.csv", dp::Kind::Csv, 0, true, {}, 0, ""}};
  const auto pairs = dp::shared::pairs(dir.path(), files, dp::Params{});
  // Four columns against four make 16 pairs, of which 12 are kept. Those with b1, b2 and b3 fill
  // the list, and the four with b4 fall off.
  ASSERT_EQ(pairs.size(), 12u);
  EXPECT_EQ(pairs[0].common, 60u);
  EXPECT_EQ(pairs[0].left_column, "a1");
  EXPECT_EQ(pairs[0].right_column, "b1");
  // Pairs with equal counts keep the order of the left columns: a1 to a4 with b1, then the same
  // with b2 from index 4.
  EXPECT_EQ(pairs[1].left_column, "a2");
  EXPECT_EQ(pairs[4].common, 50u);
  EXPECT_EQ(pairs[11].common, 40u);
  EXPECT_EQ(pairs[11].left_column, "a4");
  EXPECT_EQ(pairs[11].right_column, "b3");

  // Two columns of one file are never paired; nor is a single profiled file given a text.
  const dp::Profile one = dp::profile(dir.path() / "a.csv", dp::Params{});
  EXPECT_TRUE(one.files.empty());
  test_support::TempDir alone;
  alone.write("a.csv", a);
  const dp::Profile single = dp::profile(alone.path(), dp::Params{});
  ASSERT_EQ(single.files.size(), 1u);
  // The four columns of a.csv are identical, yet no pair may come from within one file, so there
  // is no shared text.
  EXPECT_EQ(single.shared, std::nullopt);
  const dp::Profile both = dp::profile(dir.path(), dp::Params{});
  ASSERT_TRUE(both.shared);
  EXPECT_TRUE(both.shared->starts_with("Columns in different files whose values overlap"));
  // The shared text comes after the items of the files.
  EXPECT_EQ(both.items(dp::Params{}).back().label, "Values shared across data files");
}

}  // namespace
