// The check report, its evidence, and the validation that recomputes what a
// report claims.
#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "platform/saturating.h"
#include "quorb/task/checks.h"

namespace quorb::task::checks {

namespace record = platform::record;

namespace {

// This accepts whatever JSON it is given, so a report can be read even when its evidence has the
// wrong shape. The shape is tested later, when Report::validate passes the boxed value to
// Evidence::from_json.
Read<platform::json::Box> boxed_report_value(const Json& v) { return platform::json::Box(v); }

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// One evidence entry against its planned check and frozen suite.
bool evidence_entry_fits(const Checked& entry, const verification::Check& check, const ProtectedSuite& suite,
                         std::uint64_t plan_seconds, std::string_view candidate) {
  // The suite pointer is null for a check that is not accepted by a suite. Such a check has no
  // frozen digest to compare, so no entry can fit it.
  const auto* acceptance = check.acceptance.suite();
  if (acceptance == nullptr) return false;
  if (entry.id != check.id || check.id != suite.check) return false;
  if (acceptance->suite_digest != suite.program_digest || check.manifest_digest != suite.manifest_digest) return false;
  if (entry.reason.empty() || entry.stdout_digest.empty() || entry.stderr_digest.empty()) return false;
  // The time limit is the plan's seconds in milliseconds plus one minute of slack: a plan of 600
  // seconds allows 660,000 ms, and 660,001 is refused. Saturating arithmetic keeps a huge plan
  // time from wrapping round to a small limit.
  const std::uint64_t longest = platform::saturating::add(platform::saturating::mul(plan_seconds, 1000), 60'000);
  if (entry.elapsed_ms > longest) return false;
  // Suite evidence may be absent here, but when present it must speak of this candidate and this
  // suite, whatever the entry's verdict.
  if (const auto& evidence = entry.suite_evidence) {
    if (evidence->schema != verification::schema || evidence->input_digest != candidate ||
        evidence->suite_digest != acceptance->suite_digest) {
      return false;
    }
  }
  // A pass carries a heavier burden than the other verdicts: the suite's own evidence must exist
  // and also say passed, and the output must be complete.
  if (entry.verdict == verification::Verdict::passed) {
    if (!entry.suite_evidence || entry.output_truncated ||
        entry.suite_evidence->verdict != verification::Verdict::passed) {
      return false;
    }
  }
  return true;
}

// The report verdict that the evidence supports, or none when the evidence
// contradicts itself.
std::optional<Checks> supported_verdict(const Evidence& evidence, std::size_t planned, std::string_view candidate) {
  // This comes before the verdict is looked at: if the snapshot differed before or after the
  // checks, even evidence that says passed supports only unavailable.
  if (evidence.before_snapshot != candidate || evidence.after_snapshot != candidate) return Checks::unavailable;
  switch (evidence.verdict) {
    case verification::Verdict::passed: {
      // The count matters because all_of is true for an empty list. With three planned checks, two
      // passed entries contradict a passed verdict and give none.
      const bool all_passed = evidence.checks.size() == planned &&
                              std::all_of(evidence.checks.begin(), evidence.checks.end(), [](const Checked& entry) {
                                return entry.verdict == verification::Verdict::passed;
                              });
      if (!all_passed) return std::nullopt;
      return Checks::passed;
    }
    case verification::Verdict::failed: {
      // One failed entry is enough, and the list may be shorter than the plan: a single failure
      // out of three planned checks supports failed.
      const bool any_failed = std::any_of(evidence.checks.begin(), evidence.checks.end(), [](const Checked& entry) {
        return entry.verdict == verification::Verdict::failed;
      });
      if (!any_failed) return std::nullopt;
      return Checks::failed;
    }
    case verification::Verdict::unverifiable: break;
  }
  return Checks::unavailable;
}

}  // namespace

// The bindings to requirements, context and candidate are compared first, and the evidence is
// parsed only after they hold. Mismatches answer InvalidTransition, while an error from preparing
// the plan is passed on unchanged.
Result<void> Report::validate(const Requirements& requirements, const Context& context,
                              std::optional<std::string_view> candidate) const {
  auto refused = [] { return std::unexpected(Error::invalid_transition()); };
  if (schema != report_schema || requirements_digest != requirements.digest() || context_digest != context.digest) {
    return refused();
  }
  // Both must be present or both absent. That test runs first, so the dereferences that follow
  // never touch an empty optional.
  if (candidate_snapshot.has_value() != candidate.has_value() || (candidate && *candidate_snapshot != *candidate)) {
    return refused();
  }
  if (!context.provenance_matches(&requirements, std::nullopt)) return refused();
  // Without evidence a report cannot claim passed or failed; it may only be unavailable or
  // disputed, and must give a nonempty reason.
  if (!evidence) {
    const bool explained = (verdict == Checks::unavailable || verdict == Checks::disputed) && reason &&
                           !reason->empty();
    if (!explained) return refused();
    return {};
  }
  if (!candidate) return refused();
  auto plan = prepared(requirements, *candidate);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto read = Evidence::from_json(**evidence);
  if (!read) return refused();
  const Evidence& found = *read;
  if (found.schema != verification::schema || found.plan_digest != plan->digest() || found.input_digest != *candidate) {
    return refused();
  }
  // These counts guard the indexing in the loop below. Entries are matched by position, so two
  // entries for a plan of three are compared with checks 0 and 1, and fewer entries than checks
  // are allowed at this point.
  if (found.checks.size() > plan->checks.size() || plan->checks.size() != context.suites.size()) return refused();
  for (std::size_t i = 0; i < found.checks.size(); ++i) {
    if (!evidence_entry_fits(found.checks[i], plan->checks[i], context.suites[i], plan->seconds, *candidate)) {
      return refused();
    }
  }
  // The claimed verdict must equal the recomputed one. Since supported_verdict never gives
  // disputed, a disputed report that carries evidence is refused.
  const auto supported = supported_verdict(found, plan->checks.size(), *candidate);
  if (!supported || *supported != verdict) return refused();
  return {};
}

bool operator==(const Report& left, const Report& right) {
  // Presence is compared first so that both boxes can be opened on the next line, where the
  // evidence is compared as JSON values.
  if (left.evidence.has_value() != right.evidence.has_value()) return false;
  if (left.evidence && !platform::json::same_value(**left.evidence, **right.evidence)) return false;
  return left.schema == right.schema && left.requirements_digest == right.requirements_digest &&
         left.context_digest == right.context_digest && left.candidate_snapshot == right.candidate_snapshot &&
         left.verdict == right.verdict && left.reason == right.reason;
}

Json Report::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["requirements_digest"] = requirements_digest;
  out["context_digest"] = context_digest;
  out["candidate_snapshot"] = optional_text_json(candidate_snapshot);
  out["verdict"] = to_string(verdict);
  out["evidence"] = evidence ? **evidence : Json(nullptr);
  out["reason"] = optional_text_json(reason);
  return out;
}

// The schema text is only stored here; validate is what compares it with report_schema.
Read<Report> Report::from_json(const Json& value) {
  Report out;
  auto r = record::read(
      value, {.name = "Report", .positional = true, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("requirements_digest", out.requirements_digest),
       record::required("context_digest", out.context_digest),
       record::optional("candidate_snapshot", out.candidate_snapshot),
       record::required("verdict", out.verdict, checks_from_json),
       record::optional("evidence", out.evidence, boxed_report_value), record::optional("reason", out.reason)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::task::checks
