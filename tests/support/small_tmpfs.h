#pragma once
// A small tmpfs mounted on a folder for one test, to stand for a full disk: `fill`
// takes every free byte, after which writes there fail with ENOSPC. Mounting needs
// the right to mount (root here); where it is refused, `mounted` is false and
// `why` says so, and the test skips with that message. The mount is detached when
// the object goes away, so declare it after the folder it sits in.
#include <cstddef>
#include <filesystem>
#include <string>

namespace test_support {

class SmallTmpfs {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (made when missing). What the folder held
  // is hidden while the mount lasts.
  SmallTmpfs(const std::filesystem::path& folder, std::size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Writes a filler file until the file system refuses more; true when it did.
  bool fill() const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace test_support

// Skips the test when the tmpfs could not be mounted.
#define REQUIRE_SMALL_TMPFS(disk)                                              \
  do {                                                                         \
    if (!(disk).mounted()) GTEST_SKIP() << "no small tmpfs: " << (disk).why(); \
  } while (false)
