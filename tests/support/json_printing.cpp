/*
 * Gives GoogleTest one compiled equality check and one printer for ordered_json; a failed check
 * formats both values through that printer.
 */
#include "support/json_printing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>

namespace testing::internal {

// dump throws on a string that is not valid UTF-8.
void UniversalPrinter<nlohmann::ordered_json>::Print(const nlohmann::ordered_json& value, std::ostream* out) {
  *out << value.dump();
}

template <>
AssertionResult CmpHelperEQ<nlohmann::ordered_json, nlohmann::ordered_json>(const char* lhs_expression,
                                                                            const char* rhs_expression,
                                                                            const nlohmann::ordered_json& lhs,
                                                                            const nlohmann::ordered_json& rhs) {
  // Key order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
  if (lhs == rhs) return AssertionSuccess();
  return CmpHelperEQFailure(lhs_expression, rhs_expression, lhs, rhs);
}

}  // namespace testing::internal
