/*
 * Covers logging and random numbers, which share no state here. Log events are kept only while a
 * Capture for their target is in scope, and their fields are then read back by name as numbers or
 * text. The random part checks ranges, independence between threads, and the filling of byte
 * buffers.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

#include "platform/random.h"

namespace {

namespace log = platform::log;

TEST(Log, EventsGoNowhereUntilCapturedAndTheCaptureEndsWithItsScope) {
  EXPECT_FALSE(log::enabled("orwick", log::Level::Debug));
  // Nothing captures yet, and the single event found later shows that this one is not held back
  // for a capture that starts afterwards.
  log::emit(log::Event{"orwick", "orwick::client", log::Level::Info, "lost", {}});
  {
    // A capture turns on its own target down to Trace and leaves others off, so even the Error
    // event of "other" is not recorded.
    log::Capture capture("orwick");
    EXPECT_TRUE(log::enabled("orwick", log::Level::Trace));
    EXPECT_FALSE(log::enabled("other", log::Level::Error));
    log::emit(log::Event{"other", "other", log::Level::Error, "not ours", {}});
    log::emit(log::Event{"orwick",
                         "orwick::client",
                         log::Level::Warn,
                         "something happened",
                         {{"request", std::uint64_t{7}}, {"reason", std::string("why")}, {"flag", true}}});
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events.front();
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(log::to_string(e.level), "warn");
    EXPECT_EQ(e.module, "orwick::client");
    EXPECT_EQ(e.field_names(), (std::vector<std::string_view>{"request", "reason", "flag"}));
    EXPECT_EQ(e.number("request"), std::optional<std::uint64_t>(7));
    EXPECT_EQ(e.text("reason"), std::optional<std::string>("why"));
    // Reading a field as text also works for a flag, which comes out as "true"; an absent name
    // gives no value.
    EXPECT_EQ(e.text("flag"), std::optional<std::string>("true"));
    EXPECT_EQ(e.text("missing"), std::nullopt);
    EXPECT_EQ(capture.with_message("something happened").size(), 1u);
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_FALSE(log::enabled("orwick", log::Level::Error));
}

TEST(Random, UnitDoublesStayInTheHalfOpenIntervalAndThreadsDiffer) {
  for (int i = 0; i < 10000; ++i) {
    const double u = platform::random::unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  // A size of zero also gives 0, which is no valid index into an empty range, so a caller has to
  // check for emptiness first.
  EXPECT_EQ(platform::random::index(0), 0u);
  EXPECT_EQ(platform::random::index(1), 0u);
  std::set<std::size_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(platform::random::index(3));
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));

  // Each thread seeds its own generator from the system: two threads' first draws
  // agree only by a 2^-53 chance.
  double first = 0, second = 0;
  // Each thread is joined before the next step, so the writes to first and second are finished
  // when they are compared.
  std::thread([&] { first = platform::random::unit(); }).join();
  std::thread([&] { second = platform::random::unit(); }).join();
  EXPECT_NE(first, second);
}

TEST(Random, SecureBytesFillEveryByteAndNeverRepeat) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::random::secure_bytes(a));
  ASSERT_TRUE(platform::random::secure_bytes(b));
  EXPECT_NE(a, b);  // equal only by a 2^-256 chance
  std::vector<std::uint8_t> large(100'000, 0);
  ASSERT_TRUE(platform::random::secure_bytes(large));
  // The buffer starts as zeros, so a large unfilled stretch would push the count past the limit,
  // while a count of none would mean that zero never comes up.
  EXPECT_GT(std::count(large.begin(), large.end(), std::uint8_t{0}), 0);
  EXPECT_LT(std::count(large.begin(), large.end(), std::uint8_t{0}), 1'000);  // about 390 expected
}

}  // namespace
