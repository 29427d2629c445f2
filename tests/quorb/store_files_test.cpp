// Private store files and locks: what is refused (links, pipes, shared permission
// bits, second links, swapped files), what is created and with which mode, and
// which directories are flushed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "support/temp_dir.h"

namespace quorb_store_files_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace ss = quorb::task::store_support;
using qt::Error;
using test_support::TempDir;

// The mode is set to 0600 here and not left to the umask, so a case built on this file is refused
// only for the one thing the test adds to it.
fs::path private_file(const TempDir& dir, const std::string& name, const std::string& text = "x") {
  const fs::path path = dir.write(name, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

// A disk that notes the path of every descriptor it flushes.
class NotingDisk final : public platform::files::Writer {
 public:
  std::vector<fs::path> flushed;

  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int fd) override {
    std::error_code error;
    // Linux's /proc link gives the kernel's resolved absolute path, so expected paths must be
    // canonical even when the call was given a relative one. If the link cannot be read, the error
    // overload stores an empty path instead of throwing.
    flushed.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error));
    return platform::files::full_sync(fd);
  }
};

// Changes the working directory for one test and puts it back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& to) : before_(fs::current_path()) { fs::current_path(to); }
  ~WorkingDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(StoreFiles, PrivateOpenRefusesAnythingButOnePrivateRegularFile) {
  TempDir dir;
  const fs::path plain = private_file(dir, "plain");
  const fs::path shared = dir.write("shared", "x");
  fs::permissions(shared, fs::perms(0640));
  const fs::path linked = private_file(dir, "linked");
  fs::create_hard_link(linked, dir / "second-name");
  fs::create_symlink(plain, dir / "link");
  fs::create_directory(dir / "folder");
  // A write-only open of a pipe with no reader blocks, or fails with ENXIO when non-blocking. The
  // case below expects UnsafePath instead of a hang or an Io error.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    bool write;
    std::optional<Error::Kind> refusal;
  };
  for (const Case& c : {Case{"plain", false, std::nullopt}, Case{"plain", true, std::nullopt},
                        Case{"shared", false, Error::Kind::UnsafePath}, Case{"linked", false, Error::Kind::UnsafePath},
                        Case{"link", false, Error::Kind::UnsafePath}, Case{"folder", false, Error::Kind::UnsafePath},
                        Case{"pipe", true, Error::Kind::UnsafePath}, Case{"missing", false, Error::Kind::Io}}) {
    auto fd = qt::private_open(dir / c.name, false, c.write);
    if (!c.refusal) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // result that holds a descriptor.
      EXPECT_TRUE(fd) << c.name << ": " << fd.error().message();
      continue;
    }
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().kind(), *c.refusal) << c.name;
  }
  EXPECT_EQ(qt::private_open(dir / "missing", false, false).error().io_error(), std::errc::no_such_file_or_directory);

  // Creating never goes over anything, a dangling link included.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // An exclusive create fails on the link itself; a plain create would follow it and make nowhere,
  // which the next line rules out.
  EXPECT_EQ(qt::private_open(dir / "dangling", true, true).error().io_error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(qt::private_open(dir / "new", true, true));
  EXPECT_EQ(ss::mode_of(dir / "new"), 0600u);
}

TEST(StoreFiles, LockFilesAreMadeOnceAndHeldPerOpening) {
  TempDir dir;
  const fs::path path = dir / "tasks.lock";
  auto first = qt::open_lock(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ss::mode_of(path), 0600u);
  auto second = qt::open_lock(path);
  ASSERT_TRUE(second) << "an existing lock file is opened";

  fs::create_symlink(dir / "nowhere", dir / "dangling.lock");
  EXPECT_EQ(qt::open_lock(dir / "dangling.lock").error().kind(), Error::Kind::UnsafePath);

  platform::clock::ManualClock clock;
  // Both descriptors belong to this process, and the lock must still tell them apart. Classic
  // fcntl record locks would not, since they are owned by the process.
  ASSERT_TRUE(qt::take_lock(first->get(), qt::Wait::zero(), clock));
  auto busy = qt::take_lock(second->get(), qt::Wait::zero(), clock);
  ASSERT_FALSE(busy) << "a second opening in this process is refused";
  EXPECT_EQ(busy.error().kind(), Error::Kind::Busy);
  EXPECT_EQ(busy.error().message(), "another process holds the task store lock; retry after it exits");
  EXPECT_TRUE(clock.sleeps().empty()) << "a zero wait tries once";

  const auto start = clock.now();
  EXPECT_EQ(qt::take_lock(second->get(), std::chrono::seconds(1), clock).error().kind(), Error::Kind::Busy);
  EXPECT_GE(clock.now() - start, std::chrono::seconds(1));
  // 500 sleeps across a one second wait come to 2 ms each on average.
  EXPECT_EQ(clock.sleeps().size(), 500u);

  // Taken as soon as the holder closes its handle.
  quorb::task::store_support::ActingClock acting;
  // The third sleep drops the holder's descriptor and with it the lock, so the next try succeeds
  // and the count stays at 3.
  acting.on_sleep = [&](std::size_t n) {
    if (n == 3) first->reset();
  };
  ASSERT_TRUE(qt::take_lock(second->get(), std::chrono::seconds(1), acting));
  EXPECT_EQ(acting.sleeps(), 3u);

  // Deleted and made again by someone else: the held handle no longer verifies.
  ASSERT_TRUE(qt::verify_same_file(path, second->get()));
  // second still has the removed file open, which keeps its inode from being reused, so the file
  // made next at the same path cannot pass for it.
  fs::remove(path);
  ASSERT_TRUE(qt::open_lock(path));
  EXPECT_EQ(qt::verify_same_file(path, second->get()).error().kind(), Error::Kind::UnsafePath);
}

TEST(StoreFiles, WriteNewAndReplaceFile) {
  TempDir dir;
  const fs::path target = private_file(dir, "file", "old");
  // The target already exists, so this checks that write_new replaces old contents as well as
  // making files.
  ASSERT_TRUE(qt::write_new(target, "new"));
  EXPECT_EQ(test_support::read_text(target), "new");
  EXPECT_EQ(ss::mode_of(target), 0600u);

  const fs::path elsewhere = private_file(dir, "elsewhere", "keep");
  fs::create_symlink(elsewhere, dir / "link");
  EXPECT_EQ(qt::write_new(dir / "link", "bytes").error().kind(), Error::Kind::UnsafePath);
  EXPECT_EQ(test_support::read_text(elsewhere), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));

  ASSERT_TRUE(qt::replace_file(dir.path(), "record", "one"));
  ASSERT_TRUE(qt::replace_file(dir.path(), "record", "two"));
  EXPECT_EQ(test_support::read_text(dir / "record"), "two");
  EXPECT_FALSE(fs::exists(dir / ".record.tmp"));

  fs::create_directory(dir / "taken");
  // The bytes go to .taken.tmp before the directory in the way is met, so the refusal leaves that
  // file behind. The later retry must get past it and end with its own text, again, and not the
  // leftover bytes.
  EXPECT_EQ(qt::replace_file(dir.path(), "taken", "bytes").error().kind(), Error::Kind::UnsafePath);
  EXPECT_EQ(test_support::read_text(dir / ".taken.tmp"), "bytes") << "the temporary file stays";
  fs::remove(dir / "taken");
  ASSERT_TRUE(qt::replace_file(dir.path(), "taken", "again"));
  EXPECT_EQ(test_support::read_text(dir / "taken"), "again");
  EXPECT_FALSE(fs::exists(dir / ".taken.tmp"));
}

TEST(StoreFiles, RegularOrAbsent) {
  TempDir dir;
  private_file(dir, "file");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  // Three answers: false for nothing there, true for a regular file, and an error for the folder
  // and the link. An error does not compare equal to false, so a refusal cannot pass as absence.
  EXPECT_EQ(qt::regular_or_absent(dir / "missing"), false);
  EXPECT_EQ(qt::regular_or_absent(dir / "file"), true);
  EXPECT_EQ(qt::regular_or_absent(dir / "folder").error().kind(), Error::Kind::UnsafePath);
  EXPECT_EQ(qt::regular_or_absent(dir / "link").error().kind(), Error::Kind::UnsafePath);
}

TEST(StoreFiles, PrepareDirectoryCreatesPrivatelyAndFlushesEachParent) {
  TempDir dir;
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  EXPECT_EQ(qt::prepare_directory(dir / "open").error().kind(), Error::Kind::UnsafePath);
  EXPECT_EQ(ss::mode_of(dir / "open"), 0755u) << "an existing directory is never changed";
  fs::create_directory_symlink(dir / "open", dir / "link");
  EXPECT_EQ(qt::prepare_directory(dir / "link").error().kind(), Error::Kind::UnsafePath);

  // Declared after dir, so it is destroyed first and the process has left the temporary directory
  // by the time dir goes.
  WorkingDirectory here(dir.path());
  NotingDisk disk;
  ASSERT_TRUE(qt::prepare_directory("a/b", disk));
  EXPECT_EQ(ss::mode_of(dir / "a"), 0700u);
  EXPECT_EQ(ss::mode_of(dir / "a" / "b"), 0700u);
  const fs::path base = fs::canonical(dir.path());
  // Making a adds an entry to base, and making b adds one to a; each parent is flushed so that the
  // new entry survives a crash. b itself is not in the list.
  EXPECT_EQ(disk.flushed, (std::vector<fs::path>{base, base / "a"}));
  disk.flushed.clear();
  ASSERT_TRUE(qt::prepare_directory("a/b", disk)) << "a private directory is accepted as it is";
  EXPECT_TRUE(disk.flushed.empty());

  // The task folder: made and its store flushed, or refused as a link.
  auto task = qt::task_directory(dir / "a", disk);
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, dir / "a" / "task");
  EXPECT_EQ(ss::mode_of(dir / "a" / "task"), 0700u);
  EXPECT_EQ(disk.flushed, (std::vector<fs::path>{base / "a"}));
  // The link leads to a real 0700 directory, so only its being a link can cause the refusal.
  fs::create_directory_symlink(dir / "a" / "task", dir / "a" / "b" / "task");
  EXPECT_EQ(qt::task_directory(dir / "a" / "b").error().kind(), Error::Kind::UnsafePath);
}

TEST(StoreFiles, SyncDirectoryAncestryFlushesUpToTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "x" / "y");
  NotingDisk disk;
  const fs::path start = fs::canonical(dir / "x" / "y");
  ASSERT_TRUE(qt::sync_directory_ancestry(start, disk));
  std::vector<fs::path> expected;
  // The starting directory comes first and the root last. For /tmp/q/x/y the list is /tmp/q/x/y,
  // /tmp/q/x, /tmp/q, /tmp and /; the root is its own parent, which ends the loop after it has
  // been added.
  for (fs::path at = start;; at = at.parent_path()) {
    expected.push_back(at);
    if (at == at.parent_path()) break;
  }
  EXPECT_EQ(disk.flushed, expected);
  EXPECT_EQ(qt::sync_directory(dir / "missing").error().io_error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorb_store_files_test
