#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform::signals {

namespace {

std::atomic<int> interrupt_read_end{-1};
std::atomic<int> interrupt_write_end{-1};
volatile std::sig_atomic_t interrupt_seen = 0;
// A closed standard stream, recorded apart from the signals (`signalled`).
std::atomic<bool> closed_output_seen{false};
std::mutex install_lock;

// One byte to the self-pipe, once it exists. A full pipe already says
// "interrupted"; the result is of no use here.
void wake_interrupt_pipe() {
  const int fd = interrupt_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
}

extern "C" void on_interrupt_signal(int) {
  const int saved = errno;
  interrupt_seen = 1;
  wake_interrupt_pipe();
  errno = saved;
}

// Drains the self-pipe without looking at what it held.
void drain_interrupt_pipe() {
  const int fd = interrupt_read_end.load();
  if (fd < 0) return;
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

std::string system_text(int error) { return std::strerror(error); }

bool make_nonblocking_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A pipe whose write end the stop callback uses to wake a poll.
struct StopWakePipe {
  int fds[2] = {-1, -1};
  StopWakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~StopWakePipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  StopWakePipe(const StopWakePipe&) = delete;
  StopWakePipe& operator=(const StopWakePipe&) = delete;
};

}  // namespace

namespace {

std::expected<void, std::string> install_interrupt_pipe() {
  if (interrupt_read_end.load() >= 0) return {};
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(system_text(errno));
  if (!make_nonblocking_cloexec(fds[0]) || !make_nonblocking_cloexec(fds[1])) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(system_text(error));
  }
  interrupt_write_end.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    const int error = errno;
    interrupt_write_end.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(system_text(error));
  }
  interrupt_read_end.store(fds[0]);
  return {};
}

}  // namespace

std::expected<void, std::string> install_interrupt_handler(bool terminate_too) {
  std::lock_guard lock(install_lock);
  if (auto installed = install_interrupt_pipe(); !installed) return installed;
  if (!terminate_too) return {};
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return std::unexpected(system_text(errno));
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return std::unexpected(system_text(errno));
  return {};
}

bool interrupted() { return interrupt_seen != 0 || closed_output_seen.load(); }

bool signalled() { return interrupt_seen != 0; }

void record_closed_output() {
  closed_output_seen.store(true);
  wake_interrupt_pipe();
}

int interrupt_fd() { return interrupt_read_end.load(); }

void clear_interrupt() {
  interrupt_seen = 0;
  closed_output_seen.store(false);
  drain_interrupt_pipe();
}

bool wait_for_interrupt(std::stop_token stop) {
  const int fd = interrupt_read_end.load();
  if (fd < 0) return true;
  StopWakePipe wake;
  if (wake.fds[0] < 0) return true;
  const int wake_write = wake.fds[1];
  std::stop_callback on_stop(stop, [wake_write] {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_write, &byte, 1);
  });
  for (;;) {
    if (interrupted()) return true;
    if (stop.stop_requested()) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return true;
  }
}

bool wait_for_signal(std::stop_token stop) {
  if (interrupt_fd() < 0) return true;
  while (wait_for_interrupt(stop)) {
    if (signalled()) return true;
    // Only a closed stream woke the wait. The handler marks a signal before it
    // writes its byte, so one that comes while the pipe drains is seen below or
    // wakes the next wait.
    closed_output_seen.store(false);
    drain_interrupt_pipe();
    if (signalled()) return true;
  }
  return false;
}

namespace {

// The source behind `interrupt_token` and the thread that stops it; made once,
// after the handler is installed. The thread is stopped and joined when the
// process ends normally.
struct InterruptStop {
  std::stop_source source;
  std::jthread watcher;
};

}  // namespace

std::stop_token interrupt_token() {
  static std::mutex made_lock;
  static std::unique_ptr<InterruptStop> made;
  std::lock_guard lock(made_lock);
  if (made) return made->source.get_token();
  // Before the install there is nothing to wait for: a token that never stops, and
  // the watch is made by the first call after it.
  if (interrupt_fd() < 0) return std::stop_token();
  made = std::make_unique<InterruptStop>();
  made->watcher = std::jthread([source = made->source](std::stop_token stop) mutable {
    if (wait_for_interrupt(stop)) source.request_stop();
  });
  return made->source.get_token();
}

void end_as_interrupted() {
  std::signal(SIGINT, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(SIGINT);
  // Only reached when SIGINT was ignored when the program started.
  std::_Exit(130);
}

StopOnInterrupt::StopOnInterrupt(std::stop_source source)
    : watcher_([source](std::stop_token stop) mutable {
        if (wait_for_interrupt(stop)) source.request_stop();
      }) {}

}  // namespace platform::signals
