#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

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
  EXPECT_EQ(platform::clock::unix_seconds(clock), wall + 6);
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::clock::Steady::duration>{2s, 4s}));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(RealClock, SleepEndsEarlyWhenStopped) {
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::clock::real().sleep_for(60s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_TRUE(platform::clock::real().sleep_for(0s));
}

TEST(RealClock, UnixTimeBeforeEpochIsZero) {
  platform::clock::ManualClock early(platform::clock::System::time_point(-std::chrono::seconds(5)));
  EXPECT_EQ(platform::clock::unix_seconds(early), 0u);
  EXPECT_EQ(platform::clock::unix_millis(early), 0u);
}

}  // namespace
