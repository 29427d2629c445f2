/*
 * Judges a running agent at chosen moments and turns some judgments into proposals for the session
 * controller. look() feeds observations to tracker_ and has judge() build at most one judgment per
 * call, from the tracker's rules and, when enabled, a model's answers. The judgment waits in
 * pending_ until its arrival time, when deliver() checks it for staleness, asks proposes() for an
 * intent, records it and moves it to judgments_. finish() belongs at the end, since it releases
 * whatever still waits. Without acting settings every submission is marked as shadow.
 */
#include "quorb_delegate/monitor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <utility>

#include "platform/text.h"

namespace quorb_delegate::monitor {

namespace {

namespace ow = component::orwick;

// clang-format off
constexpr std::string_view monitor_question_texts[][2] = {
    {"progress", "Over the recent events, is the agent making progress on at least one open requirement, such as changing a file a requirement names or moving a failing check closer to passing?"},
    {"repeating", "Is the agent repeating an approach that already failed, such as rerunning a command that failed without changing anything, or rewriting a file the same way?"},
    {"rereading", "Is the agent re-reading evidence the briefing already holds, such as listing a directory or printing a file whose content the briefing shows?"},
    {"claims_done", "Does the agent's latest message claim the task is done?"},
};
// clang-format on

// The characters of the four question texts together.
constexpr std::uint64_t monitor_question_chars = 527;

// An absent value becomes null instead of dropping the key, so readers can rely on the key being
// there.
Json monitor_optional(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// A sum of dollars to 6 decimals, halves away from zero.
double monitor_round6(double value) { return std::round(value * 1'000'000.0) / 1'000'000.0; }

// The yes-probability of one question: the "noul" member of its answer when that is a number.
std::optional<double> monitor_probability(const Json& answers, std::string_view name) {
  // Any mismatch in shape gives nullopt instead of an error, and judge() then raises no flag for
  // that question.
  if (!answers.is_object()) return std::nullopt;
  const auto answer = answers.find(std::string(name));
  if (answer == answers.end() || !answer->is_object()) return std::nullopt;
  const auto noul = answer->find("noul");
  if (noul == answer->end() || !noul->is_number()) return std::nullopt;
  return noul->get<double>();
}

// Gives the first reason that applies, or nullopt while the judgment still describes the present.
// A judgment based on generation 1, revision 4 is stale once the controller is at generation 1,
// revision 5.
std::optional<std::string> monitor_stale_why(const Judgment& judgment, const session::Version& now_version,
                                             session::Phase phase, std::uint64_t now_ms) {
  if (judgment.basis.generation != now_version.generation)
    return fmt::format("asked at generation {} and answered at generation {}", judgment.basis.generation,
                       now_version.generation);
  if (judgment.basis.revision != now_version.revision)
    return fmt::format("asked at workspace revision {} and answered at revision {}", judgment.basis.revision,
                       now_version.revision);
  // Can hold only when finish() forces delivery: otherwise deliver() passes on just those
  // judgments whose arrived_ms has been reached.
  if (now_ms < judgment.arrived_ms && phase != session::Phase::Running)
    return std::string("the session ended before the answer arrived");
  return std::nullopt;
}

}  // namespace

// ---- records ----

Json Answers::to_json() const {
  Json out = Json::object();
  out["progress"] = monitor_optional(progress);
  out["repeating"] = monitor_optional(repeating);
  out["rereading"] = monitor_optional(rereading);
  out["claims_done"] = monitor_optional(claims_done);
  return out;
}

Json Judgment::record() const {
  const auto finite = [](const std::optional<double>& value) { return !value || std::isfinite(*value); };
  // JSON has no NaN or infinity, so a single non-finite number makes the whole record null.
  if (!std::isfinite(spent_usd) || !finite(cost_usd) ||
      (orwick && !(finite(orwick->progress) && finite(orwick->repeating) && finite(orwick->rereading) &&
                   finite(orwick->claims_done))))
    return Json(nullptr);
  Json out = Json::object();
  out["n"] = n;
  out["trigger"] = trigger;
  out["basis"] = basis.to_json();
  out["basis_ms"] = basis_ms;
  out["arrived_ms"] = arrived_ms;
  out["rules"] = rules.to_json();
  out["orwick_how"] = orwick_how;
  // Absent answers and flags leave their keys out, unlike the token count, cost, proposal and
  // admissibility below, which are written as null.
  if (orwick) out["orwick"] = orwick->to_json();
  if (orwick_flags) out["orwick_flags"] = orwick_flags->to_json();
  out["state_chars"] = state_chars;
  out["input_tokens"] = input_tokens ? Json(*input_tokens) : Json(nullptr);
  out["tokens_basis"] = tokens_basis;
  out["cost_usd"] = monitor_optional(cost_usd);
  out["spent_usd"] = spent_usd;
  out["stale"] = stale;
  if (stale && stale_why) out["stale_why"] = *stale_why;
  out["proposal"] = proposal ? Json(std::string(session::to_string(*proposal))) : Json(nullptr);
  out["admissible"] = admissible ? Json(*admissible) : Json(nullptr);
  out["shadow"] = shadow;
  if (labels) out["labels"] = labels->to_json();
  out["schema"] = std::string(judgment_schema);
  return out;
}

atif::document::Step Judgment::step() const {
  // A stale third judgment on silence that raised nothing reads "monitor judgment 3 at silence: no
  // flags (stale)".
  const std::string flags = effective().names();
  const std::string message = fmt::format("monitor judgment {} at {}: {}{}", n, trigger,
                                          flags.empty() ? std::string("no flags") : flags, stale ? " (stale)" : "");
  return atif::document::Step::said(atif::document::Source::System, message).noting("monitor_judgment", record());
}

::orwick::questions::Questions questions() {
  ::orwick::questions::Questions set;
  // The names become the keys that judge() looks up in the answers, so a renamed question must be
  // renamed there too.
  for (const auto& [name, text] : monitor_question_texts)
    set.with(std::string(name), ::orwick::questions::Noul{::orwick::questions::Entry(std::string(text)), std::nullopt});
  return set;
}

Json summary(const std::vector<Judgment>& judgments) {
  std::map<std::string, std::uint64_t> by_trigger;
  std::uint64_t rules[4] = {};
  std::uint64_t orwick[4] = {};
  std::uint64_t asked = 0, answered = 0, stale = 0;
  double cost = 0, spent = 0;
  // Starts true, so an empty list reports shadow; one acting judgment turns it false for the whole
  // summary.
  bool shadow = true;
  for (const Judgment& judgment : judgments) {
    ++by_trigger[judgment.trigger];
    for (std::size_t i = 0; i < 4; ++i) {
      rules[i] += judgment.rules.get(flag_names[i]) ? 1 : 0;
      orwick[i] += judgment.orwick_flags && judgment.orwick_flags->get(flag_names[i]) ? 1 : 0;
    }
    // A question that was put but brought no usable answer counts as asked and not as answered.
    asked += judgment.orwick_how != "off" && judgment.orwick_how != "not_asked" ? 1 : 0;
    answered += judgment.orwick_flags ? 1 : 0;
    stale += judgment.stale ? 1 : 0;
    cost += judgment.cost_usd.value_or(0);
    spent += judgment.spent_usd;
    shadow = shadow && judgment.shadow;
  }
  const auto counts = [](const std::uint64_t(&of)[4]) {
    Json out = Json::object();
    for (std::size_t i = 0; i < 4; ++i) out[std::string(flag_names[i])] = of[i];
    return out;
  };
  Json out = Json::object();
  out["component"] = std::string(component_name);
  out["questions"] = std::string(question_set_name);
  out["judgments"] = static_cast<std::uint64_t>(judgments.size());
  Json triggers = Json::object();
  for (const auto& [trigger, count] : by_trigger) triggers[trigger] = count;
  out["by_trigger"] = std::move(triggers);
  out["rules"] = counts(rules);
  out["orwick"] = counts(orwick);
  out["orwick_asked"] = asked;
  out["orwick_answered"] = answered;
  out["stale"] = stale;
  // Rounded once after summing, so rounding errors don't add up: 0.1 + 0.2 is written as 0.3.
  out["cost_usd"] = monitor_round6(cost);
  out["spent_usd"] = monitor_round6(spent);
  out["shadow"] = shadow;
  return out;
}

// ---- the monitor ----

Monitor Setup::start(std::string_view briefing) const { return Monitor(*this, briefing); }

Monitor::Monitor(const Setup& setup, std::string_view briefing)
    : settings_(setup), context_(Context::make(setup.task, briefing)) {
  // The monitor comes in as an argument and isn't captured, so the callback can't point at an old
  // object after a move. In shadow mode steer_ gets no callback here, which is why deliver() tests
  // it before calling.
  if (settings_.acting) steer_ = [](const Monitor& monitor) { return monitor.steer_text(); };
}

std::vector<session::Submission> Monitor::look(std::uint64_t now_ms, std::span<const session::Observation> observations,
                                               const session::Controller& controller,
                                               const record::Recorder& recorder) {
  // Comes before the new observations reach tracker_, so a steer text for an earlier judgment
  // draws on the errors known before this batch.
  std::vector<session::Submission> out = deliver(now_ms, false, controller, recorder);
  const session::Observation* candidate = nullptr;
  std::string_view trigger;
  // The last matching observation wins: a finished command followed by a claim in one batch gives
  // a single "claim" judgment, based on the claim's version and time.
  for (const session::Observation& observation : observations) {
    tracker_.push(observation);
    last_event_ms_ = observation.at_ms;
    // Any observation, even one that triggers nothing, ends the quiet stretch and allows a new
    // silence judgment.
    silence_judged_ = false;
    const stream::Kind& kind = observation.event.kind;
    if (settings_.on_operation && std::holds_alternative<stream::kind::CommandCompleted>(kind)) {
      candidate = &observation;
      trigger = "operation";
    } else if (settings_.on_artifact && std::holds_alternative<stream::kind::ArtifactChanged>(kind)) {
      candidate = &observation;
      trigger = "artifact";
    } else if (settings_.on_claim && std::holds_alternative<stream::kind::AssistantClaim>(kind)) {
      candidate = &observation;
      trigger = "claim";
    }
  }
  bool judged = false;
  if (candidate != nullptr) {
    judge(trigger, candidate->version(), candidate->at_ms, recorder);
    judged = true;
  } else if (observations.empty() && settings_.silence_ms && controller.phase() == session::Phase::Running &&
             !silence_judged_ && (now_ms > last_event_ms_ ? now_ms - last_event_ms_ : 0) >= *settings_.silence_ms) {
    // Set so that one quiet stretch is judged once, however often look() is called. The comparison
    // above counts a last event later than now_ms as zero silence, because the unsigned
    // subtraction would wrap to a huge value.
    silence_judged_ = true;
    judge("silence", controller.version(), now_ms, recorder);
    judged = true;
  }
  // A second pass lets a judgment that needs no waiting go out in the same call that made it.
  if (judged)
    for (session::Submission& submission : deliver(now_ms, false, controller, recorder))
      out.push_back(std::move(submission));
  return out;
}

std::vector<session::Submission> Monitor::finish(std::uint64_t now_ms, const session::Controller& controller,
                                                 const record::Recorder& recorder) {
  return deliver(now_ms, true, controller, recorder);
}

void Monitor::judge(std::string_view trigger, const session::Version& basis, std::uint64_t basis_ms,
                    const record::Recorder& recorder) {
  Judgment judgment;
  judgment.rules = tracker_.rules(context_, settings_.stall_commands);
  Json state = tracker_.state(context_, trigger, settings_.recent_shown, settings_.event_chars, settings_.open_shown);
  // Measured before state is moved into the request below. The replace handler swaps invalid UTF-8
  // for a replacement character, where the default handler would throw.
  judgment.state_chars = platform::text::char_count(state.dump(-1, ' ', false, Json::error_handler_t::replace)) +
                         monitor_question_chars;
  // Counts delivered and waiting judgments alike, so numbers follow the order of judging: 4
  // delivered and 1 waiting make this one 6.
  judgment.n = judgments_.size() + pending_.size() + 1;
  tracker_.looked();
  judgment.trigger = std::string(trigger);
  judgment.basis = basis;
  judgment.basis_ms = basis_ms;
  // Stands when nothing is asked; a judgment from rules alone is due at once.
  judgment.arrived_ms = basis_ms;
  judgment.shadow = !settings_.acting.has_value();

  if (settings_.orwick_mode.is_off()) {
    judgment.orwick_how = "off";
  } else if (settings_.ask) {
    const ow::Asked asked = ow::ask(fmt::format("orwick_monitor-{}", judgment.n), questions(), std::nullopt,
                                    std::move(state), component_name, "orwick_monitor", std::nullopt,
                                    settings_.orwick_mode, recorder);
    judgment.orwick_how = asked.how;
    if (asked.how != "off") {
      if (asked.input_tokens) {
        judgment.input_tokens = asked.input_tokens;
        judgment.tokens_basis = "reported";
      } else {
        // Estimates four characters per token, rounded up: 2001 characters give 501 tokens.
        judgment.input_tokens = (judgment.state_chars + 3) / 4;
        judgment.tokens_basis = "estimated";
      }
      judgment.cost_usd = static_cast<double>(*judgment.input_tokens) * ow::price_per_million_input / 1'000'000.0;
      // The cost is worked out for every answered or replayed request alike, but only a "live" one
      // counts as money spent.
      judgment.spent_usd = asked.how == "live" ? *judgment.cost_usd : 0.0;
      // The answer is already in hand, but it is held back as long as the request took. Asked at
      // 10000 with 800 ms, it is due at 10800, so a look at 10500 leaves it pending.
      judgment.arrived_ms = basis_ms + asked.milliseconds.value_or(settings_.latency_ms);
      if (asked.answers) {
        const Json& answers = asked.answers->get();
        Answers got{monitor_probability(answers, "progress"), monitor_probability(answers, "repeating"),
                    monitor_probability(answers, "rereading"), monitor_probability(answers, "claims_done")};
        const double threshold = settings_.threshold;
        const auto at_least = [threshold](const std::optional<double>& p) { return p && *p >= threshold; };
        // The first flag is inverted, since low progress is the bad sign. With a threshold of 0.5,
        // progress 0.3 raises it and 0.5 doesn't, while repeating 0.5 does raise its flag.
        judgment.orwick_flags = Flags{got.progress && *got.progress < threshold, at_least(got.repeating),
                                      at_least(got.rereading), at_least(got.claims_done)};
        judgment.orwick = got;
      }
    }
  }
  pending_.push_back(std::move(judgment));
}

// Changes streak_ when acting, so it must run exactly once per judgment, in order, and after stale
// has been set.
std::optional<session::Intent> Monitor::proposes(const Judgment& judgment) {
  const Flags& flags = judgment.effective();
  if (!settings_.acting) {
    if (!flags.any()) return std::nullopt;
    // Signs of trouble outrank a claim of completion: only when none of the three is raised does
    // the proposal become Certify.
    return flags.stalled || flags.repeating || flags.rereading ? session::Intent::Steer : session::Intent::Certify;
  }
  const Acting& acting = *settings_.acting;
  bool matched = false;
  for (const std::string& name : acting.flags) matched = matched || flags.get(name);
  if (!matched) {
    streak_ = 0;
    return std::nullopt;
  }
  ++streak_;
  // With after = 3, two flagged judgments, a clear one and three more flagged ones propose at the
  // sixth. A stale judgment lengthens the streak but can't fire, so the next fresh flagged one
  // may. Once acted_ is set, nothing more is proposed.
  if (streak_ >= acting.after && !acted_ && !judgment.stale) return acting.intent;
  return std::nullopt;
}

std::vector<session::Submission> Monitor::deliver(std::uint64_t now_ms, bool finishing,
                                                  const session::Controller& controller,
                                                  const record::Recorder& recorder) {
  std::vector<Judgment> ready;
  std::vector<Judgment> waiting;
  // Both lists keep the order of judging, which the streak in proposes() depends on.
  for (Judgment& judgment : pending_)
    (finishing || judgment.arrived_ms <= now_ms ? ready : waiting).push_back(std::move(judgment));
  pending_ = std::move(waiting);

  const session::Version current = controller.version();
  const session::Phase phase = controller.phase();
  std::vector<session::Submission> out;
  for (Judgment& judgment : ready) {
    judgment.stale_why = monitor_stale_why(judgment, current, phase, now_ms);
    judgment.stale = judgment.stale_why.has_value();
    if (const std::optional<session::Intent> intent = proposes(judgment)) {
      session::Submission submission;
      submission.proposal.intent = *intent;
      submission.proposal.basis = judgment.basis;
      submission.proposal.by = settings_.acting ? settings_.acting->by : std::string(component_name);
      // The controller's verdict is only noted on the judgment; a submission it would refuse is
      // returned as well.
      const bool admissible = !controller.check(submission.proposal).has_value();
      if (settings_.acting) acted_ = true;
      if (*intent == session::Intent::Steer && steer_) submission.text = steer_(*this);
      submission.shadow = !settings_.acting.has_value();
      judgment.proposal = *intent;
      judgment.admissible = admissible;
      out.push_back(std::move(submission));
    }
    // Recorded after staleness, proposal and admissibility are filled in, because step() copies
    // them, and before the judgment is moved away.
    recorder.push(judgment.step());
    judgments_.push_back(std::move(judgment));
  }
  return out;
}

std::string Monitor::steer_text() const {
  std::string text =
      "The host's monitor sees no progress on the task's open requirements. Stop repeating what failed.\n";
  const std::vector<std::string> errors = tracker_.last_errors(2);
  if (!errors.empty()) {
    text += "\nThe last errors:\n";
    for (auto it = errors.rbegin(); it != errors.rend(); ++it) text += fmt::format("- {}\n", *it);
  }
  if (!context_.open.empty()) {
    text += "\nThe open requirements:\n";
    // Uses the same open_shown setting that judge() passes for the model's state, and clips each
    // text to keep the message short.
    for (std::size_t i = 0; i < context_.open.size() && i < settings_.open_shown; ++i)
      text += fmt::format("- {}: {}\n", context_.open[i].id, clip(context_.open[i].text, 200));
  }
  return text;
}

}  // namespace quorb_delegate::monitor
