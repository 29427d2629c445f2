#pragma once
// A decision reading: one answer of the decision service at a decision site, as
// the delegate notes it on a trajectory step. The members are public and callers
// may change them after `make`; the reading checks nothing and has no reader.
// Plain value; any thread may use its own.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "route_contract/digest.h"

namespace route_contract::decision {

struct DecisionReading {
  std::string question;
  std::string site;
  std::string question_set;  // empty after `make`
  std::string model;
  std::optional<std::string> option;
  double raw_probability = 0;
  std::optional<double> calibrated_probability;
  double policy_probability = 0;
  double threshold = 0;
  std::string comparison;  // "ge"
  bool decision = false;
  std::optional<std::string> action;
  std::string outcome_key;  // empty after `make`

  // A reading of `probability` against `threshold` with the caller's decision:
  // both probabilities set to `probability`, comparison "ge", the rest empty or
  // absent. None when the probability or the threshold is NaN or infinite.
  static std::optional<DecisionReading> make(std::string_view question, std::string_view site, std::string_view model,
                                             double probability, double threshold, bool decision);

  // All thirteen members in declaration order, absent ones as null, numbers as
  // floats.
  Json to_json() const;
};

}  // namespace route_contract::decision
