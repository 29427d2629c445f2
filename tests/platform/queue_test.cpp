/*
 * Checks a bounded queue shared by a producer and a consumer: blocking when full, closing from
 * either end, stop tokens and timed pops. The side that may block runs on its own jthread while
 * the test's thread acts on the queue, and joining the thread completes the check. In the close
 * and stop tests a thread that starts late gets the same result as one already waiting, so no
 * sleeps are needed. Timed pops take their time from a clock the test moves by hand.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "support/blocking_clock.h"

namespace {

using platform::queue::Bounded;
using platform::queue::Pushed;

TEST(BoundedQueue, ProducerWaitsWhileFullAndResumesWhenAnItemIsTaken) {
  Bounded<int> queue(2);
  EXPECT_EQ(queue.push(1), Pushed::Queued);
  EXPECT_EQ(queue.push(2), Pushed::Queued);
  EXPECT_EQ(queue.try_push(3), Pushed::Full);
  std::jthread producer([&] { EXPECT_EQ(queue.push(3), Pushed::Queued); });
  EXPECT_EQ(queue.pop(), 1);  // makes room for the waiting producer
  producer.join();
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), 3);
}

TEST(BoundedQueue, SenderCloseEndsAfterTheQueuedItems) {
  Bounded<std::string> queue(4);
  queue.push("a");
  queue.push("b");
  queue.close_sender();
  EXPECT_EQ(queue.pop(), "a");
  EXPECT_EQ(queue.pop(), "b");
  EXPECT_EQ(queue.pop(), std::nullopt);
  test_support::BlockingClock clock;
  // The deadline is already reached here, yet the answer is End and not TimedOut: a closed,
  // drained queue is reported ahead of the time.
  EXPECT_TRUE(std::holds_alternative<platform::queue::End>(queue.pop_until(clock.now(), clock)));
}

TEST(BoundedQueue, ReceiverCloseFailsWaitingAndLaterPushes) {
  Bounded<int> queue(1);
  queue.push(1);
  std::jthread producer([&] { EXPECT_EQ(queue.push(2), Pushed::Closed); });
  queue.close_receiver();
  producer.join();
  EXPECT_EQ(queue.push(3), Pushed::Closed);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, StopTokensEndWaitsOnEitherSide) {
  Bounded<int> queue(1);
  queue.push(1);
  std::stop_source stop_push;
  std::jthread producer([&] { EXPECT_EQ(queue.push(2, stop_push.get_token()), Pushed::Stopped); });
  stop_push.request_stop();
  producer.join();
  EXPECT_EQ(queue.pop(), 1);
  std::stop_source stop_pop;
  // Nothing joins this thread explicitly: its destructor does, before stop_pop and queue, declared
  // earlier, are destroyed.
  std::jthread consumer([&] { EXPECT_EQ(queue.pop(stop_pop.get_token()), std::nullopt); });
  stop_pop.request_stop();
}

TEST(BoundedQueue, TimedPopWaitsOnTheClockAndWakesForAnItem) {
  test_support::BlockingClock clock;
  Bounded<int> queue(1);
  const auto deadline = clock.now() + std::chrono::milliseconds(500);
  // Nothing comes: the pop gives up when the test moves the clock past the deadline.
  std::jthread idle(
      [&] { EXPECT_TRUE(std::holds_alternative<platform::queue::TimedOut>(queue.pop_until(deadline, clock))); });
  ASSERT_TRUE(clock.await_deadline(deadline));
  clock.advance(std::chrono::milliseconds(500));
  idle.join();
  // An item pushed while the pop waits wakes it before the deadline.
  const auto later = clock.now() + std::chrono::seconds(60);
  std::jthread waiting([&] {
    auto popped = queue.pop_until(later, clock);
    // Index 0 is the item. A mismatch leaves the lambda here, since std::get<0> would throw and
    // end the process.
    ASSERT_EQ(popped.index(), 0U);
    EXPECT_EQ(std::get<0>(popped), 7);
  });
  ASSERT_TRUE(clock.await_deadline(later));
  EXPECT_EQ(queue.push(7), Pushed::Queued);
  waiting.join();
}

}  // namespace
