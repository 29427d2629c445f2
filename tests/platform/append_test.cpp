#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/append.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
namespace append = platform::append;

// Accepts nothing: a device that reports success for a write of no bytes.
class Stuck : public append::Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int, std::string_view) override { return 0; }
  append::Result sync(int) override { return {}; }
};

TEST(Append, ReopenedFilesGrowAtTheEnd) {
  TempDir dir;
  const auto path = dir.write("log", "one\n");
  auto file = append::open_existing(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(append::append_durable(*file, "two\n"));
  EXPECT_EQ(test_support::read_text(path), "one\ntwo\n");

  Stuck stuck;
  auto r = append::append_durable(*file, "three\n", stuck);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), append::Errc::write_zero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  EXPECT_EQ(test_support::read_text(path), "one\ntwo\n");
}

TEST(Append, OnlyRegularFilesAreOpened) {
  TempDir dir;
  const auto target = dir.write("target", "keep");
  std::filesystem::create_symlink(target, dir / "link");
  EXPECT_EQ(append::open_existing(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Refused at once rather than waiting for a reader (the system answers ENXIO).
  EXPECT_FALSE(append::open_existing(dir / "fifo"));
  EXPECT_EQ(append::create_new(dir / "fifo").error(), std::errc::file_exists);
  EXPECT_EQ(test_support::read_text(target), "keep");
}

TEST(Append, FoldersAreCreatedThroughExistingLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "via");
  ASSERT_TRUE(append::create_dirs(dir / "via" / "a" / "b/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "real" / "a" / "b"));
  ASSERT_TRUE(append::create_dirs(dir / "via" / "a"));  // already there
  EXPECT_TRUE(append::create_dirs(""));
}

}  // namespace
