/*
 * Notices the end of processes by three routes: a process descriptor for a known id, the hang-up
 * of a FIFO for unknown ids, and a scan of /proc for a known command line. The two watch classes
 * own a descriptor, hold -1 when set-up failed, and then report false without waiting. For a
 * direct child, error_and_end collects its error output and status.
 */
#include "support/process_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"
#include "support/eventually.h"

namespace test_support {

namespace {

// The events `fd` has when it becomes readable (or hung up) within `bound`; 0 when
// it does not.
int readable_within(int fd, std::chrono::milliseconds bound) {
  pollfd ready{fd, POLLIN, 0};
  int count = 0;
  do {
    count = ::poll(&ready, 1, static_cast<int>(bound.count()));
  } while (count < 0 && errno == EINTR);
  return count > 0 ? ready.revents : 0;
}

}  // namespace

// A process descriptor becomes readable when its process ends. The call gives -1 when the id names
// no process.
ProcessEnd::ProcessEnd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ProcessEnd::~ProcessEnd() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessEnd::wait(std::chrono::milliseconds bound) const { return fd_ >= 0 && readable_within(fd_, bound) != 0; }

HoldersEnd::HoldersEnd(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
  // Without O_NONBLOCK, opening the reading end would block until a writer came, and the holders
  // start only later.
  if (::mkfifo(fifo_.c_str(), 0600) == 0) fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

HoldersEnd::~HoldersEnd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HoldersEnd::hold() const { return fmt::format("exec 9>'{}'\n", fifo_.string()); }

// Holders must write nothing to the descriptor: data wakes poll without a hang-up, and that gives
// false.
bool HoldersEnd::wait(std::chrono::milliseconds bound) const {
  // A FIFO's reader sees POLLHUP once the writers that came have all gone.
  return fd_ >= 0 && (readable_within(fd_, bound) & POLLHUP) != 0;
}

std::optional<Ending> error_and_end(platform::process::Child& child) {
  Ending ending;
  platform::process::Wait how;
  how.stderr_end = true;
  how.on_stderr = [&ending](std::string_view chunk) { ending.err.append(chunk); };
  // Reading to the end comes before the reap, as a child blocked on a full pipe would never exit.
  if (!child.wait(how)) return std::nullopt;
  auto status = child.reap();
  if (!status) return std::nullopt;
  ending.status = *status;
  return ending;
}

std::vector<pid_t> processes_running(const std::string& words) {
  std::vector<pid_t> out;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process that ends meanwhile reads as nothing.
    const platform::Fd file(::open((entry->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    // The extra byte exposes longer command lines: "sleep", "900123" and their NULs make 13 bytes,
    // so a read of 14 is no match.
    std::string line(words.size() + 1, '\0');
    const ssize_t got = file ? ::read(file.get(), line.data(), line.size()) : -1;
    if (got == static_cast<ssize_t>(words.size()) && line.compare(0, words.size(), words) == 0) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

bool none_left_running(const std::string& words) {
  const bool gone = eventually([&words] { return processes_running(words).empty(); });
  // Signals every match, whoever started it, so the words must be particular to one test. The
  // result was taken before, so killed processes still count as left.
  for (const pid_t left : processes_running(words)) ::kill(left, SIGKILL);
  return gone;
}

}  // namespace test_support
