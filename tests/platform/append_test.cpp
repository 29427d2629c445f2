#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/append.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
namespace append = platform::append;
namespace files = platform::files;

// Accepts nothing: a device that reports success for a write of no bytes.
class Stuck : public files::Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int, std::string_view) override { return 0; }
  files::Result sync(int) override { return {}; }
};

// Takes `room` more bytes (writing them for real), then reports a full disk.
class FillingDisk : public files::Writer {
 public:
  explicit FillingDisk(std::size_t room) : room_(room) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (room_ == 0) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    const ssize_t n = ::write(fd, bytes.data(), std::min(room_, bytes.size()));
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    room_ -= static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  files::Result sync(int fd) override { return files::full_sync(fd); }

 private:
  std::size_t room_;
};

// Refuses to set permission bits, as a file system without them does.
class NoModes : public files::Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    return files::system_writer().write(fd, bytes);
  }
  files::Result sync(int fd) override { return files::full_sync(fd); }
  files::Result set_mode(int, mode_t) override {
    return std::unexpected(std::error_code(EPERM, std::system_category()));
  }
};

std::string memory_file_text(int fd) {
  std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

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
  EXPECT_EQ(r.error(), files::Errc::write_zero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  EXPECT_EQ(test_support::read_text(path), "one\ntwo\n");
  EXPECT_FALSE(file->poisoned());
}

// A full disk cuts a line short and the cut-back fails as well (a file that may not
// shrink): a retry would write after the torn bytes, so the file takes no more.
TEST(Append, AFailedCutBackPoisonsTheFile) {
  platform::Fd memory(::memfd_create("log", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(memory);
  ASSERT_TRUE(files::write_all(memory.get(), "one\n"));
  ASSERT_EQ(::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  const int fd = memory.get();
  append::File file(std::move(memory));

  FillingDisk disk(3);
  auto torn = append::append_durable(file, "two\n", disk);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error(), files::Errc::poisoned);
  EXPECT_EQ(files::io_error_text(torn.error()),
            "an append failed and could not be cut back; the file takes no more appends");
  EXPECT_TRUE(file.poisoned());

  for (auto* writer : {static_cast<files::Writer*>(&disk), &files::system_writer()}) {
    auto retry = append::append_durable(file, "two\n", *writer);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error(), files::Errc::poisoned);
  }
  EXPECT_EQ(memory_file_text(fd), "one\ntwo");
}

TEST(Append, NewFilesArePrivateOrNotLeftBehind) {
  TempDir dir;
  const mode_t old_mask = ::umask(0277);
  auto made = append::create_new(dir / "strict");
  ::umask(old_mask);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "strict").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Bits that cannot be set are an error, and no file with the wrong ones stays.
  NoModes no_modes;
  auto refused = append::create_new(dir / "modeless", 0600, no_modes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::operation_not_permitted);
  EXPECT_FALSE(std::filesystem::exists(dir / "modeless"));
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

}  // namespace
