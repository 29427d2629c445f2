/*
 * Checks how lease limits are chosen and how a lease priority is parsed. Each limit comes from a
 * variable, then from the `quorb` object of the settings file, then from a default based on the
 * machine. Variables, settings path, processor count and memory are passed in through limits_of,
 * so the results do not depend on where the test runs. Blank text means "not set" for both limits
 * and priorities, while text that is present but wrong is an error with an exact message.
 */
#include <gtest/gtest.h>

#include <map>

#include "quorb_lease/limits.h"
#include "quorb_lease/table.h"
#include "support/temp_dir.h"

namespace {

using quorb_lease::limits::Limits;
using Vars = std::map<std::string, std::string, std::less<>>;

// The fallback machine has 8 processors and 16 GiB, which gives 2 build leases. That is the 2
// expected below wherever neither source sets a value.
std::expected<Limits, quorb_lease::Error> limits_of(const Vars& vars,
                                                    const std::optional<std::filesystem::path>& settings,
                                                    std::uint64_t processors = 8, std::uint64_t memory = 16ull << 30) {
  return Limits::read(
      [&](std::string_view name) -> std::optional<std::string> {
        // std::less<> in the map type lets find() take a string_view without building a string.
        auto found = vars.find(name);
        if (found == vars.end()) return std::nullopt;
        return found->second;
      },
      settings, processors, memory);
}

TEST(LeaseLimits, DefaultsFollowTheMachine) {
  struct Case {
    std::uint64_t processors;
    std::uint64_t memory_gib;
    std::uint64_t build_leases;
    std::uint64_t memory_budget;
  };
  // The rows fit a quarter of the processors, held between 1 and 4, and three quarters of the
  // memory, rounded down but at least 1. For example, 12 processors and 3 GiB give 3 leases and 2
  // GiB (2.25 rounded down), while 64 processors stop at 4.
  for (const Case& c : {Case{2, 1, 1, 1}, Case{8, 2, 2, 1}, Case{12, 3, 3, 2}, Case{64, 16, 4, 12}, Case{1, 0, 1, 1}}) {
    auto limits = limits_of({}, std::nullopt, c.processors, c.memory_gib << 30);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->build_leases, c.build_leases) << c.processors;
    EXPECT_EQ(limits->memory_gib, c.memory_budget) << c.memory_gib;
    EXPECT_EQ(limits->slot_free_gb, 10u);
    EXPECT_EQ(limits->build_disk_gb, 10u);
  }
}

TEST(LeaseLimits, VariablesThenSettingsThenDefaults) {
  test_support::TempDir dir;
  // Takes raw JSON, so a case can also make `quorb` something other than an object. The same file
  // is rewritten for each case that has settings.
  auto settings = [&](const char* quorb) {
    return dir.write("settings.json", std::string(R"({"schema":"x","quorb":)") + quorb + "}");
  };
  struct Case {
    Vars vars;
    const char* quorb;  // null: no settings file
    std::uint64_t build_leases;
    const char* error;
  };
  // Numbers in variables may have outer spaces or a plus sign, but the message quotes the raw
  // text, as in ` 2.5`. In the settings a number must be a JSON integer: 4.0 and "4" are refused,
  // while null or a `quorb` that is not an object falls back to the default. A count of 0 parses
  // but fails the minimum. Rows with an error do not use their build_leases value.
  const Case cases[] = {
      {{{"VELQUARINE_BUILD_LEASES", " 3 "}}, nullptr, 3, nullptr},
      {{{"VELQUARINE_BUILD_LEASES", "+2"}}, nullptr, 2, nullptr},
      {{{"VELQUARINE_BUILD_LEASES", "  "}}, R"({"build_leases":4})", 4, nullptr},
      {{{"VELQUARINE_BUILD_LEASES", ""}}, nullptr, 2, nullptr},
      {{{"VELQUARINE_BUILD_LEASES", "-1"}}, nullptr, 0, "VELQUARINE_BUILD_LEASES is `-1`, not a whole number"},
      {{{"VELQUARINE_BUILD_LEASES", " 2.5"}}, nullptr, 0, "VELQUARINE_BUILD_LEASES is ` 2.5`, not a whole number"},
      {{{"VELQUARINE_BUILD_LEASES", "0"}}, nullptr, 0, "the build lease count must be at least 1"},
      {{}, R"({"build_leases":"4"})", 0, "quorb.build_leases is \"4\", not a whole number"},
      {{}, R"({"build_leases":4.0})", 0, "quorb.build_leases is 4.0, not a whole number"},
      {{}, R"({"build_leases":-3})", 0, "quorb.build_leases is -3, not a whole number"},
      {{}, R"({"build_leases":null})", 2, nullptr},
      {{}, R"({"build_leases":0})", 0, "the build lease count must be at least 1"},
      {{}, R"([1])", 2, nullptr},
      {{{"VELQUARINE_BUILD_LEASES", "1"}}, R"({"build_leases":4})", 1, nullptr},
      {{{"VELQUARINE_SLOT_FREE_GB", "x"}}, nullptr, 0, "VELQUARINE_SLOT_FREE_GB is `x`, not a whole number"},
      {{{"VELQUARINE_MEMORY_LEASE_GIB", "0"}}, nullptr, 0, "the memory budget must be at least 1 GiB"},
      {{}, R"({"slot_free_gb":true})", 0, "quorb.slot_free_gb is true, not a whole number"},
  };
  for (const Case& c : cases) {
    std::optional<std::filesystem::path> path;
    if (c.quorb) path = settings(c.quorb);
    auto limits = limits_of(c.vars, path);
    if (c.error) {
      ASSERT_FALSE(limits) << c.error;
      EXPECT_EQ(limits.error().kind(), quorb_lease::ErrorKind::Invalid);
      EXPECT_EQ(limits.error().message(), c.error);
    } else {
      ASSERT_TRUE(limits) << limits.error().message();
      EXPECT_EQ(limits->build_leases, c.build_leases) << (c.quorb ? c.quorb : "");
    }
  }
  dir.write("bad.json", "not json");
  // A settings file that is not JSON does not stop the read.
  EXPECT_TRUE(limits_of({}, dir / "bad.json"));
  // Zero is allowed for the two disk limits, unlike for build leases and the memory budget.
  auto zeros = limits_of({{"VELQUARINE_SLOT_FREE_GB", "0"}, {"VELQUARINE_BUILD_DISK_GB", "0"}}, std::nullopt);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->slot_free_gb, 0u);
  EXPECT_EQ(zeros->build_disk_gb, 0u);
}

TEST(LeasePriority, ParsesExactNamesAndTheVariable) {
  using quorb_lease::table::Priority;
  // Outer spaces are trimmed, but case must match.
  EXPECT_EQ(*quorb_lease::table::parse_priority(" push "), Priority::push);
  EXPECT_EQ(quorb_lease::table::parse_priority("Push").error().kind(), quorb_lease::ErrorKind::Invalid);
  EXPECT_EQ(quorb_lease::table::parse_priority("Push").error().message(),
            "`Push` is not a priority; the priorities are owner, push, normal, and background");
  // Blank or absent is a success holding no priority, which lets the caller choose a default.
  // Hence the double dereference below: one for the result, one for the optional.
  EXPECT_FALSE(quorb_lease::table::priority_from_var("  ")->has_value());
  EXPECT_FALSE(quorb_lease::table::priority_from_var(std::nullopt)->has_value());
  EXPECT_EQ(**quorb_lease::table::priority_from_var("background"), Priority::background);
  // The variable's name is put in front of the parser's message so the user knows where the bad
  // value came from.
  EXPECT_EQ(quorb_lease::table::priority_from_var("urgent").error().message(),
            "VELQUARINE_LEASE_PRIORITY: `urgent` is not a priority; the priorities are owner, push, normal, and "
            "background");
}

}  // namespace
