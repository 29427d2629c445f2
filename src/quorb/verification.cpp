/*
 * Judges a finished check by ruling out one cause at a time, so the order of the tests in judge
 * decides which verdict wins. Suite output goes through the same strict reader as
 * read_suite_evidence, but without keeping its details.
 */
#include "quorb/verification.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "nostr/contracts/json.h"
#include "supervise/supervise.h"

namespace quorb::verification {

namespace {

// The suite evidence in `text`; without `keep_details` its details are read as
// strictly but not kept, for a judge that needs only the verdict and identities.
std::optional<SuiteEvidence> evidence_from_text(std::string_view text, bool keep_details) {
  nostr::contracts::json::StrictOptions options;
  options.ceiling = text.size();
  options.max_depth = 127;
  options.wide_integers = true;
  if (!keep_details) options.keep_depth = 1;
  auto value = nostr::contracts::json::parse_strict_with(text, options);
  if (!value || !value->is_object()) return std::nullopt;
  auto evidence = SuiteEvidence::from_json(*value);
  if (!evidence) return std::nullopt;
  return std::move(*evidence);
}

}  // namespace

std::optional<SuiteEvidence> read_suite_evidence(std::string_view text) { return evidence_from_text(text, true); }

Judgement judge(const Check& check, const supervise::Ending& ending, const supervise::Captured& out,
                const supervise::Captured& err) {
  // Tested before the ending, so a run that was cut and also exited with an error is unverifiable,
  // not failed.
  if (out.truncated || err.truncated) return {Verdict::unverifiable, "check output exceeded its cap"};
  if (!ending.success()) return {Verdict::failed, "check ended: " + ending.debug()};
  const auto* suite = check.acceptance.suite();
  if (suite == nullptr) return {Verdict::passed, "the host-prepared command exited successfully"};
  const std::optional<SuiteEvidence> evidence = evidence_from_text(out.text, false);
  if (!evidence) return {Verdict::unverifiable, "suite output is missing or malformed"};
  // The bare `schema` is the namespace constant. Evidence for another suite or input is refused
  // even when it says passed.
  if (evidence->schema != schema || evidence->suite_digest != suite->suite_digest ||
      evidence->input_digest != suite->input_digest) {
    return {Verdict::unverifiable, "suite evidence does not match the pinned identities"};
  }
  // The suite's own verdict is passed on, so a program that exits 0 can still fail its check.
  return {evidence->verdict, "typed suite verdict with matching identities"};
}

}  // namespace quorb::verification
