// The driving loop of an agent session: launch, iterations, steer, stop, resume,
// the end, and the session record.
#include "quorb_delegate/session/drive.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/text.h"

namespace quorb_delegate::session {

namespace {

// A stop waiting for the end of the iteration. It holds the reason's text and kind
// apart, not a StopReason: with one inside this optional, GCC 12's release build
// warns that the reason may be used uninitialised.
struct PendingStop {
  std::string reason;
  // The version the decision was based on; `stop` passes it to `admit`, which turns the stop down
  // when the session has moved past it.
  Version basis;
  // Set only for a watcher's stop. A rule or deadline stop leaves it empty, and `stop` then
  // derives the name from `kind`.
  std::optional<std::string> proposer;
  StopReason::Kind kind = StopReason::Kind::Rule;
};

// The state of one drive.
class Drive {
 public:
  // Apart from the watch pointer, the arguments are kept as references, so they must outlive the
  // drive. A tick of 0 is raised to 1, since otherwise the clock would stand still and the
  // deadline would never come nearer.
  Drive(Watch* watch, const TickHook& tick, adapter::CliSession& session, const delegate::Briefing& briefing,
        const Controls& controls, const record::Recorder& recorder, const DriveOptions& options)
      : watch_(watch),
        tick_hook_(tick),
        session_(session),
        briefing_(briefing),
        controls_(controls),
        recorder_(recorder),
        options_(options),
        can_(Capabilities::of(session.cli().agent)),
        tick_(std::max<std::uint64_t>(controls.tick_ms, 1)) {}

  Driven run();

 private:
  bool start();
  bool iterate();
  void take_events(std::vector<Observation>& observations);
  void evaluate_rules(const std::vector<Observation>& observations);
  void look(const std::vector<Observation>& observations);
  void steer(std::string_view text, const Proposal& proposal, std::string done_detail);
  bool stop(const PendingStop& pending);
  bool resume();
  void finish();
  Driven result();
  // Stamps the action with the current clock, which is still 0 during `start`.
  void record_action(Capability capability, Outcome outcome) {
    act(recorder_, actions_, now_, capability, std::move(outcome));
  }

  Watch* watch_;
  const TickHook& tick_hook_;
  adapter::CliSession& session_;
  const delegate::Briefing& briefing_;
  const Controls& controls_;
  const record::Recorder& recorder_;
  const DriveOptions& options_;
  Capabilities can_;
  std::uint64_t tick_;

  Controller controller_;
  std::vector<Action> actions_;
  std::vector<stream::Event> events_;
  std::vector<StopAck> stops_;
  std::optional<std::string> stopped_by_;
  std::uint64_t now_ = 0;
  // Clock reading of the last iteration that took in at least one event, 0 until then, so silence
  // is at first measured from the launch.
  std::uint64_t last_activity_ = 0;
  bool live_ = false;
  // Set before the rule's message is sent, so a refused or failed steer uses the rule up as well.
  bool rule_steer_used_ = false;
  // Set only once a rule's stop has succeeded, so the rule can fire again after a refused or
  // failed one.
  bool stop_rule_used_ = false;
  bool resume_used_ = false;
  // This flag and the next keep a missing capability to a single refused action, although the loop
  // may run into it on each tick.
  bool observe_refused_ = false;
  bool stop_refused_ = false;
  // This iteration's pending decisions.
  std::optional<Version> rule_steer_;
  std::optional<Submission> steer_submission_;
  std::optional<PendingStop> stop_;
};

// Whole seconds: a quiet period of 1800000 ms reads "silent for 1800 s". Any other form of trigger
// gets the general sentence.
std::string drive_quiet_reason(const Trigger& rule) {
  if (const auto* quiet = std::get_if<Trigger::Quiet>(&rule.form)) {
    return fmt::format("the session was silent for {} s", quiet->ms / 1000);
  }
  return "a stop rule fired";
}

// Launches the agent or records why it could not. Each failure ends in one failed `Start` action
// and a false return, after which `run` skips the iterations and `finish`.
bool Drive::start() {
  std::optional<std::string> failure;
  if (!can_.start) {
    failure = refusal(Capability::Start, can_.adapter).detail;
  } else if (!session_.processes.empty()) {
    failure = "the session already started";
  } else {
    session_.started = session_.clock()->now();
    delegate::SessionArg argument;
    // A given resume id wins over everything else. Otherwise Claude is handed an id generated
    // here, known before any output, while the other agents start without one and the id is picked
    // up later through `session_.session_id()`.
    if (session_.resume_id) {
      argument = delegate::SessionArg::resume(*session_.resume_id);
      session_.identify(session_.resume_id);
    } else if (session_.cli().agent == delegate::Agent::Claude) {
      auto id = adapter::new_session_id();
      argument = delegate::SessionArg::fresh(id);
      session_.identify(std::move(id));
    } else {
      argument = delegate::SessionArg::fresh();
    }
    if (auto launched = session_.launch(argument, briefing_.text); !launched) {
      session_.harness_error = launched.error();
      failure = launched.error();
    }
  }
  if (failure) {
    record_action(Capability::Start, Outcome::failed(*failure));
    controller_.ended(0, "the session did not start");
    return false;
  }
  controller_.begin(0, "started");
  // May still be empty here; `identify` then changes nothing, and `iterate` asks again after each
  // advance.
  controller_.identify(session_.session_id());
  record_action(Capability::Start, Outcome::done(fmt::format("started on a {}-character briefing", briefing_.chars())));
  return true;
}

// Turns the session's waiting events into stamped observations, in order, and records each one.
// Without the observe capability the events stay in the session and the rules see only the passing
// of time.
void Drive::take_events(std::vector<Observation>& observations) {
  if (!can_.observe) {
    if (!observe_refused_) {
      observe_refused_ = true;
      record_action(Capability::Observe, refusal(Capability::Observe, can_.adapter));
    }
    return;
  }
  auto taken = std::move(session_.events);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the session
  // adds to it again.
  session_.events.clear();
  observations.reserve(taken.size());
  for (auto& event : taken) {
    observations.push_back(controller_.observe(now_, std::move(event)));
    recorder_.push(observation_step(can_.adapter, observations.back()));
  }
  // An iteration without events must not refresh this, or a quiet trigger could never fire.
  if (!observations.empty()) last_activity_ = now_;
}

void Drive::evaluate_rules(const std::vector<Observation>& observations) {
  // Tests both rules at one point of the session. The first firing in an iteration is kept with
  // the version of that moment: if events 4, 5 and 6 came in and a rule fires on 5, its basis has
  // seq 5.
  const auto moment = [&](const stream::Event* event, const Version& version) {
    if (controls_.steer && !rule_steer_used_ && !rule_steer_ &&
        controls_.steer->when.fires(event, now_, last_activity_)) {
      rule_steer_ = version;
    }
    if (controls_.stop_when && !stop_rule_used_ && !stop_ && controls_.stop_when->fires(event, now_, last_activity_)) {
      stop_ = PendingStop{drive_quiet_reason(*controls_.stop_when), version, std::nullopt, StopReason::Kind::Rule};
    }
  };
  for (const auto& observation : observations) moment(&observation.event, observation.version());
  // The extra test without an event lets time-based triggers fire in an iteration that brought
  // nothing. When events did arrive, `last_activity_` already equals `now_`, so the measured
  // silence is 0.
  moment(nullptr, controller_.version());
}

// Sorts the watcher's submissions: the first steer and the first stop are held for this iteration,
// and shadow ones, certify proposals and surplus ones are only noted. A stop rule that has already
// fired holds the stop slot, so a watcher's stop is then just a note.
void Drive::look(const std::vector<Observation>& observations) {
  if (!watch_) return;
  auto submissions = watch_->look(now_, observations, controller_, recorder_);
  for (auto& submission : submissions) {
    const Proposal& proposal = submission.proposal;
    if (submission.shadow) {
      controller_.note(now_, proposal);
    } else if (proposal.intent == Intent::Steer && !steer_submission_) {
      steer_submission_ = std::move(submission);
    } else if (proposal.intent == Intent::Stop && !stop_) {
      stop_ = PendingStop{fmt::format("{} proposed a stop", proposal.by), proposal.basis, proposal.by,
                          StopReason::Kind::Proposal};
    } else {
      controller_.note(now_, proposal);
    }
  }
}

// Three gates in order: capability, admission, delivery. A missing capability leaves only an
// action, whereas a stale proposal also leaves a `Refusal` in the controller.
void Drive::steer(std::string_view text, const Proposal& proposal, std::string done_detail) {
  if (!can_.steer) {
    record_action(Capability::Steer, refusal(Capability::Steer, can_.adapter));
    return;
  }
  if (auto admitted = controller_.admit(proposal); !admitted) {
    record_action(Capability::Steer, Outcome{"refused", fmt::format("stale: {}", admitted.error())});
    return;
  }
  if (auto sent = session_.steer(text); !sent) {
    record_action(Capability::Steer, Outcome::failed(sent.error()));
    return;
  }
  record_action(Capability::Steer, Outcome::done(std::move(done_detail)));
}

// Whether the iterations go on.
bool Drive::stop(const PendingStop& pending) {
  // This name goes into the proposal and, after a successful stop, into `stopped_by_`.
  const std::string proposer = pending.proposer                             ? *pending.proposer
                               : pending.kind == StopReason::Kind::Deadline ? "host deadline"
                                                                            : "stop rule";
  if (!can_.stop) {
    if (!stop_refused_) {
      stop_refused_ = true;
      record_action(Capability::Stop, refusal(Capability::Stop, can_.adapter));
    }
    // True because the agent was not stopped: the loop has to keep advancing it. The stale and
    // failed cases below return true for the same reason.
    return true;
  }
  if (auto admitted = controller_.admit(Proposal{Intent::Stop, pending.basis, proposer}); !admitted) {
    record_action(Capability::Stop, Outcome{"refused", fmt::format("stale: {}", admitted.error())});
    return true;
  }
  auto cleanup = session_.stop(StopReason{pending.kind, pending.reason}, now_);
  // A stop that reports success but leaves processes in the group counts as failed. The phase then
  // stays as it was, and a later iteration may try again.
  if (!cleanup || !cleanup->empty) {
    record_action(Capability::Stop, Outcome::failed(cleanup ? cleanup->text : cleanup.error()));
    return true;
  }
  record_action(Capability::Stop,
                Outcome::done(fmt::format("{}; {} pending cancelled; {}", pending.reason, 1, cleanup->text)));
  // Must come before `resume`, whose `begin` moves the phase back to Running; the transitions then
  // show the stop followed by the new start.
  controller_.stopped(now_, pending.reason);
  if (pending.kind == StopReason::Kind::Rule) stop_rule_used_ = true;
  stopped_by_ = proposer;
  stops_.push_back(StopAck{now_, pending.reason, 1, cleanup->text});
  return resume();
}

// After a successful stop: whether a resume sends the iterations on.
bool Drive::resume() {
  // False ends the iterations, as the agent's processes are gone by now.
  if (!controls_.resume || resume_used_) return false;
  // Marked before the checks, so an attempt that fails is not repeated.
  resume_used_ = true;
  const auto id = session_.session_id();
  if (!can_.resume) {
    record_action(Capability::Resume, refusal(Capability::Resume, can_.adapter));
    return false;
  }
  if (!session_.processes.empty() && session_.processes.back().live) {
    record_action(Capability::Resume, Outcome::failed("the session is still running"));
    return false;
  }
  if (!id) {
    record_action(Capability::Resume, Outcome::failed("the session never reported an ID to resume"));
    return false;
  }
  // Clears what the stopped run left in the session, so that the resumed one does not begin with
  // its timeout, stop reason or transport failure.
  session_.timed_out = false;
  session_.stop_reason.reset();
  session_.transport_failure.reset();
  if (auto launched = session_.launch(delegate::SessionArg::resume(*id), *controls_.resume); !launched) {
    record_action(Capability::Resume, Outcome::failed(launched.error()));
    return false;
  }
  // Raises the generation, for example from 1 to 2, which sets versions seen before the stop apart
  // from those of the resumed run.
  controller_.begin(now_, "resumed");
  controller_.identify(id);
  record_action(Capability::Resume, Outcome::done(fmt::format("resumed session {}", *id)));
  return true;
}

// One iteration; whether the iterations go on.
bool Drive::iterate() {
  // Saturating addition: near the top of the range the clock stays at the maximum instead of
  // wrapping to a small value, which would put it back before the deadline.
  now_ = now_ > std::numeric_limits<std::uint64_t>::max() - tick_ ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now_ + tick_;
  live_ = session_.advance(now_);
  if (tick_hook_) tick_hook_(now_);
  controller_.identify(session_.session_id());

  std::vector<Observation> observations;
  take_events(observations);
  // Decisions last one iteration; what was not carried out last time must be decided anew on fresh
  // observations.
  rule_steer_.reset();
  steer_submission_.reset();
  stop_.reset();
  // Rules go before the watcher, which gives a rule's stop precedence over a proposed one.
  evaluate_rules(observations);
  look(observations);
  // The events are moved out only now, because the rules and the watcher read them through
  // `observations`.
  for (auto& observation : observations) events_.push_back(std::move(observation.event));

  // Comes after the look, so the watcher sees the last events before the phase becomes Ended. The
  // `live_` tests below then drop pending steers and stops.
  if (!live_) controller_.ended(now_, "the session ended");
  if (steer_submission_ && live_) {
    const std::string text = steer_submission_->text.value_or("");
    steer(text, steer_submission_->proposal,
          fmt::format("{} sent a {}-character message", steer_submission_->proposal.by,
                      platform::text::char_count(text)));
  }
  // Replaces any stop already waiting and takes the current version as its basis. With a tick of
  // 1000 and a deadline of 2500 it first applies at 3000, the first clock reading not below the
  // deadline.
  if (live_ && now_ >= controls_.deadline_ms) {
    stop_ = PendingStop{fmt::format("the host deadline of {} ms passed", controls_.deadline_ms), controller_.version(),
                        std::nullopt, StopReason::Kind::Deadline};
  }
  if (rule_steer_ && live_) {
    rule_steer_used_ = true;
    const std::string& message = controls_.steer->message;
    steer(message, Proposal{Intent::Steer, *rule_steer_, "steer rule"},
          fmt::format("sent a {}-character message", platform::text::char_count(message)));
  }
  bool go_on = live_;
  // The stop comes last, so steers decided in the same iteration are tried while the agent still
  // runs.
  if (stop_ && live_) go_on = stop(*stop_);
  return go_on;
}

// Takes in events that reached the session after the last iteration collected its own, for
// instance during a stop. They continue the same seq, but no rule is tested on them.
void Drive::finish() {
  if (can_.observe) {
    auto taken = std::move(session_.events);
    session_.events.clear();
    for (auto& event : taken) {
      auto observation = controller_.observe(now_, std::move(event));
      recorder_.push(observation_step(can_.adapter, observation));
      events_.push_back(std::move(observation.event));
    }
  }
  if (watch_) {
    for (const auto& submission : watch_->finish(now_, controller_, recorder_)) {
      // Nothing can be acted on any more, so each submission is noted whether or not it was marked
      // as shadow.
      controller_.note(now_, submission.proposal);
    }
  }
  // Takes effect when the phase is still Running, as after a cancellation or when the iterations
  // run out; a stopped session stays Stopped.
  controller_.ended(now_, "the host loop ended");
}

// Moves the collected lists out, so it can be called only once per drive.
Driven Drive::result() {
  Driven out;
  out.report = session_.report();
  out.events = std::move(events_);
  out.actions = std::move(actions_);
  out.stops = std::move(stops_);
  out.transitions = controller_.transitions();
  out.refusals = controller_.refusals();
  out.notes = controller_.notes();
  out.session_id = session_.session_id();
  out.stopped_by = std::move(stopped_by_);
  out.elapsed_ms = now_;
  return out;
}

Driven Drive::run() {
  // The watcher's `finish` is not called for a session that never started, and the session id,
  // events, stops and elapsed time keep their defaults.
  if (!start()) {
    Driven out;
    out.report = session_.report();
    out.actions = std::move(actions_);
    out.transitions = controller_.transitions();
    out.refusals = controller_.refusals();
    out.notes = controller_.notes();
    return out;
  }
  const std::uint64_t cap = iteration_cap(controls_, options_.base_iterations);
  for (std::uint64_t iteration = 0; iteration < cap; ++iteration) {
    // Asked before the first iteration too, so a drive cancelled early may run none, although the
    // agent has been launched by then.
    if (options_.cancelled && options_.cancelled()) break;
    if (!iterate()) break;
  }
  finish();
  return result();
}

}  // namespace

Capabilities Capabilities::of(delegate::Agent agent) {
  // The flags follow the field order: start, observe, stop, resume, steer. Codex and OpenCode
  // therefore lack only steer, and Dravenhal can only be started.
  switch (agent) {
    case delegate::Agent::Claude: return {"claude-code", true, true, true, true, true};
    case delegate::Agent::Codex: return {"codex", true, true, true, true, false};
    case delegate::Agent::Dravenhal: return {"dravenhal", true, false, false, false, false};
    case delegate::Agent::OpenCode: return {"opencode", true, true, true, true, false};
  }
  // Reached only by a value outside the enumerators listed above.
  return {"claude-code", true, true, true, true, true};
}

TickHook virtual_time() {
  return [](std::uint64_t) {};
}

void act(const record::Recorder& recorder, std::vector<Action>& actions, std::uint64_t at_ms, Capability capability,
         Outcome outcome) {
  // Built once, on the first call, and shared by later calls.
  static const record::Implementation implementation = record::Implementation::make(
      "exec.control", "host session control",
      Json{{"version", 1}, {"capabilities", Json::array({"start", "observe", "stop", "resume", "steer"})}});
  auto start = record::Start::make("exec.control", implementation).named(std::string(to_string(capability)));
  start.effects = true;
  const std::string id = recorder.begin(start);
  Json output = Json::object();
  output["capability"] = to_string(capability);
  output["outcome"] = outcome.word;
  output["detail"] = outcome.detail;
  output["at_ms"] = at_ms;
  // Any word other than "done" and "refused" is recorded as failed.
  const record::Outcome recorded = outcome.word == "done"      ? record::Outcome::completed
                                   : outcome.word == "refused" ? record::Outcome::skipped
                                                               : record::Outcome::failed;
  recorder.end(id, record::Finish::make(recorded).output(std::move(output)).cost(record::Cost::none()));
  // The strings are moved only here, after the record has read them.
  actions.push_back(Action{at_ms, capability, std::move(outcome.word), std::move(outcome.detail)});
}

Outcome refusal(Capability capability, std::string_view adapter) {
  return {"refused", fmt::format("the {} adapter has not demonstrated {}", adapter, to_string(capability))};
}

atif::document::Step observation_step(std::string_view adapter, const Observation& observation) {
  return atif::document::Step::said(
             atif::document::Source::System,
             fmt::format("executor event {}: {}", observation.seq, stream::kind_name(observation.event.kind)))
      .noting("executor_event", observation.record(adapter));
}

std::uint64_t iteration_cap(const Controls& controls, std::uint64_t base) {
  // The same lower limit of 1 as in the `Drive` constructor, which also avoids a division by zero.
  // A deadline of 1800000 ms with a tick of 1000 gives 1800, and with the default base a cap of
  // 1001800. A sum that would overflow becomes the maximum instead.
  const std::uint64_t to_deadline = controls.deadline_ms / std::max<std::uint64_t>(controls.tick_ms, 1);
  return to_deadline > std::numeric_limits<std::uint64_t>::max() - base ? std::numeric_limits<std::uint64_t>::max()
                                                                        : to_deadline + base;
}

Json Driven::record() const {
  const auto list = [](const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
  };
  Json out = Json::object();
  out["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  out["events"] = stream::tally(events);
  out["actions"] = list(actions);
  out["stops"] = list(stops);
  out["transitions"] = list(transitions);
  out["refusals"] = list(refusals);
  // Counts all notes, including surplus and final submissions that were not marked as shadow; the
  // next entry counts those whose check passed.
  out["shadow"] = notes.size();
  out["shadow_admissible"] = static_cast<std::uint64_t>(
      std::count_if(notes.begin(), notes.end(), [](const ShadowNote& note) { return note.admitted; }));
  out["stopped_by"] = stopped_by ? Json(*stopped_by) : Json(nullptr);
  out["status"] = report.status.name();
  out["elapsed_ms"] = elapsed_ms;
  return out;
}

Driven drive_watched(Watch* watch, const TickHook& tick, adapter::CliSession& session,
                     const delegate::Briefing& briefing, const Controls& controls, const record::Recorder& recorder,
                     const DriveOptions& options) {
  // The temporary drive lives until `run` returns, within the lifetime of the arguments it refers
  // to, including defaulted options.
  return Drive(watch, tick, session, briefing, controls, recorder, options).run();
}

}  // namespace quorb_delegate::session
