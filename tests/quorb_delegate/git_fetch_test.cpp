// The locked fetch: retries after lost reference locks, the lock file, a real fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/locked_file.h"
#include "quorb_delegate/git_fetch.h"
#include "supervise/job.h"
#include "support/git_apart.h"
#include "support/temp_dir.h"

namespace quorb_git_fetch_test {

namespace git_fetch = quorb_delegate::git_fetch;
using std::chrono::milliseconds;

// A runner that answers the common-folder question and fails the first `failures`
// fetches with `error`.
struct ScriptedGit {
  // The answer to "rev-parse". The fetch puts its lock file in this folder, which is where the
  // tests look for it.
  std::filesystem::path common;
  int failures = 0;
  std::string error;
  // Every call in order, the "rev-parse" question included, so the number of fetches is the size
  // less one.
  std::vector<std::vector<std::string>> calls;

  // The runner keeps a pointer to this object, so the object must outlive it and stay where it is.
  git_fetch::Runner runner() {
    return [this](const std::filesystem::path&,
                  const std::vector<std::string>& arguments) -> std::expected<std::string, std::string> {
      calls.push_back(arguments);
      // git ends the path with a newline, so the fetch has to take it off before it builds the
      // lock file's path.
      if (arguments.front() == "rev-parse") return common.string() + "\n";
      // Only fetches use up failures: with 2, two fetches return the error and the third succeeds.
      if (failures > 0) {
        --failures;
        return std::unexpected(error);
      }
      return "";
    };
  }
};

TEST(GitFetch, LostReferenceLocksAreRetriedFourTimesAtMost) {
  test_support::TempDir dir;
  // One clock serves all the cases and its list of sleeps only grows, so each case notes the
  // length at its start and looks only at what came after.
  platform::clock::ManualClock clock;
  struct Case {
    int failures;
    std::string error;
    bool succeeds;
    // Tries, not retries: five failures use up the first try and its four retries, while an error
    // that is no lost lock stops after one.
    std::size_t fetches;
  };
  const Case cases[] = {
      {2, "error: cannot lock ref 'refs/remotes/origin/main': is at 1 but expected 2", true, 3},
      {5, "error: cannot lock ref 'refs/remotes/origin/main'", false, 5},
      {1, "fatal: couldn't write '.git/FETCH_HEAD.lock'", true, 2},
      {1, "fatal: Unable to create '/r/.git/shallow.lock': File exists.", true, 2},
      {3, "fatal: could not read Username for 'https://github.com': terminal prompts disabled", false, 1},
  };
  for (const Case& c : cases) {
    ScriptedGit git{dir.path(), c.failures, c.error, {}};
    const std::size_t slept_before = clock.sleeps().size();
    auto fetched = git_fetch::fetch(dir.path(), git.runner(), {"main"}, clock);
    EXPECT_EQ(fetched.has_value(), c.succeeds) << c.error;
    if (!c.succeeds) EXPECT_EQ(fetched.error(), c.error);
    // One more than the fetches, for the "rev-parse" question. It must hold before the calls are
    // indexed below.
    ASSERT_EQ(git.calls.size(), c.fetches + 1) << c.error;
    EXPECT_EQ(git.calls[0], (std::vector<std::string>{"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    EXPECT_EQ(git.calls[1], (std::vector<std::string>{"fetch", "-q", "origin", "main"}));
    // The pauses grow: 100, 200, 400 and 800 ms, each with up to half again of jitter.
    const auto sleeps = clock.sleeps();
    for (std::size_t n = slept_before; n < sleeps.size(); ++n) {
      // Counted from this case's own first sleep: its third has shift 2, so a base of 400 ms and a
      // range of 400 to 600 ms.
      const milliseconds base(100 << (n - slept_before));
      EXPECT_GE(sleeps[n], base);
      EXPECT_LE(sleeps[n], base + base / 2);
    }
    // A pause lies between two tries: three fetches sleep twice, a single one not at all.
    EXPECT_EQ(sleeps.size() - slept_before, c.fetches - 1);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "velquarine-fetch.lock"));
}

TEST(GitFetch, LostReferenceLockWordsAndPauses) {
  EXPECT_TRUE(git_fetch::lost_a_ref_lock("error: cannot lock ref 'x'"));
  EXPECT_TRUE(git_fetch::lost_a_ref_lock("couldn't write 'x.lock'"));
  // The phrase alone is not enough: the file named in the message has to be a ".lock" one, here
  // and for "Unable to create" below.
  EXPECT_FALSE(git_fetch::lost_a_ref_lock("couldn't write 'x'"));
  EXPECT_TRUE(git_fetch::lost_a_ref_lock("Unable to create 'a.lock': File exists."));
  EXPECT_FALSE(git_fetch::lost_a_ref_lock("Unable to create 'a': File exists."));
  EXPECT_FALSE(git_fetch::lost_a_ref_lock("Authentication failed"));

  for (std::uint32_t retry = 0; retry < 4; ++retry) {
    const auto base = milliseconds(100 << retry);
    // The clock stands at 1.999000007 s, near the end of a second. The pause must keep its bounds
    // there too: for retry 3, 800 to 1200 ms.
    platform::clock::ManualClock at_half(
        platform::clock::System::time_point(std::chrono::seconds(1) + milliseconds(999) + std::chrono::nanoseconds(7)));
    const auto pause = git_fetch::backoff(retry, at_half);
    EXPECT_GE(pause, base);
    EXPECT_LE(pause, base + base / 2);
  }
}

TEST(GitFetch, ALockFileThatCannotBeOpenedStopsTheFetch) {
  test_support::TempDir dir;
  // A folder under the lock file's name makes opening it fail.
  std::filesystem::create_directories(dir / "velquarine-fetch.lock");
  ScriptedGit git{dir.path(), 0, "", {}};
  auto fetched = git_fetch::fetch(dir.path(), git.runner(), {"main"});
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("cannot open the repository's fetch lock: ")) << fetched.error();
  EXPECT_EQ(git.calls.size(), 1u);  // no fetch ran

  // A failure of the first question ends the fetch with git's own words, unchanged.
  auto runner = [](const std::filesystem::path&,
                   const std::vector<std::string>&) -> std::expected<std::string, std::string> {
    return std::unexpected("fatal: not a git repository");
  };
  EXPECT_EQ(git_fetch::fetch(dir.path(), runner, {}).error(), "fatal: not a git repository");
}

TEST(GitFetch, AHeldLockMakesTheFetchWait) {
  test_support::TempDir dir;
  auto holder = platform::locked_file::open_shared_file(dir / "velquarine-fetch.lock");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(platform::locked_file::lock(holder->get(), platform::locked_file::Lock::exclusive));
  // Written by the other thread and read by this one while both run, hence atomic.
  std::atomic<bool> fetched{false};
  // Can be set only once, so the runner relies on the fetch asking "rev-parse" a single time.
  std::promise<void> asked;
  auto asked_future = asked.get_future();
  std::jthread other([&] {
    auto runner = [&](const std::filesystem::path&,
                      const std::vector<std::string>& arguments) -> std::expected<std::string, std::string> {
      if (arguments.front() == "rev-parse") {
        asked.set_value();
        return dir.path().string();
      }
      fetched = true;
      return "";
    };
    EXPECT_TRUE(git_fetch::fetch(dir.path(), runner, {}));
  });
  // Without this wait the check below could pass merely because the other thread had not started
  // yet.
  asked_future.wait();
  // The other fetch is past its question and now waits for the lock this test holds:
  // it cannot fetch until the lock is released.
  EXPECT_FALSE(fetched.load());
  ASSERT_TRUE(platform::locked_file::unlock(holder->get()));
  other.join();
  EXPECT_TRUE(fetched.load());
}

// git with no user configuration, in `folder`.
std::string fetch_test_git(const std::filesystem::path& folder, std::vector<std::string> arguments) {
  platform::process::Command command("/usr/bin/git");
  test_support::git_apart(command).env("GIT_CONFIG_GLOBAL", "/dev/null").env("PATH", "/usr/bin:/bin");
  command.env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@t.invalid");
  command.env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@t.invalid");
  command.arg("-C").arg(folder.string()).args(arguments);
  supervise::job::Job job(std::move(command));
  // Bounds a git that hangs, so that the test fails instead of never ending.
  job.limits.timeout = std::chrono::seconds(120);
  const supervise::Ended ended = job.run();
  EXPECT_TRUE(ended.ending.success()) << ended.err.text;
  return ended.out.text;
}

TEST(GitFetch, FetchesFromARealOrigin) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "origin.git");
  fetch_test_git(dir / "origin.git", {"init", "-q", "--bare", "-b", "main"});
  // Both clones are made while the origin is empty, so "work" can learn of the commit pushed from
  // "other" only through the fetch under test.
  fetch_test_git(dir.path(), {"clone", "-q", (dir / "origin.git").string(), "work"});
  fetch_test_git(dir.path(), {"clone", "-q", (dir / "origin.git").string(), "other"});
  fetch_test_git(dir / "other", {"commit", "-q", "--allow-empty", "-m", "one"});
  // The full target name makes the push land on main whatever the clone's local branch is called.
  fetch_test_git(dir / "other", {"push", "-q", "origin", "HEAD:refs/heads/main"});
  auto runner = [](const std::filesystem::path& folder,
                   const std::vector<std::string>& arguments) -> std::expected<std::string, std::string> {
    // Never returns an error: a failing git is recorded by fetch_test_git itself.
    return fetch_test_git(folder, arguments);
  };
  ASSERT_TRUE(git_fetch::fetch(dir / "work", runner, {"main"}));
  EXPECT_EQ(fetch_test_git(dir / "work", {"rev-parse", "origin/main"}),
            fetch_test_git(dir / "other", {"rev-parse", "HEAD"}));
  // The common folder of an ordinary clone is its .git, so the lock lies there and not among the
  // work files.
  EXPECT_TRUE(std::filesystem::exists(dir / "work/.git/velquarine-fetch.lock"));
}

}  // namespace quorb_git_fetch_test
