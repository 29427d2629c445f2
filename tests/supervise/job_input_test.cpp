// A job's standard input written beside the reading of its output, and the
// character count of each stream.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell_job.h"
#include "supervise/job.h"
#include "supervise/supervise.h"
#include "support/blocking_clock.h"

namespace supervise_input_tests {

using supervise_test::shell_job;

TEST(JobInput, WrittenThenClosed) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    std::string out;
    bool taken = true;  // every byte of the input reached the program
  };
  const Case cases[] = {
      {"cat; echo end", std::string("hello\n"), "hello\nend\n"},
      {"cat; echo end", std::nullopt, "end\n"},                       // the null device: at its end at once
      {"echo early", std::string(4'000'000, 'i'), "early\n", false},  // never read: dropped when it exits
      {"wc -c", std::string(3'000'000, 'i'), "3000000\n"},
  };
  for (const auto& c : cases) {
    auto job = shell_job(c.script);
    job.input = c.input;
    const auto ended = job.run();
    EXPECT_EQ(ended.ending, supervise::Ending::exited(0)) << c.script;
    EXPECT_EQ(ended.out.text, c.out) << c.script;
    EXPECT_TRUE(ended.spawned);
    EXPECT_EQ(ended.input_error.has_value(), !c.taken) << c.script;
    if (!c.taken) EXPECT_EQ(*ended.input_error, std::errc::broken_pipe) << c.script;
  }
}

TEST(JobInput, UnreadInputDoesNotHoldTheDeadline) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  auto job = shell_job("exec /bin/sleep 1000", std::chrono::seconds(5), clock);
  job.input = std::string(4'000'000, 'i');
  const auto deadline = clock->now() + std::chrono::seconds(5);
  std::optional<supervise::Ended> ended;
  std::jthread worker([&] { ended = job.run(); });
  ASSERT_TRUE(clock->await_deadline(deadline));
  clock->advance(std::chrono::seconds(5));
  worker.join();
  EXPECT_EQ(ended->ending, supervise::Ending::timed_out());
}

TEST(JobInput, CharactersOfWholeStreams) {
  // 100,000 two-byte characters and 3 bad bytes, kept to 1,000 bytes.
  auto job = shell_job(
      "awk 'BEGIN { for (i = 0; i < 100000; i++) printf \"\\303\\251\"; printf \"\\377\\377\\303\" }'; "
      "printf 'ab\\303' >&2");
  job.limits.output = 1000;
  job.limits.count_chars = true;
  const auto ended = job.run();
  EXPECT_EQ(ended.out.chars, 100'003u);
  EXPECT_TRUE(ended.out.truncated);
  EXPECT_EQ(ended.out.text.size(), 1000u);
  EXPECT_EQ(ended.err.chars, 3u);
  EXPECT_EQ(shell_job("echo hi").run().out.chars, 0u);  // not counted unless asked
  EXPECT_FALSE(supervise::job::unspawned("no", std::chrono::steady_clock::now(), *platform::clock::system()).spawned);
}

}  // namespace supervise_input_tests
