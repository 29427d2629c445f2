#pragma once
// How GoogleTest compares and prints JSON values in EXPECT_EQ and in failure
// messages: by the value's own equality, printed as compact text. GoogleTest's
// generic path tries every comparison and printing overload against the JSON
// type's many implicit conversions, which costs each test source that compares
// JSON a second or more of compiling; these are compiled once, in the test
// support library. Part of the tests' precompiled header, ahead of any use.
#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include <ostream>

namespace testing::internal {

template <>
class UniversalPrinter<nlohmann::ordered_json> {
 public:
  static void Print(const nlohmann::ordered_json& value, std::ostream* out);
};

template <>
AssertionResult CmpHelperEQ<nlohmann::ordered_json, nlohmann::ordered_json>(const char* lhs_expression,
                                                                            const char* rhs_expression,
                                                                            const nlohmann::ordered_json& lhs,
                                                                            const nlohmann::ordered_json& rhs);

}  // namespace testing::internal
