// `pellumbrix kb` writers as processes: several started together on one entry and
// on many take turns and lose no change; what a writer killed mid-write left is
// cleared by the next writer; a first use on a full disk says which file it could
// not write instead of reading as an empty base.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kb_process.h"
#include "knowledge/knowledge.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace kb_writers_test {

namespace fs = std::filesystem;
using kb_process::Ran;
using test_support::TempDir;

std::string candidate_file(std::string_view id) {
  return fmt::format("---\nid: {}\nversion: 1\nkind: tool\ntitle: Title of {}\nsummary: >-\n  A summary.\ntags: [a]\n"
                     "applies_when: >-\n  Always.\nstatus: candidate\nauthor: curator\nprovenance:\n  written_from:\n"
                     "    - reference\n  cites:\n    - https://example.com\nevidence: []\n---\n\nBody of {}.\n",
                     id, id, id);
}

// What became of one `kb admit` and one `kb withdraw` of `id` that ran together:
// both changes in the order they were made, the status the later one's; or one of
// them failed, said why, and the file holds the other's change alone.
void expect_both_or_one_said_so(const fs::path& base, std::string_view id, const Ran& admit, const Ran& withdraw) {
  SCOPED_TRACE(std::string(id));
  const std::string text = test_support::read_text(base / (std::string(id) + ".md"));
  auto entry = xp_ledger::entry::Entry::parse(text);
  ASSERT_TRUE(entry) << entry.error().message() << "\n" << text;
  std::vector<std::string> made;  // "admit", "withdraw", in the order of the evidence lines
  for (const auto& line : entry->evidence) {
    if (line.starts_with("admitted ")) made.emplace_back("admit");
    if (line.starts_with("withdrawn ")) made.emplace_back("withdraw");
  }
  std::vector<std::string> succeeded;
  for (const auto& [name, ran] : {std::pair<std::string, const Ran*>{"admit", &admit}, {"withdraw", &withdraw}}) {
    if (ran->status == 0) {
      succeeded.push_back(name);
    } else {
      EXPECT_FALSE(ran->err.empty()) << name << " failed without saying why";
    }
  }
  ASSERT_FALSE(succeeded.empty()) << admit.err << withdraw.err;
  std::vector<std::string> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, succeeded) << "a change said made is missing, or one said failed is there:\n" << text;
  ASSERT_FALSE(made.empty());
  const auto status = made.back() == "admit" ? xp_ledger::entry::Status::Admitted : xp_ledger::entry::Status::Withdrawn;
  EXPECT_EQ(entry->status, status) << text;
}

Ran kb(const TempDir& home, std::vector<std::string> words) { return kb_process::run(home.path(), words); }

// One `kb admit` and one `kb withdraw` of each id, all started at once.
std::vector<std::pair<Ran, Ran>> admit_and_withdraw_together(const TempDir& home, const fs::path& base,
                                                             const std::vector<std::string>& ids) {
  std::vector<std::pair<std::future<Ran>, std::future<Ran>>> running;
  for (const auto& id : ids) {
    running.emplace_back(
        std::async(std::launch::async, kb, std::cref(home),
                   std::vector<std::string>{"admit", id, "--reviewer", "curator", "--dir", base.string()}),
        std::async(std::launch::async, kb, std::cref(home),
                   std::vector<std::string>{"withdraw", id, "--reason", "wrong", "--dir", base.string()}));
  }
  std::vector<std::pair<Ran, Ran>> out;
  for (auto& [admit, withdraw] : running) out.emplace_back(admit.get(), withdraw.get());
  return out;
}

TEST(KbWriters, WritersStartedTogetherOnOneEntryAndOnManyLoseNoChange) {
  TempDir home;
  const fs::path base = home / "entries";
  fs::create_directories(base);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    home.write("entries/a.one.md", candidate_file("a.one"));
    const auto ran = admit_and_withdraw_together(home, base, {"a.one"});
    expect_both_or_one_said_so(base, "a.one", ran[0].first, ran[0].second);
  }
  std::vector<std::string> ids;
  for (int n = 0; n < 6; ++n) {
    ids.push_back(fmt::format("many.e{}", n));
    home.write(fmt::format("entries/{}.md", ids.back()), candidate_file(ids.back()));
  }
  const auto ran = admit_and_withdraw_together(home, base, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) expect_both_or_one_said_so(base, ids[i], ran[i].first, ran[i].second);
}

// A command killed while it wrote an entry (the first one seeds the bundled
// entries) leaves a temporary file beside it: the next command that writes the
// folder removes it, and what only looks like one stays. A command that only reads
// leaves the folder as it is.
TEST(KbWriters, TheNextWriterClearsWhatAKilledWriterLeft) {
  TempDir home;
  const fs::path base = home / ".velquarine/knowledge/entries";
  ASSERT_TRUE(knowledge::seed_bundled(base));
  const auto seeds = knowledge::seeds();
  const std::string first(seeds.front().name);
  const std::vector<std::string> leftovers = {fmt::format(".{}.tmp.4242.0.77", first), ".a.v2.md.tmp.4242.1.78"};
  const std::vector<std::string> look_alikes = {"notes.md.tmp", fmt::format(".{}.tmp.mine", first)};
  const auto write_all = [&] {
    home.write(".velquarine/knowledge/entries/" + leftovers[0], "cut");
    home.write(".velquarine/knowledge/entries/versions/" + leftovers[1], "cut");
    for (const auto& name : look_alikes) home.write(".velquarine/knowledge/entries/" + name, "kept");
  };
  const auto left = [&] {
    return std::vector<bool>{fs::exists(base / leftovers[0]), fs::exists(base / "versions" / leftovers[1])};
  };
  write_all();
  const Ran search = kb(home, {"search", "--lexical", "git"});
  ASSERT_EQ(search.status, 0) << search.err;
  const Ran show = kb(home, {"show", first.substr(0, first.size() - 3)});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(left(), (std::vector<bool>{true, true})) << "a reader takes nothing away";

  const Ran add = kb(home, {"add", "x.y", "--kind", "tool", "--title", "T"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(left(), (std::vector<bool>{false, false}));
  for (const auto& name : look_alikes) EXPECT_TRUE(fs::exists(base / name)) << name;

  // Killed while seeding: a seed is missing too. Any command puts it back, and
  // clears the leftovers on the way.
  write_all();
  fs::remove(base / first);
  const Ran again = kb(home, {"search", "--lexical", "git"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(left(), (std::vector<bool>{false, false}));
  EXPECT_EQ(test_support::read_text(base / first), seeds.front().text);
}

// A first use on a full disk: the seeding that fails is said with the file it could
// not write, exit 2, rather than read as a base without entries; so is a later use
// while the disk stays full, since the folder that first use made is not a base.
TEST(KbWriters, AFirstUseOnAFullDiskSaysWhichFileItCouldNotWrite) {
  TempDir dir;
  const test_support::SmallTmpfs disk(dir / "home", 1 << 20);
  REQUIRE_SMALL_TMPFS(disk);
  ASSERT_TRUE(disk.fill());
  const fs::path seed = dir / "home/.velquarine/knowledge/entries" / knowledge::seeds().front().name;
  const std::string said = fmt::format("can't write {}: No space left on device (os error 28)\n", seed.string());
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"search", "--lexical", "git", "reflog"}, {"show", "git.reflog-recover-detached-commit"}, {"lint"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    const Ran ran = kb_process::run(dir / "home", words);
    EXPECT_EQ(ran.status, 2) << ran.out;
    EXPECT_EQ(ran.err, said);
    EXPECT_EQ(ran.out, "");
  }
}

}  // namespace kb_writers_test
