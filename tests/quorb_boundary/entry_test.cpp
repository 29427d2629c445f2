// The run's sandbox entry in the front `pellumbrix`, run by itself (no bubblewrap):
// what it lets its program write, reach and signal, the start it tells, and how it
// fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorb_boundary/landlock.h"
#include "quorb_boundary/plan.h"
#include "supervise/job.h"
#include "supervise/live.h"
#include "support.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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
  if (quorb_boundary::landlock::abi() < quorb_boundary::landlock::scope_abi) GTEST_SKIP() << "Landlock before 6";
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

// What the program finds of this session: none of its keys, no abstract socket made
// outside, while a path socket it may reach still answers.
TEST(WallEntry, TheProgramHasAKeyringOfItsOwnAndNoOutsideAbstractSocket) {
  if (quorb_boundary::landlock::abi() < quorb_boundary::landlock::scope_abi) GTEST_SKIP() << "Landlock before 6";
  test_support::TempDir dir;
  const std::string name = fmt::format("pbx-entry-{}", ::getpid());
  ASSERT_TRUE(boundary_tests::add_session_key(name));
  const auto abstract = boundary_tests::Listener::abstract(name);
  const auto path = boundary_tests::Listener::at(fs::canonical(dir.path()) / "s.sock");
  ASSERT_TRUE(abstract.listening() && path.listening());
  const std::vector<std::string> probe = {test_support::reach_probe_program, "key=key:" + name,
                                          "abstract=abstract:" + name,
                                          "path=unix:" + (fs::canonical(dir.path()) / "s.sock").string()};
  // Outside the entry the probe reaches all three, so the test would see a fault.
  platform::process::Command outside(probe.front());
  outside.args(std::vector<std::string>(probe.begin() + 1, probe.end()));
  EXPECT_EQ(boundary_tests::run(std::move(outside)).out.text, "key=reached\nabstract=reached\npath=reached\n");
  const Entered ran = entered({}, probe);
  EXPECT_EQ(ran.out, "key=refused\nabstract=refused\npath=reached\n") << ran.err;
}

TEST(WallEntry, FailuresAreTold) {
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
  };
  for (const Case& c : cases) {
    const Entered ran = entered(c.rules, c.program);
    EXPECT_EQ(ran.code, c.code) << c.said;
    EXPECT_EQ(ran.untold, c.untold) << c.said;
    EXPECT_EQ(ran.err, c.said);
  }
}

}  // namespace
