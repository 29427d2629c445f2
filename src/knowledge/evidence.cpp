/*
 * Totals runs into one side of a pair and words sides, verdicts and screenings for reports and
 * commands.
 */
#include "knowledge/evidence.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "knowledge/write.h"
#include "platform/text.h"

namespace knowledge::evidence {

namespace {

constexpr double evidence_max_double = std::numeric_limits<double>::max();

}  // namespace

// The lower bound takes in every run, but one with an unknown reward then counts only in
// `unknown`. So `runs` equals `cost_known_runs` plus `cost_unknown_runs`.
void Arm::add(const Run& run) {
  known_lower_bound_usd += run.cost.known_lower_bound_usd;
  // Written as a negation so that NaN, like infinity, also becomes the largest finite double.
  if (!(known_lower_bound_usd < evidence_max_double)) known_lower_bound_usd = evidence_max_double;
  if (!run.reward) {
    unknown += 1;
    return;
  }
  runs += 1;
  if (run.cost.total_usd) {
    complete_cost_usd += *run.cost.total_usd;
    cost_known_runs += 1;
    // JSON has no infinity, so an overflowed sum is held at the largest finite double and the
    // flag, once set, stays set.
    if (!std::isfinite(complete_cost_usd)) {
      complete_cost_usd = evidence_max_double;
      cost_overflow = true;
    }
  } else {
    cost_unknown_runs += 1;
  }
  // Partial credit is no pass: 0.99 adds to `runs` only.
  if (*run.reward == 1.0) passes += 1;
}

std::string_view to_string(Side side) {
  switch (side) {
    case Side::Favors: return "favors";
    case Side::Opposes: return "opposes";
    case Side::Even: return "even";
    case Side::Inconclusive: return "inconclusive";
  }
  return "inconclusive";
}

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::Inconclusive: return "inconclusive";
  }
  return "inconclusive";
}

// Takes exactly the words `to_string` gives; case and spaces count.
std::optional<Verdict> parse_verdict(std::string_view text) {
  if (text == "pass") return Verdict::Pass;
  if (text == "fail") return Verdict::Fail;
  if (text == "inconclusive") return Verdict::Inconclusive;
  return std::nullopt;
}

Evaluator Evaluator::local() { return Evaluator{"local:pellumbrix", "local"}; }

std::string tally(const Measured& measured) {
  const std::size_t pairs = measured.pairs.size();
  return fmt::format("{}: {} for it, {} against it", platform::text::counted(pairs, "paired task"),
                     measured.favoring_tasks, measured.opposing_tasks);
}

// Carries today's date, so one screening words differently on another day.
std::string line(const Measured& measured, std::string_view digest) {
  return fmt::format("measured {}: {} ({}) {}", write::today(), tally(measured), to_string(measured.verdict), digest);
}

}  // namespace knowledge::evidence
