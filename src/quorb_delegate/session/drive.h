#pragma once
// The driving loop of one delegated turn's agent session.
//
// `drive_watched` launches the agent through its command-line session, then runs
// iterations on a session clock of its own (0 at the launch, one tick per
// iteration): each advances the session to the clock, takes in the events it
// produced as observations (each recorded in the run record), lets the watcher
// look, evaluates the steer and stop rules and the host deadline, and performs
// what the controller admits: a steer, a stop, once a resume. Every control
// action, done, failed or refused, is an invocation of "exec.control" in the run
// record and an `Action` in the result. The drive ends when the agent's process is
// gone, after a stop that is not followed by a resume, when the iterations run out
// or when the caller's cancel check says so; it never fails as a whole.
//
// The session clock is read off the session's clock, so a test clock makes a
// 30-minute quiet stop take no real time. Everything runs on the caller's thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atif/document.h"
#include "quorb_delegate/adapter.h"
#include "quorb_delegate/delegate/briefing.h"
#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/session/controller.h"

namespace quorb_delegate::session {

// The result of one drive.
struct Driven {
  delegate::Report report;
  std::vector<stream::Event> events;
  std::vector<Action> actions;
  std::vector<StopAck> stops;
  std::vector<Transition> transitions;
  std::vector<Refusal> refusals;
  std::vector<ShadowNote> notes;
  std::optional<std::string> session_id;
  std::optional<std::string> stopped_by;  // a watcher's name, "stop rule" or "host deadline"
  std::uint64_t elapsed_ms = 0;

  // The session record: {"session_id", "events" (the tally), "actions", "stops",
  // "transitions", "refusals", "shadow", "shadow_admissible", "stopped_by",
  // "status", "elapsed_ms"}.
  Json record() const;
};

// The outcome of one control action: "done", "failed" or "refused", and a detail.
struct Outcome {
  std::string word;
  std::string detail;

  static Outcome done(std::string detail) { return {"done", std::move(detail)}; }
  static Outcome failed(std::string detail) { return {"failed", std::move(detail)}; }
};

// What an adapter can do, fixed by its agent.
struct Capabilities {
  std::string_view adapter;  // "claude-code", "codex", "dravenhal", "opencode"
  bool start = true;
  bool observe = true;
  bool stop = true;
  bool resume = true;
  bool steer = true;

  static Capabilities of(delegate::Agent agent);
};

// Called with each clock reading; returns once the iteration may go on.
using TickHook = std::function<void(std::uint64_t now_ms)>;

// A tick hook that returns at once: the delegated turn's.
TickHook virtual_time();

// Records one control action in the run record and appends it to `actions`.
void act(const record::Recorder& recorder, std::vector<Action>& actions, std::uint64_t at_ms, Capability capability,
         Outcome outcome);

// ("refused", "the {adapter} adapter has not demonstrated {capability}").
Outcome refusal(Capability capability, std::string_view adapter);

// The trajectory step of one observation: "executor event {seq}: {kind}", with
// the observation's record under "executor_event".
atif::document::Step observation_step(std::string_view adapter, const Observation& observation);

// How many iterations a drive may run: `base`, plus those that reach the host
// deadline (`deadline_ms` / tick), so a long grant is never cut short by the cap.
std::uint64_t iteration_cap(const Controls& controls, std::uint64_t base = 1'000'000);

struct DriveOptions {
  // Asked every iteration; true ends the drive at once.
  delegate::CancelCheck cancelled;
  // The iterations a drive runs beyond the host deadline's.
  std::uint64_t base_iterations = 1'000'000;
};

Driven drive_watched(Watch* watch, const TickHook& tick, adapter::CliSession& session,
                     const delegate::Briefing& briefing, const Controls& controls, const record::Recorder& recorder,
                     const DriveOptions& options = {});

}  // namespace quorb_delegate::session
