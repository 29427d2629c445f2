// Ctrl-C through the self-pipe: the handler records the interrupt, wakes a waiter,
// and stops a run branch's stop source; a stop request ends a wait without one.
#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "platform/signals.h"

namespace {

namespace signals = platform::signals;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class SignalsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signals::install_interrupt_handler());
    ASSERT_TRUE(signals::install_interrupt_handler());  // a second install is a no-op
    signals::clear_interrupt();
  }
  void TearDown() override { signals::clear_interrupt(); }
};

TEST_F(SignalsTest, AnInterruptIsRecordedAndWakesTheWaiter) {
  ASSERT_GE(signals::interrupt_fd(), 0);
  EXPECT_FALSE(signals::interrupted());
  EXPECT_FALSE(readable(signals::interrupt_fd()));

  std::stop_source never_stopped;
  bool woke = false;
  std::jthread waiter([&] { woke = signals::wait_for_interrupt(never_stopped.get_token()); });
  ASSERT_EQ(::raise(SIGINT), 0);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(signals::interrupted());
  EXPECT_TRUE(readable(signals::interrupt_fd()));

  signals::clear_interrupt();
  EXPECT_FALSE(signals::interrupted());
  EXPECT_FALSE(readable(signals::interrupt_fd()));
}

TEST_F(SignalsTest, AStopRequestEndsTheWaitWithoutAnInterrupt) {
  std::stop_source source;
  bool result = true;
  std::jthread waiter([&] { result = signals::wait_for_interrupt(source.get_token()); });
  source.request_stop();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(signals::interrupted());
}

TEST_F(SignalsTest, AnInterruptStopsTheRunBranch) {
  std::stop_source run_branch;
  {
    signals::StopOnInterrupt watch(run_branch);
    ASSERT_EQ(::raise(SIGINT), 0);
    // The branch's own wait: ends once the watcher has turned the interrupt into a stop.
    std::stop_source never_stopped;
    ASSERT_TRUE(signals::wait_for_interrupt(never_stopped.get_token()));
  }
  EXPECT_TRUE(run_branch.stop_requested());

  // Dropping the watcher without an interrupt leaves the branch running.
  signals::clear_interrupt();
  std::stop_source other;
  { signals::StopOnInterrupt watch(other); }
  EXPECT_FALSE(other.stop_requested());
}

// What `kill`, `timeout` and a closed terminal send is an interrupt to a command that
// asks for it: recorded, and the run goes on to its own clean-up instead of dying.
TEST(SignalsDeathTest, TerminateAndHangUpAreInterruptsWhenAskedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          if (!signals::install_interrupt_handler(true)) std::_Exit(3);
          signals::clear_interrupt();
          ::raise(signal_number);
          std::_Exit(signals::interrupted() && readable(signals::interrupt_fd()) ? 0 : 4);
        },
        testing::ExitedWithCode(0), "")
        << "signal " << signal_number;
  }
}

TEST(SignalsDeathTest, EndingAsInterruptedDiesOfSigint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)signals::install_interrupt_handler();
        signals::end_as_interrupted();
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
