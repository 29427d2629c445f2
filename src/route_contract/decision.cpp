#include "route_contract/decision.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "route_contract/detail/reading.h"

namespace route_contract::decision {

std::optional<DecisionReading> DecisionReading::make(std::string_view question, std::string_view site,
                                                     std::string_view model, double probability, double threshold,
                                                     bool decision) {
  if (!std::isfinite(probability) || !std::isfinite(threshold)) return std::nullopt;
  DecisionReading reading;
  reading.question = question;
  reading.site = site;
  reading.model = model;
  reading.raw_probability = probability;
  reading.policy_probability = probability;
  reading.threshold = threshold;
  reading.comparison = "ge";
  reading.decision = decision;
  return reading;
}

Json DecisionReading::to_json() const {
  Json out = Json::object();
  out["question"] = question;
  out["site"] = site;
  out["question_set"] = question_set;
  out["model"] = model;
  out["option"] = detail::text_or_null(option);
  out["raw_probability"] = raw_probability;
  out["calibrated_probability"] = calibrated_probability ? Json(*calibrated_probability) : Json(nullptr);
  out["policy_probability"] = policy_probability;
  out["threshold"] = threshold;
  out["comparison"] = comparison;
  out["decision"] = decision;
  out["action"] = detail::text_or_null(action);
  out["outcome_key"] = outcome_key;
  return out;
}

}  // namespace route_contract::decision
