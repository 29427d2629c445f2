// One Claude Code stage turn.
// stages.h holds JSON values by value: the full JSON header comes first.
#include <nlohmann/json.hpp>

#include "pellumbrix/repository/claude_sdk/turn.h"

#include <fmt/format.h>

#include "nostr/contracts/json.h"
#include "pellumbrix/repository/claude_sdk/attempt.h"
#include "pellumbrix/repository/claude_sdk/transcript.h"
#include "pellumbrix/repository/lean_session.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/text.h"
#include "quorb/task/pending.h"
#include "quorb_access/zembrel.h"
#include "quorb_sdk/session.h"
#include "route_contract/session/control.h"

namespace pellumbrix::repository {

quorb::task::Result<std::string> Host::workspace_identity() const {
  return quorb::task::pending::target_identity(checkout());
}

}  // namespace pellumbrix::repository

namespace pellumbrix::repository::claude_sdk {

namespace {

namespace rc = route_contract::observation;
using atif::document::Source;
using atif::document::Step;

constexpr std::string_view kTurnKey = "claude_sdk";
constexpr std::string_view kTurnSessionKey = "claude_sdk_session";
constexpr std::string_view kTurnNativeKey = "quorb_native_session";
constexpr std::size_t kTurnErrorCap = 2'000;

std::string_view turn_verdict_name(Verdict verdict) { return quorb::task::zembrel::approvals::to_string(verdict); }

std::string_view turn_verdict_words(Verdict verdict) {
  switch (verdict) {
    case Verdict::approve: return "allowed once";
    case Verdict::deny: return "denied";
    case Verdict::reply: return "a reply that approves nothing";
  }
  return "a reply that approves nothing";
}

std::string turn_questions_text(const route_contract::pending::Questionnaire& questions) {
  std::string out;
  for (const auto& question : questions.questions) {
    if (!out.empty()) out += "\n\n";
    out += question.text;
    out += "\n";
    std::size_t n = 0;
    for (const auto& choice : question.choices) out += fmt::format("\n{}. {}", ++n, choice.label);
  }
  return out;
}

// The session start of the configuration that holds for this turn.
struct TurnControl {
  const route_contract::session::control::Start* start = nullptr;  // the matching start, or none
  bool strict = false;
  bool fresh = false;
};

// The earlier session and the approval it left waiting.
struct TurnEarlier {
  std::optional<std::string> resume;
  std::optional<Pending> pending;
};

// The login the saved native session ran under no longer holds: the saved
// record names an account and the matching start names none or another one.
bool turn_login_changed(const Host& host, const TurnControl& control) {
  auto note = host.earlier_note(kTurnNativeKey);
  if (!note) return false;
  auto native = route_contract::session::control::Native::from_json(*note);
  if (!native || !native->account) return false;
  return !control.start || control.start->account != native->account;
}

TurnEarlier turn_earlier(const Host& host, const TurnControl& control) {
  TurnEarlier out;
  if (control.strict) {
    if (control.start->native) out.resume = control.start->native->session;
    return out;
  }
  auto note = host.earlier_note(kTurnSessionKey);
  if (!note || !note->is_object()) return out;
  if (auto session = note->find("session"); session != note->end() && session->is_string()) {
    out.resume = session->get<std::string>();
  }
  if (auto pending = note->find("pending"); pending != note->end() && !pending->is_null()) {
    if (auto read = Pending::from_json(*pending)) out.pending = std::move(*read);
  }
  return out;
}

// The native-session note of a session the attempt saw, when the workspace has
// an identity and the record holds.
void turn_native_note(Host& host, const quorb_sdk::observation::Recorder& scope, const Route& route, const TurnControl& control,
                      const std::string& session) {
  auto target = host.workspace_identity();
  if (!target) return;
  route_contract::session::control::Native native;
  native.schema = std::string(route_contract::session::control::native_schema);
  native.host = scope.host;
  native.task = scope.task;
  native.turn = scope.turn;
  native.session = session;
  native.provider = "claude";
  native.model = route.model;
  native.adapter = std::string(route_contract::session::control::sdk_adapter);
  native.checkout = host.execution_workspace();
  native.target = std::move(*target);
  if (control.start) native.account = control.start->account;
  if (!native.valid()) return;
  (void)host.append(Step::said(Source::System, "").noting(kTurnNativeKey, native.to_json()));
}

Json turn_result_json(const Attempt& attempt, const std::optional<Pending>& asked) {
  const Finished* report = attempt.finished ? &*attempt.finished : nullptr;
  const Json* usage = report && report->usage ? &**report->usage : nullptr;
  const auto [input, cache_read, cache_creation] = lean_session::input_parts(usage);
  Json out = Json::object();
  out["session"] = attempt.session ? Json(*attempt.session) : Json(nullptr);
  out["cancelled"] = attempt.cancelled;
  out["error"] = attempt.error ? Json(*attempt.error) : Json(nullptr);
  out["success"] = report ? Json(report->success) : Json(nullptr);
  out["cost_usd"] = report && report->total_cost ? Json(*report->total_cost) : Json(nullptr);
  out["num_turns"] = report && report->turns ? Json(*report->turns) : Json(nullptr);
  out["usage"] = usage ? *usage : Json(nullptr);
  out["input_tokens"] = input;
  out["cache_read_input_tokens"] = cache_read;
  out["cache_creation_input_tokens"] = cache_creation;
  out["errors"] = report ? Json(report->errors) : Json(nullptr);
  out["asked"] = asked ? asked->request.to_json() : Json(nullptr);
  return out;
}

rc::Body::Ended turn_ended_body(const Attempt& attempt) {
  rc::Body::Ended body;
  body.ending = attempt.cancelled                                      ? rc::Ending::Interrupted
                : attempt.finished && attempt.finished->success ? rc::Ending::Completed
                                                                       : rc::Ending::Failed;
  body.message = attempt.error;
  return body;
}

// Which session start holds for the route, or the engine-changed error.
std::expected<TurnControl, std::string> turn_control(const Host& host, const Route& route) {
  TurnControl out;
  const auto& start = host.configuration().session;
  if (!start) return out;
  if (start->selection.provider != route.provider || start->selection.model != route.model) {
    if (start->request) return std::unexpected(std::string("The coding engine changed. Choose the model again."));
    return out;
  }
  out.start = &*start;
  out.strict = start->strict_resume();
  out.fresh = start->fresh();
  return out;
}

std::string turn_effort(const TurnControl& control, const Route& route, const recipe::Recipe* recipe) {
  std::optional<std::string> effort;
  if (recipe && !(control.start && control.start->request)) effort = recipe->effort("claude-session", route.effort);
  if (!effort) effort = route.effort;
  return effort.value_or("medium");
}

// The attempt's intent, in its recorded order.
Json turn_intent(const std::filesystem::path& program, const Host& host, const Route& route, std::string_view effort,
                 const std::optional<std::string>& resume, const std::string& prompt, const Json& answered) {
  Json intent = Json::object();
  intent["program"] = platform::text::utf8_lossy(program.native());
  intent["cwd"] = host.execution_workspace();
  intent["model"] = route.model;
  intent["effort"] = effort;
  intent["tools"] = tools();
  intent["resume"] = resume ? Json(*resume) : Json(nullptr);
  intent["prompt_chars"] = platform::text::char_count(prompt);
  intent["prompt_sha256"] = nostr::contracts::json::digest_bytes(prompt);
  intent["answered"] = answered;
  return intent;
}

// The usage, cost and counts of the result message.
void turn_report_counts(lean_session::Record& record, const Finished& report) {
  const Json* usage = report.usage ? &**report.usage : nullptr;
  const auto [input, cache_read, cache_creation] = lean_session::input_parts(usage);
  record.cost_usd = report.total_cost;
  record.input_tokens = input + cache_read + cache_creation;
  if (usage && usage->is_object()) {
    auto output = usage->find("output_tokens");
    if (output != usage->end() && output->is_number_unsigned()) record.output_tokens = output->get<std::uint64_t>();
  }
  record.turn_stats["input_uncached"] = static_cast<double>(input);
  record.turn_stats["cache_read_input_tokens"] = static_cast<double>(cache_read);
  record.turn_stats["cache_creation_input_tokens"] = static_cast<double>(cache_creation);
  if (report.turns) record.turn_stats["num_turns"] = static_cast<double>(*report.turns);
}

// The error of a result that is not a success.
std::string turn_failure_text(const Finished& report) {
  if (!report.errors.empty()) {
    std::string joined;
    for (const auto& error : report.errors) joined += (joined.empty() ? "" : "; ") + error;
    return lean_session::bounded(joined, kTurnErrorCap);
  }
  if (platform::text::trim_white_space(report.result).empty()) return "Claude Code ended the turn on an error";
  return fmt::format("Claude Code ended the turn on an error: {}", lean_session::bounded(report.result, kTurnErrorCap));
}

// The waiting approval: the turn ends asking the person.
TurnResult turn_asking_approval(Host& host, lean_session::Record& record, const Route& route, const Pending& asked) {
  const std::string reply = approval_reply(asked.step);
  Json risk = asked.step.valid() ? quorb_access::zembrel::to_json(asked.step.risk()) : Json(nullptr);
  (void)host.append(Step::said(Source::Agent, reply)
                        .by(route.model)
                        .noting("claude_sdk_approval", Json{{"request", asked.request.to_json()},
                                                            {"step", asked.step.to_json()},
                                                            {"risk", std::move(risk)}}));
  record.text = reply;
  record.asked = Ended::Asked::approval;
  record.stop = Ended::Stop::normal;
  return record.ended();
}

}  // namespace

TurnResult turn(const std::filesystem::path& program, Host& host, const Route& route, const recipe::Recipe* recipe,
                const TurnServices& services) {
  lean_session::Record record;
  record.engine = "claude-agent-sdk";
  record.label = "Claude Code";
  record.model = route.model;

  // The session: the start that holds, the earlier session, the waiting approval.
  auto controlled = turn_control(host, route);
  if (!controlled) {
    record.error = std::move(controlled.error());
    return record.ended();
  }
  const TurnControl control = *controlled;
  const std::string effort = turn_effort(control, route, recipe);
  TurnEarlier earlier;
  if (!control.fresh) {
    if (turn_login_changed(host, control)) {
      record.error = "Your Claude Code login changed. Start a new session to continue.";
      return record.ended();
    }
    earlier = turn_earlier(host, control);
  }
  std::optional<std::string> resume = earlier.resume;

  // The person's answer to the approval the last turn left waiting.
  std::optional<Verdict> answered;
  Json answer = nullptr;
  const std::string message = host.prompt();
  if (earlier.pending) {
    answered = verdict(message, services.verdict_of);
    answer = Json{{"request", earlier.pending->request.to_json()}, {"verdict", turn_verdict_name(*answered)}};
    (void)host.append(
        Step::said(Source::System, fmt::format("The person's answer to Claude Code's {} request: {}.",
                                               earlier.pending->step.tool, turn_verdict_words(*answered)))
            .noting(kTurnSessionKey, Json{{"session", resume ? Json(*resume) : Json(nullptr)},
                                          {"pending", nullptr},
                                          {"answered", answer}}));
  }
  auto gate = std::make_shared<Gate>(
      host.checkout(),
      answered == Verdict::approve ? std::optional<Request>(earlier.pending->request) : std::nullopt,
      answered == Verdict::deny ? std::optional<Request>(earlier.pending->request) : std::nullopt);
  auto child_environment = environment(host.login_environment(), host.guard_environment());
  Transcript transcript(route.model, host);

  Attempt outcome;
  bool ran_resumed = false;
  for (int round = 1; round <= 2; ++round) {
    transcript.observe({transcript.recorder().next(std::nullopt, rc::Body{rc::Body::Started{"claude", route.model}})});
    std::string prompt = recipe::agent_prompt(recipe, host, resume.has_value());
    if (answered) {
      const Answer kind = *answered == Verdict::approve ? Answer::allowed_once
                          : *answered == Verdict::deny  ? Answer::denied
                                                        : Answer::own_words;
      const std::string note = answer_note(kind, earlier.pending->step, message);
      prompt = resume ? note : prompt + "\n\n" + note;
    }
    if (control.start) {
      auto opening = quorb_sdk::session::context_prompt(*control.start, prompt);
      if (!opening) {
        record.error = std::move(opening.error());
        return record.ended();
      }
      prompt = std::move(*opening);
    }
    auto effect = host.effect(kTurnKey, turn_intent(program, host, route, effort, resume, prompt, answer));
    if (!effect) {
      record.error = effect.error().message();
      return record.ended();
    }
    auto options = claude_sdk::options(host, program, route.model, effort, resume, child_environment);
    if (control.start && control.start->request) {
      auto started = quorb_sdk::session::claude_start(*control.start, std::move(options));
      if (!started) {
        (void)host.result(*effect, kTurnKey, Json{{"state", "not_started"}, {"error", started.error()}});
        record.error = std::move(started.error());
        return record.ended();
      }
      options = std::move(*started);
    }
    if (services.clock) options.clock = services.clock;
    ran_resumed = options.resume.has_value();
    outcome = attempt(std::move(options), host, gate, prompt, transcript, control.strict, services.person_grace);

    if (outcome.finished && outcome.finished->usage) {
      transcript.observe({transcript.recorder().usage(**outcome.finished->usage)});
    }
    transcript.observe({transcript.recorder().next(std::nullopt, rc::Body{turn_ended_body(outcome)})});
    if (auto recorded = host.result(*effect, kTurnKey, turn_result_json(outcome, gate->asked())); !recorded) {
      record.error = recorded.error().message();
    }
    const bool nothing = !outcome.finished || (!outcome.finished->success && outcome.finished->result.empty());
    if (ran_resumed && !control.strict && round == 1 && !outcome.cancelled && !gate->asked() &&
        transcript.calls() == 0 && nothing) {
      (void)host.append(Step::said(Source::System, "Claude Code couldn't resume the earlier session, so a new one starts."));
      resume.reset();
      transcript.restart();
      continue;
    }
    break;
  }

  // Finishing.
  record.resumed = ran_resumed;
  record.tool_calls = transcript.calls();
  record.text = transcript.last_text();
  record.session = outcome.session ? outcome.session : earlier.resume;
  record.refused = transcript.denial();
  if (outcome.session) turn_native_note(host, transcript.recorder().recorder, route, control, *outcome.session);
  if (control.strict) {
    if (outcome.cancelled && outcome.error) {
      record.stop = Ended::Stop::cancelled;
      return record.ended();
    }
    if (outcome.error) {
      record.error = *outcome.error;
      return record.ended();
    }
    if (!outcome.session && !outcome.cancelled) {
      record.error = "Claude Code did not resume the saved session. Start a new session instead.";
      return record.ended();
    }
  }
  if (outcome.cancelled) {
    record.stop = Ended::Stop::cancelled;
    return record.ended();
  }
  if (outcome.finished) turn_report_counts(record, *outcome.finished);
  if (auto questions = gate->state()->questions) {
    record.text = turn_questions_text(*questions);
    record.asked = Ended::Asked::question;
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  const auto asked = gate->asked();
  (void)host.append(Step::said(Source::System, "The Claude Code session this turn ran in.")
                        .noting(kTurnSessionKey, Json{{"session", record.session ? Json(*record.session) : Json(nullptr)},
                                                      {"model", route.model},
                                                      {"resumed", ran_resumed},
                                                      {"pending", asked ? asked->to_json() : Json(nullptr)}}));
  if (asked) return turn_asking_approval(host, record, route, *asked);
  if (!outcome.finished) {
    record.error = outcome.error.value_or("Claude Code reported no result");
    return record.ended();
  }
  const Finished& report = *outcome.finished;
  if (report.success) {
    if (!platform::text::trim_white_space(report.result).empty()) {
      record.text = lean_session::bounded(report.result, lean_session::message_cap);
    }
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  if (auto limit = report.limit(); limit && transcript.calls() == 0) {
    return pellumbrix_loop::capacity::Refusal(pellumbrix_loop::capacity::Provider::claude, *limit, unix_now(),
                                              std::nullopt);
  }
  record.error = turn_failure_text(report);
  return record.ended();
}

}  // namespace pellumbrix::repository::claude_sdk
