#pragma once
// A bounded blocking queue between threads: producers wait while it is full, so a
// slow consumer slows its producers instead of letting items pile up; consumers wait
// while it is empty. It is the program's one channel of this kind (reader to router,
// router to stream, a one-shot answer slot with a capacity of one).
//
// Either side may close it. `close_sender` says no more items come: consumers still
// take what is queued and then see the end. `close_receiver` says nobody takes
// items any more: what is queued is dropped and every push, waiting or not, fails.
// A wait ends early when the caller's stop token is requested. A wait with a
// deadline reads the deadline off the caller's clock, so tests drive it by hand.
//
// The queue is shared (usually through a `std::shared_ptr`) by any number of
// producer and consumer threads; every operation may be called from any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace platform::queue {

// What a push did with its item.
enum class Pushed {
  Queued,   // the item is in the queue
  Closed,   // the receiving side is gone: the item was dropped
  Stopped,  // the caller's stop token was requested while waiting: the item was dropped
  Full,     // only from `try_push`: no room right now, the item was dropped
};

// What a pop gives besides an item.
struct End {};       // the sender closed and everything queued was taken
struct TimedOut {};  // the deadline passed (or the caller's stop token was requested)

template <class T>
class Bounded {
 public:
  using Popped = std::variant<T, End, TimedOut>;

  // A queue that holds at most `capacity` items (at least one).
  explicit Bounded(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Adds the item, waiting while the queue is full.
  Pushed push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!receiver_closed_ && items_.size() >= capacity_) {
      ++producers_waiting_;
      not_full_.wait(lock, stop, [&] { return receiver_closed_ || items_.size() < capacity_; });
      --producers_waiting_;
    }
    if (receiver_closed_) return Pushed::Closed;
    if (items_.size() >= capacity_) return Pushed::Stopped;
    items_.push_back(std::move(item));
    wake_consumers();
    return Pushed::Queued;
  }

  // Adds the item only when there is room now.
  Pushed try_push(T item) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return Pushed::Closed;
    if (items_.size() >= capacity_) return Pushed::Full;
    items_.push_back(std::move(item));
    wake_consumers();
    return Pushed::Queued;
  }

  // The next item, waiting while the queue is empty and open; none at the end or
  // when `stop` is requested.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!sender_closed_ && items_.empty()) {
      ++consumers_waiting_;
      not_empty_.wait(lock, stop, [&] { return sender_closed_ || !items_.empty(); });
      --consumers_waiting_;
    }
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  // The next item, the end, or `TimedOut` once `deadline` on `clock` has passed
  // (or `stop` was requested) with nothing to take. Items already queued are taken
  // even after the deadline.
  Popped pop_until(clock::Time deadline, const clock::Clock& clock, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (!items_.empty()) return Popped(std::in_place_index<0>, take(lock));
      if (sender_closed_) return End{};
      if (stop.stop_requested() || clock.now() >= deadline) return TimedOut{};
      // The clock's sleep ends early when a producer requests this waiter's stop.
      std::stop_source wake;
      timed_waiters_.push_back(&wake);
      lock.unlock();
      {
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        clock.sleep_until(deadline, wake.get_token());
      }
      lock.lock();
      std::erase(timed_waiters_, &wake);
    }
  }

  // The next item when one is queued now.
  std::optional<T> try_pop() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  // No more items: consumers take what is queued, then see the end.
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    not_empty_.notify_all();
    for (std::stop_source* waiter : timed_waiters_) waiter->request_stop();
  }

  // Nobody takes items any more: the queue is emptied and every push fails.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
      not_full_.notify_all();
    }
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  T take(std::unique_lock<std::mutex>&) {
    T item = std::move(items_.front());
    items_.pop_front();
    if (producers_waiting_ > 0) not_full_.notify_one();
    return item;
  }

  // Wakes one consumer for a new item; a notification costs a system call, so it
  // is only sent when someone waits.
  void wake_consumers() {
    if (consumers_waiting_ > 0) not_empty_.notify_one();
    for (std::stop_source* waiter : timed_waiters_) waiter->request_stop();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  std::vector<std::stop_source*> timed_waiters_;
  std::size_t consumers_waiting_ = 0;
  std::size_t producers_waiting_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace platform::queue
