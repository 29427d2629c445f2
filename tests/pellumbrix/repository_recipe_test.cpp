// The delegate recipe's prompt framing, checks, workspace fingerprint and watch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "pellumbrix/repository/recipe.h"
#include "platform/process.h"
#include "repository_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace recipe = pellumbrix::repository::recipe;
using repository_support::RecordingHost;

RecordingHost recipe_host() {
  return RecordingHost(repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")}));
}

TEST(RepositoryRecipe, SwitchAndPromptFraming) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"", true}, {"0", true}, {"offline", true},
                                         {"off", false}, {"OFF", false}, {" oFf\n", false}}) {
    EXPECT_EQ(recipe::enabled([&](std::string_view) { return c.value; }), c.on) << c.value.value_or("(unset)");
  }
  const std::string frame = "This continues an earlier conversation in this repository. Earlier turns, oldest first:\n"
                            "turn one\n\nThe user's new message:\nFix it.";
  EXPECT_EQ(recipe::split_prompt("Fix it.", frame),
            (std::pair<std::string, std::string>{"Fix it.",
                                                 "This continues an earlier conversation in this repository. Earlier "
                                                 "turns, oldest first:\nturn one"}));
  EXPECT_EQ(recipe::split_prompt("Fix it.", "Fix it."), (std::pair<std::string, std::string>{"Fix it.", ""}));
  EXPECT_EQ(recipe::split_prompt("Fix it.", "Other\nFix it."),
            (std::pair<std::string, std::string>{"Other\nFix it.", ""}));
  auto host = recipe_host();
  EXPECT_EQ(recipe::agent_prompt(nullptr, host, true), host.prompt());
  EXPECT_EQ(recipe::agent_prompt(nullptr, host, false), host.engine_prompt());
}

TEST(RepositoryRecipe, ChecksRunThroughTheHostAndAreNoted) {
  auto host = recipe_host();
  std::vector<pellumbrix_loop::state::CommandResult> results;
  const std::vector<pellumbrix_loop::state::Test> tests{{"a.sh", "./a.sh", true}, {"b.sh", "./b.sh", true}};
  EXPECT_FALSE(recipe::check(host, tests, "after the turn", results));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output, "The repository host refused the check: commands are held for this run");
  EXPECT_EQ(host.steps.back().message, "The host ran the frozen checks after the turn: not all pass.");
  host.command_run = pellumbrix::repository::CommandRun{std::string(3'000, 'z'), 0, 1.0, false};
  EXPECT_TRUE(recipe::check(host, tests, "while the agent worked", results));
  const auto& noted = (*host.steps.back().extensions)["recipe_checks"];
  EXPECT_EQ(noted["when"], "while the agent worked");
  EXPECT_EQ(noted["pass"], true);
  EXPECT_EQ(noted["results"][0]["output"], pellumbrix_loop::state::cut(std::string(3'000, 'z'), 0, 2'000));
  EXPECT_TRUE(recipe::check(host, {}, "after the turn", results));
  EXPECT_TRUE(results.empty());
}

void git(const fs::path& folder, std::vector<std::string> args) {
  platform::process::Command command("/usr/bin/git");
  command.arg("-C").arg(folder.string()).args(args);
  command.env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null").env("PATH", "/usr/bin:/bin");
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto status = child->reap();
  ASSERT_TRUE(status.has_value() && status->success()) << args[0];
}

TEST(RepositoryRecipe, TheFingerprintFollowsTrackedAndUntrackedChanges) {
  test_support::TempDir dir;
  EXPECT_EQ(recipe::fingerprint(dir.path()), std::nullopt);  // not a repository
  git(dir.path(), {"init", "-q"});
  dir.write("a.txt", "one\n");
  git(dir.path(), {"add", "a.txt"});
  git(dir.path(), {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "first"});
  // A monitor that would run a program of the worktree's choosing stays off.
  git(dir.path(), {"config", "core.fsmonitor", (dir / "monitor.sh").string()});
  dir.write("monitor.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/monitor-ran\"\n");
  fs::permissions(dir / "monitor.sh", fs::perms::owner_all);
  const auto clean = recipe::fingerprint(dir.path());
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(recipe::fingerprint(dir.path()), clean);
  EXPECT_FALSE(fs::exists(dir / "monitor-ran"));
  dir.write("a.txt", "two\n");
  const auto tracked = recipe::fingerprint(dir.path());
  EXPECT_NE(tracked, clean);
  dir.write("new.txt", "x");
  const auto untracked = recipe::fingerprint(dir.path());
  EXPECT_NE(untracked, tracked);
  dir.write("new.txt", "xy");
  EXPECT_NE(recipe::fingerprint(dir.path()), untracked);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(recipe::fingerprint(dir.path(), stop.get_token()), std::nullopt);
}

TEST(RepositoryRecipe, TheWatchChecksAStateOnceAfterItHeldStill) {
  auto host = recipe_host();
  platform::clock::ManualClock clock;
  std::deque<std::uint64_t> states{1, 2, 2, 2, 3, 3};
  std::vector<std::uint64_t> checked;
  std::uint64_t current = 0;
  recipe::Watch how;
  how.clock = &clock;
  how.fingerprint = [&](std::stop_token) -> std::optional<std::uint64_t> {
    if (states.empty()) return std::nullopt;
    current = states.front();
    states.pop_front();
    return current;
  };
  how.check = [&] {
    checked.push_back(current);
    return current == 3;
  };
  std::atomic<bool> passed = false;
  EXPECT_TRUE(recipe::watch(host, how, passed, {}));
  EXPECT_TRUE(passed);
  EXPECT_EQ(checked, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(clock.sleeps().size(), 6u);
  EXPECT_EQ(clock.sleeps().front(), std::chrono::seconds(15));

  // A cancelled run stops the watch without a check.
  states = {5, 5};
  checked.clear();
  passed = false;
  host.cancel = true;
  EXPECT_FALSE(recipe::watch(host, how, passed, {}));
  EXPECT_TRUE(checked.empty());
  EXPECT_FALSE(passed);
}

}  // namespace
