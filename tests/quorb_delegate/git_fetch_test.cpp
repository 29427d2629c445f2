// The locked fetch: retries on lost ref-lock races with the back-off on a test
// clock, a real fetch from a bare origin, two fetchers one after the other, and a
// lock file that cannot be opened.
#include "quorb_delegate/git_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "delegate_fixture.h"
#include "platform/locked_file.h"
#include "platform/text.h"
#include "quorb_delegate/issue.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace gf = quorb_delegate::git_fetch;
using namespace std::chrono_literals;

TEST(QuorbDelegateGitFetch, LostRaceTextsAndBackoff) {
  struct Case {
    std::string text;
    bool lost;
  } cases[] = {
      {"error: cannot lock ref 'refs/remotes/origin/main': is at 1 but expected 2", true},
      {"fatal: couldn't write '.git/refs/x.lock'", true},
      {"fatal: couldn't write config", false},
      {"fatal: Unable to create '/r/.git/shallow.lock': File exists.", true},
      {"fatal: Unable to create '/r/.git/index'", false},
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gf::lost_a_ref_lock(c.text), c.lost) << c.text;
  const platform::clock::ManualClock exact;  // a whole second: no jitter
  EXPECT_EQ(gf::backoff(0, exact), 100ms);
  EXPECT_EQ(gf::backoff(3, exact), 800ms);
  const platform::clock::ManualClock later(platform::clock::System::time_point(1'700'000'000s + 123'456'789ns));
  for (unsigned n = 0; n < 4; ++n) {
    const std::int64_t base = 100 << n;
    EXPECT_EQ(gf::backoff(n, later).count(), base + 123'456'789 % (base / 2 + 1));
  }
}

// A runner answering the common folder and failing the fetch `losses` times with `error`.
struct Scripted {
  fs::path common;
  int losses = 0;
  std::string error = "error: cannot lock ref 'refs/remotes/origin/main'";
  int fetches = 0;
  std::expected<std::string, std::string> operator()(const fs::path&, const std::vector<std::string>& arguments) {
    if (arguments.front() == "rev-parse") return common.string() + "\n";
    EXPECT_EQ(arguments, (std::vector<std::string>{"fetch", "-q", "origin", "topic"}));
    ++fetches;
    if (fetches <= losses) return std::unexpected(error + " " + std::to_string(fetches));
    return std::string();
  }
};

TEST(QuorbDelegateGitFetch, RetriesOnlyALostRace) {
  test_support::TempDir dir;
  struct Case {
    int losses;
    std::string error;
    int fetches;
    std::expected<void, std::string> result;
    std::size_t sleeps;
  } cases[] = {
      {2, "error: cannot lock ref 'x'", 3, {}, 2},
      {5, "error: cannot lock ref 'x'", 5, std::unexpected(std::string("error: cannot lock ref 'x' 5")), 4},
      {9, "fatal: Authentication failed", 1, std::unexpected(std::string("fatal: Authentication failed 1")), 0},
  };
  for (const auto& c : cases) {
    Scripted script{dir.path(), c.losses, c.error};
    const platform::clock::ManualClock clock;
    auto runner = [&script](const fs::path& r, const std::vector<std::string>& a) { return script(r, a); };
    EXPECT_EQ(gf::fetch(dir.path(), runner, {"topic"}, clock), c.result) << c.losses;
    EXPECT_EQ(script.fetches, c.fetches);
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), c.sleeps);
    // The test clock's wall time moves with each sleep, and the jitter with it.
    for (std::size_t n = 0; n < sleeps.size(); ++n) {
      EXPECT_GE(sleeps[n], std::chrono::milliseconds(100 << n));
      EXPECT_LE(sleeps[n], std::chrono::milliseconds(150 << n));
    }
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "velquarine-fetch.lock"));
  // A folder where the lock file belongs: no fetch runs.
  fs::remove(dir / "velquarine-fetch.lock");
  fs::create_directory(dir / "velquarine-fetch.lock");
  Scripted blocked{dir.path()};
  auto runner = [&blocked](const fs::path& r, const std::vector<std::string>& a) { return blocked(r, a); };
  const auto result = gf::fetch(dir.path(), runner, {"topic"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("cannot open the repository's fetch lock: ")) << result.error();
  EXPECT_EQ(blocked.fetches, 0);
  // The common folder's error is the runner's own.
  auto failing = [](const fs::path&, const std::vector<std::string>&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("fatal: not a git repository"));
  };
  EXPECT_EQ(gf::fetch(dir.path(), failing, {}), std::unexpected(std::string("fatal: not a git repository")));
}

std::expected<std::string, std::string> real_git(const fs::path& repository, const std::vector<std::string>& arguments) {
  auto out = quorb_delegate::issue::command(repository, "git", arguments);
  if (!out) return out;
  return std::string(platform::text::trim_white_space(*out));
}

TEST(QuorbDelegateGitFetch, ARealFetchFromAWorktreeAndTwoFetchersInTurn) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  env.set("HOME", dir.path().string()).set("GIT_CONFIG_NOSYSTEM", "1");
  const fs::path origin = dir / "origin.git";
  const fs::path clone = dir / "clone";
  delegate_fixture::git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  delegate_fixture::git(dir.path(), {"clone", "-q", origin.string(), clone.string()});
  delegate_fixture::git(clone, {"commit", "-q", "--allow-empty", "-m", "one"});
  delegate_fixture::git(clone, {"push", "-q", "origin", "HEAD:main", "HEAD:topic"});
  delegate_fixture::git(clone, {"worktree", "add", "-q", "--detach", (dir / "wt").string()});
  ASSERT_EQ(gf::fetch(dir / "wt", real_git, {"topic"}), (std::expected<void, std::string>{}));
  EXPECT_TRUE(fs::is_regular_file(clone / ".git" / "velquarine-fetch.lock"));
  EXPECT_EQ(delegate_fixture::git(clone, {"rev-parse", "origin/topic"}), delegate_fixture::git(clone, {"rev-parse", "HEAD"}));

  // The first fetcher holds the lock while its fetch runs; the second fetches after.
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> inside;
  std::promise<void> go;
  auto held = go.get_future().share();
  auto first = [&](const fs::path& r, const std::vector<std::string>& a) -> std::expected<std::string, std::string> {
    if (a.front() != "fetch") return real_git(r, a);
    inside.set_value();
    held.wait();
    std::lock_guard lock(mutex);
    order.push_back("first done");
    return real_git(r, a);
  };
  auto second = [&](const fs::path& r, const std::vector<std::string>& a) -> std::expected<std::string, std::string> {
    if (a.front() == "fetch") {
      std::lock_guard lock(mutex);
      order.push_back("second fetches");
    }
    return real_git(r, a);
  };
  auto one = std::async(std::launch::async, [&] { return gf::fetch(clone, first, {}); });
  inside.get_future().wait();
  auto probe = platform::locked_file::open_shared_file(clone / ".git" / "velquarine-fetch.lock");
  ASSERT_TRUE(probe.has_value());
  const auto attempt = platform::locked_file::try_lock(probe->get());
  EXPECT_TRUE(attempt.has_value() && !*attempt);
  auto two = std::async(std::launch::async, [&] { return gf::fetch(dir / "wt", second, {}); });
  go.set_value();
  EXPECT_TRUE(one.get().has_value());
  EXPECT_TRUE(two.get().has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"first done", "second fetches"}));
}

}  // namespace
