#pragma once
// Records that the Quorb record tests build on: a valid task, requirements with
// their verification plan, a frozen check context, a grant, an admission and the
// owner records of one run. Every builder gives a value that passes the checks
// it meets, so a test changes one member to show one refusal.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorb/task/adapter.h"
#include "quorb/task/checks.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/record.h"

namespace quorb::task::fixtures {

using Json = nlohmann::ordered_json;

// "sha256:" and 64 copies of `digit`; `bare_digest` without the prefix.
std::string prefixed_digest(char digit);
std::string bare_digest(char digit);

// The intent of a repository task in `workspace`, asking for model "gpt-5".
TaskIntent repository_intent(std::string workspace = "/r");
// A task as the submit transition makes it.
Task submitted(std::string task_id = "t1", std::string workspace = "/r");

// A plan of `checks` suite checks "c1", "c2", ... still holding the placeholder.
Json plan_json(std::size_t checks = 1);
// Current requirements: one requirement covering every check of `plan_json`, task
// source "issue-42", every check derived from "host-suite".
checks::Requirements requirements(std::size_t checks = 1);

// The context frozen for `task` as it stands, with one root instruction file.
checks::Context context_for(const Task& task, const checks::Requirements* requirements);

// A valid configuration: codex on an HTTPS endpoint with model "gpt-5".
adapter::Configuration configuration();

// A valid grant for the task's next run.
owner::Grant grant_for(const Task& task, std::optional<checks::Requirements> requirements = std::nullopt);
// The admission of the task's next run under `grant` (its request the grant's
// pretty text, boundary access).
owner::Admission admission_for(const Task& task, const owner::Grant& grant);

// A result with a clear group and exit code `exit_code`, no cost.
owner::ResultRecord result(std::optional<std::int32_t> exit_code = 0, bool group_clear = true);

// A report without evidence, verdict "unavailable", fitting the run's admission.
checks::Report unavailable_report(const owner::Admission& admission,
                                  std::optional<std::string> candidate = std::nullopt);
// A report whose evidence shows every planned check passed on `candidate`.
checks::Report passing_report(const owner::Admission& admission, const std::string& candidate);

owner::Record event(std::string task_id, std::uint64_t epoch, owner::Event event);

// Strict JSON text to a value (the test fails on a bad fixture).
Json parse(std::string_view text);

}  // namespace quorb::task::fixtures
