#pragma once
// One delegated turn of an outside agent's command line.
//
// `Turns` is the runner that repository mode's lean stages hand their `Cli` to:
// each `execute_watched` raises the turn counter, writes the briefing file
// ("delegate-{n}.briefing.md", 0600, a link at its path refused), takes the
// turn's time from the episode deadline, writes the system prompt, prints two
// progress lines, drives the agent's session under the turn's controls with the
// host deadline at the granted time (the job's own time-out 5 s later), stops
// whatever process is left and keeps the session record in the `Cli`'s control
// (with the monitor's summary under "monitor" when the control sets one up).
// A turn that fails before its session exists reports a harness status and
// records nothing.
//
// `Tee` is the watcher of a turn: it hands every observed event to the caller's
// sink, then asks the inner watcher (the monitor, when the control sets one up).
//
// A turn runs on its caller's thread from start to end; one `Cli` runs one turn
// at a time.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorb_delegate/adapter.h"
#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/session/controller.h"

namespace quorb_delegate::delegate {

class Tee final : public session::Watch {
 public:
  Tee(EventSink sink, session::Watch* inner) : sink_(std::move(sink)), inner_(inner) {}

  std::vector<session::Submission> look(std::uint64_t now_ms, std::span<const session::Observation> observations,
                                        const session::Controller& controller,
                                        const record::Recorder& recorder) override;
  std::vector<session::Submission> finish(std::uint64_t now_ms, const session::Controller& controller,
                                          const record::Recorder& recorder) override;

 private:
  EventSink sink_;
  session::Watch* inner_;
};

// "no {program} binary: set {variable} or put it on PATH".
std::string missing_program(Agent agent);

class Turns final : public Runner {
 public:
  // `wrap` changes each command before it starts (empty: unchanged); `clock` is
  // the session's clock (tests give a manual one).
  explicit Turns(adapter::Wrap wrap = {}, std::shared_ptr<platform::clock::Clock> clock = platform::clock::system())
      : wrap_(std::move(wrap)), clock_(std::move(clock)) {}

  Report execute_watched(Cli& cli, const Briefing& prompt, const std::optional<std::string>& resume,
                         const EventSink& on_event, const CancelCheck& cancelled) override;

 private:
  adapter::Wrap wrap_;
  std::shared_ptr<platform::clock::Clock> clock_;
};

}  // namespace quorb_delegate::delegate
