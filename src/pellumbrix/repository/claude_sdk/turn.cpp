// One Claude Code stage turn.
// stages.h holds JSON values by value: the full JSON header comes first.
#include <nlohmann/json.hpp>

#include "pellumbrix/repository/claude_sdk/turn.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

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

// Runs one Claude Code turn and answers the host's workspace identity from its checkout. `turn`
// settles the session, reads the person's answer to a waiting approval, builds the gate from it,
// makes one or two attempts and lets `turn_finish` turn the last one into the result. Turns are
// linked only by notes in the host's trace: what `turn_finish` writes under the session key is
// what `turn_earlier` looks up in a later turn. Within an attempt the order matters: the intent
// goes to `host.effect` before Claude Code runs, and the outcome goes to `host.result` under the
// same effect afterwards.
quorb::task::Result<std::string> Host::workspace_identity() const {
  return quorb::task::pending::target_identity(checkout());
}

}  // namespace pellumbrix::repository

namespace pellumbrix::repository::claude_sdk {

namespace {

namespace rc = route_contract::observation;
using atif::document::Source;
using atif::document::Step;

// Used both to open an attempt's effect and to file its result, so the two must keep the same key.
constexpr std::string_view kTurnKey = "claude_sdk";
// `turn_answer` and `turn_finish` write under this key and `turn_earlier` reads it. Changing it
// would leave sessions and approvals that are already noted unfound.
constexpr std::string_view kTurnSessionKey = "claude_sdk_session";
// Written by `turn_native_note` and read by `turn_login_changed`, which compares the account in
// it.
constexpr std::string_view kTurnNativeKey = "quorb_native_session";
// Bounds the error text taken from a result; the fixed opening words in `turn_failure_text` are
// added on top of it.
constexpr std::size_t kTurnErrorCap = 2'000;

std::string_view turn_verdict_name(Verdict verdict) { return quorb::task::zembrel::approvals::to_string(verdict); }

std::string_view turn_verdict_words(Verdict verdict) {
  switch (verdict) {
    case Verdict::approve: return "allowed once";
    case Verdict::deny: return "denied";
    case Verdict::reply: return "a reply that approves nothing";
  }
  // Reached only by a value outside the enumerators, which is then worded as approving nothing.
  return "a reply that approves nothing";
}

// Numbers start again at 1 for each question. A question "Which one?" with the choices A and B
// reads as the question, an empty line, "1. A" and "2. B"; a second question follows after another
// empty line.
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
  // Points into the host's configuration and is not a copy, so it holds only as long as that
  // configuration stays in place.
  const route_contract::session::control::Start* start = nullptr;  // the matching start, or none
  // Set only together with `start`, so `strict` implies that `start` is not null; `turn_earlier`
  // dereferences it on that ground.
  bool strict = false;
  bool fresh = false;
};

// The earlier session and the approval it left waiting.
struct TurnEarlier {
  std::optional<std::string> resume;
  // Filled only from the session note, so a strict resume never carries a waiting approval.
  std::optional<Pending> pending;
};

// The login the saved native session ran under no longer holds: the saved
// record names an account and the matching start names none or another one.
bool turn_login_changed(const Host& host, const TurnControl& control) {
  auto note = host.earlier_note(kTurnNativeKey);
  // With no saved record, one that does not read, or one without an account, there is nothing to
  // compare and the login counts as unchanged.
  if (!note) return false;
  auto native = route_contract::session::control::Native::from_json(*note);
  if (!native || !native->account) return false;
  // `start` is also null when the configured start names another provider or model without a
  // request, and that counts as a changed login too. With a saved account "a", a start naming "a"
  // passes, while one naming "b" or no account ends the turn.
  return !control.start || control.start->account != native->account;
}

// Chooses between two sources that are never mixed: a strict start gives its own native session
// and the trace note is not looked at, while any other turn takes both session and approval from
// the note.
TurnEarlier turn_earlier(const Host& host, const TurnControl& control) {
  TurnEarlier out;
  if (control.strict) {
    if (control.start->native) out.resume = control.start->native->session;
    return out;
  }
  // The two fields are read independently, so a note whose session is null or not a string can
  // still give a waiting approval, and the other way round.
  auto note = host.earlier_note(kTurnSessionKey);
  if (!note || !note->is_object()) return out;
  if (auto session = note->find("session"); session != note->end() && session->is_string()) {
    out.resume = session->get<std::string>();
  }
  // Null is what `turn_answer` and `turn_finish` store when no approval waits. An approval that
  // does not read is dropped, and the person's message then counts as an ordinary prompt.
  if (auto pending = note->find("pending"); pending != note->end() && !pending->is_null()) {
    if (auto read = Pending::from_json(*pending)) out.pending = std::move(*read);
  }
  return out;
}

// The native-session note of a session the attempt saw, when the workspace has
// an identity and the record holds.
void turn_native_note(Host& host, const quorb_sdk::observation::Recorder& scope, const Route& route,
                      const TurnControl& control, const std::string& session) {
  // Without a target identity the record could not say which workspace it belongs to, so none is
  // written and the turn goes on.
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
  // This is the account `turn_login_changed` compares later. When no start holds, the record names
  // no account and that check finds nothing to object to.
  if (control.start) native.account = control.start->account;
  if (!native.valid()) return;
  (void)host.append(Step::said(Source::System, "").noting(kTurnNativeKey, native.to_json()));
}

Json turn_result_json(const Attempt& attempt, const std::optional<Pending>& asked) {
  const Finished* report = attempt.finished ? &*attempt.finished : nullptr;
  // The first star opens the optional, the second the JSON box. The pointer stays null when there
  // is no report or no usage, and `input_parts` is called with it either way.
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
  // A Claude Code that ended before it answered: how it ended and what it said last.
  Json exit_status = nullptr;
  Json tail = nullptr;
  // Both fields stay null unless Claude Code died, so a null tail means it did not die, while an
  // empty array means it died without leaving any lines.
  if (attempt.died) {
    if (attempt.exit_status) {
      exit_status = Json::object();
      exit_status["code"] = attempt.exit_status->code ? Json(*attempt.exit_status->code) : Json(nullptr);
      exit_status["signal"] = attempt.exit_status->signal ? Json(*attempt.exit_status->signal) : Json(nullptr);
    }
    tail = Json::array();
    // The lines can hold arbitrary bytes, and nlohmann's `dump` throws by default on invalid
    // UTF-8, so they are made valid before they enter the result.
    for (const auto& line : attempt.stderr_tail) tail.push_back(platform::text::utf8_lossy(line));
  }
  out["exit_status"] = std::move(exit_status);
  out["stderr_tail"] = std::move(tail);
  return out;
}

rc::Body::Ended turn_ended_body(const Attempt& attempt) {
  rc::Body::Ended body;
  // Cancellation is tested first: an attempt that was cancelled after a successful finish is still
  // Interrupted. An attempt with no finish at all falls through to Failed.
  body.ending = attempt.cancelled                               ? rc::Ending::Interrupted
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
  // A mismatch ends the turn only when the start carries a request. Otherwise the start is
  // ignored, as if none were configured, and the turn goes on from the session note.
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
  // The recipe decides first, then the route, then "medium". A start with a request switches the
  // recipe off: with "high" from the recipe and "low" on the route, the effort is normally "high",
  // but "low" under such a start.
  if (recipe && !(control.start && control.start->request)) effort = recipe->effort("claude-session", route.effort);
  if (!effort) effort = route.effort;
  return effort.value_or("medium");
}

// The attempt's intent, in its recorded order.
Json turn_intent(const std::filesystem::path& program, const Host& host, const Route& route, std::string_view effort,
                 const std::optional<std::string>& resume, const std::string& prompt, const Json& answered) {
  Json intent = Json::object();
  intent["program"] = platform::text::path_text(program);
  intent["cwd"] = host.execution_workspace();
  intent["model"] = route.model;
  intent["effort"] = effort;
  intent["tools"] = tools();
  // The session this turn asks for. The options still pass through `claude_start` after the intent
  // is recorded, which is why `turn` reads whether it resumed from the finished options.
  intent["resume"] = resume ? Json(*resume) : Json(nullptr);
  // The prompt goes into the trace only as its length and SHA-256 digest, enough to check a known
  // prompt against the record without storing its text.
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
  // The total counts cached input too: 100 uncached, 2000 read from the cache and 300 written to
  // it give 2400. The separate parts are kept in `turn_stats`.
  record.input_tokens = input + cache_read + cache_creation;
  if (usage && usage->is_object()) {
    auto output = usage->find("output_tokens");
    // A missing, negative or fractional count leaves `output_tokens` as it was.
    if (output != usage->end() && output->is_number_unsigned()) record.output_tokens = output->get<std::uint64_t>();
  }
  record.turn_stats["input_uncached"] = static_cast<double>(input);
  record.turn_stats["cache_read_input_tokens"] = static_cast<double>(cache_read);
  record.turn_stats["cache_creation_input_tokens"] = static_cast<double>(cache_creation);
  if (report.turns) record.turn_stats["num_turns"] = static_cast<double>(*report.turns);
}

// The error of a result that is not a success.
std::string turn_failure_text(const Finished& report) {
  // Listed errors win over the result text; "a" and "b" become "a; b". Only without them is the
  // result quoted, and a result of nothing but white space gives the bare sentence.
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
  // The risk is worked out only for a valid step; for another one the note holds null.
  Json risk = asked.step.valid() ? quorb_access::zembrel::to_json(asked.step.risk()) : Json(nullptr);
  (void)host.append(Step::said(Source::Agent, reply)
                        .by(route.model)
                        .noting("claude_sdk_approval", Json{{"request", asked.request.to_json()},
                                                            {"step", asked.step.to_json()},
                                                            {"risk", std::move(risk)}}));
  // Replaces the session's last words, which `turn_finish` had put here, with the request the
  // person has to answer.
  record.text = reply;
  record.asked = Ended::Asked::approval;
  record.stop = Ended::Stop::normal;
  return record.ended();
}

// The turn ends on `error`.
TurnResult turn_failed(lean_session::Record& record, std::string error) {
  // Only the error changes; the words, session and counts already in the record stay there.
  record.error = std::move(error);
  return record.ended();
}

// The session the turn runs in: the start that holds, the effort, and (unless the
// start is fresh) the earlier session with the approval it left waiting.
struct TurnSession {
  TurnControl control;
  std::string effort;
  TurnEarlier earlier;
};

std::expected<TurnSession, std::string> turn_session(const Host& host, const Route& route,
                                                     const recipe::Recipe* recipe) {
  auto controlled = turn_control(host, route);
  if (!controlled) return std::unexpected(std::move(controlled.error()));
  TurnSession out;
  out.control = *controlled;
  out.effort = turn_effort(out.control, route, recipe);
  // A fresh start skips the login check as well as the earlier note. It therefore has no session
  // to resume and no approval to answer, and it works even after the login has changed.
  if (!out.control.fresh) {
    if (turn_login_changed(host, out.control)) {
      return std::unexpected(std::string("Your Claude Code login changed. Start a new session to continue."));
    }
    out.earlier = turn_earlier(host, out.control);
  }
  return out;
}

// The person's answer to the approval the last turn left waiting, noted in the trace.
struct TurnAnswer {
  std::string message;             // the person's words
  std::optional<Verdict> verdict;  // none: no approval was waiting
  Json note = nullptr;             // the request and the verdict, or null
};

TurnAnswer turn_answer(Host& host, const TurnEarlier& earlier, const TurnServices& services) {
  TurnAnswer out;
  out.message = host.prompt();
  // Words are read as a verdict only when an approval waits, so a "yes" to anything else is just a
  // prompt.
  if (!earlier.pending) return out;
  const auto& resume = earlier.resume;
  out.verdict = verdict(out.message, services.verdict_of);
  // Noted before any attempt runs and with `pending` null, so the trace shows the approval as
  // answered even when a later step ends the turn early.
  out.note = Json{{"request", earlier.pending->request.to_json()}, {"verdict", turn_verdict_name(*out.verdict)}};
  (void)host.append(
      Step::said(Source::System, fmt::format("The person's answer to Claude Code's {} request: {}.",
                                             earlier.pending->step.tool, turn_verdict_words(*out.verdict)))
          .noting(
              kTurnSessionKey,
              Json{{"session", resume ? Json(*resume) : Json(nullptr)}, {"pending", nullptr}, {"answered", out.note}}));
  return out;
}

// The gate of the turn's tool calls, carrying the person's answer.
std::shared_ptr<Gate> turn_gate(const Host& host, const TurnEarlier& earlier, const TurnAnswer& answer) {
  // A verdict exists only when `pending` does, which makes the dereferences below valid. An
  // approval fills the first request, a denial the second, and a reply or no verdict leaves both
  // empty, since an empty optional equals no value.
  const std::optional<Verdict>& answered = answer.verdict;
  return std::make_shared<Gate>(
      host.checkout(), answered == Verdict::approve ? std::optional<Request>(earlier.pending->request) : std::nullopt,
      answered == Verdict::deny ? std::optional<Request>(earlier.pending->request) : std::nullopt);
}

// The prompt of one attempt: the recipe's (or, resuming, only the note of the
// person's answer), opened by the session start's context when there is one.
std::expected<std::string, std::string> turn_prompt(const Host& host, const recipe::Recipe* recipe,
                                                    const TurnSession& session, const TurnAnswer& answer,
                                                    bool resuming) {
  std::string prompt = recipe::agent_prompt(recipe, host, resuming);
  if (answer.verdict) {
    const Answer kind = *answer.verdict == Verdict::approve ? Answer::allowed_once
                        : *answer.verdict == Verdict::deny  ? Answer::denied
                                                            : Answer::own_words;
    const std::string note = answer_note(kind, session.earlier.pending->step, answer.message);
    // A resumed session gets the note alone in place of the recipe's prompt. When the turn falls
    // back to a new session, this runs again with `resuming` false and gives the full prompt
    // followed by the note.
    prompt = resuming ? note : prompt + "\n\n" + note;
  }
  // Comes last so that the context is put around the finished prompt, including the note of the
  // person's answer.
  if (session.control.start) {
    auto opening = quorb_sdk::session::context_prompt(*session.control.start, prompt);
    if (!opening) return std::unexpected(opening.error().message());
    prompt = std::move(*opening);
  }
  return prompt;
}

// The agent client's options of one attempt, through the session start when it
// names a request; a start that fails is the effect's result.
std::expected<claude_agent_sdk::options::QueryOptions, std::string> turn_options(
    Host& host, const std::string& effect, const std::filesystem::path& program, const Route& route,
    const TurnSession& session, const std::optional<std::string>& resume,
    const std::map<std::string, std::string>& child_environment, const TurnServices& services) {
  auto options = claude_sdk::options(host, program, route.model, session.effort, resume, child_environment);
  const auto* start = session.control.start;
  if (start && start->request) {
    auto started = quorb_sdk::session::claude_start(*start, std::move(options));
    // The effect is already open at this point, so the refusal is filed as its result; otherwise
    // the trace would hold an intent with no outcome.
    if (!started) {
      const std::string refused = started.error().message();
      (void)host.result(effect, kTurnKey, Json{{"state", "not_started"}, {"error", refused}});
      return std::unexpected(refused);
    }
    options = std::move(*started);
  }
  // Set after `claude_start`, so the given clock holds whatever options the start returned.
  if (services.clock) options.clock = services.clock;
  return options;
}

// What an attempt leaves in the transcript and as its effect's result; a result
// that cannot be recorded is the turn's error, and the turn goes on.
void turn_record_attempt(Host& host, const std::string& effect, const Attempt& outcome, const Gate& gate,
                         Transcript& transcript, lean_session::Record& record) {
  // The usage is observed before the Ended body, which closes the attempt's observations.
  if (outcome.finished && outcome.finished->usage) {
    transcript.observe({transcript.recorder().usage(**outcome.finished->usage)});
  }
  transcript.observe({transcript.recorder().next(std::nullopt, rc::Body{turn_ended_body(outcome)})});
  if (auto recorded = host.result(effect, kTurnKey, turn_result_json(outcome, gate.asked())); !recorded) {
    // The turn does not stop here; if it later ends through `turn_failed`, that error replaces
    // this one.
    record.error = recorded.error().message();
  }
}

// A resumed first attempt that gave nothing at all: the earlier session did not
// resume, and a new one may start.
bool turn_resume_gave_nothing(const Attempt& outcome, const Gate& gate, const Transcript& transcript) {
  // A failed finish that carries result text counts as something, so its message reaches the
  // person and no new session starts.
  const bool nothing = !outcome.finished || (!outcome.finished->success && outcome.finished->result.empty());
  // No tool call may have been made, because a new session starts the work over and could repeat
  // what the call did.
  return !outcome.cancelled && !gate.asked() && transcript.calls() == 0 && nothing;
}

// A strict resume ends on the attempt's error, or when it saw no session.
std::optional<TurnResult> turn_strict_ending(lean_session::Record& record, const Attempt& outcome) {
  // Tested before the plain error so that a cancelled attempt ends as cancelled and not as failed.
  // One cancelled without an error returns nothing here and is ended by `turn_finish`.
  if (outcome.cancelled && outcome.error) {
    record.stop = Ended::Stop::cancelled;
    return record.ended();
  }
  if (outcome.error) return turn_failed(record, *outcome.error);
  if (!outcome.session && !outcome.cancelled) {
    return turn_failed(record, "Claude Code did not resume the saved session. Start a new session instead.");
  }
  return std::nullopt;
}

// The ending of a turn that asked nothing: the reply, a capacity refusal, or the
// error of its result.
TurnResult turn_reply(lean_session::Record& record, const Attempt& outcome, const Transcript& transcript) {
  if (!outcome.finished) return turn_failed(record, outcome.error.value_or("Claude Code reported no result"));
  const Finished& report = *outcome.finished;
  if (report.success) {
    // A blank result keeps the last words of the session that `turn_finish` already put in the
    // record.
    if (!platform::text::trim_white_space(report.result).empty()) {
      record.text = lean_session::bounded(report.result, lean_session::message_cap);
    }
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  // A limit becomes a capacity refusal only if no tool call was made. After a call the turn ends
  // as a failure, and its record keeps the calls and the session.
  if (auto limit = report.limit(); limit && transcript.calls() == 0) {
    return pellumbrix_loop::capacity::Refusal(pellumbrix_loop::capacity::Provider::claude, *limit, unix_now(),
                                              std::nullopt);
  }
  return turn_failed(record, turn_failure_text(report));
}

// The turn's ending from its last attempt: the session it ran in noted, then the
// questions, the approval request or the reply.
TurnResult turn_finish(Host& host, lean_session::Record& record, const Route& route, const TurnSession& session,
                       const Attempt& outcome, bool ran_resumed, Transcript& transcript, Gate& gate) {
  record.resumed = ran_resumed;
  record.tool_calls = transcript.calls();
  record.text = transcript.last_text();
  // Falls back to the session the turn meant to resume, so an attempt that saw none does not lose
  // it.
  record.session = outcome.session ? outcome.session : session.earlier.resume;
  record.refused = transcript.denial();
  // Done before the endings below, so even a cancelled or failed turn leaves the native record of
  // a session it saw.
  if (outcome.session) {
    turn_native_note(host, transcript.recorder().recorder, route, session.control, *outcome.session);
  }
  if (session.control.strict) {
    if (auto ending = turn_strict_ending(record, outcome)) return std::move(*ending);
  }
  if (outcome.cancelled) {
    record.stop = Ended::Stop::cancelled;
    return record.ended();
  }
  // Counted before the questions and the approval are looked at, so a turn that ends by asking
  // still reports its usage and cost.
  if (outcome.finished) turn_report_counts(record, *outcome.finished);
  // Questions win when an approval waits as well: this returns before the approval is noted or
  // asked.
  if (auto questions = gate.state()->questions) {
    record.text = turn_questions_text(*questions);
    record.asked = Ended::Asked::question;
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  // The note below holds what `turn_earlier` reads: the session to resume and the waiting
  // approval, or null. It is written before the endings, so a failed turn or a capacity refusal
  // leaves its session behind too.
  const auto asked = gate.asked();
  (void)host.append(
      Step::said(Source::System, "The Claude Code session this turn ran in.")
          .noting(kTurnSessionKey, Json{{"session", record.session ? Json(*record.session) : Json(nullptr)},
                                        {"model", route.model},
                                        {"resumed", ran_resumed},
                                        {"pending", asked ? asked->to_json() : Json(nullptr)}}));
  if (asked) return turn_asking_approval(host, record, route, *asked);
  return turn_reply(record, outcome, transcript);
}

}  // namespace

TurnResult turn(const std::filesystem::path& program, Host& host, const Route& route, const recipe::Recipe* recipe,
                const TurnServices& services) {
  lean_session::Record record;
  record.engine = "claude-agent-sdk";
  record.label = "Claude Code";
  record.model = route.model;

  auto session = turn_session(host, route, recipe);
  if (!session) return turn_failed(record, std::move(session.error()));
  // A copy, because the loop clears it for the second attempt while `session->earlier.resume`
  // keeps the original for `turn_finish`.
  std::optional<std::string> resume = session->earlier.resume;
  // Called once outside the loop, so a second attempt does not note the person's answer again.
  const TurnAnswer answer = turn_answer(host, session->earlier, services);
  auto gate = turn_gate(host, session->earlier, answer);
  auto child_environment = environment(host.login_environment(), host.guard_environment());
  Transcript transcript(route.model, host);

  // At most two attempts: a resume that gives nothing is tried once in a new session.
  Attempt outcome;
  bool ran_resumed = false;
  for (int round = 1; round <= 2; ++round) {
    transcript.observe({transcript.recorder().next(std::nullopt, rc::Body{rc::Body::Started{"claude", route.model}})});
    // Built anew each round, since its text depends on whether this round resumes. It must come
    // before the effect, whose intent holds its digest.
    auto prompt = turn_prompt(host, recipe, *session, answer, resume.has_value());
    if (!prompt) return turn_failed(record, std::move(prompt.error()));
    auto effect = host.effect(kTurnKey,
                              turn_intent(program, host, route, session->effort, resume, *prompt, answer.note));
    if (!effect) return turn_failed(record, effect.error().message());
    auto options = turn_options(host, *effect, program, route, *session, resume, child_environment, services);
    if (!options) return turn_failed(record, std::move(options.error()));
    // Read before the options are moved into `attempt`, and from the options themselves, as the
    // session start may have set the session.
    ran_resumed = options->resume.has_value();
    outcome = attempt(std::move(*options), host, gate, *prompt, transcript, session->control.strict,
                      services.person_grace);
    turn_record_attempt(host, *effect, outcome, *gate, transcript, record);
    // A strict resume never falls back to a new session; `turn_strict_ending` reports its failure
    // instead. The round test keeps a second attempt from asking for a third.
    if (ran_resumed && !session->control.strict && round == 1 && turn_resume_gave_nothing(outcome, *gate, transcript)) {
      (void)host.append(
          Step::said(Source::System, "Claude Code couldn't resume the earlier session, so a new one starts."));
      // Clearing it makes the next round's prompt, intent and options those of a new session.
      resume.reset();
      // Drops open tools and last words and renews the recorder, so nothing from the first attempt
      // is paired with or reported for the second.
      transcript.restart();
      continue;
    }
    break;
  }
  return turn_finish(host, record, route, *session, outcome, ran_resumed, transcript, *gate);
}

}  // namespace pellumbrix::repository::claude_sdk
