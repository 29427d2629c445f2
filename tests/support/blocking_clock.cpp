/*
 * Keeps a time that changes only in `advance`, with one mutex over the time, the deadlines and the
 * pipe ends. Sleeps wait on the condition variable, while timers hand out a pipe's read end to be
 * polled. Both enter their deadline in the shared multiset, and that is what `await_deadline`
 * watches for.
 */
#include "support/blocking_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

namespace test_support {

class BlockingClock::BlockingTimer final : public platform::clock::Timer {
 public:
  BlockingTimer(const BlockingClock& clock, std::optional<Time> deadline) : clock_(clock), deadline_(deadline) {
    int ends[2] = {-1, -1};
    // Non-blocking at both ends: `clear` reads until the pipe is empty, and `advance` writes while
    // it holds the mutex, so neither may block.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = ends[0];
      write_ = ends[1];
    }
    std::lock_guard lock(clock_.mutex_);
    if (deadline_) clock_.deadlines_.insert(*deadline_);
    if (write_ >= 0) clock_.wake_fds_.insert(write_);
    clock_.changed_.notify_all();
  }

  ~BlockingTimer() override {
    {
      std::lock_guard lock(clock_.mutex_);
      // Erasing through `find` removes one entry; erasing by value would also drop equal deadlines
      // of other waiters.
      if (deadline_) clock_.deadlines_.erase(clock_.deadlines_.find(*deadline_));
      // The write end leaves the set under the lock before it is closed, so `advance` can't write
      // to a closed or reused descriptor.
      clock_.wake_fds_.erase(write_);
    }
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }

  int fd() const override { return read_; }
  // Before the deadline the poll has no time limit, since only a byte from `advance` can bring the
  // deadline nearer.
  int poll_timeout() const override { return expired() ? 0 : -1; }
  bool expired() const override { return deadline_ && clock_.now() >= *deadline_; }
  void clear() override {
    char buffer[64];
    while (::read(read_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  const BlockingClock& clock_;
  std::optional<Time> deadline_;
  int read_ = -1;
  int write_ = -1;
};

BlockingClock::Time BlockingClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

platform::clock::System::time_point BlockingClock::wall() const {
  std::lock_guard lock(mutex_);
  // The clock starts at one hour, which is taken off again: after `advance` by 5 s the wall time
  // is 1'700'000'005 s.
  return platform::clock::System::time_point(std::chrono::seconds(1'700'000'000)) +
         std::chrono::duration_cast<platform::clock::System::duration>(now_ - Time(std::chrono::hours(1)));
}

bool BlockingClock::sleep_until(Time deadline, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  const auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  // The wait returns the predicate's value, so a stop requested before the deadline gives false.
  const bool came = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(entry);
  return came;
}

std::unique_ptr<platform::clock::Timer> BlockingClock::timer(std::optional<Time> deadline) const {
  return std::make_unique<BlockingTimer>(*this, deadline);
}

void BlockingClock::advance(Duration span) {
  std::lock_guard lock(mutex_);
  now_ += span;
  for (const int fd : wake_fds_) {
    const char byte = 't';
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe is woken already
  }
  changed_.notify_all();
}

bool BlockingClock::await_deadline(Time deadline, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return deadlines_.contains(deadline); });
}

}  // namespace test_support
