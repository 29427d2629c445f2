/*
 * Checks that the name of each listed provider converts back to that provider, that the list keeps
 * a fixed order, and that near misses are not accepted as names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellumbrix_loop/capacity.h"

namespace pellumbrix_loop_capacity_test {

using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::provider_from_config;

TEST(CapacityProvider, TextFormsRoundTripInOrder) {
  std::vector<std::string> names;
  for (const Provider provider : pellumbrix_loop::capacity::providers()) {
    names.emplace_back(to_string(provider));
    EXPECT_EQ(provider_from_config(to_string(provider)), provider);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"codex", "claude", "vertex", "devin", "opencode", "grok"}));
}

TEST(CapacityProvider, ConfigNamesMatchExactly) {
  // Spaces and capitals are not forgiven, and an unmatched text gives nullopt, not a default
  // provider.
  for (const char* text : {" codex ", "codex ", "Codex", "CLAUDE", "open code", "", "gemini"}) {
    EXPECT_EQ(provider_from_config(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace pellumbrix_loop_capacity_test
