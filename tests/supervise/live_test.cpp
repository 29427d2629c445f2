#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "shell_job.h"
#include "supervise/group.h"
#include "supervise/job.h"
#include "supervise/live.h"
#include "support/blocking_clock.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using supervise::Ending;
using supervise::live::Delivery;
using supervise::live::Gap;
using supervise::live::Live;
using supervise::live::Pending;

Live start_live(const std::string& script, bool input = false, std::size_t output = 65'536,
                std::chrono::nanoseconds timeout = 15s,
                std::shared_ptr<platform::clock::Clock> clock = platform::clock::system()) {
  auto job = supervise_test::shell_job(script, timeout, std::move(clock));
  job.limits.output = output;
  auto live = job.start(input);
  EXPECT_TRUE(live.has_value()) << (live ? "" : live.error().message());
  return std::move(*live);
}

// Takes output, waiting for it, until the child has said "ready" (or ended).
std::string take_until_ready(Live& live) {
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    live.await_output();
    const std::string bytes = live.take().bytes;
    if (bytes.empty() && live.finished()) break;
    seen += bytes;
  }
  return seen;
}

TEST(Pending, GapsReportWhatDidNotFit) {
  Pending pending{{}, {}, 0, 0, 64};
  pending.push(std::string(100, 'a'));
  EXPECT_EQ(pending.take(), (Delivery{std::string(64, 'a'), {Gap{64, 36}}, 0}));
  EXPECT_EQ(pending.take(), (Delivery{"", {}, 100}));

  // Chunks dropped back to back form one gap; a take in between separates them.
  Pending merged{{}, {}, 0, 0, 4};
  merged.push("abcdef");
  merged.push("ghi");
  EXPECT_EQ(merged.take(), (Delivery{"abcd", {Gap{4, 5}}, 0}));
  merged.push("jklmnop");
  EXPECT_EQ(merged.take(), (Delivery{"jklm", {Gap{13, 3}}, 9}));

  Pending nothing{{}, {}, 0, 0, 0};
  nothing.push("xy");
  nothing.push("z");
  EXPECT_EQ(nothing.take(), (Delivery{"", {Gap{0, 3}}, 0}));
  nothing.push("w");
  EXPECT_EQ(nothing.take(), (Delivery{"", {Gap{3, 1}}, 3}));
}

TEST(Live, DeliversOutputWithGaps) {
  Live live = start_live("head -c 100 /dev/zero | tr '\\0' a", false, 64);
  live.await_finished();
  const Delivery first = live.take();
  EXPECT_EQ(first, (Delivery{std::string(64, 'a'), {Gap{64, 36}}, 0}));
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(stopped.last, (Delivery{"", {}, 100}));
  EXPECT_EQ(stopped.stdout_bytes, 100u);
  EXPECT_EQ(stopped.ending, Ending::exited(0));
  EXPECT_FALSE(stopped.requested_stop);
  EXPECT_TRUE(stopped.graceful);
  EXPECT_TRUE(stopped.group_clear);
}

TEST(Live, InputReachesTheProgramAndWaitClosesIt) {
  auto job = supervise_test::shell_job("cat; echo err >&2");
  job.limits.memory = 256u << 20;  // watched on this machine, kept within
  auto started = job.start(true);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Live live = std::move(*started);
  ASSERT_TRUE(live.send("hello ").has_value());
  ASSERT_TRUE(live.send("world").has_value());
  EXPECT_FALSE(live.finished());  // cat waits for the end of its input
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(stopped.ending, Ending::exited(0));
  EXPECT_EQ(stopped.last.bytes, "hello world");
  EXPECT_EQ(stopped.err.text, "err\n");
  EXPECT_EQ(supervise::memory::debug(stopped.memory),
            "Some(Memory { max: 268435456, enforcement: Watch, exceeded: false, unenforced: None })");
}

TEST(Live, SendWithoutAnOpenInput) {
  Live closed = start_live("cat", true);
  closed.close_input();
  closed.close_input();
  EXPECT_EQ(closed.send("x").error().message(), "the job's standard input is closed");
  EXPECT_EQ(closed.send("x").error().kind(), supervise::ErrorKind::Closed);
  EXPECT_EQ(std::move(closed).wait().ending, Ending::exited(0));

  Live without = start_live("true", false);
  EXPECT_EQ(without.send("x").error().message(), "the job's standard input is closed");

  Live exited = start_live("exec 0<&-; echo ready", true);
  exited.await_finished();
  EXPECT_EQ(exited.send("x").error().message(), "Broken pipe (os error 32)");
  EXPECT_EQ(exited.send("x").error().kind(), supervise::ErrorKind::Closed);
}

TEST(Live, StopEndings) {
  struct Case {
    std::string script;
    bool wait_first;
    Ending ending;
    bool graceful;
  };
  const Case cases[] = {
      {"echo ready; sleep 30", false, Ending::exited(std::nullopt), true},
      {"trap '' TERM; echo ready; sleep 30", false, Ending::exited(std::nullopt), false},
      {"trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done", false, Ending::exited(7), true},
      {"exit 2", true, Ending::exited(2), true},
  };
  for (const auto& c : cases) {
    // Every wait of the stop is on a clock that the test moves: past the grace
    // only for a leader that outlives it, and past each look at the group (every
    // 5 ms) only once its processes are gone.
    auto clock = std::make_shared<test_support::BlockingClock>();
    Live live = start_live(c.script, false, 65'536, 15s, clock);
    ASSERT_TRUE(live.pid().has_value());
    const auto group = static_cast<std::int32_t>(*live.pid());
    if (c.wait_first) {
      live.await_finished();
    } else {
      ASSERT_EQ(take_until_ready(live), "ready\n") << c.script;  // the traps are set
    }
    const auto stop_from = clock->now();
    std::optional<supervise::live::Stopped> stopped;
    std::atomic<bool> over{false};
    std::jthread stopper([&] {
      stopped = std::move(live).stop();
      over.store(true);
    });
    if (!c.graceful) {
      EXPECT_TRUE(clock->await_deadline(stop_from + 250ms)) << c.script;
      clock->advance(250ms);
    }
    while (!over.load()) {
      if (clock->await_deadline(clock->now() + 5ms, 20ms)) {
        EXPECT_TRUE(test_support::eventually([&] { return !supervise::group::running(group); })) << c.script;
        clock->advance(5ms);
      }
    }
    stopper.join();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->ending, c.ending) << c.script << ": " << stopped->ending.debug();
    EXPECT_TRUE(stopped->requested_stop);
    EXPECT_EQ(stopped->graceful, c.graceful) << c.script;
    EXPECT_TRUE(stopped->group_clear) << c.script;
    if (!c.graceful) {
      EXPECT_GE(stopped->elapsed, 250ms) << c.script;
    }
  }
}

TEST(Live, BoundedAwaitWakesOnOutputAndEndsOnTheJobsClock) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  Live live = start_live("read line; echo \"got $line\"", true, 65'536, 15s, clock);
  // Without output the wait ends when the job's clock passes its bound, not before.
  std::atomic<int> woke{-1};
  {
    std::jthread waiter([&] { woke = live.await_output_for(25ms) ? 1 : 0; });
    ASSERT_TRUE(clock->await_deadline(clock->now() + 25ms));
    EXPECT_EQ(woke.load(), -1);
    clock->advance(25ms);
  }
  EXPECT_EQ(woke.load(), 0);
  // Output and the end of the supervision wake it at once, with the clock standing
  // still.
  ASSERT_TRUE(live.send("x\n").has_value());
  const auto before = clock->now();
  std::string seen;
  while (!live.finished()) {
    EXPECT_TRUE(live.await_output_for(std::chrono::hours(1)));
    seen += live.take().bytes;
  }
  EXPECT_EQ(clock->now(), before);
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(seen + stopped.last.bytes, "got x\n");
  EXPECT_EQ(stopped.ending, Ending::exited(0));
}

TEST(Live, WaitOnAProgramThatOutlivesItsTimeOut) {
  Live live = start_live("sleep 30", false, 65'536, 0ns);  // a deadline that has passed at the start
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(stopped.ending, Ending::timed_out());
  EXPECT_FALSE(stopped.requested_stop);
  EXPECT_TRUE(stopped.graceful);
}

TEST(Live, TakeAfterTheEndLeavesLittleForTheRecord) {
  Live live = start_live("echo one; echo two >&2");
  live.await_finished();
  EXPECT_EQ(live.take().bytes, "one\n");
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(stopped.last, (Delivery{"", {}, 4}));
  EXPECT_EQ(stopped.err.text, "two\n");
}

TEST(Live, DroppedJobIsStoppedInTheBackground) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  std::int32_t group = 0;
  {
    Live live = start_live("trap '' TERM; echo ready; sleep 30", false, 65'536, 15s, clock);
    ASSERT_TRUE(live.pid().has_value());
    group = static_cast<std::int32_t>(*live.pid());
    EXPECT_EQ(live.group().id(), group);
    ASSERT_EQ(take_until_ready(live), "ready\n");
    EXPECT_TRUE(supervise::group::running(group));
  }
  // The job's thread stops it on its own: SIGTERM, which it ignores, the grace,
  // then SIGKILL.
  ASSERT_TRUE(clock->await_deadline(clock->now() + 250ms));
  clock->advance(250ms);
  EXPECT_TRUE(test_support::eventually([&] { return !supervise::group::running(group); }));
}

TEST(Live, StartFailureIsAMessage) {
  supervise::job::Job job("pbx-no-such-program-anywhere");
  auto live = job.start(true);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message(), "No such file or directory (os error 2)");
}

// What a caller tells apart when a start fails: a program that is not there from
// one the system will not run.
TEST(Live, StartFailuresHaveTheirKinds) {
  const test_support::TempDir folder;
  const auto plain = folder.write("plain-file", "#!/bin/sh\nexit 0\n");  // no execute permission
  struct Case {
    std::string program;
    supervise::ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pbx-no-such-program-anywhere", supervise::ErrorKind::NotFound, "No such file or directory (os error 2)"},
      {(folder / "missing").string(), supervise::ErrorKind::NotFound, "No such file or directory (os error 2)"},
      {plain.string(), supervise::ErrorKind::Denied, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    for (const bool input : {false, true}) {
      auto live = supervise::job::Job(c.program).start(input);
      ASSERT_FALSE(live.has_value()) << c.program;
      EXPECT_EQ(live.error().kind(), c.kind) << c.program;
      EXPECT_EQ(live.error().message(), c.message) << c.program;
    }
  }
}

}  // namespace
