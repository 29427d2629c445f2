/*
 * Tests the clocks, the texts and numbers made from their times, and the heartbeat thread that
 * runs on them. Manual time lets long periods pass without real waiting, and the heartbeat test
 * takes turns with its thread by awaiting each deadline before it advances the clock.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/blocking_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvancedOrSleptAndRecordsWaits) {
  platform::clock::ManualClock clock;
  const auto start = clock.now();
  const auto wall = platform::clock::unix_seconds(clock);
  EXPECT_EQ(clock.now(), start);
  EXPECT_TRUE(clock.sleep_for(2s));
  clock.advance(500ms);
  EXPECT_TRUE(clock.sleep_for(4s));
  EXPECT_EQ(clock.now() - start, 6500ms);
  // Whole seconds are counted: the 6.5 seconds that passed add 6.
  EXPECT_EQ(platform::clock::unix_seconds(clock), wall + 6);
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::clock::Steady::duration>{2s, 4s}));

  std::stop_source stop;
  stop.request_stop();
  // A sleep whose stop was already requested returns false and is not recorded, so the count stays
  // at two.
  EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(RealClock, SleepEndsEarlyWhenStopped) {
  std::stop_source stop;
  // The stop may come before the sleep starts or during it; both must end it early. The 30s bound
  // leaves room for a slow machine and still catches a full 60s sleep.
  std::jthread stopper([&] { stop.request_stop(); });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::clock::real().sleep_for(60s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_TRUE(platform::clock::real().sleep_for(0s));
}

// A heartbeat beats once per period of its clock, with the time since it began, and
// its end wakes its thread at once, however far the next beat is.
TEST(Heartbeat, BeatsEachPeriodAndEndsAtOnce) {
  test_support::BlockingClock clock;
  const auto start = clock.now();
  std::mutex mutex;
  std::vector<platform::clock::Duration> beats;
  {
    platform::clock::Heartbeat heartbeat(clock, 15s, [&](platform::clock::Duration elapsed) {
      // Beats arrive on the heartbeat's thread, hence the lock.
      std::lock_guard lock(mutex);
      beats.push_back(elapsed);
    });
    for (int i = 1; i <= 3; ++i) {
      // Time moves only once the thread waits for this beat, at 30s for i = 2; advancing sooner
      // could run past a deadline not yet set.
      ASSERT_TRUE(clock.await_deadline(start + i * 15s));
      clock.advance(15s);
    }
    // The clock stands at 45s here, so the thread is still waiting for 60s when the block ends and
    // the heartbeat has a wait to cut short.
    ASSERT_TRUE(clock.await_deadline(start + 60s));
  }
  EXPECT_EQ(beats, (std::vector<platform::clock::Duration>{15s, 30s, 45s}));
}

TEST(Heartbeat, ElapsedTextForPeople) {
  EXPECT_EQ(platform::clock::elapsed_text(0s), "0s");
  EXPECT_EQ(platform::clock::elapsed_text(45s + 900ms), "45s");
  EXPECT_EQ(platform::clock::elapsed_text(125s), "2m 05s");
  // 3725 is 3600 + 2 * 60 + 5; the parts after the first are padded to two digits.
  EXPECT_EQ(platform::clock::elapsed_text(3725s), "1h 02m 05s");
  EXPECT_EQ(platform::clock::elapsed_text(-5s), "0s");
}

TEST(RealClock, UnixTimeBeforeEpochIsZero) {
  platform::clock::ManualClock early(platform::clock::System::time_point(-std::chrono::seconds(5)));
  EXPECT_EQ(platform::clock::unix_seconds(early), 0u);
  EXPECT_EQ(platform::clock::unix_millis(early), 0u);
}

}  // namespace
