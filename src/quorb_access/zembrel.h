#pragma once
// The risk level of an action put to a person for approval: low, medium or high,
// in that order, written as "low", "medium" and "high". Pure; any thread may use it.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorb_access::zembrel {

enum class Risk { low, medium, high };

std::string_view to_string(Risk risk);
nlohmann::ordered_json to_json(Risk risk);
// The record reader's message for anything but the three names.
std::expected<Risk, std::string> risk_from_json(const nlohmann::ordered_json& value);

}  // namespace quorb_access::zembrel
