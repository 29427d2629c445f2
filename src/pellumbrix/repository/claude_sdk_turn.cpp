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

namespace pellumbrix::repository::claude_sdk {

namespace {

namespace rc = route_contract::observation;
using atif::document::Source;
using atif::document::Step;

// Runs one Claude Code turn in a single function. It reads the session and any waiting approval
// from the host's note, takes the person's message as the answer to that approval, and hands the
// verdict to a gate that every attempt of the turn shares. Each attempt records its intent through
// `host.effect` before it runs and its outcome through `host.result` afterwards; a resume that
// gives nothing is followed by one attempt in a new session. The last attempt then decides the
// ending, and the session note written on the way is what a later turn reads back.
constexpr std::string_view kTurnKey = "claude_sdk";
// Both the answer note and the closing session note use this key, and `turn_earlier` looks them up
// by it.
constexpr std::string_view kTurnSessionKey = "claude_sdk_session";
constexpr std::size_t kTurnErrorCap = 2'000;

// These names are stored in the trace, in the answer note and in the attempt's intent, so changing
// one changes the recorded data and not just a label.
std::string_view turn_verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::approve: return "approve";
    case Verdict::deny: return "deny";
    case Verdict::reply: return "reply";
  }
  return "reply";
}

std::string_view turn_verdict_words(Verdict verdict) {
  switch (verdict) {
    case Verdict::approve: return "allowed once";
    case Verdict::deny: return "denied";
    case Verdict::reply: return "a reply that approves nothing";
  }
  // A value outside the enumerators is worded as approving nothing.
  return "a reply that approves nothing";
}

std::string turn_questions_text(const route_contract::pending::Questionnaire& questions) {
  std::string out;
  for (const auto& question : questions.questions) {
    if (!out.empty()) out += "\n\n";
    out += question.text;
    out += "\n";
    std::size_t n = 0;
    // The count is raised before it is printed, so choices are numbered from 1, and it starts over
    // with each question.
    for (const auto& choice : question.choices) out += fmt::format("\n{}. {}", ++n, choice.label);
  }
  return out;
}

// The earlier session and the approval it left waiting.
struct TurnEarlier {
  std::optional<std::string> resume;
  std::optional<Pending> pending;
};

TurnEarlier turn_earlier(const Host& host) {
  TurnEarlier out;
  auto note = host.earlier_note(kTurnSessionKey);
  // No note, or one that is not an object, means a turn with nothing to resume and nothing to
  // answer.
  if (!note || !note->is_object()) return out;
  if (auto session = note->find("session"); session != note->end() && session->is_string()) {
    out.resume = session->get<std::string>();
  }
  if (auto pending = note->find("pending"); pending != note->end() && !pending->is_null()) {
    // An approval that cannot be read is left out; the session beside it is still resumed.
    if (auto read = Pending::from_json(*pending)) out.pending = std::move(*read);
  }
  return out;
}

Json turn_result_json(const Attempt& attempt, const std::optional<Pending>& asked) {
  const Finished* report = attempt.finished ? &*attempt.finished : nullptr;
  // Stays null without a report or without usage. The stars open first the optional and then the
  // JSON box.
  const Json* usage = report && report->usage ? &**report->usage : nullptr;
  const auto [input, cache_read, cache_creation] = lean_session::input_parts(usage);
  Json out = Json::object();
  out["session"] = attempt.session ? Json(*attempt.session) : Json(nullptr);
  out["cancelled"] = attempt.cancelled;
  out["error"] = attempt.error ? Json(*attempt.error) : Json(nullptr);
  // Null means that no result message came, which is different from false, a result that reported
  // failure.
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
  // The order of the tests matters: cancelled wins even over a successful finish, and an attempt
  // without a finish is Failed.
  body.ending = attempt.cancelled                                      ? rc::Ending::Interrupted
                : attempt.finished && attempt.finished->success ? rc::Ending::Completed
                                                                       : rc::Ending::Failed;
  body.message = attempt.error;
  return body;
}

}  // namespace

TurnResult turn(const std::filesystem::path& program, Host& host, const Route& route, const recipe::Recipe* recipe,
                const TurnServices& services) {
  lean_session::Record record;
  record.engine = "claude-agent-sdk";
  record.label = "Claude Code";
  record.model = route.model;

  // The first source that names an effort wins: the recipe, then the route, then "medium". With no
  // recipe and "low" on the route the effort is "low".
  std::optional<std::string> effort;
  if (recipe) effort = recipe->effort("claude-session", route.effort);
  if (!effort) effort = route.effort;
  if (!effort) effort = "medium";

  TurnEarlier earlier = turn_earlier(host);
  std::optional<std::string> resume = earlier.resume;
  std::optional<Verdict> answered;
  const std::string message = host.prompt();
  // `answered` is set only here, so wherever it holds a value `earlier.pending` does too; the
  // later dereferences rest on that.
  if (earlier.pending) {
    answered = verdict(message, services.verdict_of);
    // Noted before the first attempt with `pending` null, so the approval is on record as answered
    // whatever the attempts do.
    Json answer{{"request", earlier.pending->request.to_json()}, {"verdict", turn_verdict_name(*answered)}};
    (void)host.append(
        Step::said(Source::System, fmt::format("The person's answer to Claude Code's {} request: {}.",
                                               earlier.pending->step.tool, turn_verdict_words(*answered)))
            .noting(kTurnSessionKey, Json{{"session", resume ? Json(*resume) : Json(nullptr)},
                                          {"pending", nullptr},
                                          {"answered", answer}}));
  }
  // An approval passes the request in the first place, a denial in the second. Any other reply, or
  // no waiting approval, passes neither, because an empty optional compares unequal to a verdict.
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
    // Built inside the loop because a resumed session and a new one get different prompts.
    std::string prompt = recipe::agent_prompt(recipe, host, resume.has_value());
    if (answered) {
      const Answer kind = *answered == Verdict::approve ? Answer::allowed_once
                          : *answered == Verdict::deny  ? Answer::denied
                                                        : Answer::own_words;
      const std::string note = answer_note(kind, earlier.pending->step, message);
      // A resumed session gets only the note. A new one gets the recipe's prompt with the note
      // after an empty line.
      prompt = resume ? note : prompt + "\n\n" + note;
    }
    Json intent = Json::object();
    // A path can hold bytes that are not valid UTF-8, on which nlohmann's `dump` throws by
    // default.
    intent["program"] = platform::text::utf8_lossy(program.native());
    intent["cwd"] = host.execution_workspace();
    intent["model"] = route.model;
    intent["effort"] = *effort;
    intent["tools"] = tools();
    intent["resume"] = resume ? Json(*resume) : Json(nullptr);
    intent["prompt_chars"] = platform::text::char_count(prompt);
    intent["prompt_sha256"] = nostr::contracts::json::digest_bytes(prompt);
    intent["answered"] = answered ? Json{{"request", earlier.pending->request.to_json()},
                                         {"verdict", turn_verdict_name(*answered)}}
                                  : Json(nullptr);
    // Must succeed before Claude Code starts; if the intent cannot be recorded, the turn ends
    // without running anything.
    auto effect = host.effect(kTurnKey, intent);
    if (!effect) {
      record.error = effect.error().message();
      return record.ended();
    }
    auto options = claude_sdk::options(host, program, route.model, *effort, resume, child_environment);
    if (services.clock) options.clock = services.clock;
    // Taken before `resume` may be cleared below, so it tells how this attempt ran.
    ran_resumed = resume.has_value();
    outcome = attempt(std::move(options), host, gate, prompt, transcript, false, services.person_grace);

    if (outcome.finished && outcome.finished->usage) {
      transcript.observe({transcript.recorder().usage(**outcome.finished->usage)});
    }
    // Follows the usage observation, so the attempt's counts stand before its end in the trace.
    transcript.observe({transcript.recorder().next(std::nullopt, rc::Body{turn_ended_body(outcome)})});
    if (auto recorded = host.result(*effect, kTurnKey, turn_result_json(outcome, gate->asked())); !recorded) {
      // Kept as the turn's error, but the attempt has already run and its outcome is still used.
      record.error = recorded.error().message();
    }
    // A missing result counts as nothing, and so does a failure with empty text. A failure that
    // says something is reported and not tried again.
    const bool nothing = !outcome.finished || (!outcome.finished->success && outcome.finished->result.empty());
    // The new session starts only after a resumed first round that was not cancelled, asked for no
    // approval and made no tool call, since a second run could repeat the work of a call.
    if (ran_resumed && round == 1 && !outcome.cancelled && !gate->asked() && transcript.calls() == 0 && nothing) {
      (void)host.append(Step::said(Source::System, "Claude Code couldn't resume the earlier session, so a new one starts."));
      resume.reset();
      // Clears the first attempt's open tools and last words before the new session is observed.
      transcript.restart();
      continue;
    }
    break;
  }

  // Finishing.
  record.resumed = ran_resumed;
  record.tool_calls = transcript.calls();
  // A first value: questions, an approval request or a result that is not blank replace it below.
  record.text = transcript.last_text();
  // When the attempt saw no session, the earlier one is kept so that it is not lost from the
  // record.
  record.session = outcome.session ? outcome.session : earlier.resume;
  record.refused = transcript.denial();
  if (outcome.cancelled) {
    record.stop = Ended::Stop::cancelled;
    return record.ended();
  }
  if (const Finished* report = outcome.finished ? &*outcome.finished : nullptr) {
    const Json* usage = report->usage ? &**report->usage : nullptr;
    const auto [input, cache_read, cache_creation] = lean_session::input_parts(usage);
    record.cost_usd = report->total_cost;
    // Input read from and written to the cache counts in the total: 50, 900 and 50 give 1000, and
    // the parts go to `turn_stats`.
    record.input_tokens = input + cache_read + cache_creation;
    if (usage && usage->is_object()) {
      auto output = usage->find("output_tokens");
      // Other kinds of value, such as a negative or fractional number, are passed over.
      if (output != usage->end() && output->is_number_unsigned()) record.output_tokens = output->get<std::uint64_t>();
    }
    record.turn_stats["input_uncached"] = static_cast<double>(input);
    record.turn_stats["cache_read_input_tokens"] = static_cast<double>(cache_read);
    record.turn_stats["cache_creation_input_tokens"] = static_cast<double>(cache_creation);
    if (report->turns) record.turn_stats["num_turns"] = static_cast<double>(*report->turns);
  }
  // Looked at before the approval, so questions win when both wait, and after the counts, so the
  // usage is already in the record.
  if (auto questions = gate->state()->questions) {
    record.text = turn_questions_text(*questions);
    record.asked = Ended::Asked::question;
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  // Read once, so the session note and the request shown to the person agree. The note comes
  // before the endings below and is therefore left by a failed turn too.
  const auto asked = gate->asked();
  (void)host.append(Step::said(Source::System, "The Claude Code session this turn ran in.")
                        .noting(kTurnSessionKey, Json{{"session", record.session ? Json(*record.session) : Json(nullptr)},
                                                      {"model", route.model},
                                                      {"resumed", ran_resumed},
                                                      {"pending", asked ? asked->to_json() : Json(nullptr)}}));
  if (asked) {
    const std::string reply = approval_reply(asked->step);
    (void)host.append(Step::said(Source::Agent, reply)
                          .by(route.model)
                          .noting("claude_sdk_approval", Json{{"request", asked->request.to_json()},
                                                              {"step", asked->step.to_json()},
                                                              {"risk", nullptr}}));
    record.text = reply;
    record.asked = Ended::Asked::approval;
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  if (!outcome.finished) {
    record.error = outcome.error.value_or("Claude Code reported no result");
    return record.ended();
  }
  const Finished& report = *outcome.finished;
  if (report.success) {
    // A result of only white space does not overwrite the last words set above.
    if (!platform::text::trim_white_space(report.result).empty()) {
      record.text = lean_session::bounded(report.result, lean_session::message_cap);
    }
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  // Counts as a capacity refusal only when no tool call was made; after one, the turn ends with
  // the error text below.
  if (auto limit = report.limit(); limit && transcript.calls() == 0) {
    return pellumbrix_loop::capacity::Refusal(pellumbrix_loop::capacity::Provider::claude, *limit, unix_now(),
                                              std::nullopt);
  }
  if (!report.errors.empty()) {
    std::string joined;
    // The separator goes in only once there is text, so "a" and "b" give "a; b".
    for (const auto& error : report.errors) joined += (joined.empty() ? "" : "; ") + error;
    record.error = lean_session::bounded(joined, kTurnErrorCap);
  } else {
    record.error = platform::text::trim_white_space(report.result).empty()
                       ? std::string("Claude Code ended the turn on an error")
                       : fmt::format("Claude Code ended the turn on an error: {}",
                                     lean_session::bounded(report.result, kTurnErrorCap));
  }
  return record.ended();
}

}  // namespace pellumbrix::repository::claude_sdk
