// The review draft, the study bundle file and the state a bundle proves.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "knowledge/prospective.h"
#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "nostr/eval_ext.h"
#include "platform/files.h"
#include "platform/record.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"

namespace knowledge::prospective {

namespace record = platform::record;

namespace {

// One sentence covers several causes in Bundle::state: a wrong signer, a field that differs from
// the recomputed draft, or a review time out of range. The reader isn't told which of them failed.
constexpr std::string_view unreviewed = "Unreviewed or changed candidate, report, scope, or operator decision";

std::unexpected<std::string> bundle_fail(std::string_view message) { return std::unexpected(std::string(message)); }

Json artifact_as(std::string_view bytes, std::string_view media_type, std::string_view schema) {
  return snapshot::artifact(bytes, media_type, schema);
}

// The decision of an admission document, read from its canonical text by the
// evaluation admission reader; its refusal in the reader's words.
Result<std::string> admission_decision(const Json& admission) {
  auto text = canonical(admission);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = nostr::eval_ext::parse_admission(*text);
  if (!parsed) return std::unexpected(parsed.error().display());
  // Copied into an owned string, since the parsed document is local and ends with this call.
  return std::string(parsed->decision);
}

}  // namespace

Json artifact(std::string_view bytes, std::string_view schema) {
  return artifact_as(bytes, "application/json", schema);
}

// Everything in the draft except reviewed_at follows from the plan, the report, the entry text and
// constants. Bundle::state depends on this: it calls this function again with the stored review
// time and compares the result with what the operator signed. A changed field here therefore makes
// reviews signed earlier fail that comparison.
Result<Review> review_draft(const Signed<Frozen>& frozen, const Signed<Report>& report, std::string_view entry_text,
                            std::uint64_t reviewed_at) {
  if (auto r = frozen.verify(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = report.verify(); !r) return std::unexpected(std::move(r.error()));
  const Frozen& f = frozen.record;
  if (auto r = f.validate(entry_text); !r) return std::unexpected(std::move(r.error()));
  if (auto r = report.record.validate(frozen); !r) return std::unexpected(std::move(r.error()));
  // The verify calls take no expected key, so the signers are compared separately with the roles
  // the plan names: the operator for the plan, the evaluator for the report.
  if (frozen.signer != f.operator_ || report.signer != f.evaluator) {
    return bundle_fail("Commitment or report signer lacks the frozen role");
  }
  const Json entry_artifact = artifact_as(entry_text, "text/markdown", "velquarine.kb-entry.v1");
  // The artifact is made from the signed report as a whole, not from its inner record alone.
  auto report_text = canonical(report);
  if (!report_text) return std::unexpected(std::move(report_text.error()));
  const Json report_artifact = artifact(*report_text, report_schema);
  // Made from the policy_text constant rather than from an input, so it doesn't vary with the
  // candidate.
  const Json policy_artifact = artifact_as(policy_text, "text/plain", frozen_schema);
  auto plan_digest = frozen.digest();
  if (!plan_digest) return std::unexpected(std::move(plan_digest.error()));
  auto report_digest = report.digest();
  if (!report_digest) return std::unexpected(std::move(report_digest.error()));
  auto scope_text = canonical_string(f.scope);
  if (!scope_text) return std::unexpected(std::move(scope_text.error()));

  Json admission = Json::object();
  admission["v"] = "velquarine.eval-admission.v1";
  admission["requires"] = Json::array();
  // Dots in the candidate id become hyphens: "net.retry" by author K gives the subject id
  // "K:knowledge/net-retry".
  admission["subject"] = {{"id", f.author + ":knowledge/" + platform::text::replace_all(f.candidate_id, ".", "-")},
                          {"artifact", entry_artifact}};
  admission["reports"] = Json::array({report_artifact});
  admission["validation"] = Json::array({report_artifact});
  admission["policy"] = {{"id", f.operator_ + ":knowledge/reviewed-pairs"}, {"artifact", policy_artifact}};
  admission["scope"] = artifact(*scope_text, "velquarine.knowledge-scope.v1");
  // The decision is fixed, so a stored review that carries another one fails the comparison in
  // Bundle::state.
  admission["decision"] = "admit";
  admission["issuer"] = f.operator_;
  // The expiry was set when the plan was frozen; Bundle::state tests the same plan field, so a
  // review can't extend it.
  admission["expires_at"] = f.expires_at;
  admission["stakes"] = {{"severity", "low"}, {"authority", "none"}, {"reversibility", "reversible"}};
  // The operator signs what the bundle state reads back: a document the admission
  // reader refuses (a candidate id too long for a definition, say) is refused here,
  // before anyone signs a review that could never admit.
  if (auto decision = admission_decision(admission); !decision) return std::unexpected(std::move(decision.error()));

  Review review;
  review.v = std::string(review_schema);
  review.plan_digest = std::move(*plan_digest);
  review.report_digest = std::move(*report_digest);
  review.reviewed_at = reviewed_at;
  review.admission = std::move(admission);
  return review;
}

// The switch has no default; the return after it answers for a value outside the three
// enumerators.
std::string_view to_string(State state) {
  switch (state) {
    case State::Candidate: return "candidate";
    case State::Admitted: return "admitted";
    case State::Retired: return "retired";
  }
  return "candidate";
}

Json to_json(std::optional<State> state) { return state ? Json(std::string(to_string(*state))) : Json(nullptr); }

// ---- the bundle ----

Result<Bundle> Bundle::read(const std::filesystem::path& path) {
  auto value = study::read(path, record_limit, "Evidence must be a bounded regular file");
  if (!value) return std::unexpected(value.error().message());
  return from_json(*value);
}

// The retirements list is required even when it is empty, while the review may be absent, as it is
// before the operator has signed one. An unknown field refuses the whole bundle.
Result<Bundle> Bundle::from_json(const Json& value) {
  Bundle out;
  auto r = record::read(value, {.name = "Bundle", .positional = true, .deny_unknown = true},
                        {record::required("plan", out.plan, Signed<Frozen>::from_json),
                         record::required("report", out.report, Signed<Report>::from_json),
                         record::optional("review", out.review, Signed<Review>::from_json),
                         record::required("retirements", out.retirements, [](const Json& v) {
                           return record::list<Signed<Retirement>>(v, Signed<Retirement>::from_json);
                         })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Bundle::to_json() const {
  Json out = Json::object();
  out["plan"] = plan.to_json();
  out["report"] = report.to_json();
  // A missing review is written as null, so the four keys are present in every written bundle.
  out["review"] = review ? review->to_json() : Json(nullptr);
  Json list = Json::array();
  for (const auto& r : retirements) list.push_back(r.to_json());
  out["retirements"] = std::move(list);
  return out;
}

// Proves the plan and report without looking at the review or the retirements, so it also works on
// a bundle nobody has reviewed yet. state runs it first and builds on it.
Result<void> Bundle::check_report(std::string_view candidate_text, std::string_view operator_key,
                                  std::string_view evaluator_key) const {
  const Frozen& f = plan.record;
  // The two keys come from the caller, not from the bundle. Without this comparison a bundle could
  // name its own operator and evaluator and vouch for itself.
  if (operator_key != f.operator_ || evaluator_key != f.evaluator) {
    return bundle_fail("Reader does not trust the declared operator/evaluator");
  }
  if (auto r = plan.verify(); !r) return r;
  if (auto r = report.verify(); !r) return r;
  if (auto r = f.validate(candidate_text); !r) return std::unexpected(std::move(r.error()));
  if (auto r = report.record.validate(plan); !r) return r;
  if (plan.signer != f.operator_ || report.signer != f.evaluator) {
    return bundle_fail("Evidence signer does not hold its precommitted role");
  }
  return {};
}

// A success is either Admitted or Retired. A bundle without a review gives an error, not
// State::Candidate, so callers must handle the error as the not yet admitted case.
Result<State> Bundle::state(std::string_view candidate_text, std::uint64_t now, std::string_view operator_key,
                            std::string_view evaluator_key) const {
  if (auto r = check_report(candidate_text, operator_key, evaluator_key); !r)
    return std::unexpected(std::move(r.error()));
  if (!review) return bundle_fail("Operator review is missing; candidate remains inconclusive");
  if (auto r = review->verify(); !r) return std::unexpected(std::move(r.error()));
  const Frozen& f = plan.record;
  const Review& given = review->record;
  // The draft is rebuilt with the stored review time, so that field can't cause a difference; its
  // range is tested separately below.
  auto draft = review_draft(plan, report, candidate_text, given.reviewed_at);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The review time must lie between the report's completion and now, both ends included. With
  // completion at 100 and now at 200, reviews at 100 and 200 pass, while 99 and 201 are refused.
  if (review->signer != f.operator_ || given.v != draft->v || given.plan_digest != draft->plan_digest ||
      given.report_digest != draft->report_digest || given.reviewed_at > now ||
      !nostr::contracts::json::equal(*given.admission, *draft->admission) ||
      given.reviewed_at < report.record.completed_at) {
    return bundle_fail(unreviewed);
  }
  auto decision = admission_decision(*given.admission);
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (*decision != "admit") return bundle_fail("Operator did not admit this exact candidate");

  // The digest of the signed review, computed at the first retirement and reused for the rest.
  std::optional<std::string> review_digest;
  for (const auto& retirement : retirements) {
    // Each retirement must hold up. One bad record fails the whole call instead of being skipped,
    // even if another one is valid.
    if (auto r = retirement.verify(); !r) return std::unexpected(std::move(r.error()));
    const Retirement& rt = retirement.record;
    if (retirement.signer != f.operator_ || rt.v != retirement_schema) return bundle_fail("Invalid retirement record");
    if (!review_digest) {
      auto digest = review->digest();
      if (!digest) return std::unexpected(std::move(digest.error()));
      review_digest = std::move(*digest);
    }
    // A retirement names the exact review it ends, by digest, and falls between the review time
    // and now, both included. A reason of white space alone counts as none.
    if (rt.admission_digest != *review_digest || rt.retired_at < given.reviewed_at || rt.retired_at > now ||
        platform::text::trim_white_space(rt.reason).empty()) {
      return bundle_fail("Invalid retirement record");
    }
  }
  // The expiry is exclusive: with expires_at 1000, the state is Admitted at 999 and Retired at
  // 1000. One valid retirement is enough. This comes after the checks, so an expired bundle with a
  // bad review still gives an error.
  if (now >= f.expires_at || !retirements.empty()) return State::Retired;
  return State::Admitted;
}

}  // namespace knowledge::prospective
