/*
 * Mounts a tmpfs of limited size on a folder, can use up its space, and detaches it on
 * destruction. A failed mount leaves its reason in why_ and returns before mounted_ is set.
 */
#include "support/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace test_support {

SmallTmpfs::SmallTmpfs(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
  // This error is not examined: if the folder is missing, the mount below fails and reports it.
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("mount -t tmpfs on ") + folder.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

// True only when a write ended with ENOSPC; the filler file stays, so the space remains taken.
bool SmallTmpfs::fill() const {
  const std::filesystem::path filler = folder_ / ".filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  bool full = false;
  while (!full) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
    // A short write means the last free bytes were taken; the next write says so.
  }
  ::close(fd);
  return full;
}

}  // namespace test_support
