/*
 * Formats the lines that frame a benchmark run from the options and the baseline figures,
 * returning text and printing nothing itself. The banner resolves both model names through the
 * same provider, and the two reference lines give the same figures in the same order.
 */
#include "pellumbrix/announce.h"

#include <fmt/format.h>

#include "pellumbrix/generator.h"
#include "pellumbrix/show.h"
#include "platform/text.h"

namespace pellumbrix {

std::string banner(const Options& options, std::string_view network) {
  using pellumbrix_loop::run::Route;
  const auto& limits = options.limits;
  const std::string strong = run_model(options.strong_model, options.provider);
  std::string route;
  // Any route other than Auto or Always leaves this part empty, so the banner then doesn't mention
  // the strong model.
  if (limits.route == Route::Auto) route = fmt::format(", tests by {} on a hard task", strong);
  if (limits.route == Route::Always) route = fmt::format(", tests by {}", strong);
  const std::string steps =
      limits.max_steps ? fmt::format("up to {}", platform::text::counted(*limits.max_steps, "step")) : "no step limit";
  // The limit is held in seconds and shown in minutes: 3600 reads "60 min".
  const std::string time = limits.max_seconds ? fmt::format("{} min", *limits.max_seconds / 60) : "no time limit";
  return fmt::format("pellumbrix · {} · {} (effort {}){} · {}, {}, ${:.2f} · network {}\n", options.task,
                     run_model(options.model, options.provider), options.effort.value_or("default"), route, steps, time,
                     limits.max_usd, network);
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view grading_check_header() {
  return "grading check: the task's reference solution runs instead of the model; no model is called\n";
}

std::string reference_line(const tbench::Baseline& baseline) {
  return fmt::format("Fable 5.1 low on this task: {} of {} passed, median {} and ${:.2f} a pass\n", baseline.passed,
                     baseline.total, show::clock(baseline.median_seconds), baseline.median_usd);
}

std::string reference_line_short(const tbench::Baseline& baseline) {
  return fmt::format("Fable 5.1 low: {} of {} passed, median {} and ${:.2f} a pass\n", baseline.passed, baseline.total,
                     show::clock(baseline.median_seconds), baseline.median_usd);
}

}  // namespace pellumbrix
