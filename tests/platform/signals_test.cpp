// Ctrl-C through the self-pipe: the handler records the interrupt, wakes a waiter,
// and stops a run branch's stop source; a stop request ends a wait without one. A
// failed write to standard output is an interrupt too, and closes the stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "platform/signals.h"
#include "platform/stream.h"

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

// A closed standard stream wakes the waits for an interrupt, but not a wait for a
// signal: a second interrupt must be one the person sent.
TEST_F(SignalsTest, AClosedOutputIsAnInterruptButNoSignal) {
  signals::record_closed_output();
  EXPECT_TRUE(signals::interrupted());
  EXPECT_FALSE(signals::signalled());
  EXPECT_TRUE(readable(signals::interrupt_fd()));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(signals::wait_for_interrupt(stopped.get_token()));
  // The closed stream is forgotten; the stop request then ends the wait.
  EXPECT_FALSE(signals::wait_for_signal(stopped.get_token()));
  EXPECT_FALSE(signals::interrupted());
  EXPECT_FALSE(readable(signals::interrupt_fd()));

  signals::record_closed_output();
  std::stop_source never_stopped;
  bool woke = false;
  std::jthread waiter([&] { woke = signals::wait_for_signal(never_stopped.get_token()); });
  ASSERT_EQ(::raise(SIGINT), 0);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(signals::signalled());
}

// A write to a standard output whose reader is gone, in a command that watches for
// interrupts: the writer learns it failed instead of the process dying of SIGPIPE,
// the interrupt is recorded, and nothing is written to the stream again, neither a
// later line nor what stdio still held for it.
TEST(SignalsDeathTest, AWriteToAClosedOutputIsAnInterruptAndTheLast) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!signals::install_interrupt_handler(true)) std::_Exit(3);
        signals::clear_interrupt();
        int gone[2];
        if (::pipe(gone) != 0 || ::dup2(gone[1], STDOUT_FILENO) < 0) std::_Exit(3);
        ::close(gone[0]);
        ::close(gone[1]);
        std::fputs("held by stdio", stdout);
        if (platform::stream::write(stdout, "a line\n")) std::_Exit(4);
        if (!platform::stream::closed(stdout) || platform::stream::closed(stderr)) std::_Exit(5);
        if (!signals::interrupted() || signals::signalled() || !readable(signals::interrupt_fd())) std::_Exit(6);
        // A reader again: it gets nothing.
        int again[2];
        if (::pipe2(again, O_NONBLOCK) != 0 || ::dup2(again[1], STDOUT_FILENO) < 0) std::_Exit(3);
        ::close(again[1]);
        if (platform::stream::write_line(stdout, "later")) std::_Exit(7);
        std::fflush(stdout);
        ::close(STDOUT_FILENO);
        char byte = 0;
        std::_Exit(::read(again[0], &byte, 1) == 0 ? 0 : 8);
      },
      testing::ExitedWithCode(0), "");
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
