#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/blocking_clock.h"
#include "support/eventually.h"
#include "support/killed_child.h"
#include "support/process_end.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::Stdio;
using platform::process::Wait;
using platform::process::Waited;

// A seccomp filter that makes one system call fail with `error` (only when its
// second argument is `second`, when given). Installed in a child by `install_filter`.
struct SyscallFilter {
  sock_filter code[6];
  sock_fprog program;
};

std::shared_ptr<SyscallFilter> refusing(long number, std::optional<long> second, int error) {
  auto filter = std::make_shared<SyscallFilter>();
  const auto refuse = static_cast<__u32>(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
  std::size_t n = 0;
  filter->code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  filter->code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0,
                               static_cast<__u8>(second ? 3 : 1));
  if (second) {
    filter->code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]));
    filter->code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(*second), 0, 1);
  }
  filter->code[n++] = BPF_STMT(BPF_RET | BPF_K, refuse);
  filter->code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter->program = sock_fprog{static_cast<unsigned short>(n), filter->code};
  return filter;
}

// A child hook (system calls only) and the death tests' way to install a filter.
__attribute__((no_sanitize("address", "undefined"))) int install_filter(const void* context) {
  const auto* filter = static_cast<const SyscallFilter*>(context);
  if (::syscall(SYS_prctl, static_cast<long>(PR_SET_NO_NEW_PRIVS), 1L, 0L, 0L, 0L) != 0) return errno;
  if (::syscall(SYS_seccomp, static_cast<long>(SECCOMP_SET_MODE_FILTER), 0L, &filter->program) != 0) return errno;
  return 0;
}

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

// A descriptor passed by number reaches the program open; a stray one still does not.
TEST(Process, PassesOnlyTheNamedDescriptors) {
  test_support::TempDir dir;
  const auto file = dir.write("passed", "handed on\n");
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 50);  // deliberately not close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 50);
  auto passed = std::make_shared<const platform::Fd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(*passed);
  Command command("/bin/sh");
  command.args(std::vector<std::string>{"-c", "cat <&5; ls /proc/self/fd"}).pass_descriptor(passed, 5);
  EXPECT_EQ(output_of(command), "handed on\n0\n1\n2\n3\n5\n");
  Command low("/bin/true");
  low.pass_descriptor(passed, 2);
  EXPECT_EQ(platform::process::spawn(low).error(), std::errc::bad_file_descriptor);
  ::close(leaked);
}

// A start the program confirms: one that ends with status 1 before it told is made
// again, three starts in all; one that told, or ended otherwise, is the child.
TEST(Process, AStartThatEndedBeforeItToldIsMadeAgain) {
  struct Case {
    int fail_first;     // starts that end before telling
    int untold_status;  // their status
    int starts;         // starts expected
    std::string out;    // what the returned child printed
  };
  const Case cases[] = {
      {0, 1, 1, "began\n"},  // told at once
      {2, 1, 3, "began\n"},  // two failed set-ups, then told
      {5, 1, 3, ""},         // never tells: the third start is the child, ended
      {5, 2, 1, ""},         // another failure is the program's own: no second start
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    const auto count = dir / "starts";
    const std::string script = "n=$(( $(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" +
                               count.string() + "'; [ $n -le " + std::to_string(c.fail_first) + " ] && exit " +
                               std::to_string(c.untold_status) + "; printf . >&9; exec 9>&-; echo began";
    Command command("/bin/sh");
    command.args(std::vector<std::string>{"-c", script}).confirm_start(9);
    EXPECT_EQ(output_of(command), c.out) << c.fail_first << " " << c.untold_status;
    EXPECT_EQ(test_support::read_text(count), std::to_string(c.starts) + "\n") << c.fail_first;
  }
}

TEST(Process, SpawnFailuresAreValues) {
  test_support::TempDir dir;
  const auto not_executable = dir.write("plain.txt", "echo hi\n");
  struct Case {
    Command command;
    std::string text;
    bool program_missing;  // the program itself is what cannot start
  };
  std::vector<Case> cases = {
      {Command("pbx-no-such-program"), "No such file or directory (os error 2)", true},
      {Command("/no/such/program"), "No such file or directory (os error 2)", true},
      {Command(not_executable.string()), "Permission denied (os error 13)", true},
      {Command("/bin/true").current_dir(dir / "missing"), "No such file or directory (os error 2)", false},
  };
  for (auto& c : cases) {
    auto child = platform::process::spawn(c.command);
    ASSERT_FALSE(child.has_value()) << c.command.program();
    EXPECT_EQ(platform::files::io_error_text(child.error()), c.text) << c.command.program();
    // Looking the program up says the same before anything is started.
    auto found = platform::process::locate_program(c.command);
    EXPECT_EQ(found ? std::string("found") : platform::files::io_error_text(found.error()),
              c.program_missing ? c.text : std::string("found"))
        << c.command.program();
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
  EXPECT_EQ(platform::process::locate_program(Command("pbx-tool").env("PATH", (dir / "bin").string())), tool.string());
}

// An empty or relative entry of the search path names a folder by the working folder
// (a workspace's): no program there is taken for the one named, wherever it starts.
TEST(Process, SearchesOnlyTheAbsoluteFoldersOfThePath) {
  test_support::TempDir dir;
  const auto tool = dir / "bin" / "pbx-tool";
  dir.write("bin/pbx-tool", "#!/bin/sh\necho the real one\n");
  dir.write("work/pbx-tool", "#!/bin/sh\necho the workspace one\n");
  dir.write("work/rel/pbx-tool", "#!/bin/sh\necho the workspace one\n");
  for (const char* name : {"bin/pbx-tool", "work/pbx-tool", "work/rel/pbx-tool"}) ::chmod((dir / name).c_str(), 0755);
  // (This process in the workspace too, as a person's shell may start the product there.)
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir / "work");
  for (const std::string& path :
       {":" + (dir / "bin").string(), "rel:.:" + (dir / "bin").string(), (dir / "bin").string() + "::"}) {
    EXPECT_EQ(output_of(Command("pbx-tool").env("PATH", path).current_dir(dir / "work")), "the real one\n") << path;
  }
  EXPECT_FALSE(platform::process::locate_program(Command("pbx-tool").env("PATH", "rel:.:")));
  std::filesystem::current_path(was);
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
  auto early = killed->wait_until(std::chrono::steady_clock::now());  // a deadline that has passed
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  killed->kill();
  auto status = killed->reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code.has_value());
}

// The kernel sends a child its parent-death signal when the thread that started it
// ends: one that dies with this process outlives the (short-lived) thread that
// started it, and goes with the process killed outright, a copy made by fork
// included, whose own threads start it.
TEST(Process, AChildThatDiesWithThisProcessOutlivesTheThreadThatStartedItButNotTheProcess) {
  const std::string seconds = std::to_string(600000 + ::getpid() % 90000);
  const auto start_from_a_thread = [&seconds](std::optional<platform::process::Child>& child) {
    pid_t thread = 0;
    std::thread([&] {
      thread = static_cast<pid_t>(::syscall(SYS_gettid));
      auto started = platform::process::spawn(Command("/bin/sleep").arg(seconds).dies_with_this_process());
      if (started) child.emplace(std::move(*started));
    }).join();
    return thread;
  };
  std::optional<platform::process::Child> child;
  const pid_t thread = start_from_a_thread(child);
  ASSERT_TRUE(child);
  // Once the thread's task is gone, its end has been told to its children.
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  ASSERT_TRUE(test_support::eventually([&task] { return !std::filesystem::exists(task); }));
  auto status = child->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the child ended with the thread that started it";
  child->kill();
  (void)child->reap();

  ASSERT_TRUE(test_support::killed_after([&] {
    std::optional<platform::process::Child> held;
    (void)start_from_a_thread(held);
    return held.has_value();
  }));
  const std::string sleeping = std::string("/bin/sleep") + '\0' + seconds + '\0';
  const bool gone = test_support::none_left_running(sleeping);
  EXPECT_TRUE(gone) << "the child outlived the process killed outright";
}

TEST(Process, WriteToAGoneReaderIsAnError) {
  auto pipe = platform::process::make_pipe();
  ASSERT_TRUE(pipe.has_value());
  pipe->first.reset();
  auto written = platform::process::write_all(pipe->second.get(), "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().value(), EPIPE);
}

// Where the system refuses to mark every descriptor close-on-exec at once (an
// older kernel, a filter), the child closes them one by one: nothing leaks.
TEST(Process, NoDescriptorLeaksWhenTheSystemRefusesTheQuickWay) {
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 50);  // deliberately not close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 50);
  const auto filter = refusing(SYS_close_range, std::nullopt, ENOSYS);
  Command command("/bin/ls");
  command.arg("/proc/self/fd").before_exec({install_filter, filter});
  // Standard streams and the folder `ls` reads; nothing of ours.
  EXPECT_EQ(output_of(command), "0\n1\n2\n3\n");
  ::close(leaked);
}

// A pipe end that cannot be made non-blocking fails the spawn with the system's
// error instead of handing out a pipe that blocks. The filter must not touch this
// test process, so it runs in a child of its own.
TEST(ProcessDeathTest, UnsettablePipeFailsTheSpawn) {
  const auto filter = refusing(SYS_fcntl, F_SETFL, EPERM);
  EXPECT_EXIT(
      {
        if (install_filter(filter.get()) != 0) ::_exit(3);
        auto child = platform::process::spawn(Command("/bin/true").standard_output(Stdio::Pipe));
        ::_exit(child ? 1 : child.error() == std::error_code(EPERM, std::system_category()) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A shell that prints "out" on its output and "err" on its errors, both piped.
std::expected<platform::process::Child, std::error_code> printing_out_and_err() {
  return platform::process::spawn(Command("/bin/sh")
                                      .arg("-c")
                                      .arg("printf out; printf err >&2")
                                      .standard_output(Stdio::Pipe)
                                      .standard_error(Stdio::Pipe));
}

// A wait for the end of both streams that keeps what each said.
Wait to_both_ends(std::string& out, std::string& err) {
  Wait both;
  both.stdout_end = true;
  both.stderr_end = true;
  both.on_stdout = [&out](std::string_view chunk) { out += chunk; };
  both.on_stderr = [&err](std::string_view chunk) { err += chunk; };
  return both;
}

// The one wait loop: what it asks for, a wake-up pipe, a deadline on a clock.
TEST(ProcessWait, EndsOnWhatItWasAskedFor) {
  auto child = printing_out_and_err();
  ASSERT_TRUE(child.has_value());
  std::string out;
  std::string err;
  Wait all = to_both_ends(out, err);
  auto waited = child->wait(all);
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->done);
  EXPECT_FALSE(waited->timed_out);
  ASSERT_TRUE(waited->status.has_value());
  EXPECT_EQ(waited->status->code, 0);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
  EXPECT_FALSE(child->stdout_pipe);
  EXPECT_FALSE(child->stderr_pipe);

  struct Case {
    const char* name;
    std::string written;
    bool close_write_end;
    Waited::Wake wake;
  };
  const Case cases[] = {
      {"a byte", "s", false, Waited::Wake::Byte},
      {"the end", "", true, Waited::Wake::End},
  };
  for (const auto& c : cases) {
    auto sleeper = platform::process::spawn(Command("/bin/sleep").arg("30"));
    ASSERT_TRUE(sleeper.has_value());
    auto pipe = platform::process::make_pipe();
    ASSERT_TRUE(pipe.has_value());
    ASSERT_TRUE(platform::process::write_all(pipe->second.get(), c.written).has_value());
    if (c.close_write_end) pipe->second.reset();
    Wait woken;
    woken.wake_fd = pipe->first.get();
    auto result = sleeper->wait(woken);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->wake, c.wake) << c.name;
    EXPECT_FALSE(result->done) << c.name;
    EXPECT_FALSE(result->status.has_value()) << c.name;
  }

  test_support::BlockingClock clock;
  auto sleeper = platform::process::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(sleeper.has_value());
  Wait bounded;
  bounded.deadline = clock.now() + 3s;
  bounded.clock = &clock;
  std::optional<std::expected<Waited, std::error_code>> outcome;
  std::jthread waiter([&] { outcome = sleeper->wait(bounded); });
  ASSERT_TRUE(clock.await_deadline(clock.now() + 3s));
  clock.advance(3s);
  waiter.join();
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_TRUE((*outcome)->timed_out);
  EXPECT_FALSE((*outcome)->done);
}

// A wait for a program's last output that begins once its deadline has passed (its
// thread was late on a busy machine) still reads what the streams hold.
TEST(ProcessWait, WhatTheStreamsHoldIsReadEvenPastTheDeadline) {
  auto child = printing_out_and_err();
  ASSERT_TRUE(child.has_value());
  auto ended = child->wait(Wait{});
  ASSERT_TRUE(ended.has_value() && ended->status.has_value());
  std::string out;
  std::string err;
  Wait rest = to_both_ends(out, err);
  rest.exit = false;
  rest.deadline = platform::clock::system()->now() - 1s;
  auto waited = child->wait(rest);
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->timed_out);
  EXPECT_TRUE(waited->done);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
}

TEST(ProcessWait, ReadFullStopsAtTheDeadline) {
  test_support::BlockingClock clock;
  auto pipe = platform::process::make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(platform::process::write_all(pipe->second.get(), "ab").has_value());
  char buffer[4];
  std::optional<std::expected<std::size_t, std::error_code>> got;
  std::jthread reader([&] { got = platform::process::read_full(pipe->first.get(), buffer, clock.now() + 3s, clock); });
  ASSERT_TRUE(clock.await_deadline(clock.now() + 3s));
  clock.advance(3s);
  reader.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, 2u);
}

// Whether a process's leading thread has exited: its state reads as a zombie.
bool leader_exited(pid_t pid) {
  const std::string stat = test_support::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

// A process whose main thread exited (pthread_exit) reads as a zombie while its
// other threads run: it is still alive and holds its memory.
TEST(ProcessGroup, LeaderWhoseMainThreadExitedStillCounts) {
  auto child = platform::process::spawn(Command(test_support::thread_leader_program)
                                            .arg("hold")
                                            .standard_input(Stdio::Pipe)
                                            .standard_output(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->id();
  // The worker says when it has touched its memory; the kernel gives no notice of
  // the leading thread's end, so its state is looked at until it shows.
  char said[8];
  const auto read = platform::process::read_full(child->stdout_pipe.get(), said, std::nullopt,
                                                 *platform::clock::system());
  ASSERT_TRUE(read.has_value() && *read == sizeof said);
  EXPECT_EQ(std::string_view(said, sizeof said), "touched\n");
  ASSERT_TRUE(test_support::eventually([&] { return leader_exited(pid); }));
  const std::optional<std::uint64_t> memory = platform::process::memory_in_use(pid);
  ASSERT_TRUE(memory.has_value());
  EXPECT_GE(*memory, 8u << 20);
  EXPECT_TRUE(platform::process::group_alive(pid));
  std::vector<pid_t> members;
  ASSERT_TRUE(platform::process::group_members(pid, members).has_value());
  EXPECT_EQ(members, std::vector<pid_t>{pid});

  child->stdin_pipe.reset();  // the worker ends the process
  auto ended = child->wait_until(std::nullopt);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->code, 0);
  EXPECT_FALSE(platform::process::group_alive(pid));
  EXPECT_FALSE(platform::process::memory_in_use(pid).has_value());
  ASSERT_TRUE(platform::process::group_members(pid, members).has_value());
  EXPECT_TRUE(members.empty());
}

// Signals race the reap from another thread: each is sent while the leader is
// unreaped (the group id is still reserved) or not at all, never after.
TEST(ProcessGroup, NoSignalAfterTheLeaderIsReaped) {
  for (int round = 0; round < 50; ++round) {
    auto child = platform::process::spawn(Command("/bin/true"));
    ASSERT_TRUE(child.has_value());
    const platform::process::Group group = child->group();
    EXPECT_EQ(group.id(), child->id());
    std::atomic<bool> started{false};
    std::optional<std::error_code> failure;
    std::jthread signaller([&] {
      while (true) {
        const auto sent = group.signal(0);
        started.store(true);
        if (!sent) {
          failure = sent.error();  // the group id was no longer reserved
          return;
        }
        if (!*sent) return;         // the leader is reaped: nothing is sent any more
        std::this_thread::yield();  // lets the reaper take the lock
      }
    });
    ASSERT_TRUE(child->wait_until(std::nullopt).has_value());
    while (!started.load()) std::this_thread::yield();
    ASSERT_TRUE(child->reap().has_value());
    signaller.join();
    ASSERT_FALSE(failure.has_value()) << "round " << round << ": " << failure->message();
    EXPECT_TRUE(group.leader_reaped());
    EXPECT_EQ(group.signal(SIGKILL).value(), false);
  }
  EXPECT_EQ(platform::process::Group().signal(SIGKILL).value(), false);
}

// Signal 0 tells whether something holds an id: a live child and an unreaped one
// answer, a reaped one is gone; this process's own group and "every process" are
// never probed.
TEST(ProcessGroup, SignalProbeAsksTheSystemOnly) {
  auto child = platform::process::spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->id();
  EXPECT_FALSE(platform::process::signal_probe(pid));
  EXPECT_FALSE(platform::process::signal_probe(-pid)) << "the child leads its own group";
  child->kill();
  ASSERT_TRUE(child->wait_until(std::nullopt).has_value());
  EXPECT_FALSE(platform::process::signal_probe(pid)) << "a zombie still holds its id";
  ASSERT_TRUE(child->reap().has_value());
  EXPECT_EQ(platform::process::signal_probe(pid), std::errc::no_such_process);
  EXPECT_EQ(platform::process::signal_probe(-pid), std::errc::no_such_process);
  EXPECT_EQ(platform::process::signal_probe(0), std::errc::invalid_argument);
  EXPECT_EQ(platform::process::signal_probe(-1), std::errc::invalid_argument);
}

}  // namespace
