#pragma once
// The three state values of a task: `Status` (the task as its owner sees it),
// `Execution` (how the current run's work went) and `Checks` (the independent
// checks of the current run; a check report's verdict uses the same values).
//
// Each is written and read as the JSON string of its value; reading takes exactly
// those strings (case-sensitive, nothing trimmed) and refuses every other string,
// number, array, object or null. Pure; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "quorb/task/error.h"

namespace quorb::task {

enum class Status { queued, cancelled, running, cancel_requested, finished, unknown };
enum class Execution { not_started, running, finished, failed, stopped, unknown };
enum class Checks { not_run, running, passed, failed, unavailable, disputed };

std::string_view to_string(Status status);
std::string_view to_string(Execution execution);
std::string_view to_string(Checks checks);

nlohmann::ordered_json to_json(Status status);
nlohmann::ordered_json to_json(Execution execution);
nlohmann::ordered_json to_json(Checks checks);

Read<Status> status_from_json(const nlohmann::ordered_json& value);
Read<Execution> execution_from_json(const nlohmann::ordered_json& value);
Read<Checks> checks_from_json(const nlohmann::ordered_json& value);

}  // namespace quorb::task
