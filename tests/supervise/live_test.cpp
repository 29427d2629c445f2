#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "supervise/group.h"
#include "supervise/job.h"
#include "supervise/live.h"

namespace {

using namespace std::chrono_literals;
using supervise::Ending;
using supervise::live::Delivery;
using supervise::live::Gap;
using supervise::live::Live;
using supervise::live::Pending;

supervise::job::Job live_shell_job(const std::string& script, std::chrono::nanoseconds timeout = 15s) {
  supervise::job::Job job(platform::process::Command("/bin/sh").arg("-c").arg(script));
  job.limits = supervise::Limits::within(timeout);
  job.limits.memory = std::nullopt;
  return job;
}

Live start(const std::string& script, bool input = false, std::size_t output = 65'536,
           std::chrono::nanoseconds timeout = 15s) {
  auto job = live_shell_job(script, timeout);
  job.limits.output = output;
  auto live = job.start(input);
  EXPECT_TRUE(live.has_value()) << (live ? "" : live.error());
  return std::move(*live);
}

void wait_finished(const Live& live) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!live.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(live.finished());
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
  Live live = start("head -c 100 /dev/zero | tr '\\0' a", false, 64);
  wait_finished(live);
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
  auto job = live_shell_job("cat; echo err >&2");
  job.limits.memory = 256u << 20;  // watched on this machine, kept within
  auto started = job.start(true);
  ASSERT_TRUE(started.has_value()) << started.error();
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
  Live closed = start("cat", true);
  closed.close_input();
  closed.close_input();
  EXPECT_EQ(closed.send("x").error(), "the job's standard input is closed");
  EXPECT_EQ(std::move(closed).wait().ending, Ending::exited(0));

  Live without = start("true", false);
  EXPECT_EQ(without.send("x").error(), "the job's standard input is closed");

  Live exited = start("exec 0<&-; echo ready", true);
  wait_finished(exited);
  EXPECT_EQ(exited.send("x").error(), "Broken pipe (os error 32)");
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
    Live live = start(c.script);
    if (c.wait_first) {
      wait_finished(live);
    } else {
      // The traps are set once the script says so.
      const auto until = std::chrono::steady_clock::now() + 10s;
      std::string seen;
      while (seen.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
        seen += live.take().bytes;
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(seen, "ready\n") << c.script;
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto stopped = std::move(live).stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(stopped.ending, c.ending) << c.script << ": " << stopped.ending.debug();
    EXPECT_TRUE(stopped.requested_stop);
    EXPECT_EQ(stopped.graceful, c.graceful) << c.script;
    EXPECT_TRUE(stopped.group_clear) << c.script;
    if (!c.graceful) {
      EXPECT_GE(took, 200ms) << c.script;
    }
    EXPECT_LT(took, 5s) << c.script;
  }
}

TEST(Live, WaitOnAProgramThatOutlivesItsTimeOut) {
  Live live = start("sleep 30", false, 65'536, 200ms);
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(stopped.ending, Ending::timed_out());
  EXPECT_FALSE(stopped.requested_stop);
  EXPECT_TRUE(stopped.graceful);
}

TEST(Live, TakeAfterTheEndLeavesLittleForTheRecord) {
  Live live = start("echo one; echo two >&2");
  wait_finished(live);
  EXPECT_EQ(live.take().bytes, "one\n");
  const auto stopped = std::move(live).wait();
  EXPECT_EQ(stopped.last, (Delivery{"", {}, 4}));
  EXPECT_EQ(stopped.err.text, "two\n");
}

TEST(Live, DroppedJobIsStoppedInTheBackground) {
  std::int32_t group = 0;
  {
    Live live = start("trap '' TERM; sleep 30");
    ASSERT_TRUE(live.pid().has_value());
    group = static_cast<std::int32_t>(*live.pid());
    EXPECT_EQ(live.group().id, group);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(supervise::group::running(group));
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (supervise::group::running(group) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(supervise::group::running(group));
}

TEST(Live, StartFailureIsAMessage) {
  supervise::job::Job job("pbx-no-such-program-anywhere");
  auto live = job.start(true);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error(), "No such file or directory (os error 2)");
}

}  // namespace
