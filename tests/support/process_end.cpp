#include "support/process_end.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace test_support
