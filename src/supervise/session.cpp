#include "supervise/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/random.h"

namespace supervise::session {
namespace {

constexpr auto kGrace = std::chrono::milliseconds(250);
constexpr std::size_t kChunk = 8192;

int timeout_until(std::optional<Session::Clock::time_point> until) {
  if (!until) return -1;
  const auto left = *until - Session::Clock::now();
  if (left <= Session::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

}  // namespace

Session::Session(spawn::Spawned& spawned, Chunk on_out, Chunk on_err, int cancel_fd)
    : spawned_(spawned), on_out_(std::move(on_out)), on_err_(std::move(on_err)), cancel_fd_(cancel_fd) {}

Session::~Session() {
  if (!spawned_.child.reaped()) {
    spawned_.group.end();
    reap();
  }
}

void Session::read_stream(platform::process::Fd& fd, const Chunk& handler) {
  char buffer[kChunk];
  for (int round = 0; round < 16 && fd; ++round) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      handler(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();  // end of the stream, or a read error that ends it
  }
}

Session::Ready Session::poll_once(int timeout_ms, bool want_exit, bool want_cancel) {
  auto& child = spawned_.child;
  pollfd fds[4];
  nfds_t count = 0;
  int out_at = -1;
  int err_at = -1;
  int exit_at = -1;
  int cancel_at = -1;
  if (child.stdout_pipe) {
    out_at = static_cast<int>(count);
    fds[count++] = {child.stdout_pipe.get(), POLLIN, 0};
  }
  if (child.stderr_pipe) {
    err_at = static_cast<int>(count);
    fds[count++] = {child.stderr_pipe.get(), POLLIN, 0};
  }
  if (want_exit && child.exit_fd() >= 0) {
    exit_at = static_cast<int>(count);
    fds[count++] = {child.exit_fd(), POLLIN, 0};
  }
  if (want_cancel && cancel_fd_ >= 0) {
    cancel_at = static_cast<int>(count);
    fds[count++] = {cancel_fd_, POLLIN, 0};
  }
  // Without a descriptor for the leader's end, look again every 5 ms.
  if (want_exit && child.exit_fd() < 0 && (timeout_ms < 0 || timeout_ms > 5)) timeout_ms = 5;
  Ready ready;
  const int n = ::poll(fds, count, timeout_ms);
  if (n <= 0) return ready;
  if (out_at >= 0 && fds[out_at].revents != 0) read_stream(child.stdout_pipe, on_out_);
  if (err_at >= 0 && fds[err_at].revents != 0) read_stream(child.stderr_pipe, on_err_);
  ready.exit = exit_at >= 0 && fds[exit_at].revents != 0;
  ready.cancel = cancel_at >= 0 && fds[cancel_at].revents != 0;
  return ready;
}

Session::First Session::wait_first(std::optional<Clock::time_point> deadline) {
  auto& child = spawned_.child;
  while (true) {
    const Ready ready = poll_once(timeout_until(deadline), true, true);
    First candidates[3];
    std::size_t count = 0;
    bool cancel_byte = false;
    if (ready.exit || child.exit_fd() < 0) {
      auto status = child.try_wait();
      if (!status) {
        candidates[count++] = First{Event::WaitFailed, std::nullopt, platform::files::io_error_text(status.error())};
      } else if (*status) {
        candidates[count++] = First{Event::Exited, *status, {}};
      }
    }
    if (deadline && Clock::now() >= *deadline) candidates[count++] = First{Event::Deadline, std::nullopt, {}};
    if (ready.cancel) {
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(cancel_fd_, &byte, 1);
      } while (n < 0 && errno == EINTR);
      cancel_byte = n == 1;
      candidates[count++] = First{Event::Cancel, std::nullopt, {}};
    }
    if (count == 0) continue;
    First chosen = std::move(candidates[platform::random::index(count)]);
    if (chosen.event == Event::Cancel) requested_ = cancel_byte;
    return chosen;
  }
}

std::expected<std::optional<platform::process::Status>, std::error_code> Session::wait_leader(
    std::optional<Clock::time_point> until) {
  auto& child = spawned_.child;
  while (true) {
    auto status = child.try_wait();
    if (!status || *status) return status;
    const int timeout = timeout_until(until);
    if (timeout == 0) return std::optional<platform::process::Status>();
    poll_once(timeout, true, false);
  }
}

void Session::reap() {
  if (spawned_.placed) spawned_.placed->stop_watching();
  (void)spawned_.child.reap();
  spawned_.group.leader_reaped();
}

void Session::kill_group() {
  spawned_.group.end();
  reap();
}

Session::AfterStop Session::stop() {
  AfterStop after;
  spawned_.group.ask();
  auto ended = wait_leader(Clock::now() + kGrace);
  after.graceful = ended.has_value() && ended->has_value();
  spawned_.group.end();
  if (after.graceful) {
    after.status = **ended;
  } else {
    auto later = wait_leader(std::nullopt);
    if (later && *later) after.status = **later;
  }
  reap();
  return after;
}

void Session::finish_streams() {
  auto& child = spawned_.child;
  const auto out_until = Clock::now() + kGrace;
  while (child.stdout_pipe && Clock::now() < out_until) poll_once(timeout_until(out_until), false, false);
  child.stdout_pipe.reset();
  const auto err_until = Clock::now() + kGrace;
  while (child.stderr_pipe && Clock::now() < err_until) poll_once(timeout_until(err_until), false, false);
  child.stderr_pipe.reset();
}

}  // namespace supervise::session
