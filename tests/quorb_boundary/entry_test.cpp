// The run's sandbox entry in the front `pellumbrix`, run by itself (no bubblewrap):
// what it lets its program write, reach and signal, the start it tells, and how it
// fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorb_boundary/landlock.h"
#include "quorb_boundary/plan.h"
#include "supervise/job.h"
#include "supervise/live.h"
#include "support.h"
#include "support/listener.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Why the entry cannot run by itself here: before Landlock 6 it refuses to, and
// before 9 it hides the host's sockets in a mount namespace of its own, which only
// root may make without bubblewrap's user namespace.
std::optional<std::string> entry_unrunnable() {
  const int version = quorb_boundary::landlock::abi();
  if (version < quorb_boundary::landlock::scope_abi) return "Landlock before 6";
  if (version < quorb_boundary::landlock::resolve_unix_abi && ::geteuid() != 0) {
    return "before Landlock 9 the entry needs root to run by itself";
  }
  return std::nullopt;
}

#define REQUIRE_ENTRY()                                            \
  do {                                                             \
    if (const auto why = entry_unrunnable()) GTEST_SKIP() << *why; \
  } while (false)

struct Entered {
  std::string out;
  std::string err;
  std::optional<int> code;
  bool untold = false;
};

// Runs `script` under the entry with its rules, telling its start on descriptor 9.
Entered entered(const std::vector<std::string>& rules, const std::vector<std::string>& program) {
  platform::process::Command command(PELLUMBRIX_FRONT);
  command.arg(std::string(quorb_boundary::plan::entry_word)).args(rules).arg("--").args(program);
  command.env("PATH", "/usr/bin:/bin").confirm_start(9);
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  auto live = job.start(false);
  EXPECT_TRUE(live.has_value());
  if (!live) return {};
  const bool untold = live->start_untold();
  const supervise::live::Stopped stopped = std::move(*live).wait();
  return {stopped.last.bytes, stopped.err.text, stopped.ending.code(), untold};
}

TEST(WallEntry, TheProgramWritesOnlyWhereItsRulesSay) {
  REQUIRE_ENTRY();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.write("work/kept.txt", "kept\n");
  dir.write("outside/kept.txt", "kept\n");
  dir.write("login.json", "{}\n");
  const std::string script = fmt::format(
      R"(w='{0}/work'; o='{0}/outside'
try() {{ n=$1; shift; if "$@" 2>/dev/null; then echo "$n=done"; else echo "$n=refused"; fi; }}
try made sh -c "echo new > $w/new.txt"
try renamed sh -c "echo x > $w/a.tmp && mv $w/a.tmp $w/kept.txt"
try folder mkdir "$w/sub"
try outside sh -c "echo new > $o/new.txt"
try outside_change sh -c "echo x >> $o/kept.txt"
try outside_remove rm "$o/kept.txt"
try moved_out mv "$w/new.txt" "$o/new.txt"
try login_in_place sh -c "echo '{{\"a\":1}}' > '{0}/login.json'"
try login_beside sh -c "echo x > '{0}/login.json.tmp'"
try signal kill -0 $PPID
)",
      root.string());
  const Entered ran = entered({"--write", (root / "work").string(), "--write-file", (root / "login.json").string(),
                               "--write", (root / "missing").string(), "--write", "/dev"},
                              {"/bin/sh", "-c", script});
  ASSERT_TRUE(ran.code == 0) << ran.err;
  EXPECT_FALSE(ran.untold);
  const auto seen = boundary_tests::findings(ran.out);
  const std::map<std::string, std::string> expected = {
      {"made", "done"},         {"renamed", "done"},           {"folder", "done"},
      {"outside", "refused"},   {"outside_change", "refused"}, {"outside_remove", "refused"},
      {"moved_out", "refused"}, {"login_in_place", "done"},    {"login_beside", "refused"},
      {"signal", "refused"}};
  EXPECT_EQ(seen, expected) << ran.err;
  EXPECT_EQ(test_support::read_text(root / "outside/kept.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(root / "outside/new.txt"));
  EXPECT_EQ(test_support::read_text(root / "work/kept.txt"), "x\n");
}

// What the program finds of this session: none of its keys, no abstract socket and
// no path socket made outside but beneath the folder it may connect to, while a
// socket it makes itself still answers it.
TEST(WallEntry, TheProgramReachesNoSocketOrKeyOfTheSessionButWhatItIsGiven) {
  REQUIRE_ENTRY();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "given");
  fs::create_directories(root / "work");
  const std::string name = fmt::format("pbx-entry-{}", ::getpid());
  ASSERT_TRUE(test_support::add_session_key(name));
  const auto abstract = test_support::Listener::abstract(name);
  const auto outside = test_support::Listener::at(root / "outside.sock");
  const auto given = test_support::Listener::at(root / "given/bridge.sock");
  ASSERT_TRUE(abstract.listening() && outside.listening() && given.listening());
  const std::vector<std::string> probes = {"key=key:" + name, "abstract=abstract:" + name,
                                           "outside=unix:" + (root / "outside.sock").string(),
                                           "given=unix:" + (root / "given/bridge.sock").string()};
  // Outside the entry the probe reaches each, so the test would see a fault.
  platform::process::Command plain(test_support::reach_probe_program);
  plain.args(probes);
  EXPECT_EQ(boundary_tests::run(std::move(plain)).out.text,
            "key=reached\nabstract=reached\noutside=reached\ngiven=reached\n");
  // Its own server, in the folder it writes, answers it.
  const std::string own = (root / "work/own.sock").string();
  std::vector<std::string> program = {"/bin/sh",
                                      "-c",
                                      std::string(boundary_tests::own_server_script),
                                      "probe",
                                      (root / "work/server").string(),
                                      test_support::line_server_program,
                                      own,
                                      test_support::reach_probe_program};
  program.insert(program.end(), probes.begin(), probes.end());
  program.push_back("own=unix:" + own);
  const Entered ran = entered({"--write", (root / "work").string(), "--connect", (root / "given").string()}, program);
  EXPECT_EQ(ran.out, "key=refused\nabstract=refused\noutside=refused\ngiven=reached\nown=reached\n") << ran.err;
}

// No file the program makes or changes takes a set-id bit, by any call (each tried
// directly) or any other system-call interface; an ordinary mode still takes.
TEST(WallEntry, NoFileTheProgramMakesIsSetId) {
  REQUIRE_ENTRY();
  const auto set_id_entries = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        out.push_back(entry.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "outside");
  fs::create_directories(root / "inside");
  // Outside the entry the probe leaves set-id files, so the test would see a fault.
  platform::process::Command plain(test_support::setid_probe_program);
  plain.arg((root / "outside").string());
  const supervise::Ended outside = boundary_tests::run(std::move(plain));
  EXPECT_FALSE(set_id_entries(root / "outside").empty()) << outside.out.text;

  const Entered ran = entered({"--write", (root / "inside").string()},
                              {test_support::setid_probe_program, (root / "inside").string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  std::map<std::string, std::string> seen = boundary_tests::findings(ran.out);
  // A kernel without the i386 interface refuses it before the filter sees it.
  if (seen["i386_chmod"] == "unavailable") seen["i386_chmod"] = "ended";
  std::map<std::string, std::string> expected = {
      {"fchmod", "EPERM"},    {"fchmodat", "EPERM"},  {"fchmodat2", "EPERM"},  {"openat", "EPERM"},
      {"tmpfile", "EPERM"},   {"mkdirat", "EPERM"},   {"mknodat", "EPERM"},    {"openat2", "ENOSYS"},
      {"io_uring", "ENOSYS"}, {"plain_open", "done"}, {"plain_chmod", "done"},
  };
#if defined(__x86_64__)
  for (const char* call : {"chmod", "open", "creat", "mkdir", "mknod"}) expected[call] = "EPERM";
  expected["i386_chmod"] = "ended";
  expected["x32_chmod"] = "ended";
#endif
  EXPECT_EQ(seen, expected) << ran.err;
  EXPECT_EQ(set_id_entries(root / "inside"), std::vector<std::string>{});
  struct stat plain_mode {};
  ASSERT_EQ(::stat((root / "inside/plain_chmod").c_str(), &plain_mode), 0);
  EXPECT_EQ(plain_mode.st_mode & 07777, 0755u);
}

// Below the Landlock version that keeps sockets made outside, the entry hides each
// socket of the host outside the folders it may connect to, in the places it writes
// as well, by a mount of its own mount namespace: the program finds none of them,
// while this process, outside, still reaches each.
TEST(WallEntry, BeforeTheSocketRuleTheHostsSocketsAreHiddenByMounts) {
  REQUIRE_ENTRY();
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the entry's own needs root here";
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "srv/app");
  fs::create_directories(root / "given");
  fs::create_directories(root / "work");
  auto hidden = test_support::Listener::at(root / "srv/app/app.sock");
  auto given = test_support::Listener::at(root / "given/bridge.sock");
  auto written = test_support::Listener::at(root / "work/dev.sock");
  ASSERT_TRUE(hidden.listening() && given.listening() && written.listening());
  std::vector<std::string> program = {
      test_support::reach_probe_program, "hidden=unix:" + (root / "srv/app/app.sock").string(),
      "given=unix:" + (root / "given/bridge.sock").string(), "written=unix:" + (root / "work/dev.sock").string()};
  const Entered ran = entered({"--write", (root / "work").string(), "--connect", (root / "given").string(),
                               "--landlock", std::to_string(quorb_boundary::landlock::scope_abi)},
                              program);
  EXPECT_EQ(ran.out, "hidden=refused\ngiven=reached\nwritten=refused\n") << ran.err;
  EXPECT_FALSE(hidden.reached());
  EXPECT_FALSE(written.reached());
  // The cover was the entry's own: here the socket is as it was.
  platform::process::Command again(test_support::reach_probe_program);
  again.arg("hidden=unix:" + (root / "srv/app/app.sock").string());
  EXPECT_EQ(boundary_tests::run(std::move(again)).out.text, "hidden=reached\n");
}

// Before that version, a host with more sockets than the entry hides one by one
// (4,096) is refused at once, before any cover is made or the program starts: the
// sockets are made in a network namespace of the test's own, whose listing no other
// test reads.
TEST(WallEntry, BeforeTheSocketRuleTooManyHostSocketsAreRefused) {
  REQUIRE_ENTRY();
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root here";
  constexpr int sockets = 4097;
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "s");
  fs::create_directories(root / "work");
  std::vector<sockaddr_un> addresses(sockets);
  for (int i = 0; i < sockets; ++i) {
    addresses[i].sun_family = AF_UNIX;
    const std::string path = (root / "s" / std::to_string(i)).string();
    ASSERT_LT(path.size(), sizeof addresses[i].sun_path);
    std::copy(path.begin(), path.end(), addresses[i].sun_path);
  }
  const std::string front = PELLUMBRIX_FRONT;
  const std::string work = (root / "work").string();
  const std::string version = std::to_string(quorb_boundary::landlock::scope_abi);
  const std::string started = (root / "started").string();
  std::vector<const char*> argv = {front.c_str(),
                                   quorb_boundary::plan::entry_word.data(),
                                   "--write",
                                   work.c_str(),
                                   "--landlock",
                                   version.c_str(),
                                   "--",
                                   "/usr/bin/touch",
                                   started.c_str(),
                                   nullptr};
  const std::string said_path = (root / "said").string();
  const int said = ::open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(said, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit enough{sockets + 64, sockets + 64};
    if (::unshare(CLONE_NEWNET) != 0 || ::setrlimit(RLIMIT_NOFILE, &enough) != 0) ::_exit(90);
    for (const sockaddr_un& address : addresses) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 1) != 0) {
        ::_exit(91);
      }
    }
    ::dup2(said, 2);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(92);
  }
  ::close(said);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 125);
  EXPECT_EQ(test_support::read_text(said_path),
            "pellumbrix: the run's sandbox cannot hide this computer's path-named Unix sockets: there are more than "
            "4096 (Landlock version 9, Linux 7.1, keeps any number from the agent)\n");
  EXPECT_FALSE(fs::exists(started));
}

TEST(WallEntry, FailuresAreTold) {
  REQUIRE_ENTRY();
  struct Case {
    std::vector<std::string> rules;
    std::vector<std::string> program;
    int code;
    bool untold;
    std::string said;
  };
  const Case cases[] = {
      // The program cannot run: the start was made, the exit is a shell's.
      {{}, {"/nonexistent/agent"}, 127, false, "pellumbrix: /nonexistent/agent: No such file or directory\n"},
      {{}, {"no-such-agent-program"}, 127, false, "pellumbrix: no-such-agent-program: No such file or directory\n"},
      // A word it does not know, or no program: nothing starts, and it never told.
      {{"--read", "/"},
       {"/bin/true"},
       125,
       true,
       "pellumbrix: the run's sandbox entry cannot read its words at --read\n"},
      {{"--write", "work"},
       {"/bin/true"},
       125,
       true,
       "pellumbrix: the run's sandbox entry cannot read its words at --write\n"},
      {{"--write", "/tmp"}, {}, 125, true, "pellumbrix: the run's sandbox entry was given no program\n"},
      {{"--landlock", "six"},
       {"/bin/true"},
       125,
       true,
       "pellumbrix: the run's sandbox entry cannot read its words at --landlock\n"},
      // Made for more Landlock than this kernel has: it never starts with less.
      {{"--landlock", std::to_string(quorb_boundary::landlock::abi() + 1)},
       {"/bin/true"},
       125,
       true,
       fmt::format("pellumbrix: the run's sandbox was made for Landlock version {}, and this kernel has version {}\n",
                   quorb_boundary::landlock::abi() + 1, quorb_boundary::landlock::abi())},
  };
  for (const Case& c : cases) {
    const Entered ran = entered(c.rules, c.program);
    EXPECT_EQ(ran.code, c.code) << c.said;
    EXPECT_EQ(ran.untold, c.untold) << c.said;
    EXPECT_EQ(ran.err, c.said);
  }
}

}  // namespace
