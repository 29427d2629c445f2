#include "support/process_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace test_support {

ProcessEnd::ProcessEnd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ProcessEnd::~ProcessEnd() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessEnd::wait(std::chrono::milliseconds bound) const {
  if (fd_ < 0) return false;
  pollfd ended{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

HoldersEnd::HoldersEnd(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
  if (::mkfifo(fifo_.c_str(), 0600) == 0) fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

HoldersEnd::~HoldersEnd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HoldersEnd::hold() const { return fmt::format("exec 9>'{}'\n", fifo_.string()); }

bool HoldersEnd::wait(std::chrono::milliseconds bound) const {
  if (fd_ < 0) return false;
  // A FIFO's reader sees POLLHUP once the writers that came have all gone.
  pollfd ended{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (ended.revents & POLLHUP) != 0;
}

}  // namespace test_support
