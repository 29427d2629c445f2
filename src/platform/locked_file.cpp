#include "platform/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace platform::locked_file {
namespace {

std::error_code locked_file_errno() { return {errno, std::system_category()}; }

// Refuses an opened entry that is not a regular file.
Result require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(locked_file_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return {};
}

}  // namespace

std::expected<Fd, std::error_code> open_shared_file(const std::filesystem::path& path, mode_t mode) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is cleared again
  // for the regular file that is kept.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) return std::unexpected(locked_file_errno());
  if (auto regular = require_regular(fd.get()); !regular) return std::unexpected(regular.error());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(locked_file_errno());
  }
  return fd;
}

std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(locked_file_errno());
  return fd;
}

Result lock(int fd, Lock kind) {
  const int operation = kind == Lock::shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return std::unexpected(locked_file_errno());
  }
  return {};
}

std::expected<bool, std::error_code> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(locked_file_errno());
  }
}

std::expected<bool, std::error_code> try_lock_within(int fd, clock::Duration wait, const clock::Clock& clock) {
  const clock::Time start = clock.now();
  for (;;) {
    auto taken = try_lock(fd);
    if (!taken || *taken) return taken;
    if (clock.now() - start >= wait) return false;
    clock.sleep_for(lock_poll_interval);
  }
}

Result unlock(int fd) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return std::unexpected(locked_file_errno());
  }
  return {};
}

std::expected<std::string, std::error_code> read_from(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(locked_file_errno());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

Result rewrite(int fd, std::string_view bytes) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return std::unexpected(locked_file_errno());
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(locked_file_errno());
  if (auto written = files::write_all(fd, bytes); !written) return written;
  return files::full_sync(fd);
}

std::expected<std::string, std::error_code> read_locked(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(locked_file_errno());
  if (auto regular = require_regular(fd.get()); !regular) return std::unexpected(regular.error());
  if (auto locked = lock(fd.get(), Lock::shared); !locked) return std::unexpected(locked.error());
  return read_from(fd.get(), limit);
}

}  // namespace platform::locked_file
