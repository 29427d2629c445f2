// The ATIF document of a session and its steps, and the clock it is stamped with.
#include "atif/document.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atif/detail.h"

namespace atif::document {
namespace {

// The result is tied to its call by "source_call_id", which holds the same id that
// exported_tool_call writes as "tool_call_id". One call yields one result, so the array has a
// single element.
Json call_results(const Call& call) {
  Json status = Json::object();
  status["status"] = lower_name(call.outcome);
  status["duration_ms"] = call.milliseconds;
  Json result = Json::object();
  result["source_call_id"] = call.id;
  result["content"] = call.output;
  result["extra"] = std::move(status);
  Json observation = Json::object();
  observation["results"] = Json::array({std::move(result)});
  return observation;
}

// A tool call as ATIF tools read it. Its arguments are always an object: an
// object as recorded, {} for none, and {} for any other value, which is kept in
// its recorded form under "arguments" in the call's `extra`.
Json exported_tool_call(const Call& call) {
  const Json& arguments = *call.arguments;
  Json tool = Json::object();
  tool["tool_call_id"] = call.id;
  tool["function_name"] = call.name;
  tool["arguments"] = arguments.is_object() ? arguments : Json::object();
  Json extra = call.extra->is_object() ? *call.extra : Json::object();
  // Recorded arguments "ls" give "arguments": {} in the tool call and "arguments": "ls" in its
  // extra, replacing a key of that name already there. Null adds nothing.
  if (!arguments.is_object() && !arguments.is_null()) extra["arguments"] = arguments;
  if (!extra.empty()) tool["extra"] = std::move(extra);
  return tool;
}

}  // namespace

std::uint64_t ms_at(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Tested on the clock's own ticks, before the cast, since a negative count would turn into a
  // huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_at(std::chrono::system_clock::now()); }

// For 1,700,000,000,123 the split gives ms 123, day 19,675 and second 80,000 of that day, which is
// 22:13:20.
std::string iso(std::uint64_t t) {
  const std::uint64_t ms = t % 1000;
  const std::uint64_t d = t / 86'400'000;
  const std::uint64_t s = (t / 1000) % 86'400;
  // Days to a civil date, on 400-year eras (all quantities here are non-negative).
  const std::uint64_t z = d + 719'468;
  // An era is 400 years or 146,097 days, and years are counted from 1 March so that a leap day
  // comes last. Day 19,675 gives z 739,143, era 5 and doe 8,658.
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z % 146'097;
  // The corrections remove the leap days before dividing by 365; doe 8,658 gives year 23 of the
  // era. On the era's last day, 146,096, the final term keeps the result at 399 instead of 400.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. In the example doy is 258, so mp is 8, day is 14 and month is
  // 11.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added 1.
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, s / 3600, (s % 3600) / 60, s % 60,
                     ms);
}

// Model, reasoning, tokens and tool calls have their own members only for agent steps. For another
// source a call goes into `extra`, while its model, reasoning and tokens are not exported.
Json Step::value(std::uint64_t n, std::string_view session_model) const {
  Json v = Json::object();
  v["step_id"] = n;
  v["timestamp"] = iso(at);
  v["source"] = lower_name(source);
  v["message"] = message;
  if (source == Source::Agent) {
    v["model_name"] = model ? std::string_view(*model) : session_model;
    if (reasoning) v["reasoning_content"] = *reasoning;
    if (call) {
      v["tool_calls"] = Json::array({exported_tool_call(*call)});
      v["observation"] = call_results(*call);
    }
    if (tokens) {
      Json metrics = Json::object();
      metrics["prompt_tokens"] = tokens->prompt;
      metrics["completion_tokens"] = tokens->completion;
      v["metrics"] = std::move(metrics);
    }
  }
  // Works on a copy, so the record keeps its extensions. The keys set below replace extensions of
  // the same name.
  Json extra = extensions->is_object() ? *extensions : Json::object();
  if (milliseconds) extra["duration_ms"] = *milliseconds;
  if (call && source != Source::Agent) {
    Json told = Json::object();
    told["tool_call_id"] = call->id;
    told["function_name"] = call->name;
    // Unlike in an agent's tool call, the arguments stay as recorded here, whatever their kind.
    told["arguments"] = *call->arguments;
    told["content"] = call->output;
    told["status"] = lower_name(call->outcome);
    told["duration_ms"] = call->milliseconds;
    extra["call"] = std::move(told);
  }
  if (call && call->purpose) extra["purpose"] = *call->purpose;
  if (!extra.empty()) v["extra"] = std::move(extra);
  return v;
}

Json document_at(const Session& session, const std::vector<Step>& steps, std::uint64_t ms) {
  Json atif_steps = Json::array();
  // Refers to the array inside atif_steps, so it must not be used once that value is moved into
  // the document.
  auto& items = atif_steps.get_ref<Json::array_t&>();
  items.reserve(steps.size());
  std::uint64_t prompt = 0, completion = 0, calls = 0, tools = 0, tools_failed = 0;
  bool counted = false;  // some step carries its model turn's tokens
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    items.push_back(step.value(i + 1, session.model));
    if (step.tokens) {
      counted = true;
      // The total stops at the largest 64-bit value instead of wrapping to a small one.
      prompt = detail::saturating_add(prompt, step.tokens->prompt);
      completion = detail::saturating_add(completion, step.tokens->completion);
    }
    if (step.call) {
      ++calls;
      // Decision calls count in "calls_total" but not among the tools: three calls with one
      // decision among them give 3 and 2. A cancelled tool call is not counted as failed.
      if (!step.call->is_decision()) {
        ++tools;
        if (step.call->outcome == Outcome::Failed) ++tools_failed;
      }
    }
  }

  Json agent_extra = Json::object();
  agent_extra["door"] = session.door;
  Json agent = Json::object();
  agent["name"] = "velquarine-quorb";
  agent["version"] = session.version;
  agent["model_name"] = session.model;
  agent["extra"] = std::move(agent_extra);

  Json metrics_extra = Json::object();
  metrics_extra["door"] = session.door;
  metrics_extra["calls_total"] = calls;
  metrics_extra["tool_calls_total"] = tools;
  metrics_extra["tool_calls_failed"] = tools_failed;
  metrics_extra["decision_calls"] = decision_calls(steps);
  metrics_extra["reads_total"] = reads_total(steps);
  metrics_extra["search_calls_total"] = search_calls_total(steps);
  metrics_extra["largest_tool_result_chars"] = largest_tool_result_chars(steps);
  metrics_extra["median_inter_round_text_chars"] = median_inter_round_text_chars(steps);
  metrics_extra["wall_seconds"] = session.seconds;
  metrics_extra["waste"] = waste(steps);
  Json final_metrics = Json::object();
  // Token totals are optional in the format: left out when no step knows its
  // tokens, so that unknown is never told as 0.
  if (counted) {
    final_metrics["total_prompt_tokens"] = prompt;
    final_metrics["total_completion_tokens"] = completion;
  }
  final_metrics["total_steps"] = static_cast<std::uint64_t>(steps.size());
  final_metrics["extra"] = std::move(metrics_extra);

  Json extra = Json::object();
  extra["exporter"] = "velquarine.atif.v1";
  extra["exported_at"] = iso(ms);
  extra["repository"] = session.repository;
  extra["directive"] = session.directive;
  extra["state"] = session.state;

  Json doc = Json::object();
  doc["schema_version"] = schema_version;
  doc["session_id"] = session.id;
  doc["trajectory_id"] = session.id;
  doc["agent"] = std::move(agent);
  doc["steps"] = std::move(atif_steps);
  doc["final_metrics"] = std::move(final_metrics);
  doc["extra"] = std::move(extra);
  return doc;
}

}  // namespace atif::document
