#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

using platform::process::Command;
using platform::process::Stdio;

// Runs a command to its end and returns its standard output.
std::string output_of(Command command) {
  command.standard_output(Stdio::Pipe);
  auto child = platform::process::spawn(command);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return {};
  int flags = ::fcntl(child->stdout_pipe.get(), F_GETFL);
  ::fcntl(child->stdout_pipe.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
  auto status = child->reap();
  EXPECT_TRUE(status.has_value());
  return out;
}

TEST(Process, EnvironmentIsExplicitUnlessInherited) {
  ::setenv("PBX_PROCESS_TEST_PARENT", "from-parent", 1);
  EXPECT_EQ(output_of(Command("/usr/bin/env").env("ONLY", "this")), "ONLY=this\n");
  const std::string inherited =
      output_of(Command("/usr/bin/env").inherit_env().env("ADDED", "1").env_remove("PBX_PROCESS_TEST_PARENT"));
  EXPECT_NE(inherited.find("ADDED=1\n"), std::string::npos);
  EXPECT_EQ(inherited.find("PBX_PROCESS_TEST_PARENT"), std::string::npos);
  EXPECT_NE(output_of(Command("/usr/bin/env").inherit_env()).find("PBX_PROCESS_TEST_PARENT=from-parent"),
            std::string::npos);
  ::unsetenv("PBX_PROCESS_TEST_PARENT");
}

// The child starts clean whatever this process set: default dispositions, an empty
// signal mask, its own process group, and none of our descriptors.
TEST(Process, ChildStartsClean) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block;
  sigset_t old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 50);  // deliberately not close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 50);

  const std::string status = output_of(Command("/bin/grep").arg("-E").arg("^Sig(Blk|Ign)").arg("/proc/self/status"));
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  const std::string stat = output_of(Command("/bin/cut").args(std::vector{"-d", " ", "-f1,5", "/proc/self/stat"}));
  const auto space = stat.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(stat.substr(0, space), stat.substr(space + 1, stat.size() - space - 2)) << "pid and group differ";
  const std::string fds = output_of(Command("/bin/ls").arg("/proc/self/fd"));
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(Process, SpawnFailuresAreValues) {
  test_support::TempDir dir;
  const auto not_executable = dir.write("plain.txt", "echo hi\n");
  struct Case {
    Command command;
    std::string text;
  };
  std::vector<Case> cases = {
      {Command("pbx-no-such-program"), "No such file or directory (os error 2)"},
      {Command("/no/such/program"), "No such file or directory (os error 2)"},
      {Command(not_executable.string()), "Permission denied (os error 13)"},
      {Command("/bin/true").current_dir(dir / "missing"), "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    auto child = platform::process::spawn(c.command);
    ASSERT_FALSE(child.has_value()) << c.command.program();
    EXPECT_EQ(platform::files::io_error_text(child.error()), c.text) << c.command.program();
  }
}

TEST(Process, SearchesTheChildsPathAndRunsInItsFolder) {
  test_support::TempDir dir;
  dir.write("bin/.keep", "");
  const auto tool = dir / "bin" / "pbx-tool";
  dir.write("bin/pbx-tool", "#!/bin/sh\npwd\n");
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(output_of(Command("pbx-tool").env("PATH", (dir / "bin").string()).current_dir(dir.path())),
            dir.path().string() + "\n");
}

TEST(Process, StatusAndExitDescriptor) {
  auto child = platform::process::spawn(Command("/bin/sh").arg("-c").arg("exit 3"));
  ASSERT_TRUE(child.has_value());
  auto waited = child->wait_until(std::nullopt);
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->code, 3);
  // Observed but not reaped: the status stays available until the reap.
  EXPECT_EQ(child->try_wait().value(), **waited);
  EXPECT_EQ(child->reap().value(), **waited);

  auto killed = platform::process::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(killed.has_value());
  auto early = killed->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  killed->kill();
  auto status = killed->reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code.has_value());
}

TEST(Process, WriteToAGoneReaderIsAnError) {
  auto pipe = platform::process::make_pipe();
  ASSERT_TRUE(pipe.has_value());
  pipe->first.reset();
  auto written = platform::process::write_all(pipe->second.get(), "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().value(), EPIPE);
}

}  // namespace
