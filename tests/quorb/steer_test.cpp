/*
 * Checks the file through which messages reach a running task: one JSON string a line, added by
 * writers and emptied by a taker. A take hands over the messages in order, moves lines it cannot
 * use to a second file and adds the number handed over to a running count in a third. Appends and
 * takes share one lock, and the last tests race them or hold that lock to show that messages are
 * neither lost nor handed over twice.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/locked_file.h"
#include "quorb/task/steer.h"
#include "support/chat_side.h"
#include "support/temp_dir.h"

namespace quorb_steer_test {

namespace steer = quorb::task::steer;
using Messages = std::vector<std::string>;

struct SteerFixture : ::testing::Test {
  test_support::TempDir dir;
  // Just a path: the folder is not created here, so a test starts without a store until something
  // writes to it.
  std::filesystem::path store = dir / "store";
  void put(std::string_view text) { dir.write("store/local/t1.steer.jsonl", text); }
};

TEST_F(SteerFixture, NothingWaitingTouchesNothing) {
  EXPECT_EQ(steer::take(store, "t1").messages, Messages{});
  EXPECT_FALSE(std::filesystem::exists(store / "local"));
  EXPECT_EQ(steer::taken(store, "t1"), 0u);
}

TEST_F(SteerFixture, TakesEachMessageOnceAndCounts) {
  struct Case {
    std::string file;
    std::string count_before;  // empty: no count file
    Messages messages;
    std::string count_after;  // empty: no count file
    std::string unread;       // the lines set aside
  };
  // In the first case the last line has no newline and still counts, and the broken one is set
  // aside. In the second, blank lines and a string of one space are dropped without a trace, while
  // 42 and {} are valid JSON but no strings and are set aside. Later cases add to the old count: 7
  // and two messages give 9, " +5" reads as 5 and gives 6, and "garbage" counts as 0. The last
  // holds a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"\"one\"\n{broken\n\"two\"", "", {"one", "two"}, "2\n", "{broken\n"},
      {"\n   \n\" \"\n42\n{}\n", "", {}, "", "42\n{}\n"},
      {"\"a\\nb\"\r\n\"c\"\r\n", "7", {"a\nb", "c"}, "9\n", ""},
      {"\"x\"\n\"y\"\n\"z\"\n", "garbage", {"x", "y", "z"}, "3\n", ""},
      {"\"x\"\n", " +5\n", {"x"}, "6\n", ""},
      {"\"\xff\"\n\"after\"\n", "", {"after"}, "1\n", "\"\xff\"\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(store);
    put(c.file);
    if (!c.count_before.empty()) dir.write("store/local/t1.steer.taken", c.count_before);
    // Looking at what waits must not consume it: the take that follows still gets the same
    // messages.
    EXPECT_EQ(steer::waiting(store, "t1"), c.messages) << c.file;
    const steer::Taken taken = steer::take(store, "t1");
    EXPECT_EQ(taken.messages, c.messages) << c.file;
    // Every line set aside ends in a newline, so counting newlines counts lines: "42\n{}\n" gives
    // 2.
    EXPECT_EQ(taken.set_aside, static_cast<std::uint64_t>(std::count(c.unread.begin(), c.unread.end(), '\n')));
    EXPECT_EQ(std::filesystem::exists(steer::unread_path(store, "t1")), !c.unread.empty()) << c.file;
    if (!c.unread.empty()) EXPECT_EQ(test_support::read_text(steer::unread_path(store, "t1")), c.unread);
    EXPECT_FALSE(std::filesystem::exists(steer::path(store, "t1")));
    EXPECT_EQ(test_support::read_text(steer::taken_path(store, "t1")),
              c.count_after.empty() ? c.count_before : c.count_after)
        << c.file;
    EXPECT_EQ(steer::take(store, "t1").messages, Messages{});
  }
}

// A file over the bound of one take, and lines over the bound of one message: the
// messages that read are handed over in order, the rest is set aside whole, and
// nothing is deleted unread.
TEST_F(SteerFixture, AnOversizedFileKeepsItsMessagesAndSetsTheRestAside) {
  const std::string big(3 * 1024 * 1024, 'm');
  const std::string huge(steer::max_steer_bytes + 10, 'h');
  std::string file = "\"first\"\n";
  for (int i = 0; i < 3; ++i) file += "\"" + big + "\"\n";  // the third passes the bound of one take
  file += "\"" + huge + "\"\n";                             // one line over the bound
  file += "\"last\"";
  put(file);
  const steer::Taken taken = steer::take(store, "t1");
  // The short last message is still handed over although two lines before it were set aside, so an
  // oversized line does not end the take.
  EXPECT_EQ(taken.messages, (Messages{"first", big, big, "last"}));
  EXPECT_EQ(taken.set_aside, 2u);
  EXPECT_FALSE(taken.aside_error);
  EXPECT_EQ(test_support::read_text(steer::unread_path(store, "t1")), "\"" + big + "\"\n\"" + huge + "\"\n");
  EXPECT_FALSE(std::filesystem::exists(steer::path(store, "t1")));
  EXPECT_EQ(steer::taken(store, "t1"), 4u);
  // A later take adds to what was set aside.
  put("\xfe\n");
  EXPECT_EQ(steer::take(store, "t1").set_aside, 1u);
  // The leading newline in the expected ending closes the huge line of the first take, which shows
  // that the new line was added after it and did not replace the file.
  EXPECT_TRUE(test_support::read_text(steer::unread_path(store, "t1")).ends_with("\n\xfe\n"));
}

TEST_F(SteerFixture, AppendsUnderTheLockAndNothingIsLostToATake) {
  ASSERT_TRUE(steer::append(store, "t1", "first"));
  // The line break has to be escaped inside the JSON string; written raw, it would split the
  // message into two lines.
  ASSERT_TRUE(steer::append(store, "t1", "line\nbreak"));
  struct stat st {};
  ASSERT_EQ(::stat(steer::path(store, "t1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(steer::take(store, "t1").messages, (Messages{"first", "line\nbreak"}));

  // Writers racing a taker: every message is handed over exactly once.
  constexpr int kWrites = 200;
  std::jthread writer([&] {
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(steer::append(store, "t1", std::to_string(i)));
  });
  Messages all;
  while (all.size() < kWrites) {
    auto got = steer::take(store, "t1").messages;
    all.insert(all.end(), got.begin(), got.end());
    // Gives the writer a chance to run when the file was empty, instead of spinning on the lock.
    if (got.empty()) std::this_thread::yield();
  }
  writer.join();
  // One writer appends the numbers in order, so position and value must agree; a lost, repeated or
  // swapped message would shift them.
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], std::to_string(i));
  // The two messages taken before the race count too: 2 + 200 = 202.
  EXPECT_EQ(steer::taken(store, "t1"), 2u + kWrites);
}

TEST_F(SteerFixture, TheChatSidesMessagesAreTakenInOrder) {
  test_support::ChatSide chat(store, "t1");
  chat.steer("use the \"fast\" path");
  chat.steer("then stop");
  EXPECT_EQ(steer::take(store, "t1").messages, (Messages{"use the \"fast\" path", "then stop"}));
}

TEST_F(SteerFixture, ASecondTakerWaitsForTheLock) {
  put("\"only\"\n");
  auto held = steer::lock(store, "t1");
  ASSERT_TRUE(held);
  Messages second;
  // The thread may already be waiting for the lock or not have started yet. In both cases it
  // cannot take before the release below, so the outcome does not depend on timing.
  std::jthread taker([&] { second = steer::take(store, "t1").messages; });
  // The first taker takes while the second waits for the lock.
  std::filesystem::rename(steer::path(store, "t1"), store / "local/t1.steer.first");
  // Released after the rename, so the second taker finds no file. In the other order it could
  // still take the message.
  held->reset();
  // `second` is written by the thread, so it may be read only after the join.
  taker.join();
  EXPECT_EQ(second, Messages{});
}

}  // namespace quorb_steer_test
