// The Claude Code stage's transcript, result reading and usage booking.
#include "pellumbrix/repository/claude_sdk/transcript.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <variant>

#include "pellumbrix/repository/lean_session.h"
#include "pellumbrix_loop/usage.h"
#include "platform/saturating.h"

namespace pellumbrix::repository {

// Writes the observation as a note on a system step with an empty message. Transcript uses this
// for observations that need no step of their own.
std::expected<void, std::string> Host::observe(const route_contract::observation::Observation& observation) {
  auto appended = append(atif::document::Step::said(atif::document::Source::System, "")
                             .noting("quorb_observation", observation.to_json()));
  if (!appended) return std::unexpected(appended.error().message());
  return {};
}

// Gives a fresh recorder each time; Transcript takes one when it is built and another at each
// restart.
quorb_sdk::observation::Claude Host::observations() const {
  quorb_sdk::observation::Claude out;
  out.recorder.host = "local";
  out.recorder.task = task_id();
  return out;
}

namespace claude_sdk {

namespace {

namespace rc = route_contract::observation;
using atif::document::Source;
using atif::document::Step;

// Three forms of one decision: a value for the permission note, a phrase for the policy
// observation, and a message pattern whose placeholder takes the tool's name.
struct TranscriptDecisionText {
  std::string_view json;
  std::string_view word;
  std::string_view message;
};

// The patterns are formatted at run time, so a malformed one would compile and then throw in
// Transcript::decisions. The return after the switch covers a value outside the named cases.
TranscriptDecisionText transcript_decision_text(Decision decision) {
  switch (decision) {
    case Decision::inside: return {"inside", "allowed", "The host allowed Claude Code's {} in the worktree."};
    case Decision::allowed_once:
      return {"allowed_once", "allowed once", "The host allowed Claude Code's {} once, as the person answered."};
    case Decision::denied: return {"denied", "denied", "The host refused Claude Code's {}: the person denied it."};
    case Decision::asked:
      return {"asked", "needs approval",
              "Claude Code asked to use {} where the host asks first; the turn ends asking the person."};
  }
  return {"asked", "needs approval", "{}"};
}

// The tool's input as Claude Code gave it; a text that does not read as JSON (an
// input cut to its bound, say) is kept as that text.
Json transcript_parse_input(const std::string& text) {
  Json out = Json::parse(text, nullptr, false);
  return out.is_discarded() ? Json(text) : out;
}

// The token pair of the turn's usage: every input token, cached or not, as the
// prompt; none unless both the input and the output were reported.
std::optional<atif::document::Tokens> transcript_tokens(const rc::Usage& usage) {
  if (!usage.input || !usage.output) return std::nullopt;
  // With input 100, cache read 900, cache write 50 and output 20, the pair is 1050 and 20. An
  // absent cache part is skipped, and the saturating sum stops at the maximum instead of wrapping.
  std::uint64_t prompt = *usage.input;
  for (const auto& part : {usage.cache_read, usage.cache_write}) {
    if (part) prompt = platform::saturating::add(prompt, *part);
  }
  return atif::document::Tokens{prompt, *usage.output};
}

}  // namespace

Transcript::Transcript(std::string model, Host& host)
    : model_(std::move(model)), host_(host), recorder_(host.observations()) {}

// Tool calls still waiting for a result are forgotten, so a later result can't be paired with a
// call from before the restart. The call count and the first denial are kept on purpose of the
// whole transcript.
void Transcript::restart() {
  tools_.clear();
  last_text_.clear();
  recorder_ = host_.observations();
}

// A failed write is reported to the host instead of returned, so the methods that record messages
// need no error path.
void Transcript::append(const Step& step) {
  if (auto appended = host_.append(step); !appended) host_.fail(appended.error().message());
}

void Transcript::user(const Json& message, const std::optional<std::string>& parent) {
  auto made = recorder_.user(message);
  // Marking each observation with its parent makes observe_one treat it as a child's, which keeps
  // a sub-agent's text out of the turn's last text.
  for (auto& observation : made) observation.child = parent;
  observe(std::move(made));
}

void Transcript::assistant(const Json& message, const std::optional<std::string>& parent) {
  auto made = recorder_.assistant(message);
  for (auto& observation : made) observation.child = parent;
  observe(std::move(made));
}

void Transcript::session(std::string_view id) { observe({recorder_.session(id)}); }

void Transcript::observe(std::vector<rc::Observation> observations) {
  for (auto& observation : observations) observe_one(std::move(observation));
}

// Pairs a tool's start with its later result and gives the main agent's texts, calls and usage
// their own steps; the rest goes to the host as plain observations.
void Transcript::observe_one(rc::Observation observation) {
  auto to_host = [this](const rc::Observation& seen) {
    if (auto observed = host_.observe(seen); !observed) host_.fail(observed.error());
  };
  // Must come before the other cases: a child's texts and tools would otherwise change last_text_,
  // tools_ and the call count.
  if (observation.child) return to_host(observation);
  std::optional<Step> step;
  if (const auto* text = std::get_if<rc::Body::Text>(&observation.body.value)) {
    // Reasoning leaves before last_text_ is set, so that field holds the latest text meant as an
    // answer.
    if (text->channel == rc::Channel::Reasoning) return to_host(observation);
    last_text_ = text->text;
    step = Step::said(Source::Agent, text->text).by(model_);
  } else if (const auto* started = std::get_if<rc::Body::ToolStarted>(&observation.body.value)) {
    // Name and input wait here until the result with the same item arrives. The step written now
    // has no message and only carries the observation.
    if (observation.item) tools_[*observation.item] = {started->name, transcript_parse_input(started->input)};
    step = Step::said(Source::System, "");
  } else if (const auto* usage = std::get_if<rc::Body::Usage>(&observation.body.value)) {
    step = Step::said(Source::System, "");
    step->tokens = transcript_tokens(usage->usage);
  } else if (const auto* result = std::get_if<rc::Body::ToolResult>(&observation.body.value)) {
    auto found = observation.item ? tools_.find(*observation.item) : tools_.end();
    // A result without a remembered start is still noted, but it is not counted and makes no call
    // step.
    if (found == tools_.end()) {
      step = Step::said(Source::System, "");
    } else {
      ++calls_;
      atif::document::Call call;
      call.id = fmt::format("claude_sdk-{}", *observation.item);
      call.name = found->second.first;
      *call.arguments = brief(*found->second.second);
      // Only the call's output is cut to the cap here; the observation noted below is built
      // separately.
      call.output = lean_session::bounded(result->text, lean_session::output_cap);
      call.outcome = result->failed ? atif::document::Outcome::Failed : atif::document::Outcome::Completed;
      // Erased after the last use of the found entry. A second result for the same item then takes
      // the unmatched path and is not counted twice.
      tools_.erase(found);
      step = Step::called(std::move(call)).by(model_).noting("claude_sdk_tool", Json{{"is_error", result->failed}});
    }
  } else {
    // Returning here matters: the line below dereferences the step, so each case that reaches it
    // must have set one.
    return to_host(observation);
  }
  append(std::move(*step).noting("quorb_observation", observation.to_json()));
}

void Transcript::decisions(Gate& gate) {
  std::vector<DecisionEntry> taken;
  {
    auto state = gate.state();
    // The entries are swapped out while the state is held and written after it is released, so
    // slow writes don't hold up the permission handler. A second call writes only what was added
    // since.
    taken = std::exchange(state->decisions, {});
  }
  for (auto& entry : taken) {
    // The first denial is kept; later ones are still written as steps but don't replace it.
    if (entry.decision == Decision::denied && !denial_) denial_ = fmt::format("the person denied {}", entry.tool);
    const auto text = transcript_decision_text(entry.decision);
    auto observation = recorder_.next(std::nullopt, rc::Body{rc::Body::Policy{entry.tool, std::string(text.word)}});
    Json permission = Json::object();
    permission["tool"] = entry.tool;
    permission["input"] = *entry.input;
    permission["decision"] = text.json;
    append(Step::said(Source::System, fmt::format(fmt::runtime(text.message), entry.tool))
               .noting("claude_sdk_permission", std::move(permission))
               .noting("quorb_observation", observation.to_json()));
  }
}

Finished Finished::of(const claude_agent_sdk::protocol::messages::SdkResultMessage& message) {
  Finished out;
  // Usage that can't be turned into JSON is dropped, and the other fields of the result survive.
  auto usage_of = [](const auto& usage) -> std::optional<platform::json::Box> {
    try {
      return platform::json::Box(usage.to_json());
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  };
  if (const auto* success = message.success()) {
    // A message of the success type can still carry an error flag, and then it doesn't count as
    // success.
    out.success = !success->is_error;
    out.result = success->result;
    out.total_cost = success->total_cost_usd;
    out.turns = success->num_turns;
    out.session = success->session_id;
    out.api_error_status = success->api_error_status;
    out.usage = usage_of(success->usage);
  } else if (const auto* error = message.error()) {
    // The error form fills the list of errors and no result text; limit() searches both, so it
    // works for either form.
    out.errors = error->errors;
    out.total_cost = error->total_cost_usd;
    out.turns = error->num_turns;
    out.session = error->session_id;
    out.usage = usage_of(error->usage);
  }
  return out;
}

// Reads the same fields from plain JSON. A member that is missing or has the wrong type leaves its
// field at the default instead of failing the whole reading.
Finished Finished::raw(const Json& value) {
  Finished out;
  if (!value.is_object()) return out;
  auto member = [&value](std::string_view key) -> const Json* {
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
  };
  const Json* subtype = member("subtype");
  const Json* is_error = member("is_error");
  // Only a boolean true in is_error overrides the subtype; a missing flag, or one of another type,
  // does not.
  out.success = subtype && *subtype == "success" && !(is_error && is_error->is_boolean() && is_error->get<bool>());
  if (const Json* result = member("result"); result && result->is_string()) out.result = result->get<std::string>();
  if (const Json* cost = member("total_cost_usd"); cost && cost->is_number()) out.total_cost = cost->get<double>();
  if (const Json* usage = member("usage")) out.usage = platform::json::Box(*usage);
  if (const Json* turns = member("num_turns"); turns && turns->is_number_integer()) {
    // The JSON library keeps signed and unsigned integers apart, so each needs its own range check
    // before the cast. Both -1 and 4294967296 leave the field at its default.
    if (turns->is_number_unsigned() && turns->get<std::uint64_t>() <= UINT32_MAX) {
      out.turns = static_cast<std::uint32_t>(turns->get<std::uint64_t>());
    } else if (!turns->is_number_unsigned() && turns->get<std::int64_t>() >= 0 &&
               turns->get<std::int64_t>() <= static_cast<std::int64_t>(UINT32_MAX)) {
      out.turns = static_cast<std::uint32_t>(turns->get<std::int64_t>());
    }
  }
  if (const Json* status = member("api_error_status"); status && status->is_number_integer()) {
    if (!status->is_number_unsigned()) {
      out.api_error_status = status->get<std::int64_t>();
    } else if (status->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out.api_error_status = static_cast<std::int64_t>(status->get<std::uint64_t>());
    }
  }
  if (const Json* errors = member("errors"); errors && errors->is_array()) {
    for (const auto& error : *errors) {
      if (error.is_string()) out.errors.push_back(error.get<std::string>());
    }
  }
  if (const Json* session = member("session_id"); session && session->is_string()) {
    out.session = session->get<std::string>();
  }
  return out;
}

// Looks for a capacity limit in the status, the result text and the joined errors, ignoring case.
// A successful result never reports one, even if its text mentions limits.
std::optional<pellumbrix_loop::capacity::Kind> Finished::limit() const {
  using pellumbrix_loop::capacity::Kind;
  if (success) return std::nullopt;
  std::string joined;
  for (const auto& error : errors) {
    if (!joined.empty()) joined += ' ';
    joined += error;
  }
  std::string text = fmt::format("{} {}", result, joined);
  // The character is taken as unsigned because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (api_error_status == 429) return Kind::rate_limit;
  // The order decides mixed texts: "Rate limit reached" gives rate_limit here, while "Limit
  // reached" falls through to the last test and gives usage_limit.
  if (text.find("rate limit") != std::string::npos) return Kind::rate_limit;
  if (text.find("usage limit") != std::string::npos) return Kind::usage_limit;
  if (text.find("limit reached") != std::string::npos) return Kind::usage_limit;
  return std::nullopt;
}

void record_usage(const std::filesystem::path& folder, const Json& reply, std::uint64_t now) {
  // The whole reply is tried first, then its "usage" member, then "response". The pointers refer
  // into the reply, which outlives this call.
  std::vector<const Json*> candidates{&reply};
  if (reply.is_object()) {
    for (std::string_view key : {"usage", "response"}) {
      if (auto found = reply.find(std::string(key)); found != reply.end()) candidates.push_back(&*found);
    }
  }
  for (const Json* candidate : candidates) {
    if (!candidate->is_object()) continue;
    // Replacing invalid UTF-8 keeps the dump from throwing on a damaged reply.
    auto reading = pellumbrix_loop::usage::parse_claude(candidate->dump(-1, ' ', false, Json::error_handler_t::replace),
                                                        now);
    if (!reading) continue;
    for (const auto& window : reading->windows) {
      (void)pellumbrix_loop::usage::record_reported(folder, pellumbrix_loop::capacity::Provider::claude, window, now);
    }
    // The first candidate that can be read ends the search, so nested copies of the same usage
    // aren't booked twice.
    return;
  }
}

// Books the single window found in the rate limit information; when none can be read, nothing is
// recorded. The outcome of the booking is ignored, so a failure there doesn't reach the caller.
void record_window(const std::filesystem::path& folder, const Json& info, std::uint64_t now) {
  if (auto window = pellumbrix_loop::usage::rate_limit_window(info, now)) {
    (void)pellumbrix_loop::usage::record_reported(folder, pellumbrix_loop::capacity::Provider::claude, *window, now);
  }
}

}  // namespace claude_sdk

}  // namespace pellumbrix::repository
