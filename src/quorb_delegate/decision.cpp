/*
 * Resolves a `Setting` to its adopted calibration value or built-in default, and tests
 * probabilities against the result.
 */
#include "quorb_delegate/decision.h"

#include "quorb_delegate/calibration.h"

namespace quorb_delegate::decision {

double Setting::threshold() const { return calibration::adopted(name).value_or(default_threshold); }

bool Setting::yes(double probability) const { return probability >= threshold(); }

}  // namespace quorb_delegate::decision
