// The docker command runner, against a fake `docker`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "pellumbrix/tbench.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "tbench_fake_docker.h"

namespace tbench_docker_test {

namespace tb = pellumbrix::tbench;
using tbench_test::FakeDocker;

// Checks how the docker runner turns a child's exit, output and environment into a Ran. Except
// where PATH has no docker at all, a FakeDocker stands in with a short shell script, and its
// recorded calls and environment show what the runner passed on. The time-out and stop test runs
// the call on a second thread and drives it through a shared clock and a stop token.
TEST(TbenchDocker, ResultsOfFinishedChildren) {
  FakeDocker fake(R"(case "$1" in
  both) printf x; printf y >&2 ;;
  fail) printf 'no such container' >&2; exit 3 ;;
  bytes) printf 'a\377b' ;;
  stdin) cat; printf 'read' ;;
  killed) kill -9 $$ ;;
esac)");
  struct Case {
    const char* sub;
    tb::Ran ran;
  };
  // The octal byte \377 is not valid UTF-8, so it is expected back as U+FFFD (EF BF BD). The
  // literal is split before "b" because \xBDb would be read as one hex escape.
  const Case cases[] = {
      {"both", {true, "xy"}},
      {"fail", {false, "no such container"}},
      {"bytes",
       {true, "a\xEF\xBF\xBD"
              "b"}},
      {"stdin", {true, "read"}},  // standard input is the null device
      {"killed", {false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tb::docker({c.sub}), c.ran) << c.sub;
  EXPECT_EQ(tbench_test::joined(fake.calls()), (std::vector<std::string>{"both", "fail", "bytes", "stdin", "killed"}));
}

TEST(TbenchDocker, MissingProgram) {
  test_support::EnvGuard env("PATH", "/nonexistent");
  const tb::Ran ran = tb::docker({"ps"});
  EXPECT_FALSE(ran.ok);
  EXPECT_TRUE(ran.text.starts_with("couldn't run docker: ")) << ran.text;
  EXPECT_TRUE(ran.text.ends_with("; pellumbrix runs a task's containers through the docker program on PATH"))
      << ran.text;
  // Tells a program that could not be launched from one that ran and failed.
  EXPECT_FALSE(ran.started);
}

// Extra variables go on top of the inherited environment, which keeps no credential.
TEST(TbenchDocker, EnvironmentInheritedWithAdditions) {
  FakeDocker fake;
  test_support::EnvGuard env;
  env.set("TBENCH_KEEP", "inherited").set("TBENCH_REPLACED", "old").set("GITHUB_TOKEN", "ghp-secret");
  // The later of two values for one name wins: "old" gives way to "first", then to "new".
  const tb::Ran ran = tb::docker_with(
      {"compose", "a b"}, {{"TBENCH_REPLACED", "first"}, {"TBENCH_REPLACED", "new"}, {"MY_API_KEY", "given"}},
      std::nullopt);
  EXPECT_TRUE(ran.ok) << ran.text;
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"compose", "a b"}}));
  const auto seen = fake.environment(0);
  EXPECT_EQ(seen.at("TBENCH_KEEP"), "inherited");
  EXPECT_EQ(seen.at("TBENCH_REPLACED"), "new");
  // Only inherited credentials are dropped; one passed explicitly reaches the child.
  EXPECT_EQ(seen.at("MY_API_KEY"), "given");
  EXPECT_FALSE(seen.contains("GITHUB_TOKEN"));
}

// A time-out of 2.5 seconds is shown in whole seconds; the child is killed.
TEST(TbenchDocker, TimeOutAndStop) {
  FakeDocker fake("exec /bin/sleep 600");
  auto clock = std::make_shared<test_support::BlockingClock>();
  const tb::Context context{{}, clock};
  std::optional<tb::Ran> ran;
  const auto start = clock->now();
  std::jthread waiting([&] { ran = tb::docker_with({"build"}, {}, std::chrono::milliseconds(2500), context); });
  // Advancing before the deadline is set would make the runner count from the later time, 3 + 2.5
  // = 5.5 seconds, which is never reached, and the join would hang.
  ASSERT_TRUE(clock->await_deadline(start + std::chrono::milliseconds(2500)));
  clock->advance(std::chrono::seconds(3));
  waiting.join();
  EXPECT_EQ(ran, (tb::Ran{.ok = false, .text = "timed out after 2 seconds", .timed_out = true}));

  // A stop kills the child however long it would run.
  fake.answer("echo started >> \"$FAKE/started\"; exec /bin/sleep 600");
  std::stop_source stop;
  std::jthread stopped([&] { ran = tb::docker({"up"}, tb::Context{stop.get_token(), clock}); });
  // Makes sure the stop meets a running child, not one yet to start.
  EXPECT_EQ(test_support::wait_for_lines(fake.dir() / "started", 1).size(), 1u);
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(ran, (tb::Ran{false, "docker was stopped: the run is ending"}));
}

}  // namespace tbench_docker_test
