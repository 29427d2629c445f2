// The reference agent's record of a task.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "pellumbrix/tbench.h"
#include "support/temp_dir.h"

namespace tbench_fable_test {

namespace tb = pellumbrix::tbench;

// Only the task and the effort get their quotes here. The other values are pasted as raw JSON, so
// a caller brings its own quotes for a string (as `t0` does) and can also pass null or malformed
// values.
std::string trial(std::string_view task, std::string_view effort, std::string_view reward, std::string_view started,
                  std::string_view finished, std::string_view cost) {
  return fmt::format(
      R"({{"task": "{}", "effort": "{}", "reward": {}, "started_at": {}, "finished_at": {}, "cost_usd": {}, "extra": [1]}})",
      task, effort, reward, started, finished, cost);
}

TEST(TbenchFable, RecordsOfOneTask) {
  const std::string t0 = R"("2025-06-03T10:00:00Z")";
  struct Case {
    std::string trials;  // the members of the `trials` array
    std::optional<tb::Baseline> baseline;
  };
  // In the third case rewards 1.0, 1 and 2 pass and the string "1" doesn't, which gives 3 of 4.
  // The readable durations are 100 and 200.5 seconds, median 150.25; the readable costs of the
  // passed trials are 2 and 4, median 3. In the fourth, 300, 100 and 200 seconds are out of order,
  // so a median of 200 needs sorting, and the two stray members add nothing to either count.
  const Case cases[] = {
      // None passed: zero medians.
      {trial("fix", "low", "0", t0, t0, "1") + "," + trial("fix", "low", "0.5", t0, t0, "1") + "," +
           trial("fix", "low", "null", t0, t0, "1"),
       tb::Baseline{0, 3, 0.0, 0.0}},
      // Other efforts and other tasks whose names merely contain it do not count.
      {trial("fix", "high", "1", t0, t0, "1") + "," + trial("fix-more", "low", "1", t0, t0, "1") + "," +
           trial("fix", "low", "1", t0, R"("2025-06-03T10:05:30Z")", "0.25"),
       tb::Baseline{1, 1, 330.0, 0.25}},
      // The same zone offset on both ends; a string reward does not pass; unreadable
      // times count for the cost alone.
      {trial("fix", "low", "1.0", R"("2025-06-03T10:00:00+02:00")", R"("2025-06-03T10:01:40+02:00")", "2") + "," +
           trial("fix", "low", "\"1\"", t0, t0, "9") + "," + trial("fix", "low", "1", "\"bad\"", t0, "4") + "," +
           trial("fix", "low", "2", R"("2025-06-03T10:00:00")", R"("2025-06-03T10:03:20.5")", "\"x\""),
       tb::Baseline{3, 4, 150.25, 3.0}},
      {trial("fix", "low", "1", t0, R"("2025-06-03T10:05:00Z")", "1") + "," +
           trial("fix", "low", "1", t0, R"("2025-06-03T10:01:40Z")", "3") + "," +
           trial("fix", "low", "1", t0, R"("2025-06-03T10:03:20Z")", "2") + ", 7, {\"task\": \"fix\"}",
       tb::Baseline{3, 3, 200.0, 2.0}},
      {trial("other", "low", "1", t0, t0, "1"), std::nullopt},
      {"", std::nullopt},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir.write("replays.json", R"({"version": 1, "trials": [)" + c.trials + "]}");
    EXPECT_EQ(tb::fable(file, "fix"), c.baseline) << c.trials;
  }
}

TEST(TbenchFable, UnusableFilesGiveNothing) {
  test_support::TempDir dir;
  // In order: a top level that is no object, `trials` that is no array, JSON that breaks off, an
  // empty file, and a byte that can't occur in UTF-8.
  const std::string files[] = {"[]", R"({"trials": {}})", "{\"trials\": [", "", "\xFF"};
  for (const auto& text : files) EXPECT_EQ(tb::fable(dir.write("f.json", text), "fix"), std::nullopt) << text;
  EXPECT_EQ(tb::fable(dir / "missing.json", "fix"), std::nullopt);
  // The path is compared as text, with its `..` parts still unresolved.
  EXPECT_TRUE(tb::fable_file().string().ends_with("/../../bench/terminal-bench/reference/fable-5.1-replays.json"));
}

// The midpoint of two huge durations does not overflow.
TEST(TbenchFable, MedianOfHugeValues) {
  test_support::TempDir dir;
  // Both costs are the largest double, so adding them before halving would give infinity. The
  // shortest form that fmt prints reads back as the same double, which is why the comparison below
  // can be exact.
  const double big = std::numeric_limits<double>::max();
  const std::string t0 = R"("2025-06-03T10:00:00Z")";
  const std::string trials = trial("fix", "low", "1", t0, t0, fmt::format("{}", big)) + "," +
                             trial("fix", "low", "1", t0, t0, fmt::format("{}", big));
  const auto baseline = tb::fable(dir.write("f.json", R"({"trials": [)" + trials + "]}"), "fix");
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->median_usd, big);
}

}  // namespace tbench_fable_test
