/*
 * Builds decision readings and turns them into JSON through one constant member table. The table
 * fixes the key names and, through `always()`, keeps the key of an empty optional, so the written
 * object has the same keys whatever is absent. `make` checks its two numbers; `to_json` writes
 * whatever the members hold when it is called, including changes made after `make`.
 */
#include "route_contract/decision.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "platform/record_table.h"

namespace route_contract::decision {
namespace {

namespace record = platform::record;

// Only written: the reading has no reader.
constexpr record::Member reading_members[] = {
    record::required<&DecisionReading::question>("question"),
    record::required<&DecisionReading::site>("site"),
    record::required<&DecisionReading::question_set>("question_set"),
    record::required<&DecisionReading::model>("model"),
    record::optional<&DecisionReading::option>("option").always(),
    record::required<&DecisionReading::raw_probability>("raw_probability"),
    record::optional<&DecisionReading::calibrated_probability>("calibrated_probability").always(),
    record::required<&DecisionReading::policy_probability>("policy_probability"),
    record::required<&DecisionReading::threshold>("threshold"),
    record::required<&DecisionReading::comparison>("comparison"),
    record::required<&DecisionReading::decision>("decision"),
    record::optional<&DecisionReading::action>("action").always(),
    record::required<&DecisionReading::outcome_key>("outcome_key"),
};
constexpr record::Table<DecisionReading> reading_table{{"DecisionReading"}, reading_members};

}  // namespace

std::optional<DecisionReading> DecisionReading::make(std::string_view question, std::string_view site,
                                                     std::string_view model, double probability, double threshold,
                                                     bool decision) {
  // JSON has no NaN or infinity, so a non-finite number would not survive the writing as a number.
  if (!std::isfinite(probability) || !std::isfinite(threshold)) return std::nullopt;
  DecisionReading reading;
  reading.question = question;
  reading.site = site;
  reading.model = model;
  reading.raw_probability = probability;
  reading.policy_probability = probability;
  reading.threshold = threshold;
  reading.comparison = "ge";
  // Stored as given, not worked out from the numbers above: with 0.7 against 0.5 it is still the
  // caller who has to pass true.
  reading.decision = decision;
  return reading;
}

Json DecisionReading::to_json() const { return platform::record::to_json(reading_table, *this); }

}  // namespace route_contract::decision
