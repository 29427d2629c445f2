// The run's directory: named from the injected clock, counted up past taken names,
// an exact --run-dir made new or refused, and the failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pellumbrix/run_dir.h"
#include "platform/clock.h"
#include "support/env.h"
#include "support/inspect.h"
#include "support/temp_dir.h"

namespace run_dir_test {

namespace fs = std::filesystem;

TEST(RunDir, StartTimeComesOffTheClock) {
  platform::clock::ManualClock clock(platform::clock::System::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(pellumbrix::start_millis(clock), 1'700'000'000'123u);
  // Five seconds before the epoch is -5000 ms, which an unsigned result can't hold; it has to come
  // out as 0, not wrap to a huge number.
  platform::clock::ManualClock before_epoch(platform::clock::System::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(pellumbrix::start_millis(before_epoch), 0u);
}

TEST(RunDir, DefaultFolderCountsUpPastTakenNames) {
  test_support::TempDir home;
  test_support::EnvGuard env("HOME", home.path().c_str());
  const fs::path runs = home / ".velquarine/pellumbrix/runs";
  // With 100 and 101 both taken, a start of 100 has to step twice, to 102.
  fs::create_directories(runs / "t-100");
  fs::create_directories(runs / "t-101");
  const auto made = pellumbrix::make_run_dir("t", std::nullopt, 100);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, runs / "t-102");
  // A run's record is its owner's: the folders it makes are private.
  EXPECT_EQ(test_support::mode_of(*made), 0700u);
  // The test itself made the runs folder above, so its mode proves nothing; in an empty home the
  // call has to make each level, and the parents' modes can be checked too.
  test_support::TempDir fresh;
  test_support::EnvGuard fresh_home("HOME", fresh.path().c_str());
  const auto first = pellumbrix::make_run_dir("t", std::nullopt, 7);
  ASSERT_TRUE(first) << first.error().message();
  for (const fs::path& made_here : {*first, first->parent_path(), fresh / ".velquarine"}) {
    EXPECT_EQ(test_support::mode_of(made_here), 0700u) << made_here;
  }

  // A regular file as HOME can't hold folders, so creation fails whatever the user's permissions.
  // Only the text up to the colon is compared, as the rest is the system's reason.
  home.write("blocked", "");
  test_support::EnvGuard blocked("HOME", (home / "blocked").c_str());
  const auto refused = pellumbrix::make_run_dir("t", std::nullopt, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("can't make " +
                                                    (home / "blocked/.velquarine/pellumbrix/runs").string() + ": "))
      << refused.error().message();
}

TEST(RunDir, AnExactRunDirIsMadeNewOrRefused) {
  test_support::TempDir folder;
  // Neither a nor a/b exists yet, so the call has to make the parents as well.
  const std::string exact = (folder / "a/b/run").string();
  const auto made = pellumbrix::make_run_dir("t", exact, 1);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(test_support::mode_of(exact), 0700u);
  EXPECT_EQ(test_support::mode_of(folder / "a"), 0700u);
  // An exact path is never counted up: the same call again fails and names the path.
  EXPECT_EQ(pellumbrix::make_run_dir("t", exact, 1).error().message(),
            "can't create new run " + exact + ": File exists");

  // Here the parent step fails before the run itself is tried, hence the different prefix.
  folder.write("file", "");
  const auto parent = pellumbrix::make_run_dir("t", (folder / "file/run").string(), 1);
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().message().starts_with("can't make run parent: ")) << parent.error().message();
}

}  // namespace run_dir_test
