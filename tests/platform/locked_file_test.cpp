// Shared files rewritten in place under a lock, and the small text and JSON
// helpers the books and replies use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <string>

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
  EXPECT_EQ(platform::locked_file::read_from(file->get(), 4).error(), std::errc::file_too_large);
  file->reset();
  EXPECT_EQ(platform::locked_file::read_locked(path), "short");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(platform::locked_file::open_shared_file(path, 0600)) << "an existing file opens";
  EXPECT_EQ(platform::locked_file::read_locked(path), "short") << "opening never truncates";

  std::filesystem::create_symlink(path, dir / "link");
  EXPECT_EQ(platform::locked_file::open_shared_file(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(platform::locked_file::read_locked(dir / "link"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::locked_file::open_shared_file(dir / "fifo").error(), std::errc::invalid_argument);
  EXPECT_EQ(platform::locked_file::read_locked(dir / "fifo").error(), std::errc::invalid_argument);
  EXPECT_EQ(platform::locked_file::read_locked(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(LockedFile, FirstCharactersAndFirstValues) {
  EXPECT_EQ(platform::text::prefix_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(platform::text::prefix_chars("ab", 5), "ab");
  EXPECT_EQ(platform::text::prefix_chars("\xff\xfe" "a", 2), "\xff\xfe");
  EXPECT_EQ(platform::text::prefix_chars("abc", 0), "");

  platform::json::TextOptions first;
  first.first_value = true;
  std::size_t end = 0;
  auto value = platform::json::read_text("  {\"a\":1} and prose {", first, nullptr, &end);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("a"), 1);
  EXPECT_EQ(end, 9u);
  EXPECT_FALSE(platform::json::read_text("{\"a\":1} and prose"));
  EXPECT_FALSE(platform::json::read_text("prose {}", first));

  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  static_assert(platform::saturating::add(max - 1, 5) == max);
  static_assert(platform::saturating::add(1, 2) == 3);
  static_assert(platform::saturating::mul(max / 2, 3) == max);
  static_assert(platform::saturating::mul(0, max) == 0);
}

}  // namespace platform_locked_file_test
