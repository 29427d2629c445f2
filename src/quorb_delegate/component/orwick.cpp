/*
 * Puts a set of questions to the decision model, or replays a recorded answer, and leaves a trace
 * of each ask in the recorder. open_ask runs on the caller's thread: it fixes the request and its
 * key, opens an invocation and settles asks that are off, replayed or out of time. A live ask that
 * was granted its time goes on to run_exchange, which ask_all may run on a thread of its own. Both
 * paths close the invocation through finish_ask. The resulting Asked keeps a recorder, through
 * which gate later writes down each reading it makes.
 */
#include "quorb_delegate/component/orwick.h"
#include "platform/variant_members.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "atif/document.h"
#include "orwick/config.h"
#include "orwick/nip_dec.h"
#include "orwick/retry.h"
#include "orwick_hosted/served.h"
#include "platform/json_reader.h"
#include "quorb_delegate/say.h"
#include "route_contract/decision.h"

namespace quorb_delegate::component::orwick {
namespace {

namespace oc = ::orwick::client;
namespace oe = ::orwick::error;
using atif::document::Step;

// An ask as its caller's thread leaves it: the request fixed, the invocation open,
// and, for a live ask that got its time, the exchange still to run.
struct OpenAsk {
  Asked asked;
  // Comes from recorder.begin and is closed by finish_ask, once per ask.
  std::string invocation;
  // Filled in piece by piece; it has to be complete before push_decision builds a step from it.
  atif::document::Decision decision;
  std::optional<oc::KelthorneRequest> request;  // set while the exchange is due
};

// An absent member and a value that is not an object both give null, so callers need no checks of
// their own.
Json member_or_null(const Json& object, std::string_view name) {
  if (!object.is_object()) return Json();
  const auto found = object.find(name);
  return found == object.end() ? Json() : *found;
}

Json optional_count(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(); }

Json summary_of(const Asked& asked) {
  Json summary = Json::object();
  summary["how"] = asked.how;
  // The first star opens the optional, the second the JSON box inside it.
  summary["answers"] = asked.answers ? **asked.answers : Json();
  summary["error"] = asked.error ? Json(*asked.error) : Json();
  summary["input_tokens"] = optional_count(asked.input_tokens);
  return summary;
}

// Anything not named here counts as failed, which covers "miss" and "failed". A new `how` word
// needs a case here and in cost_of.
record::Outcome outcome_of(std::string_view how) {
  if (how == "live" || how == "recorded") return record::Outcome::completed;
  if (how == "off" || how == "skipped") return record::Outcome::skipped;
  return record::Outcome::failed;
}

void finish_ask(const OpenAsk& opened, const record::Recorder& recorder) {
  const Asked& asked = opened.asked;
  // The view points into `asked`, which outlives the call to cost_of.
  const std::optional<std::string_view> charge = asked.charge ? std::optional<std::string_view>(*asked.charge)
                                                              : std::nullopt;
  recorder.end(opened.invocation, record::Finish::make(outcome_of(asked.how))
                                      .summary(summary_of(asked))
                                      .cost(cost_of(asked.how, charge, asked.input_tokens)));
}

// The decision-call step with its note and the invocation it belongs to; `tokens`
// are the exchange's own, for an exchange that ran and reported both counts.
void push_decision(const OpenAsk& opened, std::optional<std::uint64_t> milliseconds, std::string_view note_key,
                   Json note, const record::Recorder& recorder,
                   std::optional<atif::document::Tokens> tokens = std::nullopt) {
  Step step = Step::called(atif::document::Decision::call(opened.decision));
  step.milliseconds = milliseconds;
  step.tokens = tokens;
  // The invocation id in the note ties this step to the invocation that finish_ask closes.
  step = std::move(step).noting(note_key, std::move(note)).noting("invocation_id", opened.invocation);
  recorder.push(std::move(step));
}

void replay(OpenAsk& opened, const OrwickMode::Recorded& recorded, const record::Recorder& recorder) {
  Asked& asked = opened.asked;
  const auto found = recorded.answers.find(asked.key);
  // A miss leaves no decision step, only an invocation that ends as failed with the miss text.
  if (found == recorded.answers.end()) {
    asked.how = "miss";
    asked.error = std::string(miss_text);
    return;
  }
  const RecordedAnswer& answer = found->second;
  opened.decision.model = answer.model;
  opened.decision.answers = answer.answers;
  Json note = Json::object();
  note["key"] = asked.key;
  note["source"] = answer.source;
  note["input_tokens"] = optional_count(answer.input_tokens);
  note["output_tokens"] = optional_count(answer.output_tokens);
  // The step gets 0 milliseconds and no token counts because no exchange ran now. The recorded
  // counts go into the note, and the recorded time into `asked` below.
  push_decision(opened, 0, "orwick_recorded", std::move(note), recorder);
  asked.how = "recorded";
  asked.answers = answer.answers;
  asked.input_tokens = answer.input_tokens;
  asked.output_tokens = answer.output_tokens;
  asked.milliseconds = answer.milliseconds;
  // Replaces the default set in open_ask, so readings made by gate name the model that gave the
  // recorded answer.
  asked.model = answer.model;
}

// Before the exchange, on the caller's thread: the deadline's grant (its refusal
// ends the ask with a line and a step) and the request's retry budget.
void prepare_live(OpenAsk& opened, const std::optional<deadline::Deadline>& deadline,
                  const record::Recorder& recorder) {
  Asked& asked = opened.asked;
  const std::string name = opened.decision.name;
  // Without a deadline no grant is asked for and the exchange is always due.
  if (deadline && !deadline->grant(name, wanted)) {
    opened.decision.error = std::string(skipped_text);
    push_decision(opened, std::nullopt, "orwick_usage", charge_skipped(), recorder);
    say::line(say::step_line(name, skipped_text));
    asked.how = "skipped";
    asked.error = std::string(skipped_text);
    asked.charge = "zero";
    // An empty request is the sign that nothing is left to run: open_ask then closes the
    // invocation, and ask and ask_all skip the exchange.
    opened.request.reset();
    return;
  }
  ::orwick::retry::RetryPolicy policy;
  // Limits the time spent on retries to what the deadline still allows, within the bounds set by
  // retry_budget.
  policy.budget = ::orwick::duration::Duration(retry_budget(deadline));
  opened.request->retry(std::move(policy));
}

// The exchange and everything after it; may run on any thread.
void run_exchange(OpenAsk& opened, const oc::Client& client, const record::Recorder& recorder) {
  // Writes only to its own OpenAsk; the client and the recorder are shared with the other
  // exchanges that ask_all may be running.
  Asked& asked = opened.asked;
  // A steady clock keeps the latency right when the system time is changed. It covers the whole
  // client call, including retries made inside it.
  const auto started = std::chrono::steady_clock::now();
  const orwick_hosted::Outcome outcome = client.kelthorne(std::move(*opened.request));
  // Moving out of an optional leaves it set, so it is cleared by hand to show that the exchange is
  // no longer due.
  opened.request.reset();
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  opened.decision.latency_ms = latency;
  asked.milliseconds = latency;
  orwick_hosted::served(opened.decision, client, outcome);

  Json charge;
  std::optional<atif::document::Tokens> tokens;
  if (!outcome) {
    const std::string text = outcome.error().message();
    opened.decision.error = text;
    charge = charge_failed(outcome.error());
    asked.how = "failed";
    asked.error = text;
  } else {
    const auto& response = *outcome;
    opened.decision.model = response.model;
    // Stays null when the body does not parse, is not an object or has no "answers". The ask still
    // counts as "live", and gate then finds no probability in it.
    Json answers;
    if (auto body = platform::json::read_text(response.raw.text()); body && body->is_object()) {
      answers = member_or_null(*body, "answers");
    }
    // Copied here because the next lines move the same value into `asked`.
    opened.decision.answers = answers;
    charge = charge_answered(response.usage);
    asked.how = "live";
    asked.answers = platform::json::Box(std::move(answers));
    asked.input_tokens = response.usage.input_tokens;
    asked.output_tokens = response.usage.output_tokens;
    asked.model = response.model;
    // The step carries token counts only when both were reported; the note from charge_answered
    // shows each one separately, with null for a missing one.
    if (response.usage.input_tokens && response.usage.output_tokens) {
      tokens = atif::document::Tokens{*response.usage.input_tokens, *response.usage.output_tokens};
    }
  }
  // The word must be read before `charge` is moved into the step. cost_of needs it to tell a
  // failure that cost nothing from one of unknown cost.
  asked.charge = charge["charge"].get<std::string>();
  push_decision(opened, latency, "orwick_usage", std::move(charge), recorder, tokens);
  finish_ask(opened, recorder);
}

// Everything an ask does on its caller's thread; the exchange of a live ask that
// got its time is left to run (`request` still set).
OpenAsk open_ask(Ask ask, const OrwickMode& mode, const record::Recorder& recorder) {
  // The order below matters: the key comes from the built body, the invocation needs the key, and
  // the mode is looked at only once the invocation is open. Off, missed and skipped asks therefore
  // leave a record too.
  OpenAsk opened;
  Asked& asked = opened.asked;
  asked.call_id = ask.call_id;
  asked.model = std::string(decision_model);
  asked.recorder = recorder;

  // State and questions are moved out of `ask` here; after this only its ids, names, parent and
  // deadline may be used.
  oc::KelthorneRequest request(
      ::orwick::nip_dec::State::from_entry(::orwick::questions::Entry::from_value(std::move(*ask.state))),
      std::move(ask.questions));
  request.model(std::string(decision_model));  // what the exchange sends, whatever the client's default
  // If the body cannot be built, an empty object takes its place; state and questions are then
  // null, and the key is computed from those nulls.
  auto built = request.body(decision_model);
  Json body = built ? std::move(*built) : Json::object();
  const Json state = member_or_null(body, "state");
  const Json questions = member_or_null(body, "questions");
  // Taken from the built body, not from the arguments, so the key covers the form in which state
  // and questions are sent.
  asked.key = key(state, questions);
  // Leaves the state out, so the same questions about different states share this digest.
  asked.question_set = atif::document::digest(questions);

  Json parameters = Json::object();
  parameters["model"] = decision_model;
  parameters["questions"] = asked.question_set;
  auto implementation = record::Implementation::make(ask.component, ask.name, parameters);
  opened.invocation = recorder.begin(record::Start::make(ask.component, std::move(implementation))
                                         .named(ask.name)
                                         .reading_digest(asked.key)
                                         .under(ask.parent));

  atif::document::Decision& decision = opened.decision;
  decision.id = ask.call_id;
  decision.name = ask.name;
  const auto* live = std::get_if<OrwickMode::Live>(&mode.form);
  // Only a live client has an address of its own to show; the other modes record the vendor's
  // default.
  decision.door = live ? live->client.inner().base_url : std::string(::orwick::config::vendor_base_url);
  decision.model = std::string(decision_model);
  decision.request = platform::json::Box(std::move(body));

  // An ask that is off pushes no decision step; its invocation alone shows that it was skipped.
  if (mode.is_off()) {
    asked.how = "off";
    asked.error = std::string(off_text);
  } else if (const auto* recorded = std::get_if<OrwickMode::Recorded>(&mode.form)) {
    replay(opened, *recorded, recorder);
  } else {
    opened.request.emplace(std::move(request));
    prepare_live(opened, ask.deadline, recorder);
  }
  // Closes asks that are already settled. One with a request still set is closed at the end of
  // run_exchange, so neither path closes it twice.
  if (!opened.request) finish_ask(opened, recorder);
  return opened;
}

}  // namespace

OrwickMode OrwickMode::off() { return OrwickMode{}; }
OrwickMode OrwickMode::live(::orwick::client::Client client) { return OrwickMode{Live{std::move(client)}}; }
OrwickMode OrwickMode::recorded(std::map<std::string, RecordedAnswer> answers, std::string path) {
  return OrwickMode{Recorded{std::move(answers), std::move(path)}};
}

// The result lies between 1 and 60 seconds: an allowance of 25 seconds is used as it is, 90
// seconds becomes 60, and 0.3 seconds becomes 1. With no deadline or no allowance it is 60.
std::chrono::nanoseconds retry_budget(const std::optional<deadline::Deadline>& deadline) {
  const std::chrono::nanoseconds most = std::chrono::seconds(60);
  if (!deadline) return most;
  const auto allowance = deadline->allowance();
  if (!allowance || *allowance > most) return most;
  if (*allowance < std::chrono::seconds(1)) return std::chrono::seconds(1);
  return *allowance;
}

Asked ask(Ask arguments, const OrwickMode& mode, const record::Recorder& recorder) {
  OpenAsk opened = open_ask(std::move(arguments), mode, recorder);
  // A request is left set only in live mode, so the Live form is there to be read.
  if (opened.request) run_exchange(opened, std::get<OrwickMode::Live>(mode.form).client, recorder);
  return std::move(opened.asked);
}

Asked ask(std::string call_id, ::orwick::questions::Questions questions, std::optional<std::string> parent, Json state,
          std::string_view component, std::string_view name, const std::optional<deadline::Deadline>& deadline,
          const OrwickMode& mode, const record::Recorder& recorder) {
  // Packs the separate arguments into an Ask and hands it to the overload above.
  return ask(Ask{std::move(call_id), std::move(questions), std::move(parent), platform::json::Box(std::move(state)),
                 std::string(component), std::string(name), deadline},
             mode, recorder);
}

// Results come back in the order of the asks, whichever exchange ends first.
std::vector<Asked> ask_all(std::vector<Ask> asks, const OrwickMode& mode, const record::Recorder& recorder) {
  std::vector<OpenAsk> opened;
  opened.reserve(asks.size());
  // All asks are opened here, one after another, before any thread starts. Their invocations so
  // begin in input order, and the vector no longer grows once threads hold references to its
  // elements.
  for (Ask& one : asks) opened.push_back(open_ask(std::move(one), mode, recorder));
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so every
    // exchange has finished before the results are moved out.
    std::vector<std::jthread> exchanges;
    for (OpenAsk& one : opened) {
      if (!one.request) continue;
      const oc::Client& client = std::get<OrwickMode::Live>(mode.form).client;
      try {
        exchanges.emplace_back([&one, &client, &recorder] { run_exchange(one, client, recorder); });
      } catch (const std::system_error&) {
        run_exchange(one, client, recorder);  // no thread to be had: this one runs here
      }
    }
  }
  std::vector<Asked> results;
  results.reserve(opened.size());
  for (OpenAsk& one : opened) results.push_back(std::move(one.asked));
  return results;
}

std::optional<double> Asked::gate(std::string_view question, std::string_view site, double threshold) const {
  // Each missing or misshapen layer gives no value rather than an error, and records nothing. For
  // answers of {"setup_0": {"noul": 0.83}}, asking for "setup_0" gives 0.83 and asking for
  // "setup_1" gives nothing.
  if (!answers) return std::nullopt;
  const Json& all = **answers;
  if (!all.is_object()) return std::nullopt;
  const auto answer = all.find(question);
  if (answer == all.end() || !answer->is_object()) return std::nullopt;
  const auto noul = answer->find("noul");
  if (noul == answer->end() || !noul->is_number()) return std::nullopt;
  const double p = noul->get<double>();
  auto reading = route_contract::decision::DecisionReading::make(question, site, model, p, threshold, p >= threshold);
  // A reading that cannot be made only costs the record; the caller still gets the probability.
  if (!reading) return p;
  reading->question_set = question_set;
  // The call id links the reading to the ask it came from.
  reading->outcome_key = call_id;
  Json readings = Json::array();
  readings.push_back(reading->to_json());
  // The reading travels as a note on a step with empty text, so this const method still adds to
  // the record.
  recorder.push(Step::thought("").noting("decision_readings", std::move(readings)));
  return p;
}

// ---- charges, cost and keys ----

Json charge_answered(const ::orwick::answers::Usage& usage) {
  Json charge = Json::object();
  // Only the input count decides whether the answer can be priced, as cost_of uses nothing else.
  // The output count is noted but changes no word.
  if (usage.input_tokens) {
    charge["charge"] = "priced";
    charge["basis"] = "the response reported its input tokens";
  } else {
    charge["charge"] = "unknown";
    charge["basis"] = "the response reported no input tokens";
  }
  charge["input_tokens"] = optional_count(usage.input_tokens);
  charge["output_tokens"] = optional_count(usage.output_tokens);
  return charge;
}

Json charge_skipped() {
  Json charge = Json::object();
  charge["charge"] = "zero";
  charge["basis"] = "not sent: the episode deadline left no time";
  return charge;
}

Json charge_failed(const oe::Error& error) {
  // "unknown" is the starting point, and only cases where no billed work can be assumed turn it
  // into "zero".
  std::string word = "unknown";
  std::string basis;
  switch (error.kind()) {
    case oe::Error::Kind::Invalid:
    case oe::Error::Kind::Question:
      word = "zero";
      basis = "refused by the SDK before it was sent";
      break;
    case oe::Error::Kind::Api: {
      const std::uint16_t status = error.get_if<oe::Error::Api>()->error.status;
      // A 429 gives "zero", while a 503 keeps "unknown".
      if (status >= 400 && status <= 499) {
        word = "zero";
        basis = fmt::format("refused with status {}: no answer was served", status);
      } else {
        basis = fmt::format("status {}: the door may have done billed work", status);
      }
      break;
    }
    case oe::Error::Kind::Connection:
    case oe::Error::Kind::Timeout: basis = "no response arrived: the door may have done billed work"; break;
    case oe::Error::Kind::Decode:
    case oe::Error::Kind::WrongKind:
    case oe::Error::Kind::MissingAnswer: basis = "answered, but the answer did not read: its usage is unknown"; break;
  }
  Json charge = Json::object();
  charge["charge"] = std::move(word);
  charge["basis"] = std::move(basis);
  return charge;
}

// Recorded answers are looked up by this digest, so changing what goes into it makes existing
// recordings miss.
std::string key(const Json& state, const Json& questions) {
  Json pair = Json::object();
  pair["state"] = state;
  pair["questions"] = questions;
  return atif::document::digest(pair);
}

record::Cost cost_of(std::string_view how, std::optional<std::string_view> charge,
                     std::optional<std::uint64_t> input_tokens) {
  if (how == "live") {
    // Without a token count a live answer has an unknown cost, not a cost of 0. Otherwise the cost
    // grows with input tokens alone: 250,000 of them cost a quarter of price_per_million_input.
    if (!input_tokens) return record::Cost::unknown();
    return record::Cost{static_cast<double>(*input_tokens) * price_per_million_input / 1'000'000.0, "price_estimate"};
  }
  if (how == "recorded") return record::Cost{0.0, "recorded_replay"};
  // An absent charge also differs from "zero", so a failure with no charge word has an unknown
  // cost.
  if (how == "failed" && charge != "zero") return record::Cost::unknown();
  // Reached by asks that were off, skipped or missed, and by failures charged as "zero".
  return record::Cost::none();
}

}  // namespace quorb_delegate::component::orwick

// The mode union's copies, moves and destruction, compiled here once.
template class platform::Variant<quorb_delegate::component::orwick::OrwickMode::Off,
                                 quorb_delegate::component::orwick::OrwickMode::Live,
                                 quorb_delegate::component::orwick::OrwickMode::Recorded>;
