#pragma once
// Signed prospective study records as an operator's and an evaluator's own tools
// make them: a candidate entry, its frozen study, a report whose subject arm passed
// every case, and the reviewed bundle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bundle_fixtures.h"
#include "knowledge/prospective.h"
#include "nostr/contracts/json.h"
#include "platform/sha256.h"
#include "study_fixtures.h"
#include "xp_ledger/entry.h"

namespace prospective_fixtures {

namespace prospective = knowledge::prospective;
namespace study = knowledge::study;
using study_fixtures::digest_of;

inline constexpr int operator_key = 1;  // also the author
inline constexpr int evaluator_key = 2;

inline std::string candidate_text(std::string_view id = "tool.studied") {
  bundle_fixtures::EntrySpec spec;
  spec.id = id;
  spec.status = "candidate";
  return bundle_fixtures::entry_text(spec);
}

// Signs as an outside tool does: BIP-340 over SHA-256 of the tag, a zero byte and
// the record's canonical JSON.
template <class T>
prospective::Signed<T> sign(const T& record, int key) {
  const std::string canonical = *nostr::contracts::json::jcs(record.to_json());
  platform::Sha256 hash;
  hash.update(prospective::signing_tag);
  hash.update(std::string_view("\0", 1));
  hash.update(canonical);
  const auto signer = bundle_fixtures::signer(key);
  return {record, signer.pubkey(), signer.sign_digest(hash.finish())};
}

inline prospective::Frozen frozen_for(const std::string& text) {
  prospective::Frozen f;
  f.v = std::string(prospective::frozen_schema);
  f.candidate_digest = xp_ledger::entry::digest(text);
  f.candidate_id = "tool.studied";
  f.candidate_version = 1;
  f.author = f.operator_ = bundle_fixtures::signer(operator_key).pubkey();
  f.evaluator = bundle_fixtures::signer(evaluator_key).pubkey();
  f.configuration_digest = digest_of('c');
  f.source_tasks = {"origin-7"};
  f.cases = {{"dev-task", "dev-group", study::Partition::Development, digest_of('1'), digest_of('2')},
             {"conf-task", "conf-group", study::Partition::Confirmation, digest_of('3'), digest_of('4')}};
  f.committed_at = 1000;
  f.expires_at = 100'000;
  f.max_total_usd = 10;
  f.scope = "git.recovery";
  f.policy_digest = xp_ledger::entry::digest(prospective::policy_text);
  return f;
}

inline prospective::Trial trial(const prospective::Frozen& f, const study::Case& c, study::Arm arm) {
  prospective::Trial t;
  t.task = c.task;
  t.arm = arm;
  t.started_at = 2000;
  t.finished_at = 3000;
  if (arm == study::Arm::Subject) t.loaded_candidate = f.candidate_digest;
  t.configuration_digest = f.configuration_digest;
  t.workload_digest = c.workload_digest;
  t.environment_digest = c.environment_digest;
  t.passed = arm == study::Arm::Subject;
  t.charged_usd = 0.5;
  t.receipt = t.observation();
  t.receipt_digest = xp_ledger::entry::digest(*nostr::contracts::json::jcs(t.observation()));
  return t;
}

// A study whose subject arm passed every case and whose baseline failed them.
struct Study {
  std::string text;
  prospective::Signed<prospective::Frozen> frozen;
  prospective::Signed<prospective::Report> report;

  // A study of the candidate entry `entry` (whose id is "tool.studied").
  explicit Study(std::string entry = candidate_text())
      : text(std::move(entry)),
        frozen(sign(frozen_for(text), operator_key)),
        report(sign(report_for(frozen), evaluator_key)) {}

  static prospective::Report report_for(const prospective::Signed<prospective::Frozen>& frozen) {
    prospective::Report r;
    r.v = std::string(prospective::report_schema);
    r.plan_digest = *frozen.digest();
    r.completed_at = 4000;
    for (const auto& c : frozen.record.cases) {
      r.trials.push_back(trial(frozen.record, c, study::Arm::Subject));
      r.trials.push_back(trial(frozen.record, c, study::Arm::Baseline));
    }
    r.costs = {{"acquisition_usd", 0.0}, {"setup_usd", 0.0}, {"checks_usd", 0.0}, {"runtime_usd", 2.0}};
    return r;
  }

  prospective::Bundle reviewed(std::uint64_t reviewed_at = 5000) const {
    prospective::Bundle b{frozen, report, std::nullopt, {}};
    auto draft = prospective::review_draft(frozen, report, text, reviewed_at);
    if (!draft) ADD_FAILURE() << draft.error();
    b.review = sign(*draft, operator_key);
    return b;
  }
};

}  // namespace prospective_fixtures
