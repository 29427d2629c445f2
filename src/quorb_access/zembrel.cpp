/*
 * Converts risk levels to and from their JSON names through one table indexed by enumerator value.
 */
#include "quorb_access/zembrel.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/record.h"

namespace quorb_access::zembrel {

namespace {
// Must keep the order of `Risk`: "medium" at index 1 is `Risk::medium`, both written and read.
constexpr std::array<std::string_view, 3> kRiskNames = {"low", "medium", "high"};
}  // namespace

// `risk` must be a declared enumerator, as the index is not checked.
std::string_view to_string(Risk risk) { return kRiskNames[static_cast<std::size_t>(risk)]; }

nlohmann::ordered_json to_json(Risk risk) { return std::string(to_string(risk)); }

std::expected<Risk, std::string> risk_from_json(const nlohmann::ordered_json& value) {
  auto index = platform::record::variant(value, kRiskNames, platform::record::VariantRules{});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Risk>(*index);
}

}  // namespace quorb_access::zembrel
