#pragma once
// The lane a landing worker puts a queued change in: "fast" or "code". Written as
// its lower-case name; reading refuses any other name ("unknown variant `{}`,
// expected `fast` or `code`"). Pure; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorb::task::land_plan {

enum class Lane { fast, code };

std::string_view to_string(Lane lane);
std::expected<Lane, std::string> lane_from_json(const nlohmann::ordered_json& value);

}  // namespace quorb::task::land_plan
