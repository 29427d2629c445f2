// How an ACP turn ends: the session record's finish reason, stop sentence and
// summary; late limits booked; the agent's transcript kept; and the steps the
// three ACP stages share.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "acp_client/process.h"
#include "pellumbrix/repository/acp_turn.h"
#include "pellumbrix/repository/devin.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb/runs/autostart.h"
#include "quorb/runs/capacity.h"
#include "quorb_history/devin.h"
#include "secret_screen/secret_screen.h"

namespace pellumbrix::repository::devin {

namespace {

using acp_client::wire::StopReason;

// An absent stop reason matches no reason, so a turn that never reported one passes through these
// tests as false.
bool ended_stop_is(const Ended& ended, StopReason reason) { return ended.stop_reason && *ended.stop_reason == reason; }

// The fallback keeps the last sentence of `session_stop_message` readable when the agent gave no
// reason: "Devin stopped before finishing (no stop reason)."
std::string ended_stop_name(const Ended& ended) {
  return ended.stop_reason ? std::string(acp_client::wire::to_string(*ended.stop_reason)) : "no stop reason";
}

// A default `Json` is null, so an absent text still leaves its key in the record.
Json ended_optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The first pair with the name wins when a name occurs twice. The value is copied out, so it
// outlives `pairs`.
std::optional<std::string> ended_pair_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

// The two names serve different readers: `engine` goes into the summary and picks its cost text
// there, while `label` is the name used in the stop sentence.
Ended Ended::acp(std::string engine, std::string label) {
  Ended out;
  out.engine = std::move(engine);
  out.label = std::move(label);
  return out;
}

// The order of the tests decides, since one record can match several. Stopping wins over
// everything, and passed checks win over the stop reason: `ended_turn` with a Cancelled stop
// reason gives "checks_passed", not "engine_cancelled". The flag is true for a question, an
// approval, passed checks and a finished turn, and false for the other endings.
std::pair<std::string, bool> session_ending(const Ended& ended, bool stopping) {
  if (stopping) return {"cancelled_or_host_refusal", false};
  // An error overrides a question or a refusal, here and below; such a record is judged by its
  // checks and stop reason instead.
  if (ended.asked != Ended::Asked::none && !ended.error) {
    return {ended.asked == Ended::Asked::approval ? "asked_approval" : "asked_question", true};
  }
  if (ended.ended_turn) return {"checks_passed", true};
  if (ended_stop_is(ended, StopReason::EndTurn)) return {"model_finished", true};
  if (!ended.error && ended.refused) return {"engine_stopped_after_refusal", false};
  if (ended_stop_is(ended, StopReason::Cancelled)) return {"engine_cancelled", false};
  return {"engine_incomplete", false};
}

// None means the ending needs no sentence: the host is stopping, the agent asked something, the
// checks passed or the model finished. The tests must stay in step with `session_ending`, or the
// finish reason and the sentence would tell different stories.
std::optional<std::string> session_stop_message(const Ended& ended, bool stopping) {
  const std::string name = ended.label.empty() ? std::string("The coding agent") : ended.label;
  if (stopping || (ended.asked != Ended::Asked::none && !ended.error) || ended.ended_turn ||
      ended_stop_is(ended, StopReason::EndTurn)) {
    return std::nullopt;
  }
  if (!ended.error && ended.refused) {
    return fmt::format("{} stopped after the host refused a tool it asked to run ({}).", name, *ended.refused);
  }
  // Tested before `error`, as in `session_ending`, so a record with both a Cancelled stop reason
  // and an error is told as cancelled.
  if (ended_stop_is(ended, StopReason::Cancelled)) {
    return fmt::format("{} ended the turn as cancelled on its own; nobody stopped the task.", name);
  }
  if (ended.error) return fmt::format("{} could not finish the turn: {}", name, *ended.error);
  return fmt::format("{} stopped before finishing ({}).", name, ended_stop_name(ended));
}

// Absent values are written as null instead of being left out, so a reader finds the same keys
// after any ending.
Json session_summary(const Ended& ended) {
  Json out = Json::object();
  out["engine"] = ended.engine;
  out["session"] = ended_optional(ended.session);
  out["resumed"] = ended.resumed;
  out["model"] = ended_optional(ended.model);
  out["stop_reason"] = ended.stop_reason ? Json(std::string(acp_client::wire::to_string(*ended.stop_reason))) : Json();
  out["error"] = ended_optional(ended.error);
  out["refused"] = ended_optional(ended.refused);
  out["tool_calls"] = ended.tool_calls;
  Json usage = Json::object();
  usage["input_tokens"] = ended.input_tokens;
  usage["output_tokens"] = ended.output_tokens;
  Json stats = Json::object();
  // Starts from an empty object, so a turn without statistics shows {} and not null.
  for (const auto& [id, value] : ended.turn_stats) stats[id] = value;
  usage["turn_stats"] = std::move(stats);
  out["usage"] = std::move(usage);
  out["cost_usd"] = ended.usd ? Json(*ended.usd) : Json();
  out["asked"] = ended.asked == Ended::Asked::question   ? Json("asked_question")
                 : ended.asked == Ended::Asked::approval ? Json("asked_approval")
                                                         : Json();
  // `cost_unknown` is null exactly when `cost_usd` holds a price; otherwise it says why there is
  // none. The comparison needs the exact engine name, and any other engine gets the general
  // sentence.
  if (ended.usd) {
    out["cost_unknown"] = nullptr;
  } else if (ended.engine == "devin-acp") {
    out["cost_unknown"] = "Devin bills in its own credits and reports no dollar price over ACP";
  } else {
    out["cost_unknown"] = "the agent reported no dollar price";
  }
  return out;
}

// Books only an error reply from the agent that reports a limit. Other client errors, replies
// without a limit and replies that `acp_refusal` turns into nothing leave the book alone.
void book_limit(Host& host, pellumbrix_loop::capacity::Provider provider, const acp_client::client::ClientError& error,
                std::uint64_t now) {
  if (error.kind() != acp_client::client::ClientError::Kind::Refused || !error.error()) return;
  if (!error.error()->limited()) return;
  auto refusal = quorb::task::capacity::acp_refusal(provider, *error.error(), now);
  if (!refusal) return;
  auto booked = pellumbrix_loop::capacity::record(host.store_directory(), *refusal);
  // A failed write is only told on standard error: the turn's outcome does not depend on the book.
  if (!booked) {
    (void)platform::stream::write(
        stderr, fmt::format("pellumbrix: the capacity book was not updated: {}\n", booked.error().message()));
  }
}

// Tries to copy the agent's session into the host's store and notes the outcome either way, so a
// missing transcript leaves its reason in the trace. Only a session that gets no file name passes
// without a note.
void keep_delegate(Host& host, quorb_history::Harness harness, std::string_view session_id,
                   const std::optional<std::filesystem::path>& database, const Mirror& mirror) {
  const auto file = quorb_history::delegate::file_name(host.task_id(), harness, session_id);
  if (!file) return;
  const std::string_view agent = harness == quorb_history::Harness::Devin ? "Devin" : "OpenCode";
  std::optional<std::string> failure;
  // Without a database `mirror` is not called at all; the fixed text takes the place of its error.
  if (!database) {
    failure = "no session store for this agent";
  } else {
    // The copy lands directly under the store directory, while the note below holds just the file
    // name. A reader has to join the two again.
    auto mirrored = mirror(*database, session_id, host.store_directory() / *file);
    if (!mirrored) failure = mirrored.error().message();
  }
  Json value = Json::object();
  value["agent"] = std::string(quorb_history::to_string(harness));
  value["session"] = std::string(session_id);
  if (failure) {
    value["error"] = *failure;
    note(host, fmt::format("The {} session's transcript could not be kept.", agent), "delegate_transcript", value);
  } else {
    value["file"] = *file;
    note(host, fmt::format("The {} session's transcript is kept beside this task.", agent), "delegate_transcript",
         value);
  }
}

std::optional<std::filesystem::path> devin_database(const Pairs& environment) {
  const auto home = ended_pair_value(environment, "HOME");
  // Without HOME the answer is none, even when XDG_DATA_HOME is set.
  if (!home) return std::nullopt;
  return quorb_history::devin::database(*home, ended_pair_value(environment, "XDG_DATA_HOME"));
}

// Takes the host's login environment when there is one, else the process's own, and never mixes
// the two. Both go through the same filter below, and the pairs that pass keep their order.
Pairs environment(Host& host) {
  Pairs source;
  if (auto login = host.login_environment()) {
    source = std::move(*login);
  } else {
    // `environ` ends with a null entry and can itself be null, hence both tests.
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c", and
      // "A=" gives an empty value. An entry without the sign is skipped.
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      source.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  Pairs out;
  for (auto& [name, value] : source) {
    // A pair with a name or value that is not UTF-8 is dropped whole; replacing bytes would hand
    // the agent a different value, such as a path that does not exist.
    if (!platform::text::is_utf8(name) || !platform::text::is_utf8(value)) continue;
    // Applies to the login environment as well, so variables with credential names are not passed
    // on from either source.
    if (secret_screen::is_credential_name(name)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The lookup uses the client library's view of the process environment, not the filtered pairs
// from `environment`.
std::optional<std::filesystem::path> binary() { return acp_client::devin::binary(acp_client::process::environment()); }

// A clock set in `services` takes precedence; an empty one falls back to the real time.
std::uint64_t unix_seconds(const Services& services) {
  return services.unix_now ? services.unix_now() : quorb::task::autostart::unix_now();
}

}  // namespace pellumbrix::repository::devin

namespace pellumbrix::repository::acp_turn {

// The stop reason is always overwritten. The counts change only when usage is wanted and was
// reported: a count missing from that usage then becomes 0, whereas a reply without usage leaves
// both as they were.
void take_prompted(Ended& ended, const acp_client::wire::Prompted& prompted, bool with_usage) {
  ended.stop_reason = prompted.stop_reason;
  if (with_usage && prompted.usage) {
    ended.input_tokens = prompted.usage->input_tokens.value_or(0);
    ended.output_tokens = prompted.usage->output_tokens.value_or(0);
  }
}

Json launch_intent(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workspace) {
  Json intent = Json::object();
  intent["program"] = platform::text::path_text(program);
  Json listed = Json::array();
  // Arguments can hold arbitrary bytes, and nlohmann's `dump` throws on invalid UTF-8 by default,
  // so each one is made valid first.
  for (const auto& argument : arguments) listed.push_back(platform::text::utf8_lossy(argument));
  intent["arguments"] = std::move(listed);
  intent["cwd"] = platform::text::path_text(workspace);
  return intent;
}

std::filesystem::path workspace(const Host& host) { return host.checkout(); }

namespace {

// Whether opening failed because the agent's process never ran as an agent: it could
// not be started, or it exited before its session was open.
bool acp_agent_never_started(const acp_client::session::Failure& failure) {
  using acp_client::session::Failure;
  // This kind means the process could not be started; the test below adds a process that started
  // and exited during opening.
  if (failure.kind() == Failure::Kind::Start) return true;
  return failure.error() && failure.error()->kind() == acp_client::client::ClientError::Kind::Exited;
}

}  // namespace

// Also takes an empty session, and then only sets the error; `open` uses that before it has one.
// An error already in the record is replaced.
void end_with(std::optional<Session>& session, devin::Ended& ended, std::string text) {
  if (session) {
    (void)std::move(*session).close(close_grace);
    // `close` consumed the session, so the optional is emptied and callers can tell by testing it
    // that nothing is left to use.
    session.reset();
  }
  ended.error = std::move(text);
}

// The intent is recorded before the agent is launched, so a launch that breaks off still leaves a
// trace, and the result is tied to it by the effect id. Each failure path closes what was opened
// and returns none.
std::optional<Session> open(Host& host, const Names& names, const acp_client::session::Opening& opening,
                            const Json& intent, devin::Ended& ended, const platform::clock::Clock& clock,
                            bool with_mode) {
  std::optional<Session> none;
  const std::string kind = fmt::format("{}_session", names.key);
  auto effect = host.effect(kind, intent);
  if (!effect) {
    end_with(none, ended, effect.error().message());
    return none;
  }
  // The stop check holds the host by reference, so the host must live for as long as the check can
  // be called.
  auto opened = Session::open(
      opening, [&host] { return host.cancelled(); }, clock);
  if (!opened) {
    const std::string text = opened.error().to_string();
    // A failed opening gets a result too, so its intent does not stay unanswered. Whether that
    // write succeeds is ignored, because the turn already ends with the opening error.
    Json failed = Json::object();
    failed["error"] = text;
    (void)host.result(*effect, kind, failed);
    // An agent that could not start, or ended before its session was open (its own
    // sandbox refused inside the run's, a missing library, a login it lacks), did no
    // work: the run failed to run it, which is a host fault with the agent's reason,
    // never a finished turn.
    if (acp_agent_never_started(opened.error())) {
      host.fail(fmt::format("{} could not start: {}", names.label, text));
    }
    end_with(none, ended, text);
    return none;
  }
  std::optional<Session> session(std::move(*opened));
  const auto reported = session->opened().model();
  ended.session = session->id();
  ended.resumed = session->loaded();
  // Without a reported model the record keeps what it held before, and the result and note below
  // show that value.
  if (reported) ended.model = std::string(*reported);

  Json result = Json::object();
  result["session"] = session->id();
  result["pid"] = session->pid();
  result["resumed"] = session->loaded();
  result["resume_refused"] = session->note() ? Json(*session->note()) : Json();
  result["model"] = ended.model ? Json(*ended.model) : Json();
  const auto& info = session->initialized().agent_info;
  result["agent"] = info ? acp_client::wire::to_json(*info) : Json();
  if (with_mode) {
    const auto& modes = session->opened().modes;
    result["mode"] = modes ? Json(modes->current_mode_id) : Json();
  }
  // Once the result is refused, `end_with` has emptied `session`, so returning it hands the caller
  // none. The refused note further down works the same way.
  if (auto recorded = host.result(*effect, kind, result); !recorded) {
    end_with(session, ended, recorded.error().message());
    return session;
  }

  // The note's `session` text is the key `resume` looks for, so renaming it here would stop later
  // turns from finding the session.
  Json value = Json::object();
  value["session"] = session->id();
  value["model"] = ended.model ? Json(*ended.model) : Json();
  value["resumed"] = session->loaded();
  auto step = atif::document::Step::said(atif::document::Source::System,
                                         fmt::format("The {} session this turn runs in.", names.label))
                  .noting(kind, std::move(value));
  if (auto appended = host.append(step); !appended) {
    end_with(session, ended, appended.error().message());
  }
  return session;
}

std::string reported_text(const devin::Ended& ended) { return ended.model ? *ended.model : std::string("no model"); }

// `session` must hold an open session, since it is dereferenced without a test. It is empty on
// return in both cases, so one session serves one prompt.
std::optional<Ran> prompt(Host& host, const Names& names, std::optional<Session>& session, std::string_view text,
                          std::string_view model, devin::Recorder& recorder, const recipe::Recipe* recipe,
                          devin::Ended& ended) {
  const std::string kind = fmt::format("{}_prompt", names.key);
  Json intent = Json::object();
  intent["session"] = session->id();
  intent["prompt"] = std::string(text);
  intent["model"] = std::string(model);
  auto effect = host.effect(kind, intent);
  if (!effect) {
    end_with(session, ended, effect.error().message());
    return std::nullopt;
  }
  // The runner lends its recipe for the turn; its checks run from the watch.
  auto* watched_recipe = const_cast<recipe::Recipe*>(recipe);
  // The braced list is evaluated left to right: the whole prompt runs first, then come an empty
  // tail and a provisional true for the group, both replaced below. The effect id moves in last,
  // for `record_prompt`.
  Ran ran{recipe::prompt_watched(quiet_limit, cancel_grace, *session, text, host, recorder, watched_recipe),
          {},
          true,
          std::move(*effect)};
  // This is what makes `session_ending` answer "checks_passed".
  ended.ended_turn = ran.watched.passed;
  // Closing the recorder writes out text still gathered, unfinished calls and the usage step, so
  // its counts are final only after this.
  recorder.close();
  // Must come before the close, which consumes the session and its kept lines.
  ran.tail = session->stderr_tail();
  ran.group_clear = std::move(*session).close(close_grace);
  session.reset();
  if (!ran.group_clear) host.fail(fmt::format("the {} process group did not stop", names.label));
  return ran;
}

// The pointer is borrowed from `error`, so it must not be kept longer than `error` itself.
const acp_client::wire::RpcError* early_limit(const acp_client::client::ClientError& error, const devin::Ended& ended,
                                              bool retryable) {
  if (error.kind() != acp_client::client::ClientError::Kind::Refused || !error.error()) return nullptr;
  // Relies on the tool count and the reply already being in `ended`. Called before they are filled
  // in, it would take a turn that did work for one that did none.
  if (ended.tool_calls != 0 || !ended.message.empty()) return nullptr;
  const auto& rpc = *error.error();
  // A limit counts with or without `retryable`; a reply that is merely marked retryable counts
  // only when the caller passes true.
  if (!rpc.limited() && !(retryable && rpc.retryable())) return nullptr;
  return &rpc;
}

// A missing note, a note that is not an object, and a `session` that is missing or not text all
// give none, so an odd note never throws here.
std::optional<std::string> resume(const Host& host, std::string_view key) {
  auto noted = host.earlier_note(key);
  if (!noted || !noted->is_object()) return std::nullopt;
  auto found = noted->find("session");
  if (found == noted->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json prompt_result(const devin::Ended& ended, const Ran& ran,
                   const std::optional<pellumbrix_loop::capacity::Refusal>& refusal, bool devin_form) {
  Json out = Json::object();
  out["stop_reason"] = ended.stop_reason ? Json(std::string(acp_client::wire::to_string(*ended.stop_reason))) : Json();
  out["error"] = ended.error ? Json(*ended.error) : Json();
  out["refusal"] = refusal ? pellumbrix_loop::capacity::to_json(*refusal) : Json();
  out["group_clear"] = ran.group_clear;
  out["input_tokens"] = ended.input_tokens;
  out["output_tokens"] = ended.output_tokens;
  if (devin_form) {
    Json stats = Json::object();
    for (const auto& [id, value] : ended.turn_stats) stats[id] = value;
    out["turn_stats"] = std::move(stats);
  }
  out["tool_calls"] = ended.tool_calls;
  // The lines are kept only for a failed turn. Null means there was no error; an empty list means
  // there was one but the agent left no lines.
  Json tail = Json();
  if (ended.error) {
    tail = Json::array();
    for (const auto& line : ran.tail) tail.push_back(platform::text::utf8_lossy(line));
  }
  // The two forms write the same two keys in a different order, so the writes stay inside the
  // branches.
  if (devin_form) {
    out["stderr_tail"] = std::move(tail);
    out["cost_usd"] = nullptr;
  } else {
    out["cost_usd"] = ended.usd ? Json(*ended.usd) : Json();
    out["stderr_tail"] = std::move(tail);
  }
  out["billing"] = "unknown";
  return out;
}

// Must use the intent's id and kind so that the two records pair up. A host error replaces an
// earlier one in `ended`, but `result` was built before and does not show it.
void record_prompt(Host& host, const Names& names, const Ran& ran, const Json& result, devin::Ended& ended) {
  auto recorded = host.result(ran.intent, fmt::format("{}_prompt", names.key), result);
  if (!recorded) ended.error = recorded.error().message();
}

}  // namespace pellumbrix::repository::acp_turn
