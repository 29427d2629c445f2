// Exchanges with the decision service, recorded as bounded tool calls.
#include <nlohmann/json.hpp>

#include <cmath>

#include "atif/document.h"
#include "platform/text.h"

namespace atif::document {
namespace {

// A request that is not an object reads as if the member were absent, so the caller needs no type
// check of its own.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// An attempt's missing token count is written as null, unlike the optional members of the call's
// extra data, which are left out.
Json optional_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Builds the smaller arguments for a request whose compact text passes the bound; members other
// than model, state and questions are dropped.
Json bounded_arguments(const Json& request, const Json& state, const Json& questions, std::size_t request_bytes) {
  Json args = Json::object();
  if (request.is_object()) {
    if (auto it = request.find("model"); it != request.end()) args["model"] = *it;
  }
  const std::string state_text = compact(state);
  Json state_summary = Json::object();
  state_summary["digest"] = digest(state);
  state_summary["bytes"] = static_cast<std::uint64_t>(state_text.size());
  // A string state is excerpted from its own characters, without quotes or escapes, while "bytes"
  // counts the compact JSON text: the state "ab" counts 4 bytes, but its excerpt is cut from the 2
  // characters.
  const std::string_view state_view = state.is_string() ? std::string_view(state.get_ref<const Json::string_t&>())
                                                        : std::string_view(state_text);
  state_summary["excerpt"] = std::string(platform::text::prefix_within(state_view, decision_excerpt_bytes));
  args["state"] = std::move(state_summary);
  const std::size_t questions_bytes = compact(questions).size();
  // Questions have their own check against the same bound: exactly at it they stay whole, one byte
  // over they shrink to digest and size.
  if (questions_bytes > decision_request_bound) {
    Json summary = Json::object();
    summary["digest"] = digest(questions);
    summary["bytes"] = static_cast<std::uint64_t>(questions_bytes);
    args["questions"] = std::move(summary);
  } else {
    args["questions"] = questions;
  }
  // Holds the size of the full request; `call` looks for this member to set "request_bounded".
  Json bounded = Json::object();
  bounded["bytes"] = static_cast<std::uint64_t>(request_bytes);
  args["bounded"] = std::move(bounded);
  return args;
}

}  // namespace

// Consumes its argument: values are moved out of `d`, so one that is needed twice is copied first
// and moved or read later.
Call Decision::call(Decision d) {
  Json& request = *d.request;
  // A missing member becomes null and is digested all the same, so both digests are present in
  // every record.
  const Json state = member_or_null(request, "state");
  const Json questions = member_or_null(request, "questions");

  Json extra = Json::object();
  extra["schema"] = decision_schema;
  extra["door"] = std::move(d.door);
  extra["model"] = std::move(d.model);
  extra["state_digest"] = digest(state);
  extra["questions_digest"] = digest(questions);
  Json ids = Json::array();
  // Ids follow the stored member order; questions that are not an object leave an empty list.
  if (questions.is_object()) {
    for (auto it = questions.begin(); it != questions.end(); ++it) ids.push_back(it.key());
  }
  extra["question_ids"] = std::move(ids);
  extra["answers"] = *d.answers;
  if (d.route) extra["route"] = std::move(*d.route);
  // Copied, not moved, because the output below still takes this text.
  if (d.error) extra["error"] = *d.error;
  if (!d.attempts.empty()) {
    Json attempts = Json::array();
    for (auto& a : d.attempts) {
      Json item = Json::object();
      item["role"] = std::move(a.role);
      item["model"] = std::move(a.model);
      item["answers"] = std::move(*a.answers);
      item["input_tokens"] = optional_u64(a.input_tokens);
      item["output_tokens"] = optional_u64(a.output_tokens);
      item["milliseconds"] = a.milliseconds;
      item["outcome"] = std::move(a.outcome);
      attempts.push_back(std::move(item));
    }
    extra["attempts"] = std::move(attempts);
  }
  if (d.review) extra["review"] = std::move(**d.review);
  if (d.via) extra["via"] = std::move(*d.via);
  if (d.service) extra["service"] = std::move(**d.service);
  if (d.request_id) extra["request_id"] = std::move(*d.request_id);
  if (d.usage) extra["usage"] = std::move(**d.usage);
  // JSON has no NaN or infinity, so such a cost becomes null, while an absent cost adds no member.
  if (d.cost_usd) extra["cost_usd"] = std::isfinite(*d.cost_usd) ? Json(*d.cost_usd) : Json(nullptr);
  if (d.payer) extra["payer"] = std::move(*d.payer);
  if (d.payer_provider) extra["payer_provider"] = std::move(*d.payer_provider);
  if (d.payer_fingerprint) extra["payer_fingerprint"] = std::move(*d.payer_fingerprint);
  extra["latency_ms"] = d.latency_ms;

  // Measured before the move below, which gives the request's content away.
  const std::size_t request_bytes = compact(request).size();
  Json arguments = request_bytes <= decision_request_bound
                       ? std::move(request)
                       : bounded_arguments(request, state, questions, request_bytes);
  if (arguments.is_object() && arguments.contains("bounded")) extra["request_bounded"] = true;

  Call call;
  call.id = std::move(d.id);
  call.name = std::move(d.name);
  call.arguments = std::move(arguments);
  // An error takes the place of the answers as output and marks the call failed; the answers stay
  // readable in the extra data.
  call.output = d.error ? std::move(*d.error) : compact(*d.answers);
  call.outcome = d.error ? Outcome::Failed : Outcome::Completed;
  call.milliseconds = d.latency_ms;
  call.extra = std::move(extra);
  return call;
}

}  // namespace atif::document
