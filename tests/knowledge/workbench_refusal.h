#pragma once
// What `kb workbench` says of words it cannot read, for the tests that run it: the
// seven commands, a blank line, then as the last line what is wrong (`why`) and the
// sentence that names every command with its words. Without a final line break.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "knowledge/cli.h"

namespace workbench_refusal {

inline std::string wrong_form(std::string_view why) {
  return fmt::format(
      "{}\n\npellumbrix kb workbench: {}. Use kb workbench inspect SESSION; lint SESSION; review-draft SESSION "
      "EVIDENCE; review-records SESSION EVIDENCE OPERATOR EVALUATOR; harvest SELECTION STAGING OUTPUT; edit SESSION "
      "DOCUMENT OUTPUT; or draft-study SESSION PLAN",
      knowledge::cli::workbench_usage(), why);
}

}  // namespace workbench_refusal
