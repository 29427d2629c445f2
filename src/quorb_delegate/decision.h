#pragma once
// Named decision thresholds. The delegate turns each yes-probability Orwick gives
// into a decision by comparing it with a `Setting`: a fixed name and a built-in
// default, which a calibration file may replace for that name
// (quorb_delegate/calibration.h). A probability passes when it is greater than or
// equal to the threshold; NaN never passes, and since every effective threshold
// lies above 0, neither does 0. What a missing probability means is the caller's
// choice.
//
// Settings are constants fixed at build time. `threshold` and `yes` look the
// calibration up afresh on each call (the first call in the process loads it):
// one schema comparison and one search of an ordered map, no allocation. Any
// thread may call them.
#include <string_view>

namespace quorb_delegate::decision {

struct Setting {
  std::string_view name;
  double default_threshold;

  // The adopted threshold for `name` when the calibration has one, else the default.
  double threshold() const;
  // `probability` >= `threshold()`.
  bool yes(double probability) const;
};

// A probe's output is kept, a setup command is run, a surveyed file is relevant.
inline constexpr Setting evidence_yes{"evidence.yes", 0.5};
// A surveyed file is a target the request will likely change.
inline constexpr Setting evidence_edit_target{"evidence.edit_target", 0.8};
// A candidate command is kept as a check of the request.
inline constexpr Setting recipe_check_keep{"recipe.check_keep", 0.7};
// The request only asks for information and changes no file.
inline constexpr Setting terminal_asks_only{"terminal.asks_only", 0.6};
// A change request is hard (likely more than 20 agent steps or 10 minutes).
inline constexpr Setting recipe_hard{"recipe.hard", 0.8};
// Code that uses the changed code depends on what the change altered and was not
// updated: a stale dependent.
inline constexpr Setting issue_turn_depends{"issue_turn.depends", 0.5};
// An optional section of the system prompt is included.
inline constexpr Setting system_select{"system.select", 0.5};

}  // namespace quorb_delegate::decision
