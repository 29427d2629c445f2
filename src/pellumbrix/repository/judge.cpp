/*
 * Turns one set of the loop's questions into a judgment, and leaves a trace of the request, its
 * cost and its result. A call enters through `RecordedJudge::judge`, which records an effect, runs
 * `NativeJudge::judge` under a cancellation watch and then records the effect's result. The native
 * judge sends one request, appends the call to the trace and hands a response to `answered`, which
 * retains it before reading any answer from it. Both judges write to the same `Host`. Failures
 * come back in the judgment's `error`, next to what is known of the cost.
 */
#include "pellumbrix/repository/judge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "atif/document.h"
#include "model_access/access.h"
#include "orwick/doors.h"
#include "orwick_hosted/served.h"
#include "orwick_hosted/velquarine.h"
#include "pellumbrix/repository/native.h"
#include "pellumbrix/repository/watch.h"

namespace pellumbrix::repository {

namespace {

using pellumbrix_loop::models::Judgment;
using pellumbrix_loop::models::QuestionSet;

constexpr double kDecisionInputPrice = 0.042;  // dollars per million input tokens

// `free` is for failures where nothing can have been charged: both amounts become a known zero.
// Without it they keep the defaults of `Judgment`, and the caller says in `cost_unknown` why the
// charge is open.
Judgment judgment_failed(std::string error, bool free) {
  Judgment out;
  out.error = std::move(error);
  if (free) {
    out.usd = 0.0;
    out.usd_upper = 0.0;
  }
  return out;
}

std::string_view route_label(const atif::document::Decision& record) {
  return record.route ? std::string_view(*record.route) : std::string_view("direct");
}

// What the effect records before the request is sent. `max_retries` states the same zero that
// `NativeJudge::judge` puts in its retry policy, so the two must change together.
Json decision_intent(const QuestionSet& set, const Json& state, const quorb::task::adapter::Configuration& config) {
  Json questions = Json::array();
  for (const auto& question : set.questions) {
    Json one = Json::object();
    one["id"] = question.id;
    one["text"] = question.text;
    if (!question.levels.empty()) one["levels"] = question.levels;
    questions.push_back(std::move(one));
  }
  Json out = Json::object();
  out["questions"] = std::move(questions);
  out["question_set"] = set.id;
  out["state"] = state;
  out["model"] = config.decision_model;
  out["endpoint"] = config.decision_endpoint;
  out["max_retries"] = 0;
  return out;
}

}  // namespace

namespace native {

// The door is compared as a whole string with the default API bases; no door, or any other one,
// leaves the model's name unchanged.
std::string served_name(std::string_view model, const std::optional<std::string>& door) {
  const model_access::Endpoints endpoints;
  if (door && *door == endpoints.openrouter_api) return orwick::doors::model(orwick::doors::Naming::OpenRouter, model);
  if (door && *door == endpoints.vercel_api) return orwick::doors::model(orwick::doors::Naming::Gateway, model);
  return std::string(model);
}

// The two early returns send nothing and append nothing to the trace, hence their known zero cost.
// Past them the variant can only hold the client.
Judgment NativeJudge::judge(const QuestionSet& set, const Json& state) {
  if (const auto* why = std::get_if<std::string>(&decisions_)) return judgment_failed(*why, true);
  if (switched_off_) return judgment_failed(*switched_off_, true);
  const auto& client = std::get<orwick::client::Client>(decisions_);

  const auto start = std::chrono::steady_clock::now();
  orwick::client::KelthorneRequest request(orwick::nip_dec::State::from_value(state), set.to_questions());
  // Starts from a copy of the client's own policy, so that only the number of retries changes for
  // this request.
  orwick::retry::RetryPolicy policy = client.inner().retry;
  policy.max_retries = 0;
  request.retry(policy);
  // The body is taken for the record before `request` is moved into the call below. A body that
  // cannot be built is recorded as null.
  const auto body = request.body(client.inner().model);
  const Json body_value = body ? *body : Json();
  auto outcome = client.kelthorne(std::move(request), stop_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::uint64_t milliseconds = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());

  // The record is built and appended before the outcome is examined, so a failed call leaves its
  // step in the trace as well.
  auto record = orwick_hosted::decision_record("decision-" + set.id, set.id, client, body_value, outcome, milliseconds);
  const std::string via(route_label(record));
  auto step = atif::document::Step::called(atif::document::Decision::call(record));
  // Tokens go on the step only when both counts were reported; one alone is left out here, though
  // `answered` still retains it.
  if (outcome && outcome->usage.input_tokens && outcome->usage.output_tokens) {
    step.tokens = atif::document::Tokens{*outcome->usage.input_tokens, *outcome->usage.output_tokens};
  }
  (void)host_.append(step);

  if (!outcome) {
    Json failure = Json::object();
    failure["error"] = outcome.error().message();
    failure["body"] = "unavailable";
    // A call that never connected sent nothing, and cost nothing.
    failure["billing"] = outcome.error().never_connected() ? "none" : "unknown";
    failure["door"] = client.inner().base_url;
    failure["via"] = via;
    failure["milliseconds"] = milliseconds;
    (void)host_.append(atif::document::Step::said(atif::document::Source::System, "Decision response was unavailable.")
                           .noting("decision_response", std::move(failure)));
    // Only a client with a service can switch the judge off. The reason kept in `switched_off_` is
    // then the error of each later `judge` call, which returns before building a request.
    if (client.service()) {
      if (auto reason = orwick_hosted::unavailable(outcome.error())) {
        Json value = Json::object();
        value["reason"] = *reason;
        (void)host_.append(
            atif::document::Step::said(atif::document::Source::System,
                                       "Quorb runs without Orwick's judgments for the rest of this task: " + *reason)
                .noting("decision_unavailable", std::move(value)));
        switched_off_ = *reason;
      }
    }
    Judgment out = judgment_failed(outcome.error().message(), outcome.error().never_connected());
    if (!outcome.error().never_connected()) out.cost_unknown = "decision request failed; charge is unknown";
    out.milliseconds = milliseconds;
    return out;
  }
  return answered(set, client, *outcome, milliseconds);
}

// The order matters: the raw response is retained first, then its model is checked, and only then
// are answers read. A response that could not be retained gives no answers.
Judgment NativeJudge::answered(const QuestionSet& set, const orwick::client::Client& client,
                               const orwick::answers::KelthorneResponse& response, std::uint64_t milliseconds) {
  const auto service = response.service();
  Json retained = Json::object();
  retained["model"] = response.model;
  retained["request_id"] = response.request_id() ? Json(std::string(*response.request_id())) : Json();
  retained["status"] = response.raw.status;
  // The body is kept as a list of byte values, so "ok" becomes [111, 107]. Bytes that are not
  // valid UTF-8 survive this way, which a JSON string could not promise.
  Json bytes = Json::array();
  for (const unsigned char c : response.raw.body) bytes.push_back(static_cast<unsigned>(c));
  retained["body_bytes"] = std::move(bytes);
  retained["input_tokens"] = response.usage.input_tokens ? Json(*response.usage.input_tokens) : Json();
  retained["output_tokens"] = response.usage.output_tokens ? Json(*response.usage.output_tokens) : Json();
  retained["door"] = client.inner().base_url;
  retained["via"] = std::string(orwick_hosted::via(client));
  retained["service"] = service ? **service : Json();
  retained["milliseconds"] = milliseconds;
  if (auto appended =
          host_.append(atif::document::Step::said(atif::document::Source::System, "Native decision response retained.")
                           .noting("decision_response", std::move(retained)));
      !appended) {
    Judgment out;
    out.error = appended.error().message();
    out.cost_unknown = "response retention failed";
    return out;
  }
  // The door comes from the service's own account of the call. Without a string there, the
  // response must carry the admitted name unchanged.
  std::optional<std::string> door;
  if (service && (*service)->is_object() && (*service)->contains("door") && (**service)["door"].is_string()) {
    door = (**service)["door"].get<std::string>();
  }
  // A different model is a fault of the whole run, not just of this decision: the host is told,
  // and the answers are dropped with the cost left unknown.
  if (response.model != served_name(host_.configuration().decision_model, door)) {
    host_.fail("decision provider returned a model different from the admitted model");
    Judgment out;
    out.error = "Decision model identity differs from the grant.";
    out.cost_unknown = "unaccepted provider model";
    return out;
  }
  Judgment out;
  std::tie(out.answers, out.scores) = set.answers_from(response);
  // Only input tokens are priced: 500,000 of them give 500,000 * 0.042 / 1,000,000 = 0.021
  // dollars, as both the amount and its upper bound.
  if (const auto& input = response.usage.input_tokens) {
    out.usd = static_cast<double>(*input) * kDecisionInputPrice / 1'000'000.0;
    out.usd_upper = out.usd;
  } else {
    out.cost_unknown = "Orwick reported no input tokens";
  }
  out.milliseconds = milliseconds;
  return out;
}

}  // namespace native

Judgment RecordedJudge::judge(const QuestionSet& set, const Json& state) {
  auto id = host_.effect("decision", decision_intent(set, state, host_.configuration()));
  // Without a recorded intent nothing is sent, so this failure is free. A cancelled run reports
  // the cancellation in place of the host's error.
  if (!id) {
    return judgment_failed(host_.cancelled() ? std::string(cancelled_generation) : id.error().message(), true);
  }
  std::stop_source stop;
  Judgment judgment;
  {
    // The watch lives only in this block, around the request. The empty token set at its end keeps
    // a stop meant for this decision from reaching the next one.
    CancellationWatch watch(host_, stop);
    inner_.set_stop(stop.get_token());
    judgment = inner_.judge(set, state);
    inner_.set_stop({});
  }
  // Cancellation wins even over a finished answer: the whole judgment is replaced, its known cost
  // included, since the request may have been cut off midway.
  if (stop.stop_requested() || host_.cancelled()) {
    judgment = Judgment{};
    judgment.cost_unknown = "interrupted decision request may still consume tokens";
    judgment.error = std::string(cancelled_generation);
  }
  // The result is recorded for failed and cancelled judgments too. If recording fails, only
  // `error` changes; the answers and cost stay in the judgment.
  if (auto recorded = host_.result(*id, "decision", pellumbrix_loop::models::to_json(judgment)); !recorded) {
    judgment.error = recorded.error().message();
  }
  return judgment;
}

}  // namespace pellumbrix::repository
