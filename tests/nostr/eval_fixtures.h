/*
 * Builds the JSON bodies of two quests, one for repeating a published result and one for bringing
 * a tool into the defaults. Both point at the signed tool release of the `World` passed in, so
 * their ids match only events of that same `World`. A test passes its own `award` to change the
 * shares by role.
 */
#pragma once
// Fixtures of the extension-evaluation tests: the builders of eval_builders.h, and
// the eval-check and eval-adopt quests on the tool of a `World`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "eval_builders.h"
#include "xp_fixtures.h"

namespace eval_test {

inline Json season_json() { return xp_test::season_json(); }

inline Json check_quest_body(const World& w,
                             const Json& award = {{"checker", 10}, {"evaluator", 5}, {"suite-author", 3}}) {
  return {{"id", "check-finder"},
          {"version", 1},
          {"title", "Check the finder"},
          {"objective", "Re-run a published result on the finder."},
          {"season", season_json()},
          {"acceptance",
           {{"rule", "eval-check"},
            {"suite", pointer(w.suite.event)},
            {"subject", pointer(w.tool.event)},
            {"max_awards", 50}}},
          {"award", award},
          {"reference", nullptr}};
}

// `defaults` goes into the rule as given. The suite isn't named here, though `suite-author` has a
// share.
inline Json adopt_quest_body(const World& w, const std::string& defaults,
                             const Json& award = {{"extension-author", 20}, {"suite-author", 10}, {"evaluator", 10}}) {
  return {{"id", "adopt-finder"},
          {"version", 1},
          {"title", "Adopt the finder"},
          {"objective", "Bring the finder into the defaults."},
          {"season", season_json()},
          {"acceptance", {{"rule", "eval-adopt"}, {"defaults", defaults}, {"subject", pointer(w.tool.event)}}},
          {"award", award},
          {"reference", nullptr}};
}

}  // namespace eval_test
