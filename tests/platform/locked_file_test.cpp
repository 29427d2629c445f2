// Shared files rewritten in place under a lock, and the small text and JSON
// helpers the books and replies use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "platform/clock.h"
#include "platform/json_reader.h"
#include "platform/locked_file.h"
#include "platform/saturating.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace platform_locked_file_test {

TEST(LockedFile, OpenLockRewriteAndRead) {
  test_support::TempDir dir;
  const auto path = dir / "book.json";
  auto file = platform::locked_file::open_shared_file(path, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(platform::locked_file::lock(file->get(), platform::locked_file::Lock::exclusive));
  ASSERT_TRUE(platform::locked_file::rewrite(file->get(), "a longer first text"));
  ASSERT_TRUE(platform::locked_file::rewrite(file->get(), "short"));
  EXPECT_EQ(platform::locked_file::read_from(file->get()), "short") << "truncated before writing";
  // The text has five bytes, so a limit of 4 gives an error and not the first four bytes.
  EXPECT_EQ(platform::locked_file::read_from(file->get(), 4).error(), std::errc::file_too_large);
  // Closing the descriptor lets go of the exclusive lock, so the read below, which opens the path
  // for itself, does not meet it.
  file->reset();
  EXPECT_EQ(platform::locked_file::read_locked(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(platform::locked_file::open_shared_file(path, 0600)) << "an existing file opens";
  EXPECT_EQ(platform::locked_file::read_locked(path), "short") << "opening never truncates";

  // The link leads to a regular file that opens under its own name, so the refusal is due to the
  // link alone.
  std::filesystem::create_symlink(path, dir / "link");
  EXPECT_EQ(platform::locked_file::open_shared_file(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(platform::locked_file::read_locked(dir / "link"));
  // A plain read-only or write-only open of a FIFO waits for the other end, so these calls have to
  // return an error without hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::locked_file::open_shared_file(dir / "fifo").error(), std::errc::invalid_argument);
  EXPECT_EQ(platform::locked_file::read_locked(dir / "fifo").error(), std::errc::invalid_argument);
  EXPECT_EQ(platform::locked_file::read_locked(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(LockedFile, FirstCharactersAndFirstValues) {
  // The limit counts characters and not bytes: h and the two-byte é are two characters in three
  // bytes.
  EXPECT_EQ(platform::text::first_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(platform::text::first_chars("ab", 5), "ab");
  // A byte that cannot start a character counts as one and is kept unchanged. The literal is split
  // because the a would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(platform::text::first_chars("\xff\xfe"
                                        "a",
                                        2),
            "\xff\xfe");
  EXPECT_EQ(platform::text::first_chars("abc", 0), "");

  platform::json::TextOptions first;
  first.rest = platform::json::Rest::Unread;
  std::size_t end = 0;
  // The end offset counts from the start of the text: two spaces and seven bytes of object give 9,
  // and the prose from there on is not looked at.
  auto value = platform::json::read_text("  {\"a\":1} and prose {", first, nullptr, &end);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("a"), 1);
  EXPECT_EQ(end, 9u);
  EXPECT_FALSE(platform::json::read_text("{\"a\":1} and prose"));
  EXPECT_FALSE(platform::json::read_text("prose {}", first));

  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Results beyond 64 bits stay at the maximum, where plain arithmetic would wrap: max - 1 + 5
  // would come out as 3. These checks run at compile time.
  static_assert(platform::saturating::add(max - 1, 5) == max);
  static_assert(platform::saturating::add(1, 2) == 3);
  static_assert(platform::saturating::mul(max / 2, 3) == max);
  static_assert(platform::saturating::mul(0, max) == 0);
}

// The try-lock: one flock lock per open file description, so a second opening in
// this process is refused like another process; the retry form polls every 2 ms on
// its clock until the wait has passed, and takes the lock once it is let go.
TEST(LockedFile, TryLockPollsUntilItsWaitOnItsClock) {
  test_support::TempDir dir;
  const auto path = dir / "tasks.lock";
  auto first = platform::locked_file::open_shared_file(path);
  auto second = platform::locked_file::open_shared_file(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(platform::locked_file::try_lock(first->get()), true);
  EXPECT_EQ(platform::locked_file::try_lock(first->get()), true) << "the holder may take it again";
  // False inside the result means that another opening holds the lock. A failing call gives an
  // error in place of a value, as the bad descriptor at the end does.
  EXPECT_EQ(platform::locked_file::try_lock(second->get()), false);

  struct Case {
    std::chrono::milliseconds wait;
    std::size_t sleeps;
  };
  // A wait of 0 gives up without sleeping, 1 ms still costs one whole pause of 2 ms, and 1000 ms
  // takes 500 pauses.
  for (const Case& c : {Case{std::chrono::milliseconds(0), 0}, Case{std::chrono::milliseconds(1), 1},
                        Case{std::chrono::milliseconds(1000), 500}}) {
    platform::clock::ManualClock clock;
    const auto start = clock.now();
    EXPECT_EQ(platform::locked_file::try_lock_within(second->get(), c.wait, clock), false) << c.wait.count();
    EXPECT_EQ(clock.sleeps().size(), c.sleeps) << c.wait.count();
    for (const auto& pause : clock.sleeps()) EXPECT_EQ(pause, std::chrono::milliseconds(2));
    // The last pause may overshoot, as a wait of 1 ms ends at 2 ms, so the time passed is compared
    // as at least the wait.
    EXPECT_GE(clock.now() - start, c.wait);
  }

  ASSERT_TRUE(platform::locked_file::unlock(first->get()));
  platform::clock::ManualClock clock;
  // The lock is free by now, so the first attempt takes it and none of the allowed second is spent
  // sleeping.
  EXPECT_EQ(platform::locked_file::try_lock_within(second->get(), std::chrono::seconds(1), clock), true);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(platform::locked_file::try_lock(first->get()), false) << "now the other opening holds it";
  EXPECT_FALSE(platform::locked_file::try_lock(-1)) << "a bad descriptor is an error";
}

// A folder locks like a file: two openings exclude each other, a link to the
// folder is the folder, and the lock leaves no file in it.
TEST(LockedFile, AFolderLocksWithoutAFileOfItsOwn) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir / "base");
  std::filesystem::create_directory_symlink(dir / "base", dir / "linked");
  auto first = platform::locked_file::open_folder(dir / "base");
  auto second = platform::locked_file::open_folder(dir / "linked");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(platform::locked_file::try_lock(first->get()), true);
  EXPECT_EQ(platform::locked_file::try_lock(second->get()), false);
  // Closing the first descriptor ends its lock with no explicit unlock, and the second opening can
  // then take it.
  first->reset();
  EXPECT_EQ(platform::locked_file::try_lock(second->get()), true);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "base"));
  // The link to a folder was followed above, but a regular file is refused with an error that
  // differs from that of a missing path.
  EXPECT_EQ(platform::locked_file::open_folder(dir.write("file", "x")).error(), std::errc::not_a_directory);
  EXPECT_EQ(platform::locked_file::open_folder(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

}  // namespace platform_locked_file_test
