/*
 * Signs a small entry text into a snapshot, writes a plan that names the snapshot by its digest,
 * and freezes both through the study store. Data flows one way: the snapshot must be finished
 * before its digest goes into the plan, and the plan before the freeze. A failed snapshot or
 * freeze comes back as its message.
 */
#pragma once
// A frozen study for the benchmarks and fuzz targets that need a store: one admitted
// entry in a signed snapshot and `cases` tasks, alternately in the development and
// the confirmation partition, each run `repetitions` times; frozen in `root`.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "knowledge/snapshot.h"
#include "knowledge/study.h"
#include "nostr/domain/expanded.h"
#include "xp_ledger/entry.h"

namespace study_fixtures {

inline std::expected<knowledge::study::Store, std::string> frozen_study(const std::filesystem::path& root, int cases,
                                                                        int repetitions) {
  namespace study = knowledge::study;
  const std::string entry =
      "---\nid: tool.studied\nversion: 1\nkind: tool\ntitle: Title\nsummary: >-\n  A summary.\ntags: [a]\n"
      "applies_when: >-\n  Always.\nstatus: admitted\nauthor: curator\nprovenance:\n  written_from:\n    - reference\n"
      "  cites:\n    - https://example.com\nevidence: []\n---\n\nBody.\n";
  // Sixty-three zeros and a one make a 64-digit hex key that is the same on every run.
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(std::string(63, '0') + "1");
  auto bundle = knowledge::snapshot::create(std::vector<std::string>{entry}, *signer, "guides", "1", "MIT", 1);
  if (!bundle) return std::unexpected(bundle.error().message());
  const std::string candidate = knowledge::snapshot::to_json(*bundle).dump();
  study::Plan plan;
  plan.schema = std::string(study::plan_schema);
  plan.study = "fixture";
  plan.owner = "operator";
  plan.binary = "/usr/bin/pellumbrix";
  plan.binary_digest = "sha256:" + std::string(64, 'b');
  plan.tasks_root = "/srv/tasks";
  // Taken over the same string that goes to freeze below, so the plan and the candidate agree;
  // changing the string after this point would need a new digest.
  plan.candidate_digest = xp_ledger::entry::digest(candidate);
  plan.configuration = study::Configuration::drafted_with(nullptr);
  for (int i = 0; i < cases; ++i) {
    // Three cases put tasks 0 and 2 in development and task 1 in confirmation; one case leaves
    // confirmation empty.
    plan.cases.push_back({fmt::format("task-{}", i), fmt::format("group-{}", i),
                          i % 2 == 0 ? study::Partition::Development : study::Partition::Confirmation,
                          "sha256:" + std::string(64, '1'), "sha256:" + std::string(64, '2')});
  }
  plan.repetitions = repetitions;
  plan.first_subject = true;
  plan.max_total_usd = 1e6;
  auto store = study::Store::freeze(root, plan, candidate);
  if (!store) return std::unexpected(store.error().message());
  return std::move(*store);
}

}  // namespace study_fixtures
