// The event mapper: one turn's trajectory steps to chat events, by a fixed order of
// rules, gathering what the closing event needs.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/civil_date.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "velquarine_chat/detail/lenient.h"
#include "velquarine_chat/observations.h"
#include "velquarine_chat/plan.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat::quorb_events {

// Who and where a step's events come from.
struct Mapper::StepContext {
  std::string source;  // lower-cased; "system" when the step names none
  std::uint64_t turn = 0;
  std::uint64_t step_id = 0;
};

namespace {

using detail::at_path;
using detail::member;

// Limit for the text of every step that context_step builds; the engine's command output has its
// own larger limit below.
constexpr std::size_t step_text_bytes = 2'048;
constexpr std::size_t engine_output_bytes = 4'096;

// A Step event of `kind` from the step context, its text cut to 2,048 bytes.
Step context_step(const std::string& source, std::uint64_t turn, std::uint64_t step_id, StepKind kind,
                  std::string_view text) {
  Step step;
  step.turn = turn;
  step.step_id = step_id;
  step.kind = kind;
  // Thinking, commands, tool calls and replies are the agent's whatever source the step names. A
  // note or observation from an agent step is credited to "system", since the agent did not say
  // it; with another source, such as "user", that source stays. Only a message carries the step's
  // source unchanged.
  switch (kind) {
    case StepKind::Thinking:
    case StepKind::Command:
    case StepKind::ToolCall:
    case StepKind::Reply: step.source = "agent"; break;
    case StepKind::Observation:
    case StepKind::Note: step.source = source == "agent" ? "system" : source; break;
    case StepKind::Message: step.source = source; break;
  }
  step.text = bounded(text, step_text_bytes).text;
  return step;
}

// A plan change as a note that carries the items. With three items of which two are Completed the
// text reads "Updated the plan: 2 of 3 done."; an empty list means the plan was cleared.
Step plan_note(const std::string& source, std::uint64_t turn, std::uint64_t step_id, PlanItems items) {
  std::size_t completed = 0;
  for (const auto& item : items) completed += item.status == plan::Status::Completed ? 1 : 0;
  const std::string text = items.empty() ? std::string("Cleared the plan.")
                                         : fmt::format("Updated the plan: {} of {} done.", completed, items.size());
  Step step = context_step(source, turn, step_id, StepKind::Note, text);
  // The items are moved only here, after the count and the text have been taken from them.
  step.plan = std::move(items);
  return step;
}

// Tells presence only and does not look at the value, so callers that need an object or a string
// check that themselves.
bool has_member(const Json& value, std::string_view key) { return member(value, key) != nullptr; }

// A byte slice read as a signed decimal integer; none when the slice would cut a
// character or is not a number.
std::optional<std::int64_t> iso_field(std::string_view text, std::size_t from, std::size_t to) {
  // A UTF-8 continuation byte has the form 10xxxxxx, so a slice may start or end anywhere but on
  // one. A position at or past the end of the text also counts as a boundary.
  const auto boundary = [&](std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  if (!boundary(from) || !boundary(to)) return std::nullopt;
  std::string_view digits = text.substr(from, to - from);
  bool negative = false;
  // One leading sign is taken off before the digits are read, so "-012" gives -12 and "+05" gives
  // 5.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto n = platform::text::ascii_digits(digits);
  if (!n) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*n);  // at most four digits here
  return negative ? -value : value;
}

// Days since 1970-01-01 of a date whose fields (of at most four characters each)
// are taken as they come: a month outside 1..12 counts into the years around, a
// day outside the month into the months around.
std::optional<std::int64_t> days_from_any_fields(std::int64_t y, std::int64_t m, std::int64_t d) {
  const std::int64_t months = m - 1;
  // Integer division rounds toward zero, so negative months need the shift by 11 to round down.
  // Month 0 gives months = -1 and years = -1, hence month 12 of the year before; month 13 gives
  // months = 12 and years = 1, hence month 1 of the year after.
  const std::int64_t years = months >= 0 ? months / 12 : (months - 11) / 12;
  const auto first = platform::civil_date::days_from_civil(y + years, static_cast<unsigned>(months - years * 12 + 1),
                                                           1);
  if (!first) return std::nullopt;
  // The day is added to the first of the month rather than checked against it, so day 0 is the
  // last day of the month before.
  return *first + (d - 1);
}

// The value named `name` among [name, number] pairs.
std::optional<double> pair_value(const Json* pairs, std::string_view name) {
  // A missing value or one that is not an array gives none, so callers can pass the result of a
  // path lookup unchecked.
  if (pairs == nullptr || !pairs->is_array()) return std::nullopt;
  for (const auto& element : pairs->get_ref<const Json::array_t&>()) {
    if (!element.is_array() || element.empty()) continue;
    const auto& first = element.front();
    // Elements that are not arrays, are empty or do not start with this name are passed over. The
    // first one with the name decides: if it has no second entry or no number there, the answer is
    // none, and later pairs of the same name are not read.
    if (!first.is_string() || first.get_ref<const Json::string_t&>() != name) continue;
    if (element.size() < 2) return std::nullopt;
    return detail::number(&element[1]);
  }
  return std::nullopt;
}

// The last non-empty trimmed line over the outputs, read from the last result back.
std::string passing_summary(const Json::array_t& results) {
  // A result with no output text, or with only blank lines, is passed over and the one before it
  // is tried. An empty string comes back when none has a line to give.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    auto output = detail::text(member(*it, "output"));
    if (!output) continue;
    // for_each_line runs forward only, so the lines are gathered first and then walked from the
    // end.
    std::vector<std::string_view> lines;
    detail::for_each_line(*output, [&](std::string_view line) { lines.push_back(line); });
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      const std::string_view trimmed = platform::text::trim_white_space(*line);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string();
}

// An empty array gives true here, so the caller must rule that out before it takes the answer as a
// pass.
bool all_exit_zero(const Json::array_t& results) {
  for (const auto& result : results) {
    const Json* exit = member(result, "exit");
    // A missing exit, or one that is not an integer, counts as a failure, as with a command that
    // ended without an exit code.
    if (exit == nullptr || !exit->is_number_integer() || exit->get<std::int64_t>() != 0) return false;
  }
  return true;
}

}  // namespace

// ---- free helpers ----

std::optional<std::string> status(const Json& extra) {
  // The effect is looked at before its result: once effect.kind is text, the answer comes from it
  // alone, even when that answer is none.
  if (auto kind = detail::text(at_path(extra, {"effect", "kind"}))) {
    // "_session" is eight characters long, so cutting eight from the end leaves the name in front:
    // "abc_session" becomes "abc".
    if (kind->size() >= 8 && kind->ends_with("_session")) return starting(kind->substr(0, kind->size() - 8));
    if ((kind->size() >= 7 && kind->ends_with("_prompt")) || (kind->size() >= 8 && kind->ends_with("_request")) ||
        *kind == "generation") {
      return std::string("Thinking\u2026");
    }
    return std::nullopt;
  }
  if (auto kind = detail::text(at_path(extra, {"effect_result", "kind"}))) {
    if (kind->size() < 8 || !kind->ends_with("_session")) return std::nullopt;
    const Json* error = at_path(extra, {"effect_result", "result", "error"});
    // An error that is present but null means the session opened; any other error value suppresses
    // the "connected" line.
    if (error != nullptr && !error->is_null()) return std::nullopt;
    return fmt::format("{} connected", display_name(kind->substr(0, kind->size() - 8)));
  }
  return std::nullopt;
}

// Names a route from either form it may take: an object with provider and model gives
// "provider:model", one with a provider alone gives the provider, and a plain string is used as it
// is. Anything else, null included, gives "unknown".
std::string route(const Json& value) {
  auto provider = detail::text(member(value, "provider"));
  auto model = detail::text(member(value, "model"));
  if (provider && model) return fmt::format("{}:{}", *provider, *model);
  if (provider) return std::string(*provider);
  if (value.is_string()) return value.get<std::string>();
  return "unknown";
}

// Milliseconds since 1970 from a date and time at fixed byte positions. The characters between the
// fields are not compared with anything. "1970-01-02T00:00:01.500" gives one day and one second
// plus 500 ms: (86,400 + 1) * 1,000 + 500 = 86,401,500.
std::optional<std::uint64_t> parse_iso(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  const auto year = iso_field(text, 0, 4);
  const auto month = iso_field(text, 5, 7);
  const auto day = iso_field(text, 8, 10);
  const auto hours = iso_field(text, 11, 13);
  const auto minutes = iso_field(text, 14, 16);
  const auto seconds = iso_field(text, 17, 19);
  if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
  std::int64_t ms = 0;
  // Milliseconds are optional: a text too short for them, or a slice that is not a number, counts
  // as 0, while a bad field among the first six fails the whole parse.
  if (text.size() >= 23) ms = iso_field(text, 20, 23).value_or(0);
  const auto days = days_from_any_fields(*year, *month, *day);
  if (!days) return std::nullopt;
  const std::int64_t total = (*days * 86'400 + *hours * 3'600 + *minutes * 60 + *seconds) * 1'000 + ms;
  // The result is unsigned, so a time before 1970 has no value here and gives none instead of
  // wrapping to a huge number.
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

namespace {

// The switch (or, without `switched`, the exhaustion) record `r` of a step as the
// event that names the routes and why the first refused.
Switched route_switch_event(std::uint64_t turn, std::uint64_t step_id, const Json& r, bool switched) {
  const Json* from = member(r, "from");
  Switched event;
  event.turn = turn;
  event.step_id = step_id;
  // A record without "from" is passed on as a JSON null, which route turns into "unknown".
  event.from = route(from ? *from : detail::null_value());
  if (switched) {
    const Json* to = member(r, "to");
    event.to = route(to ? *to : detail::null_value());
  }
  // The reset time may stand in one of three places; the first that holds a count wins: the
  // refusal's resets_at, the record's own, then the refusal's until. With none of them the reason
  // simply ends without an "until" part.
  event.resets_at = detail::count(at_path(r, {"refusal", "resets_at"}));
  if (!event.resets_at) event.resets_at = detail::count(member(r, "resets_at"));
  if (!event.resets_at) event.resets_at = detail::count(at_path(r, {"refusal", "until"}));
  const Json* provider = member(from, "provider");
  const auto kind = detail::text(at_path(r, {"refusal", "kind"}));
  const std::string until = event.resets_at ? fmt::format(" until {}", utc(*event.resets_at)) : std::string();
  // Underscores in the refusal kind become spaces, so "rate_limit" reads "refused for a rate
  // limit"; a refusal without a kind reads "refused for a limit".
  event.reason = fmt::format(
      "{} refused for a {}{}", provider_name(provider ? *provider : detail::null_value()),
      platform::text::replace_all(std::string(kind ? *kind : std::string_view("limit")), "_", " "), until);
  return event;
}

// Whether a result of `results` for the call of id `call_id` says it failed. Ids
// compare as JSON values, and two missing ids are equal; a missing id and a null
// one are not.
bool call_result_failed(const Json::array_t* results, const Json* call_id) {
  if (results == nullptr) return false;
  for (const auto& result : *results) {
    const Json* source_id = member(result, "source_call_id");
    // With both ids present the JSON values are compared. Otherwise the pointers are, and those
    // are equal only when both are null.
    const bool same = source_id && call_id ? *source_id == *call_id : source_id == call_id;
    auto state = detail::text(at_path(result, {"extra", "status"}));
    if (same && state && *state == "failed") return true;
  }
  return false;
}

}  // namespace

// ---- the mapper ----

Mapper::Mapper(std::uint64_t turn, std::optional<std::string> answer) : turn_(turn), answer_(std::move(answer)) {}
// The destructor and moves are defined here, where observations.h has made Projection a complete
// type; the unique_ptr that owns it needs that wherever it may delete it.
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

// Takes over the projection and drops any attached before. Until one is attached, observation_step
// ignores what it is given.
void Mapper::attach(observations::Projection projection) {
  observations_ = std::make_unique<observations::Projection>(std::move(projection));
}

// Gathers the lines of a command for which install_reach gives a value. Lines are compared after
// trimming, so the same line met again, in this command or a later one, is kept once, at its first
// place.
void Mapper::note_installs(std::string_view command) {
  detail::for_each_line(command, [this](std::string_view raw) {
    const std::string_view line = platform::text::trim_white_space(raw);
    auto reach = install_reach(line);
    if (!reach) return;
    for (const auto& known : installs_) {
      if (known.line == line) return;
    }
    installs_.push_back(InstallNote{std::string(line), *reach});
  });
}

// Runs one observation through the projection. Whatever cannot be parsed, or the projection
// refuses as foreign, repeated or late, yields no event and leaves the mapper's state alone.
void Mapper::observation_step(const Json& value, std::vector<QuorbEvent>& out) {
  auto observation = Observation::from_json(value);
  if (!observation || !observations_) return;
  auto update = observations_->apply(*observation);
  if (!update) return;
  // A new attempt starts over, so a reply from the attempt before must not stand as the last one.
  if (observation->body.kind() == route_contract::observation::Body::Kind::Started) last_reply_.clear();
  if (update->event) {
    if (const Step* step = update->event->get<Step>(); step != nullptr && step->kind == StepKind::Reply) {
      // The projection's reply step holds the item's text so far, not just the newest piece, so it
      // replaces the last reply rather than being appended to it.
      last_reply_ = step->text;
    }
  }
  // The observation itself is sent on; the projection's update serves here only to decide
  // acceptance and to follow the reply.
  out.push_back(QuorbEvent::observation(std::move(*observation)));
}

// Tries the rules from top to bottom and returns at the first that applies, so a step matching
// several is handled by the earliest. Moving a rule changes which events such a step gives. Some
// rules only store state, or drop the step, and return an empty list.
std::vector<QuorbEvent> Mapper::step(const Json& step) {
  std::vector<QuorbEvent> out;
  StepContext context;
  context.turn = turn_;
  context.step_id = detail::count(member(step, "step_id")).value_or(0);
  auto source = detail::text(member(step, "source"));
  context.source = source ? platform::text::ascii_lower(*source) : std::string("system");
  const Json* extra_found = member(step, "extra");
  // "extensions" is read when "extra" is missing or is not an object; with neither, the rules
  // below see a JSON null and find no members.
  if (extra_found == nullptr || !extra_found->is_object()) extra_found = member(step, "extensions");
  const Json& extra = extra_found ? *extra_found : detail::null_value();

  // Observations are handled before the clock is read, so their steps do not set the start time.
  if (const Json* observed = member(extra, "quorb_observation")) {
    observation_step(*observed, out);
    return out;
  }

  std::optional<std::uint64_t> time;
  if (auto stamp = detail::text(member(step, "timestamp"))) time = parse_iso(*stamp);
  // The "at" count is the fallback when there is no timestamp or it does not parse.
  if (!time) time = detail::count(member(step, "at"));
  // The first step with a usable time fixes the start; until then this stays empty and the next
  // step tries again. Judged events without their own seconds measure from it.
  if (!started_at_) started_at_ = time;

  const auto make_step = [&](StepKind kind, std::string_view text) {
    return QuorbEvent::step(context_step(context.source, context.turn, context.step_id, kind, text));
  };

  // Admission record.
  if (detail::is_object(at_path(extra, {"admission", "grant", "adapter_configuration"}))) return out;

  // Adapter summary.
  if (const Json* summary = member(extra, "adapter_summary"); detail::is_object(summary)) {
    // Nothing is shown for a summary; its stop, fault and refusal are stored on the mapper.
    note_adapter_summary(*summary, extra);
    return out;
  }

  // A person's message.
  if (context.source == "user") {
    if (auto message = detail::text(member(step, "message"))) out.push_back(make_step(StepKind::Message, *message));
    // The return stands outside the test, so a user step without a message ends here too and does
    // not reach the later rules.
    return out;
  }

  // Route switch.
  const bool switched = has_member(extra, "route_switch");
  if (switched || has_member(extra, "route_exhausted")) {
    // When both records are present the switch wins. The chosen key was found just above, so the
    // lookup has a value to dereference.
    const Json& r = *member(extra, switched ? "route_switch" : "route_exhausted");
    out.push_back(QuorbEvent::provider_switched(route_switch_event(context.turn, context.step_id, r, switched)));
    return out;
  }

  // Plan update.
  if (auto items = plan::noted(extra)) {
    out.push_back(QuorbEvent::step(plan_note(context.source, context.turn, context.step_id, std::move(*items))));
    return out;
  }

  // Service outage.
  if (has_member(extra, "decision_unavailable") || has_member(extra, "routes_unavailable")) {
    // An outage without message text gives no event, and the step still ends here.
    if (auto message = detail::text(member(step, "message"))) out.push_back(make_step(StepKind::Note, *message));
    return out;
  }

  // Adapter status.
  if (auto line = status(extra)) {
    out.push_back(QuorbEvent::status(Status{context.turn, context.step_id, std::move(*line)}));
    return out;
  }

  // The native engine's own events.
  if (const Json* engine = member(extra, "pellumbrix")) {
    native_step(context, *engine, time, out);
    return out;
  }

  // Last rule: only an agent's step is left to show. Steps from other sources that matched nothing
  // above give no events.
  if (context.source == "agent") agent_step(context, step, out);
  return out;
}

// Shows an agent's step in a fixed order: tool calls, their results, the reasoning, then the
// reply. Plan and decision calls are sorted out first because both the call pass and the result
// pass depend on that.
void Mapper::agent_step(const StepContext& context, const Json& step, std::vector<QuorbEvent>& out) {
  const auto make_step = [&](StepKind kind, std::string_view text) {
    return context_step(context.source, context.turn, context.step_id, kind, text);
  };
  const Json* calls = member(step, "tool_calls");
  const Json::array_t* call_list = detail::is_array(calls) ? &calls->get_ref<const Json::array_t&>() : nullptr;
  const Json* results_found = at_path(step, {"observation", "results"});
  const Json::array_t* results = detail::is_array(results_found) ? &results_found->get_ref<const Json::array_t&>()
                                                                 : nullptr;

  // Decision and plan calls are not shown, and neither are their results.
  std::vector<std::string_view> hidden;
  // One slot per call in the same order, empty when the call is not a plan; tool_call_steps reads
  // it by the call's index, so no call may be skipped when filling it.
  std::vector<std::optional<PlanItems>> plans;
  if (call_list) {
    plans.reserve(call_list->size());
    for (const auto& call : *call_list) {
      plans.push_back(is_decision_call(call) ? std::nullopt : plan::called(call));
      if (is_decision_call(call) || plans.back()) {
        // Results are matched to hidden calls by id alone, so a hidden call without a text id
        // hides nothing among the results.
        if (auto id = detail::text(member(call, "tool_call_id"))) hidden.push_back(*id);
      }
    }
  }

  const Json* own_extra = member(step, "extra");
  const Json& step_extra = own_extra ? *own_extra : detail::null_value();
  // The results are passed on only when they are an array, because tool_call_steps reads them as
  // one without checking again. This call also moves the plans' items out, so plans is spent
  // afterwards.
  if (call_list) tool_call_steps(context, *calls, results ? results_found : nullptr, step_extra, plans, out);
  if (results) result_steps(context, *results_found, hidden, out);

  if (auto reasoning = detail::text(member(step, "reasoning_content"))) {
    out.push_back(QuorbEvent::step(make_step(StepKind::Thinking, *reasoning)));
  }

  auto message = detail::text(member(step, "message"));
  // Text beside a tool_calls value is not treated as a reply, and an empty array counts as such a
  // value; only a missing or null one lets the message through.
  if (message && !detail::blank(*message) && (calls == nullptr || calls->is_null())) {
    last_reply_ = std::string(*message);
    out.push_back(QuorbEvent::step(make_step(StepKind::Reply, *message)));
  }
}

// Stores how the run ended. Each summary replaces all three values, so one that lacks a stop,
// fault or refusal clears what an earlier one left. The caller has checked that summary is an
// object, which the loop relies on.
void Mapper::note_adapter_summary(const Json& summary, const Json& extra) {
  engine_stop_.reset();
  for (const auto& [name, entry] : summary.get_ref<const Json::object_t&>()) {
    // Only entries with an "engine" member can give the stop reason, and the first of them with a
    // "stopped" text ends the search.
    if (!has_member(entry, "engine")) continue;
    if (auto stopped = detail::text(member(entry, "stopped"))) {
      engine_stop_ = std::string(*stopped);
      break;
    }
  }
  auto fault = detail::text(member(extra, "host_fault"));
  host_fault_ = fault ? std::optional<std::string>(std::string(*fault)) : std::nullopt;
  auto refusal = detail::text(member(summary, "refusal"));
  refusal_ = refusal ? std::optional<std::string>(std::string(*refusal)) : std::nullopt;
}

// One step per shown call: plan calls as plan notes, decision calls not at all.
void Mapper::tool_call_steps(const StepContext& context, const Json& call_array, const Json* result_array,
                             const Json& step_extra, std::vector<std::optional<PlanItems>>& plans,
                             std::vector<QuorbEvent>& out) {
  const auto& calls = call_array.get_ref<const Json::array_t&>();
  const Json::array_t* results = result_array ? &result_array->get_ref<const Json::array_t&>() : nullptr;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    // Skipping a decision call does not disturb the pairing with plans, since both are read by the
    // same index.
    if (is_decision_call(call)) continue;
    if (plans[i]) {
      out.push_back(QuorbEvent::step(plan_note(context.source, context.turn, context.step_id, std::move(*plans[i]))));
      continue;
    }
    auto command = detail::text(at_path(call, {"arguments", "command"}));
    // The command may stand under "command" or "cmd"; the first is preferred.
    if (!command) command = detail::text(at_path(call, {"arguments", "cmd"}));
    if (command) note_installs(*command);

    ToolLine line = tool_call(call, step_extra);
    // The flag is only raised here: without a failed result, whatever tool_call set stays.
    if (call_result_failed(results, member(call, "tool_call_id"))) line.call.failed = true;
    Step event = context_step(context.source, context.turn, context.step_id, StepKind::ToolCall, line.text);
    event.call = std::move(line.call);
    out.push_back(QuorbEvent::step(std::move(event)));
  }
}

// One observation step per result with content, but for the hidden calls' results.
void Mapper::result_steps(const StepContext& context, const Json& result_array,
                          const std::vector<std::string_view>& hidden, std::vector<QuorbEvent>& out) {
  for (const auto& result : result_array.get_ref<const Json::array_t&>()) {
    // A result without a text id cannot be matched to a hidden call and is therefore shown.
    if (auto id = detail::text(member(result, "source_call_id"))) {
      bool is_hidden = false;
      for (auto h : hidden) is_hidden = is_hidden || h == *id;
      if (is_hidden) continue;
    }
    const Json* content = member(result, "content");
    if (content == nullptr || content->is_null()) continue;
    // Content that is not a string, such as an object or a list, is shown as compact JSON.
    const std::string text = content->is_string() ? content->get_ref<const Json::string_t&>()
                                                  : platform::json::compact(*content);
    out.push_back(
        QuorbEvent::step(context_step(context.source, context.turn, context.step_id, StepKind::Observation, text)));
  }
}

// Handles one event of the native engine by its tag. An event with no tag, or with one not handled
// below, has no effect. Some tags give events, while "ended" and "tested" only update stored
// state.
void Mapper::native_step(const StepContext& context, const Json& engine, std::optional<std::uint64_t> time,
                         std::vector<QuorbEvent>& out) {
  const Json* e = member(engine, "event");
  auto tag = detail::text(member(e, "event"));
  // Past this point a tag was found inside e, so e is not null, which the later uses of *e rely
  // on.
  if (!tag) return;
  const auto make_step = [&](StepKind kind, std::string_view text) {
    return context_step(context.source, context.turn, context.step_id, kind, text);
  };

  if (*tag == "ran") {
    const Json* result = member(e, "result");
    auto command_text = detail::text(member(result, "command"));
    const std::string command(command_text.value_or(""));
    const std::optional<std::int32_t> exit = detail::small_int(member(result, "exit"));
    const Json* timed = member(result, "timed_out");
    // Only a JSON true counts; a missing member or another type means the run did not time out.
    const bool timed_out = timed != nullptr && timed->is_boolean() && timed->get<bool>();
    const double seconds = detail::number(member(result, "seconds")).value_or(0);
    std::string line;
    // A timeout is told before any exit code, so a run with both reads "timed out after ...". Exit
    // 0 after 2.34 seconds reads "exit 0 in 2.3s", and a run with neither was stopped.
    if (timed_out) {
      // A later timeout overwrites this one; a run that ends in time leaves it as it is.
      timed_out_ = TimedOut{command, seconds};
      line = fmt::format("timed out after {:.1f}s", seconds);
    } else if (exit) {
      line = fmt::format("exit {} in {:.1f}s", *exit, seconds);
    } else {
      line = fmt::format("stopped after {:.1f}s", seconds);
    }
    out.push_back(QuorbEvent::step(make_step(StepKind::Observation, line)));
    // The observation step above carries only the one-line outcome; the command's own output
    // follows as a separate event, cut to 4,096 bytes and marked when cut.
    Bounded text = bounded(detail::text(member(result, "output")).value_or(""), engine_output_bytes);
    Output output;
    output.turn = context.turn;
    output.step_id = context.step_id;
    output.command = command;
    output.exit = exit;
    output.timed_out = timed_out;
    output.seconds = seconds;
    output.text = std::move(text.text);
    output.truncated = text.cut;
    out.push_back(QuorbEvent::output(std::move(output)));
    return;
  }

  if (*tag == "ended") {
    const Json* ending = at_path(*e, {"outcome", "ending"});
    EngineEnding engine_ending;
    // The ending may be an object with a reason or a bare string; any other form gives the reason
    // "ended".
    if (auto reason = detail::text(member(ending, "reason"))) {
      engine_ending.reason = std::string(*reason);
    } else if (auto plain = detail::text(ending)) {
      engine_ending.reason = std::string(*plain);
    } else {
      engine_ending.reason = "ended";
    }
    const Json* detail_value = member(ending, "detail");
    if (detail_value != nullptr && !detail_value->is_null()) {
      engine_ending.detail = detail_value->is_string() ? detail_value->get<std::string>()
                                                       : platform::json::compact(*detail_value);
    }
    ending_ = std::move(engine_ending);
    return;
  }

  if (*tag == "judged") {
    Progress progress;
    progress.turn = context.turn;
    progress.step = detail::count(member(e, "step")).value_or(0);
    // The engine's own seconds come first. Otherwise the time since the first timed step is used:
    // a start of 1,000 ms and a time of 3,500 ms give 2.5. A time before the start gives 0.0,
    // since the unsigned difference would wrap.
    if (auto seconds = detail::number(member(engine, "seconds"))) {
      progress.seconds = *seconds;
    } else if (started_at_ && time) {
      progress.seconds = *time > *started_at_ ? static_cast<double>(*time - *started_at_) / 1000.0 : 0.0;
    }
    progress.done = pair_value(at_path(*e, {"judgment", "answers"}), "done");
    progress.complete = pair_value(at_path(*e, {"judgment", "scores"}), "complete");
    out.push_back(QuorbEvent::progress(progress));
    return;
  }

  if (*tag == "tested") {
    const Json* results = member(e, "results");
    // The emptiness test comes first because all_exit_zero accepts an empty list, and no checks
    // run is not a pass.
    if (detail::is_array(results) && !results->empty() && all_exit_zero(results->get_ref<const Json::array_t&>())) {
      // A set value means the latest checks passed, even if the summary is an empty string; a
      // later failing or empty run clears it.
      checks_passed_ = passing_summary(results->get_ref<const Json::array_t&>());
    } else {
      checks_passed_.reset();
    }
    return;
  }

  if (*tag == "replying") {
    if (auto chunk = detail::text(member(e, "text")))
      out.push_back(QuorbEvent::step(make_step(StepKind::Reply, *chunk)));
    return;
  }

  if (*tag == "generated") {
    const Json* action = at_path(*e, {"generated", "action"});
    // The action may be wrapped in "Ok" or stand bare; an "Err" in its place gives no events.
    if (const Json* ok = member(action, "Ok")) action = ok;
    if (!detail::is_object(action) || has_member(*action, "Err")) return;
    if (auto rationale = detail::text(member(action, "rationale")); rationale && !detail::blank(*rationale)) {
      out.push_back(QuorbEvent::step(make_step(StepKind::Thinking, *rationale)));
    }
    const std::string_view reply = detail::text(member(action, "reply")).value_or("");
    if (!detail::blank(reply)) {
      // Counts the bytes of the reply already shown through "replying" events, so that only the
      // rest is sent. With the reply "Hello world" and a count of 5, " world" goes out.
      std::size_t start = detail::count(member(e, "reply_streamed")).value_or(0);
      const bool on_boundary = start <= reply.size() &&
                               (start == reply.size() || (static_cast<unsigned char>(reply[start]) & 0xC0) != 0x80);
      // A count past the end or inside a UTF-8 character does not fit this reply, so the whole
      // reply is sent rather than a broken piece.
      if (!on_boundary) start = 0;
      const std::string_view rest = reply.substr(start);
      if (!detail::blank(rest)) out.push_back(QuorbEvent::step(make_step(StepKind::Reply, rest)));
      // The full reply is stored even when all of it had been streamed and no step was sent.
      last_reply_ = std::string(reply);
    }
    const Json* commands = member(action, "commands");
    if (detail::is_array(commands)) {
      for (const auto& command : commands->get_ref<const Json::array_t&>()) {
        if (!command.is_string()) continue;
        const auto& text = command.get_ref<const Json::string_t&>();
        note_installs(text);
        Step step = make_step(StepKind::Command, text);
        // The call is given the whole command, while the step's text was cut to the step limit.
        step.call = Call{Verb::Run, text, std::nullopt, false};
        out.push_back(QuorbEvent::step(std::move(step)));
      }
    }
  }
}

}  // namespace velquarine_chat::quorb_events
