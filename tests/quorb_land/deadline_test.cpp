// The network deadline of the landing side's outside programs: a `gh`, `gcloud` or
// git remote command that hangs is stopped at VELQUARINE_NETWORK_DEADLINE_SECS with
// an error that names it, and nothing it started is left running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "fixture.h"
#include "platform/clock.h"
#include "platform/program_search.h"
#include "platform/text.h"
#include "quorb/land/claim.h"
#include "quorb/land/land_queue.h"
#include "quorb/land/landing.h"
#include "quorb/land/outside.h"
#include "quorb/land/run_artifacts.h"
#include "quorb/task/local.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace quorb_land_deadline_test {
namespace {

namespace landing = quorb::task::landing;

// A program that says it started (its process id in "<itself>.pid") and then waits
// on a network that never answers.
constexpr std::string_view kHanging =
    "echo $$ > \"$0.pid.writing\" && /bin/mv \"$0.pid.writing\" \"$0.pid\"\nexec /bin/sleep 1000\n";

std::string timed_out(std::string_view command) {
  return fmt::format("{} timed out after 1 seconds (the limit VELQUARINE_NETWORK_DEADLINE_SECS sets)", command);
}

// Hooks that let a landing run straight to its push.
struct PlainHooks final : landing::Hooks {
  std::vector<std::string> check() override { return {}; }
  std::expected<void, quorb::land::Error> fix_conflict(const std::string&) override { return {}; }
  void note(const std::string&) override {}
  bool stopping() override { return false; }
  std::unique_ptr<landing::Guard> enter() override { return nullptr; }
};

struct DeadlineTest : ::testing::Test {
  quorb_land_tests::Repositories repos;
  std::filesystem::path bin = repos.dir / "bin";
  test_support::EnvGuard env;

  DeadlineTest() {
    env.set("PATH", bin.string() + ":/usr/bin:/bin")
        .set("VELQUARINE_NETWORK_DEADLINE_SECS", " 1 ")
        .set("GIT_SSH_COMMAND", test_support::fake_program(bin, "ssh", kHanging).string());
    for (const char* name : {"gh", "gcloud"}) test_support::fake_program(bin, name, kHanging);
  }

  // The hanging program started, and is gone now that the call has returned.
  void left_nothing_running(std::string_view program) const {
    const std::string pid = test_support::read_text(bin / fmt::format("{}.pid", program));
    const auto parsed = platform::text::unsigned_decimal(platform::text::trim_white_space(pid));
    ASSERT_TRUE(parsed) << program << " never started: " << pid;
    const test_support::ProcessEnd end(static_cast<pid_t>(*parsed));
    EXPECT_TRUE(!end.watching() || end.wait()) << program << " is still running";
  }
};

TEST_F(DeadlineTest, AHangingCallIsStoppedAndNamed) {
  struct Case {
    std::string_view program;
    std::function<std::string()> call;  // the error text
    std::string error;
  };
  repos.commit(repos.work, {{"a/src/lib.rs", "// a\n"}}, "The change");
  const auto land = [this] {
    PlainHooks hooks;
    platform::clock::ManualClock clock;
    auto landed = landing::land(repos.work, "main", {}, 12, hooks, {&clock, nullptr});
    if (landed) return std::string("landed");
    if (const auto* git = std::get_if<landing::NotLanded::GitFailed>(&landed.error().why)) return git->message;
    return std::string("another ending");
  };
  const Case cases[] = {
      {"gh", [] { return quorb::claim::Gh().comment("o/r", 7, "Hello").error().message(); },
       timed_out("gh issue comment")},
      {"gcloud",
       [] {
         quorb::task::land_queue::Entry entry;
         entry.id = "e1";
         return quorb::task::land_queue::open("gs://bucket/queue")->submit(entry).error().message();
       },
       timed_out("gcloud storage cp")},
      {"gcloud",
       [] {
         return quorb::task::run_artifacts::Gcs("bucket", false).upload("o/checks.txt", "bytes").error().message();
       },
       "gcloud could not upload o/checks.txt: " + timed_out("gcloud storage cp")},
      // The push goes over ssh; the fetch still reaches the origin folder.
      {"ssh",
       [&] {
         repos.git(repos.work, {"remote", "set-url", "--push", "origin", "ssh://git.invalid/origin.git"});
         return land();
       },
       "Git could not push to `main`: " + timed_out("git push")},
      {"ssh",
       [&] {
         repos.git(repos.work, {"remote", "set-url", "origin", "ssh://git.invalid/origin.git"});
         return land();
       },
       "Git could not fetch origin/main: " + timed_out("git fetch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(bin / fmt::format("{}.pid", c.program));
    EXPECT_EQ(c.call(), c.error);
    left_nothing_running(c.program);
  }
}

// A call stopped at the deadline fails as `TimedOut` in either error type, the
// caller's words before the deadline's; one an interrupt stopped says so instead.
TEST_F(DeadlineTest, AStoppedCallIsTimedOut) {
  const auto commented = quorb::claim::Gh().comment("o/r", 7, "Hello");
  ASSERT_FALSE(commented);
  EXPECT_EQ(commented.error().kind(), quorb::claim::ErrorKind::TimedOut);
  const auto uploaded = quorb::task::run_artifacts::Gcs("bucket", false).upload("o/checks.txt", "bytes");
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().kind(), quorb::land::ErrorKind::TimedOut);
  EXPECT_EQ(uploaded.error().message(), "gcloud could not upload o/checks.txt: " + timed_out("gcloud storage cp"));
  EXPECT_EQ(quorb::task::outside::cut_short_words("gh issue comment", true),
            "gh issue comment was stopped by an interrupt (Ctrl-C, SIGTERM or SIGHUP)");
}

// What an outside program finds by its name itself (the git gh starts in a worktree)
// is never in a place a wall of the run lets anyone write.
TEST(OutsidePrograms, SearchNoPlaceAnAgentMayWrite) {
  test_support::TempDir dir;
  const std::filesystem::path worktree = std::filesystem::canonical(dir.path()) / "wt";
  test_support::fake_program(worktree / ".venv/bin", "git", "exit 0\n");
  const std::filesystem::path own = test_support::fake_program(dir / "own", "git", "exit 0\n");
  const std::filesystem::path marked[] = {worktree};
  platform::program_search::mark_written(marked);
  const test_support::EnvGuard env(std::string("PATH"),
                                   fmt::format("{}/.venv/bin:{}", worktree.string(), own.parent_path().string()));
  platform::process::Command command("/bin/sh");
  command.arg("-c").arg("command -v git").inherit_env();
  const supervise::Ended ended = quorb::task::outside::run(std::move(command));
  EXPECT_EQ(ended.out.text, own.string() + "\n");
}

TEST(NetworkDeadline, TheSettingAndItsDefault) {
  struct Case {
    const char* value;
    std::int64_t seconds;
  };
  const Case cases[] = {{nullptr, 600}, {"30", 30},    {" +45 ", 45},     {"0", 600},
                        {"-5", 600},    {"soon", 600}, {"315360001", 600}};
  for (const Case& c : cases) {
    test_support::EnvGuard env("VELQUARINE_NETWORK_DEADLINE_SECS", c.value);
    EXPECT_EQ(quorb::task::local::network_deadline().count(), c.seconds) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace quorb_land_deadline_test
