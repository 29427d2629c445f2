#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "supervise/job.h"
#include "supervise/memory/unix.h"
#include "support/blocking_clock.h"
#include "support/fake_program.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using supervise::Ending;
using supervise::memory::Enforcement;
using supervise::memory::Memory;
namespace unix_cap = supervise::memory::unix;

constexpr std::uint64_t kMiB = 1 << 20;

// Each test sets the host it needs; the real one comes back afterwards.
class MemoryUnix : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = unix_cap::current_host(); }
  void TearDown() override { unix_cap::set_host(saved_); }

  supervise::job::Job capped(const std::string& script, std::uint64_t cap) {
    supervise::job::Job job(platform::process::Command("/bin/sh").arg("-c").arg(script));
    job.limits.memory = cap;
    return job;
  }

  unix_cap::Host saved_;
};

// The watch looks every 25 ms: it kills the group over the cap or when the
// memory cannot be read, and otherwise looks again, an empty group included.
TEST_F(MemoryUnix, WatchAgainstTheCap) {
  struct Case {
    const char* name;
    std::function<std::expected<std::optional<std::uint64_t>, supervise::Error>()> measure;
    bool killed;
    bool exceeded;
    std::optional<std::string> error;
  };
  const std::uint64_t cap = 1000;
  const Case cases[] = {
      {"at the cap", [] { return std::optional<std::uint64_t>(1000); }, false, false, std::nullopt},
      {"one byte over", [] { return std::optional<std::uint64_t>(1001); }, true, true, std::nullopt},
      {"group empty", [] { return std::optional<std::uint64_t>(); }, false, false, std::nullopt},
      {"unreadable", [] { return std::unexpected(supervise::Error::io("boom")); }, true, false,
       "the supervisor couldn't read the job's memory, so it ended the job rather than run it without its cap: "
       "boom"},
  };
  for (const auto& c : cases) {
    auto child = platform::process::spawn(platform::process::Command("/bin/sleep").arg("30"));
    ASSERT_TRUE(child.has_value());
    auto clock = std::make_shared<test_support::BlockingClock>();
    std::atomic<int> looks{0};
    std::atomic<pid_t> looked_at{0};
    auto watch = unix_cap::Watch::prepare(
        cap,
        [&](pid_t group, std::vector<pid_t>&) {
          ++looks;
          looked_at.store(group);
          return c.measure();
        },
        clock);
    watch->begin(child->group());
    const auto start = clock->now();
    ASSERT_TRUE(clock->await_deadline(start + 25ms)) << c.name;
    clock->advance(25ms);
    if (c.killed) {
      auto status = child->wait_until(std::nullopt);
      ASSERT_TRUE(status.has_value() && status->has_value()) << c.name;
      EXPECT_EQ((*status)->signal, SIGKILL) << c.name;
    } else {
      // It looked once and sleeps again; the child runs on.
      ASSERT_TRUE(clock->await_deadline(start + 50ms)) << c.name;
      EXPECT_EQ(child->try_wait().value(), std::nullopt) << c.name;
    }
    EXPECT_EQ(looks.load(), 1) << c.name;
    EXPECT_EQ(looked_at.load(), child->id()) << c.name;
    watch->stop();
    EXPECT_EQ(watch->exceeded(), c.exceeded) << c.name;
    EXPECT_EQ(watch->take_error(), c.error) << c.name;
  }
}

// A watch that outlives the reap of its group's leader signals nothing.
TEST_F(MemoryUnix, WatchEndsWithTheReapedLeader) {
  auto child = platform::process::spawn(platform::process::Command("/bin/true"));
  ASSERT_TRUE(child.has_value());
  auto clock = std::make_shared<test_support::BlockingClock>();
  std::atomic<int> looks{0};
  auto watch = unix_cap::Watch::prepare(
      1000,
      [&](pid_t, std::vector<pid_t>&) {
        ++looks;
        return std::optional<std::uint64_t>(5000);
      },
      clock);
  watch->begin(child->group());
  ASSERT_TRUE(child->reap().has_value());
  ASSERT_TRUE(clock->await_deadline(clock->now() + 25ms));
  clock->advance(25ms);
  watch->stop();
  EXPECT_EQ(looks.load(), 0);
  EXPECT_FALSE(watch->exceeded());
}

TEST_F(MemoryUnix, FootprintOfARealGroup) {
  auto child = platform::process::spawn(platform::process::Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child.has_value());
  std::vector<pid_t> buffer;
  auto measured = unix_cap::footprint(child->id(), buffer);
  ASSERT_TRUE(measured.has_value());
  ASSERT_TRUE(measured->has_value());
  EXPECT_GT(**measured, 0u);
  child->kill();
  ASSERT_TRUE(child->wait_until(std::nullopt).has_value());
  // The unreaped leader is a zombie: it no longer counts.
  EXPECT_EQ(unix_cap::footprint(child->id(), buffer).value(), std::nullopt);
}

// On this machine no user service manager answers: the scope is skipped at once
// and the watch keeps the cap.
TEST_F(MemoryUnix, WatchedJobOnThisMachine) {
  // The host's waits on a clock that only the test moves: a wait on a service
  // manager would never end.
  unix_cap::Host still = saved_;
  still.clock = std::make_shared<test_support::BlockingClock>();
  unix_cap::set_host(still);
  const auto ended = capped("true", 64 * kMiB).run();
  EXPECT_EQ(ended.ending, Ending::exited(0));
  EXPECT_EQ(ended.memory, (Memory{64 * kMiB, Enforcement::watch(), false, std::nullopt}));

  // The watch looks every 25 ms on the system's clock and kills the job (a signal
  // ending) long before its sleep is over. The shell keeps its 200 MB while it
  // sleeps, so however late a loaded machine lets the watch look, it finds them.
  unix_cap::set_host(saved_);
  const auto hungry =
      capped("x=$(head -c 200000000 /dev/zero | tr '\\0' a); /bin/sleep 30; echo ${#x}", 32 * kMiB).run();
  EXPECT_EQ(hungry.ending, Ending::exited(std::nullopt)) << hungry.ending.debug();
  ASSERT_TRUE(hungry.memory.has_value());
  EXPECT_TRUE(hungry.memory->exceeded);
  EXPECT_EQ(hungry.memory->enforcement, Enforcement::watch());
}

// A leader whose main thread has exited (pthread_exit) while its worker touches
// 300 MiB and keeps them for 10 seconds: the watch still counts the process and
// its memory, and kills it.
TEST_F(MemoryUnix, WatchSeesALeaderWhoseMainThreadExited) {
  unix_cap::Host host;
  host.try_scope = false;
  unix_cap::set_host(host);
  supervise::job::Job job(platform::process::Command(test_support::thread_leader_program)
                              .args(std::vector<std::string>{"touch", "300", "10"}));
  job.limits.memory = 200 * kMiB;
  const auto ended = job.run();
  EXPECT_EQ(ended.ending, Ending::exited(std::nullopt)) << ended.ending.debug();
  EXPECT_EQ(ended.memory, (Memory{200 * kMiB, Enforcement::watch(), true, std::nullopt}))
      << supervise::memory::debug(ended.memory);
}

// The number of a handshake end this process closed before the spawn may be taken
// again (by any thread) for a descriptor the child is handed: the child's side of
// the handshake leaves that descriptor open.
TEST_F(MemoryUnix, AReusedNumberOfAClosedEndIsLeftToTheChild) {
  unix_cap::Host host;
  host.try_scope = false;
  host.allow_watch = false;
  unix_cap::set_host(host);
  const auto open_numbers = [] {
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int number = std::stoi(entry->d_name);
      if (number != ::dirfd(dir)) out.insert(number);
    }
    ::closedir(dir);
    return out;
  };
  auto handed = platform::process::make_pipe();
  ASSERT_TRUE(handed);
  auto command = std::make_unique<platform::process::Command>("/bin/sh");
  command->arg("-c")
      .arg("echo handed >&3")
      .standard_input(platform::process::Stdio::Inherit)
      .standard_output(platform::process::Stdio::Inherit)
      .standard_error(platform::process::Stdio::Inherit);
  command->pass_descriptor(std::make_shared<const platform::process::Fd>(std::move(handed->second)), 3);
  auto handshake = unix_cap::arm(*command, 64 * kMiB);
  ASSERT_TRUE(handshake) << handshake.error().message();
  const std::set<int> armed = open_numbers();
  auto serving = std::move(*handshake).serve();
  const std::set<int> served = open_numbers();
  std::vector<int> closed;
  std::ranges::set_difference(armed, served, std::back_inserter(closed));
  ASSERT_EQ(closed.size(), 1u);
  // Every free number below it taken, so that the spawn's copy of the handed end
  // lies where the closed end was.
  std::vector<platform::process::Fd> fillers;
  for (int number = 4; number < closed[0]; ++number) {
    if (!served.contains(number)) fillers.emplace_back(::dup3(0, number, O_CLOEXEC));
  }
  auto child = platform::process::spawn(*command);
  (void)std::move(serving).finish(child ? child->group() : platform::process::Group());
  ASSERT_TRUE(child) << child.error().message();
  command.reset();  // this process's own copy of the handed end
  std::string read;
  char buffer[64];
  for (ssize_t got = 0; (got = ::read(handed->first.get(), buffer, sizeof buffer)) > 0;) read.append(buffer, got);
  EXPECT_EQ(read, "handed\n");
  auto reaped = child->reap();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->code, 0);
}

TEST_F(MemoryUnix, DataLimitWhenNothingElseHolds) {
  test_support::TempDir dir;
  // Our own cgroup is /a/b; /a allows 2 GiB, /a/b says "max".
  dir.write("proc/" + std::to_string(::getpid()) + "/cgroup", "1:name=x:/\n0::/a/b/\n");
  dir.write("cgroup/a/memory.max", "2147483648\n");
  dir.write("cgroup/a/b/memory.max", "max\n");
  struct Case {
    std::uint64_t cap;
    const char* kib;
  };
  const Case cases[] = {{kMiB * 1024, "2097152\n"}, {kMiB * 4096, "4194304\n"}};
  for (const auto& c : cases) {
    unix_cap::Host host;
    host.proc = dir / "proc";
    host.cgroup = dir / "cgroup";
    host.try_scope = false;
    host.allow_watch = false;
    unix_cap::set_host(host);
    const auto ended = capped("ulimit -d; ulimit -H -d", c.cap).run();
    EXPECT_EQ(ended.ending, Ending::exited(0));
    EXPECT_EQ(ended.out.text, std::string(c.kib) + c.kib);
    EXPECT_EQ(ended.memory, (Memory{c.cap, Enforcement::data_limit(), false, std::nullopt}));
  }
}

TEST_F(MemoryUnix, RefusalMessages) {
  const std::error_code invalid(EINVAL, std::system_category());
  const std::error_code denied(EPERM, std::system_category());
  const std::error_code missing(ENOENT, std::system_category());
  const unix_cap::Placed limited(Enforcement::data_limit(), 4096, nullptr);
  EXPECT_EQ(limited.refusal(invalid),
            "couldn't start the job under its memory cap of 4096 bytes: this system refused `RLIMIT_DATA` "
            "(Invalid argument (os error 22)). Set SUPERVISE_MEMORY_MAX to a cap this system accepts, or to "
            "`none` to run without one");
  EXPECT_NE(limited.refusal(denied).find("(Operation not permitted (os error 1))"), std::string::npos);
  EXPECT_EQ(limited.refusal(missing), "No such file or directory (os error 2)");
  EXPECT_EQ(unix_cap::Placed(Enforcement::watch(), 4096, nullptr).refusal(invalid), "Invalid argument (os error 22)");
}

TEST_F(MemoryUnix, ReadPidNeedsFourBytes) {
  struct Case {
    std::string written;
    bool close_write_end;
    std::optional<std::uint32_t> pid;
  };
  const std::int32_t value = 4242;
  const Case cases[] = {{std::string(reinterpret_cast<const char*>(&value), 4), true, 4242u},
                        {"ab", true, std::nullopt},
                        {"", true, std::nullopt},
                        {"ab", false, std::nullopt}};  // the rest never comes: 3 seconds
  for (const auto& c : cases) {
    auto clock = std::make_shared<test_support::BlockingClock>();
    auto host = unix_cap::current_host();
    host.clock = clock;
    unix_cap::set_host(host);
    auto pipe = unix_cap::pipe();
    ASSERT_TRUE(pipe.has_value());
    ASSERT_TRUE(platform::process::write_all(pipe->second.get(), c.written).has_value());
    if (c.close_write_end) pipe->second.reset();
    std::optional<std::optional<std::uint32_t>> pid;
    std::jthread reader([&] { pid = unix_cap::read_pid(pipe->first.get()); });
    if (!c.close_write_end) {
      ASSERT_TRUE(clock->await_deadline(clock->now() + 3s));
      clock->advance(3s);
    }
    reader.join();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, c.pid);
  }
}

// The scope path, with fake `busctl` and `systemctl` and fake /proc and cgroup
// folders: the fake busctl "moves" the child into the unit by writing its cgroup.
class Scope : public MemoryUnix {
 protected:
  void SetUp() override {
    MemoryUnix::SetUp();
    dir_.write("proc/" + std::to_string(::getpid()) + "/cgroup",
               "0::/user.slice/user-0.slice/user@0.service/app.slice/run.scope\n");
    write_busctl("");
    test_support::fake_program(dir_ / "bin", "systemctl",
                               "echo \"$*\" >> " + log("systemctl") + "\ncase \"$2\" in show) cat " +
                                   (dir_ / "show.txt").string() +
                                   ";; kill) printf 'LoadState=loaded\\nActiveState=inactive\\n' > " +
                                   (dir_ / "show.txt").string() + ";; esac\nexit 0");
    unix_cap::Host host;
    host.busctl = (dir_ / "bin" / "busctl").string();
    host.systemctl = (dir_ / "bin" / "systemctl").string();
    host.proc = dir_ / "proc";
    host.cgroup = dir_ / "cgroup";
    host.reachable = [] { return true; };
    host.clock = clock_;
    unix_cap::set_host(host);
  }

  // `tail` runs after the arguments are logged; by default the child shows up in
  // its unit with a memory.max.
  void write_busctl(const std::string& tail) {
    const std::string proc = (dir_ / "proc").string();
    const std::string cgroup = (dir_ / "cgroup").string();
    test_support::fake_program(dir_ / "bin", "busctl",
                               "for a in \"$@\"; do echo \"$a\"; done >> " + log("busctl") + "\n" + tail +
                                   "\nmkdir -p " + proc + "/${18} " + cgroup +
                                   "/user.slice/$9\nprintf '0::/user.slice/%s\\n' \"$9\" > " + proc +
                                   "/${18}/cgroup\necho 1073741824 > " + cgroup + "/user.slice/$9/memory.max\n");
  }

  std::string log(const char* name) const { return (dir_ / (std::string(name) + ".log")).string(); }

  test_support::TempDir dir_;
  // The host's waits (the handshake, the service manager's programs, the unit's
  // settling) are on this clock; the jobs themselves run on the system's.
  std::shared_ptr<test_support::BlockingClock> clock_ = std::make_shared<test_support::BlockingClock>();
};

TEST_F(Scope, PlacesTheChildInATransientUnit) {
  struct Case {
    std::string show;
    bool exceeded;
    std::string systemctl_tail;  // what settling asked of systemctl after show
  };
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=inactive\nResult=oom-kill\nControlGroup=/x\n", true, ""},
      {"LoadState=not-found\nActiveState=inactive\nResult=oom-kill\n", false, ""},
      {"LoadState=loaded\nActiveState=failed\nResult=exit-code\n", false, "--user reset-failed "},
  };
  for (const auto& c : cases) {
    dir_.write("show.txt", c.show);
    std::filesystem::remove(log("busctl"));
    std::filesystem::remove(log("systemctl"));
    const auto ended = capped("echo $$; ulimit -d", 64 * kMiB).run();
    ASSERT_EQ(ended.ending, Ending::exited(0)) << ended.ending.debug() << ended.err.text;
    const std::string child = ended.out.text.substr(0, ended.out.text.find('\n'));
    EXPECT_EQ(ended.out.text, child + "\nunlimited\n");  // no data limit inside a scope
    ASSERT_TRUE(ended.memory.has_value());
    const std::string& unit = ended.memory->enforcement.unit;
    EXPECT_EQ(ended.memory->enforcement.kind, Enforcement::Kind::Scope);
    EXPECT_TRUE(unit.starts_with("supervise-" + std::to_string(::getpid()) + "-")) << unit;
    EXPECT_TRUE(unit.ends_with("-" + child + ".scope")) << unit;
    EXPECT_EQ(ended.memory->exceeded, c.exceeded);
    EXPECT_EQ(test_support::read_text(log("busctl")),
              "--user\n--quiet\ncall\norg.freedesktop.systemd1\n/org/freedesktop/systemd1\n"
              "org.freedesktop.systemd1.Manager\nStartTransientUnit\nssa(sv)a(sa(sv))\n" +
                  unit + "\nfail\n6\nDescription\ns\nsupervise job " + child + " from process " +
                  std::to_string(::getpid()) + "\nPIDs\nau\n1\n" + child +
                  "\nMemoryMax\nt\n67108864\nMemorySwapMax\nt\n0\nOOMPolicy\ns\nkill\nSlice\ns\napp.slice\n0\n");
    const std::string show =
        "--user show --property=LoadState --property=ActiveState --property=Result --property=ControlGroup " + unit +
        "\n";
    const std::string tail = c.systemctl_tail.empty() ? "" : c.systemctl_tail + unit + "\n";
    EXPECT_EQ(test_support::read_text(log("systemctl")), show + tail);
  }
}

TEST_F(Scope, LingeringUnitIsKilled) {
  dir_.write("cgroup/user.slice/lingering/cgroup.procs", "4242\n");
  dir_.write("show.txt", "LoadState=loaded\nActiveState=active\nResult=success\nControlGroup=/user.slice/lingering\n");
  const auto start = clock_->now();
  std::optional<supervise::Ended> ended;
  std::jthread runner([&] { ended = capped("true", 64 * kMiB).run(); });
  // Settling looks every 5 ms; after 250 ms of a unit with processes it kills them.
  ASSERT_TRUE(clock_->await_deadline(start + 5ms));
  clock_->advance(250ms);
  runner.join();
  ASSERT_TRUE(ended.has_value() && ended->memory.has_value());
  EXPECT_EQ(ended->memory->enforcement.kind, Enforcement::Kind::Scope);
  EXPECT_FALSE(ended->memory->exceeded);
  const std::string calls = test_support::read_text(log("systemctl"));
  EXPECT_NE(calls.find("--user kill --signal=SIGKILL " + ended->memory->enforcement.unit), std::string::npos);
  EXPECT_EQ(calls.find("stop"), std::string::npos);
}

TEST_F(Scope, FailedPlacementFallsBackToTheWatch) {
  write_busctl("exit 1");
  auto ended = capped("ulimit -d", 64 * kMiB).run();
  EXPECT_EQ(ended.memory, (Memory{64 * kMiB, Enforcement::watch(), false, std::nullopt}));
  EXPECT_EQ(ended.out.text, "unlimited\n");
  EXPECT_FALSE(std::filesystem::exists(log("systemctl")));

  // The child never shows up in its unit: the unit is stopped after 3 seconds.
  write_busctl("exit 0");
  const auto start = clock_->now();
  std::optional<supervise::Ended> unplaced;
  std::jthread runner([&] { unplaced = capped("true", 64 * kMiB).run(); });
  ASSERT_TRUE(clock_->await_deadline(start + 2ms));  // the first look found nothing
  clock_->advance(3s);
  runner.join();
  ASSERT_TRUE(unplaced.has_value() && unplaced->memory.has_value());
  EXPECT_EQ(unplaced->memory->enforcement, Enforcement::watch());
  const std::string calls = test_support::read_text(log("systemctl"));
  EXPECT_TRUE(calls.starts_with("--user stop --no-block supervise-")) << calls;

  // Nothing to reach: busctl is not even run.
  std::filesystem::remove(log("busctl"));
  auto host = unix_cap::current_host();
  host.reachable = [] { return false; };
  unix_cap::set_host(host);
  ended = capped("true", 64 * kMiB).run();
  EXPECT_EQ(ended.memory->enforcement, Enforcement::watch());
  EXPECT_FALSE(std::filesystem::exists(log("busctl")));
}

}  // namespace
