// The reference agent's record of a task, from the replay file of the source tree.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"

#ifndef PELLUMBRIX_ENGINE_SOURCE_DIR
// Without a definition from the build, the replay file is looked up relative to the working
// directory.
#define PELLUMBRIX_ENGINE_SOURCE_DIR "."
#endif

namespace pellumbrix::tbench {
namespace {

// The replay file is a few MiB of trials; anything far larger is not one.
constexpr std::size_t kReplayFileLimit = std::size_t{256} << 20;

// Seconds of a trial's timestamp: the day of the month, hours, minutes and seconds,
// the zone offset dropped unapplied (durations within one month and zone are exact).
std::optional<double> trial_seconds(std::string_view stamp) {
  const std::size_t t = stamp.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = stamp.substr(0, t);
  std::string_view time = stamp.substr(t + 1);
  // Only the day after the last dash counts. Day 4 at 10:20:30.5 gives 4 * 86400 + 10 * 3600 + 20
  // * 60 + 30.5 = 382830.5 seconds.
  const auto day = platform::text::parse_float_strict(date.substr(date.rfind('-') + 1));
  if (!day) return std::nullopt;
  while (time.ends_with('Z')) time.remove_suffix(1);
  time = time.substr(0, time.find_first_of("-+"));
  double parts[3];
  // Each turn after the first steps past one colon, so hours, minutes and seconds must all be
  // there; "10:20" gives none. Seconds may have a fraction.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      const std::size_t colon = time.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      time.remove_prefix(colon + 1);
    }
    const auto piece = platform::text::parse_float_strict(time.substr(0, time.find(':')));
    if (!piece) return std::nullopt;
    parts[i] = *piece;
  }
  return *day * 86400 + parts[0] * 3600 + parts[1] * 60 + parts[2];
}

double median_of(std::vector<double> numbers) {
  if (numbers.empty()) return 0.0;
  std::sort(numbers.begin(), numbers.end(), [](double a, double b) {
    // Plain `<` with NaN among the numbers breaks the ordering std::sort requires. Here NaNs count
    // as equal to each other and go last.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const std::size_t middle = numbers.size() / 2;
  // Sorted 1, 2, 9 gives 2; sorted 1, 2, 4, 10 gives the mean of the middle two, 3.
  if (numbers.size() % 2 == 1) return numbers[middle];
  const double a = numbers[middle - 1];
  const double b = numbers[middle];
  constexpr double half_largest = std::numeric_limits<double>::max() / 2;
  // The sum can't overflow when both are at most half the largest double. Larger values are halved
  // first; doing that for all would lose the last bits of the very smallest.
  if (std::fabs(a) <= half_largest && std::fabs(b) <= half_largest) return (a + b) / 2;
  return a / 2 + b / 2;
}

bool string_member_is(const nlohmann::ordered_json& trial, std::string_view key, std::string_view expected) {
  const auto member = trial.find(key);
  return member != trial.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// A missing member and one of another type both give none, so a number written as a string isn't
// used.
std::optional<double> number_member(const nlohmann::ordered_json& trial, std::string_view key) {
  const auto member = trial.find(key);
  if (member == trial.end() || !member->is_number()) return std::nullopt;
  return member->get<double>();
}

std::optional<double> stamp_member(const nlohmann::ordered_json& trial, std::string_view key) {
  const auto member = trial.find(key);
  if (member == trial.end() || !member->is_string()) return std::nullopt;
  return trial_seconds(member->get_ref<const std::string&>());
}

}  // namespace

std::filesystem::path fable_file() {
  return std::filesystem::path(PELLUMBRIX_ENGINE_SOURCE_DIR) /
         "../../bench/terminal-bench/reference/fable-5.1-replays.json";
}

std::optional<Baseline> fable(const std::filesystem::path& file, std::string_view name) {
  const auto bytes = platform::files::read_file(file, kReplayFileLimit, platform::files::Links::follow,
                                                platform::files::Wipe::never);
  // A file that can't be read, isn't UTF-8 or JSON, or has no array of trials gives the same
  // answer as a task without trials: none.
  if (!bytes || !platform::text::is_utf8(*bytes)) return std::nullopt;
  const auto document = platform::json::read_text(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  const auto trials = document->find("trials");
  if (trials == document->end() || !trials->is_array()) return std::nullopt;

  Baseline baseline;
  std::vector<double> durations;
  std::vector<double> costs;
  for (const auto& trial : *trials) {
    if (!trial.is_object() || !string_member_is(trial, "task", name) || !string_member_is(trial, "effort", "low")) {
      continue;
    }
    // Counted before the reward is looked at, so a trial without a numeric reward counts as one
    // that didn't pass.
    ++baseline.total;
    const auto reward = number_member(trial, "reward");
    // The same threshold as Verdict::passed, so the reference and a graded run are measured alike.
    if (!reward || !(*reward >= 1.0)) continue;
    ++baseline.passed;
    const auto started = stamp_member(trial, "started_at");
    const auto finished = stamp_member(trial, "finished_at");
    // Times and costs come from passed trials alone, and each list skips its own gaps, so the two
    // medians may rest on different numbers of trials.
    if (started && finished) durations.push_back(*finished - *started);
    if (const auto cost = number_member(trial, "cost_usd")) costs.push_back(*cost);
  }
  // None means that no trial matched. Four matching trials without a pass still give a baseline,
  // with total 4, passed 0 and both medians 0, so a zero median isn't a measured one there.
  if (baseline.total == 0) return std::nullopt;
  baseline.median_seconds = median_of(std::move(durations));
  baseline.median_usd = median_of(std::move(costs));
  return baseline;
}

}  // namespace pellumbrix::tbench
