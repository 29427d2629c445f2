// The container environment on a real engine: rootful podman behind the `docker`
// shim of scripts/podman-docker, with the base image scripts/setup builds. Without a
// usable engine the test says why and skips; under CI it fails. It holds one of the
// computer's engine slots while it runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pellumbrix_loop/env.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervise/job.h"
#include "support/blocking_clock.h"
#include "support/engine.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace loop_engine_tests {

namespace fs = std::filesystem;
namespace env = pellumbrix_loop::env;

std::string engine_image() { return test_support::engine::base_image(); }

// Runs a command on the host; its ending and output.
std::pair<bool, std::string> host(std::vector<std::string> args) {
  platform::process::Command command(args.front());
  command.args(std::vector<std::string>(args.begin() + 1, args.end())).inherit_env();
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::minutes(3));
  job.limits.memory = std::nullopt;
  const auto ended = job.run();
  return {ended.ending.success(), fmt::format("`{}` ({}): {}", fmt::join(args, " "), ended.ending.display(),
                                              platform::text::trim_white_space(ended.err.text + ended.out.text))};
}

std::optional<std::string> engine_unusable() {
  for (const auto& check : std::vector<std::vector<std::string>>{
           {"podman", "--version"}, {"python3", "-c", "import yaml"}, {"podman", "image", "exists", engine_image()}}) {
    if (auto [fine, text] = host(check); !fine) return text + " (scripts/setup prepares the engine)";
  }
  return std::nullopt;
}

// One running container of the base image, removed at the end.
class Container {
 public:
  Container() : name_(fmt::format("pellumbrix-loop-test-{}", ::getpid())) {
    auto [fine, text] = host({"podman", "run", "-d", "--rm", "--name", name_, "--label",
                              test_support::engine::run_label(), engine_image(), "sleep", "600"});
    started_ = fine ? std::nullopt : std::optional<std::string>(text);
  }
  ~Container() { (void)host({"podman", "rm", "-f", "-t", "0", name_}); }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& failed() const { return started_; }

 private:
  std::string name_;
  std::optional<std::string> started_;
};

TEST(LoopEngineTest, CommandsAndFilesInARealContainer) {
  if (const auto why = engine_unusable()) {
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  test_support::engine::Slot slot;
  Container box;
  ASSERT_FALSE(box.failed()) << *box.failed();
  auto clock = std::make_shared<test_support::BlockingClock>();
  env::Docker docker(box.name(), "/tmp", std::nullopt, std::chrono::seconds(20));
  docker.program = (test_support::engine::shim_dir() / "docker").string();
  docker.clock = clock;

  // The command runs under bash, with its input on standard input.
  const auto shell = docker.run("readlink /proc/$$/exe; umask; echo \"${BASH_VERSION:+bash}\"",
                                std::chrono::seconds(30));
  EXPECT_EQ(shell.exit, 0) << shell.output;
  EXPECT_EQ(shell.output, "/usr/bin/bash\n0022\nbash\n");

  // Past its time-out inside the container it is stopped there and reported timed out.
  const auto slow = docker.run("echo started; exec sleep 30", std::chrono::seconds(1));
  EXPECT_TRUE(slow.timed_out) << slow.output;
  EXPECT_EQ(slow.exit, 124);
  EXPECT_EQ(slow.output, "started\n");

  // A view of an endless file returns at the read's deadline with no content.
  const auto deadline = clock->now() + std::chrono::seconds(20);
  std::optional<std::optional<std::string>> endless;
  std::jthread reader([&] { endless = docker.read("/dev/zero"); });
  ASSERT_TRUE(clock->await_deadline(deadline));
  clock->advance(std::chrono::seconds(20));
  reader.join();
  EXPECT_EQ(*endless, std::nullopt);
  EXPECT_EQ(docker.read("/etc/hostname").has_value(), true);
  EXPECT_EQ(docker.read("/no/such/file"), std::nullopt);

  // Without bash the command runs under sh.
  ASSERT_TRUE(host({"podman", "exec", box.name(), "rm", "-f", "/usr/bin/bash"}).first);
  const auto plain = docker.run("readlink /proc/$$/exe; echo \"${BASH_VERSION:-no bash}\"", std::chrono::seconds(30));
  EXPECT_EQ(plain.exit, 0) << plain.output;
  EXPECT_EQ(plain.output, "/usr/bin/dash\nno bash\n");
}

}  // namespace loop_engine_tests
}  // namespace pellumbrix_loop_test
