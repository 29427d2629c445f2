// Standard input written from the one wait loop, and the stop sequence of a child's
// process group.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "support/blocking_clock.h"
#include "support/process_end.h"

namespace {

using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::Stdio;
using platform::process::Wait;

// The first line a child writes to the pipe `fd` (without its newline), read a byte
// at a time so that nothing after it is taken.
std::string process_first_line(int fd, test_support::BlockingClock& clock) {
  std::string line;
  char byte = 0;
  while (platform::process::read_full(fd, std::span<char>(&byte, 1), std::nullopt, clock) == 1u && byte != '\n') {
    line.push_back(byte);
  }
  return line;
}

TEST(ProcessInput, TheWaitWritesWhileItReads) {
  // More than a pipe holds each way: written and read back in one wait.
  auto cat = platform::process::spawn(Command("/bin/cat").standard_input(Stdio::Pipe).standard_output(Stdio::Pipe));
  ASSERT_TRUE(cat.has_value());
  const std::string sent(1 << 20, 'c');
  std::string_view rest = sent;
  std::string echoed;
  Wait how;
  how.stdout_end = true;
  how.input = &rest;
  how.on_stdout = [&](std::string_view chunk) { echoed.append(chunk); };
  auto waited = cat->wait(how);
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->done);
  EXPECT_EQ(waited->status, (platform::process::Status{0, std::nullopt}));
  EXPECT_FALSE(waited->input_error.has_value());
  EXPECT_TRUE(rest.empty());
  EXPECT_FALSE(cat->stdin_pipe) << "closed once all was written, so cat ends";
  EXPECT_EQ(echoed.size(), sent.size());

  // A program that closed its input: the write fails without a SIGPIPE.
  auto deaf = platform::process::spawn(Command("/bin/sh")
                                           .arg("-c")
                                           .arg("exec 0<&-; echo closed; exec /bin/sleep 100000")
                                           .standard_input(Stdio::Pipe)
                                           .standard_output(Stdio::Pipe));
  ASSERT_TRUE(deaf.has_value());
  test_support::BlockingClock clock;
  char note[7];
  ASSERT_EQ(platform::process::read_full(deaf->stdout_pipe.get(), note, std::nullopt, clock), 7u);
  rest = sent;
  Wait deaf_wait;
  deaf_wait.exit = false;
  deaf_wait.input = &rest;
  waited = deaf->wait(deaf_wait);
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(waited->input_error.has_value());
  EXPECT_EQ(*waited->input_error, std::errc::broken_pipe);
  EXPECT_FALSE(deaf->stdin_pipe);
}

TEST(ProcessStop, TheGraceIsReadOffTheClock) {
  test_support::BlockingClock clock;
  // Ends at SIGTERM: no grace is waited for and no SIGKILL is needed.
  auto polite = platform::process::spawn(Command("/bin/sleep").arg("100000"));
  ASSERT_TRUE(polite.has_value());
  EXPECT_TRUE(platform::process::stop_group(*polite, 10s, 2s, clock));
  EXPECT_TRUE(platform::process::await_group_end(polite->group(), 20, 50ms, clock));

  // Ignores SIGTERM: SIGKILL follows once the grace has passed on the clock.
  auto stubborn = platform::process::spawn(Command("/bin/sh")
                                               .arg("-c")
                                               .arg("trap '' TERM; echo ready; exec /bin/sleep 100000")
                                               .standard_output(Stdio::Pipe));
  ASSERT_TRUE(stubborn.has_value());
  char ready[6];
  ASSERT_EQ(platform::process::read_full(stubborn->stdout_pipe.get(), ready, std::nullopt, clock), 6u);
  const auto start = clock.now();
  std::optional<bool> ended;
  std::jthread stopper([&] { ended = platform::process::stop_group(*stubborn, 10s, 2s, clock); });
  ASSERT_TRUE(clock.await_deadline(start + 10s));
  clock.advance(10s);
  stopper.join();
  EXPECT_EQ(ended, true);
  EXPECT_EQ(stubborn->try_wait().value(), (platform::process::Status{std::nullopt, SIGKILL}));
}

// A child's child that left for a session of its own (as a container build's step
// does) and ignores SIGTERM: it is among the processes below the child, stays held
// when the process between them ends at SIGTERM, and gets SIGKILL once the grace
// has passed on the clock.
TEST(ProcessStop, EveryProcessBelowOneIsStoppedWhereverItWent) {
  const std::string escaped = "trap '' TERM; echo $$; exec /bin/sleep 100000";
  const std::string middle = "/usr/bin/setsid /bin/sh -c \"$1\" & wait";
  const std::string top = "/bin/sh -c \"$1\" middle \"$2\" & wait";
  auto root = platform::process::spawn(
      Command("/bin/sh").arg("-c").arg(top).arg("top").arg(middle).arg(escaped).standard_output(Stdio::Pipe));
  ASSERT_TRUE(root.has_value());
  test_support::BlockingClock clock;
  const std::string line = process_first_line(root->stdout_pipe.get(), clock);
  const test_support::ProcessEnd gone(std::stoi(line));
  ASSERT_TRUE(gone.watching());

  auto below = platform::process::Descendants::below(root->id());
  EXPECT_EQ(below.size(), 2u);
  const auto start = clock.now();
  std::optional<bool> ended;
  std::jthread stopper([&] { ended = below.stop(10s, 2s, clock); });
  ASSERT_TRUE(clock.await_deadline(start + 10s));
  EXPECT_FALSE(gone.wait(0ms)) << "SIGTERM is ignored";
  clock.advance(10s);
  stopper.join();
  EXPECT_EQ(ended, true);
  EXPECT_TRUE(gone.wait(0ms));
  // The root is not below itself: it ends on its own once its child is gone.
  EXPECT_EQ(root->reap().value(), (platform::process::Status{0, std::nullopt}));
}

// A tree ended at once is held still first, and ends whole: a process that left for
// a session of its own is stopped where it is while another keeps starting short
// children, and none gets the chance to start more on its way out (the one that
// would, on SIGTERM, never receives it).
TEST(ProcessStop, ATreeHeldStillEndsWholeWithNothingStartedOnItsWayOut) {
  const std::string escaped =
      "trap '/usr/bin/setsid /bin/sleep 100000 & echo $! > \"$0\"; exit' TERM; echo $$; exec /bin/sleep 100000";
  const std::string busy = "while :; do /bin/true; done";
  const std::string top = "/usr/bin/setsid /bin/sh -c \"$1\" \"$3\" & /bin/sh -c \"$2\" & wait";
  const std::string late = testing::TempDir() + "/held-still-late";
  std::remove(late.c_str());
  auto root = platform::process::spawn(
      Command("/bin/sh").arg("-c").arg(top).arg("top").arg(escaped).arg(busy).arg(late).standard_output(Stdio::Pipe));
  ASSERT_TRUE(root.has_value());
  test_support::BlockingClock clock;
  const std::string line = process_first_line(root->stdout_pipe.get(), clock);
  const test_support::ProcessEnd gone(std::stoi(line));
  ASSERT_TRUE(gone.watching());

  auto held = platform::process::Descendants::held_still_below(root->id());
  EXPECT_GE(held.size(), 2u);
  // The escaped one is stopped, not ended.
  const std::string stat = [&] {
    std::string text;
    std::FILE* file = std::fopen(("/proc/" + line + "/stat").c_str(), "r");
    if (file == nullptr) return text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
  }();
  const auto state = stat.rfind(") ");
  ASSERT_NE(state, std::string::npos) << stat;
  EXPECT_EQ(stat.substr(state + 2, 1), "T") << stat;
  EXPECT_FALSE(gone.wait(0ms));

  EXPECT_TRUE(held.end_now(60s, platform::clock::real()));
  EXPECT_TRUE(gone.wait(0ms));
  EXPECT_FALSE(std::filesystem::exists(late));
  // The root is not below itself: it ends on its own once its children are gone.
  EXPECT_TRUE(root->reap().has_value());
}

}  // namespace
