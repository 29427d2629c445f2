/*
 * Turns the records of a run into JSON and back, and derives a result's cost fields. Dollar
 * amounts enter through `Cost::from_usd` as whole micro-dollars and reach a result through
 * `set_cost`, which works out sum and status together; `cost_consistent` recomputes both with the
 * same helpers, so a change to the summing or the status words also changes which stored results
 * pass it. Writers and readers pair member by member, and the readers refuse unknown names: a
 * member added to a `to_json` needs its line in the matching `from_json`.
 */
#include "quorb/task/owner/run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/saturating.h"

namespace quorb::task::owner {

namespace record = platform::record;

namespace {

// An empty string stays "" and only an absent one becomes null, so the two remain distinct in the
// file.
Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Zero is a known amount: 0.0 gives 0, not an absent value, and 0.25 gives 250,000.
std::optional<std::uint64_t> microusd_of(std::optional<double> usd) {
  if (!usd || std::isnan(*usd) || std::isinf(*usd) || *usd < 0) return std::nullopt;
  const double micros = std::round(*usd * 1'000'000.0);
  // Tested while still a double, because converting a double beyond the integer's range is
  // undefined. The limit, 2^53 - 1, is exact as a double, so the comparison loses nothing.
  if (micros > static_cast<double>(max_recorded_microusd)) return std::nullopt;
  return static_cast<std::uint64_t>(micros);
}

// Two amounts at the limit would add up to more than the reader takes back, so the sum is cut to
// the limit: 9,007,199,254,740,991 + 5 stays 9,007,199,254,740,991.
std::uint64_t recorded_sum(std::uint64_t a, std::uint64_t b) {
  return std::min(platform::saturating::add(a, b), max_recorded_microusd);
}

}  // namespace

// Presence alone decides, never the size: two amounts of 0 are "priced", with a sum of 0.
std::string_view cost_status_for(bool engine_present, bool orwick_present) {
  if (engine_present && orwick_present) return "priced";
  if (engine_present || orwick_present) return "partial";
  return "unknown";
}

Cost Cost::from_usd(std::optional<double> engine_usd, std::optional<double> orwick_usd) {
  return Cost{microusd_of(engine_usd), microusd_of(orwick_usd)};
}

void ResultRecord::set_cost(const Cost& cost) {
  engine_microusd = cost.engine_microusd;
  orwick_microusd = cost.orwick_microusd;
  // Cleared first, so that a result given a second cost with an amount missing does not keep the
  // sum of the first.
  cost_microusd.reset();
  if (engine_microusd && orwick_microusd) cost_microusd = recorded_sum(*engine_microusd, *orwick_microusd);
  cost_status = std::string(cost_status_for(engine_microusd.has_value(), orwick_microusd.has_value()));
}

bool ResultRecord::cost_consistent() const {
  if (cost_status != cost_status_for(engine_microusd.has_value(), orwick_microusd.has_value())) return false;
  // Each amount is held to the limit by itself, since the sum test below would not notice: an
  // oversized amount saturates to the same sum as one at the limit.
  for (const auto& amount : {engine_microusd, orwick_microusd, cost_microusd}) {
    if (amount && *amount > max_recorded_microusd) return false;
  }
  if (engine_microusd && orwick_microusd) {
    // An absent sum compares unequal to any number, so this refuses a missing sum as well as a
    // wrong one.
    return cost_microusd == recorded_sum(*engine_microusd, *orwick_microusd);
  }
  return !cost_microusd;
}

Json ResultRecord::to_json() const {
  Json out = Json::object();
  out["ending"] = ending;
  out["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  out["stop_requested"] = stop_requested;
  out["group_clear"] = group_clear;
  out["elapsed_ms"] = elapsed_ms;
  out["trace_digest"] = trace_digest;
  out["candidate_snapshot"] = nullable_text(candidate_snapshot);
  out["artifact_file"] = nullable_text(artifact_file);
  out["artifact_digest"] = nullable_text(artifact_digest);
  out["output_incomplete"] = output_incomplete;
  out["cost_status"] = cost_status;
  if (cost_microusd) out["cost_microusd"] = *cost_microusd;
  if (engine_microusd) out["engine_microusd"] = *engine_microusd;
  if (orwick_microusd) out["orwick_microusd"] = *orwick_microusd;
  // Payer and keys are written by `model_access`, whose `payer_field` and `payer_keys_field` read
  // them back in `from_json`.
  model_access::put_payment(out, payer, payer_keys);
  return out;
}

Read<ResultRecord> ResultRecord::from_json(const Json& value) {
  ResultRecord out;
  // The fields are filled in place, so after an error `out` may be half filled and is dropped.
  // Only the members' form is read here; whether the cost fields agree is a separate question,
  // answered by `cost_consistent`.
  auto r = record::read(
      value, {.name = "ResultRecord", .positional = false, .deny_unknown = true},
      {record::required("ending", out.ending), record::optional("exit_code", out.exit_code),
       record::required("stop_requested", out.stop_requested), record::required("group_clear", out.group_clear),
       record::required("elapsed_ms", out.elapsed_ms), record::required("trace_digest", out.trace_digest),
       record::optional("candidate_snapshot", out.candidate_snapshot),
       record::optional("artifact_file", out.artifact_file), record::optional("artifact_digest", out.artifact_digest),
       record::required("output_incomplete", out.output_incomplete), record::required("cost_status", out.cost_status),
       record::optional("cost_microusd", out.cost_microusd), record::optional("engine_microusd", out.engine_microusd),
       record::optional("orwick_microusd", out.orwick_microusd), model_access::payer_field(out.payer),
       model_access::payer_keys_field(out.payer_keys)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Admission::to_json() const {
  Json out = Json::object();
  out["grant"] = grant.to_json();
  out["grant_digest"] = grant_digest;
  out["grant_request"] = grant_request;
  out["workspace"] = workspace.text();
  out["source_revision"] = source_revision;
  out["source_snapshot"] = source_snapshot;
  out["program_digest"] = program_digest;
  out["adapter"] = adapter;
  out["network"] = network;
  out["read_scope"] = read_scope;
  out["authority"] = authority;
  out["trace_file"] = trace_file;
  out["context"] = context.to_json();
  return out;
}

std::string Admission::compact() const { return platform::json::compact(to_json()); }

Read<Admission> Admission::from_json(const Json& value) {
  Admission out;
  // Grant, workspace and context bring their own readers, so a fault inside one of them refuses
  // the whole admission.
  auto r = record::read(
      value, {.name = "Admission", .positional = false, .deny_unknown = true},
      {record::required("grant", out.grant, Grant::from_json), record::required("grant_digest", out.grant_digest),
       record::required("grant_request", out.grant_request),
       record::required("workspace", out.workspace, PathText::read),
       record::required("source_revision", out.source_revision),
       record::required("source_snapshot", out.source_snapshot), record::required("program_digest", out.program_digest),
       record::required("adapter", out.adapter), record::required("network", out.network),
       record::required("read_scope", out.read_scope), record::required("authority", out.authority),
       record::required("trace_file", out.trace_file),
       record::required("context", out.context, checks::Context::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Run::to_json() const {
  Json out = Json::object();
  out["epoch"] = epoch;
  out["admission"] = admission.to_json();
  out["effect_id"] = nullable_text(effect_id);
  out["result"] = result ? result->to_json() : Json(nullptr);
  out["process_id"] = process_id ? Json(*process_id) : Json(nullptr);
  out["recovery_reason"] = nullable_text(recovery_reason);
  out["check_report"] = check_report ? check_report->to_json() : Json(nullptr);
  return out;
}

Read<Run> Run::from_json(const Json& value) {
  Run out;
  // `epoch` is required, so the default of 1 never stands in for a missing one.
  auto r = record::read(
      value, {.name = "Run", .positional = false, .deny_unknown = true},
      {record::required("epoch", out.epoch), record::required("admission", out.admission, Admission::from_json),
       record::optional("effect_id", out.effect_id), record::optional("result", out.result, ResultRecord::from_json),
       record::optional("process_id", out.process_id), record::optional("recovery_reason", out.recovery_reason),
       record::optional("check_report", out.check_report, checks::Report::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::task::owner
