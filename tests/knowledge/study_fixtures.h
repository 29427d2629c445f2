#pragma once
// Plans of the study tests: a valid plan of a chosen number of cases, and digest
// texts made of one repeated hex digit.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "knowledge/study.h"

namespace study_fixtures {

// "sha256:" and 64 copies of `digit`.
inline std::string digest_of(char digit) { return "sha256:" + std::string(64, digit); }

// A plan that passes validation against entries that contributed nothing: cases
// task-1 .. task-N (group-1 .. group-N), the first in development and the rest in
// confirmation, two repetitions, the drafted configuration and exactly the reserved
// total.
inline knowledge::study::Plan valid_plan(std::size_t cases = 2, std::string candidate_digest = digest_of('c')) {
  knowledge::study::Plan plan;
  plan.schema = "velquarine.kb-study.v1";
  plan.study = "study-1";
  plan.owner = "operator";
  plan.binary = "/usr/bin/pellumbrix";
  plan.binary_digest = digest_of('b');
  plan.tasks_root = "/srv/tasks";
  plan.candidate_digest = std::move(candidate_digest);
  plan.configuration = knowledge::study::Configuration::drafted_with(nullptr);
  for (std::size_t i = 1; i <= cases; ++i) {
    plan.cases.push_back({fmt::format("task-{}", i), fmt::format("group-{}", i),
                          i == 1 ? knowledge::study::Partition::Development : knowledge::study::Partition::Confirmation,
                          digest_of('1'), digest_of('2')});
  }
  plan.repetitions = 2;
  plan.first_subject = true;
  plan.source_tasks = {"origin-task-7"};
  plan.max_total_usd = 2 * 0.25 * 2 * static_cast<double>(cases);
  return plan;
}

}  // namespace study_fixtures
