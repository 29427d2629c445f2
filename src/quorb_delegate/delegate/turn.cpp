// One delegated turn: its files, its time, its session and its record.
#include "quorb_delegate/delegate/turn.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

#include "platform/text.h"
#include "quorb_delegate/monitor.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/say.h"
#include "quorb_delegate/session/drive.h"

namespace quorb_delegate::delegate {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t turn_tick_ms = 50;
constexpr auto turn_job_margin = std::chrono::seconds(5);
constexpr std::uint64_t turn_day_seconds = 86'400;

// Wraps a message as a harness status in an otherwise empty report, the shape in which each early
// return of execute_watched hands back its failure.
Report turn_failed(std::string text) {
  Report report;
  report.status = Status::harness(std::move(text));
  return report;
}

// Tests against the largest value less the margin before adding, because the sum of two signed
// counts could otherwise overflow. A grant of 60 s gives 65 s, and a grant within 5 s of the
// largest value gives the largest value.
std::chrono::nanoseconds turn_job_timeout(std::chrono::nanoseconds granted) {
  constexpr auto largest = std::chrono::nanoseconds::max();
  if (granted > largest - std::chrono::duration_cast<std::chrono::nanoseconds>(turn_job_margin)) return largest;
  return granted + turn_job_margin;
}

}  // namespace

std::vector<session::Submission> Tee::look(std::uint64_t now_ms, std::span<const session::Observation> observations,
                                           const session::Controller& controller, const record::Recorder& recorder) {
  // The sink sees the whole batch before the inner watcher is asked, so a caller has every event
  // by the time a submission answers it. An empty sink is skipped.
  if (sink_) {
    for (const auto& observation : observations) sink_(observation.event);
  }
  // Without an inner watcher the turn is only observed and nothing is submitted. The pointer is
  // not owned, so the inner watcher must outlive the Tee.
  if (!inner_) return {};
  return inner_->look(now_ms, observations, controller, recorder);
}

std::vector<session::Submission> Tee::finish(std::uint64_t now_ms, const session::Controller& controller,
                                             const record::Recorder& recorder) {
  if (!inner_) return {};
  return inner_->finish(now_ms, controller, recorder);
}

std::string missing_program(Agent agent) {
  switch (agent) {
    case Agent::Claude: return "no claude binary: set QUORB_ONE_CLAUDE_BIN or put it on PATH";
    case Agent::Codex: return "no codex binary: set QUORB_ONE_CODEX_BIN or put it on PATH";
    case Agent::Dravenhal: return "no dravenhal binary: set QUORB_ONE_DRAVENHAL_BIN or put it on PATH";
    case Agent::OpenCode: return "no opencode binary: set QUORB_ONE_OPENCODE_BIN or put it on PATH";
  }
  return "no claude binary: set QUORB_ONE_CLAUDE_BIN or put it on PATH";
}

Report Turns::execute_watched(Cli& cli, const Briefing& prompt, const std::optional<std::string>& resume,
                              const EventSink& on_event, const CancelCheck& cancelled) {
  // The counter rises before any check, so a turn that fails early still uses up its number.
  ++cli.run;
  const TurnNames names = cli.names();
  const std::filesystem::path briefing_path = cli.folder / names.briefing;
  if (!cli.program) return turn_failed(missing_program(cli.agent));
  // Clears the time of the previous turn, so that a failure in the next steps doesn't leave an old
  // grant standing in the Cli.
  cli.granted.reset();
  if (cli.observer) {
    if (auto seen = cli.observer(); !seen) return turn_failed(seen.error());
  }
  // Time is asked for before anything is written, so a turn refused for lack of time leaves no
  // briefing file. The third run asks under the label "delegate-3".
  const auto granted = cli.deadline.grant(fmt::format("delegate-{}", cli.run), cli.requested);
  if (!granted) return turn_failed("the episode deadline left no time to dispatch");
  cli.granted = *granted;
  if (auto written = record::write_atomic(briefing_path, prompt.text); !written) return turn_failed(written.error());
  if (auto prepared = cli.prepare(); !prepared) return turn_failed(prepared.error());

  const auto capabilities = session::Capabilities::of(cli.agent);
  // The cast drops the fraction, so 90.9 s is shown as 90 s. A grant of 86,400 s or more leaves
  // the time out of the line.
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*granted).count());
  say::line(say::step_line(
      "delegate", fmt::format("{} ({}) takes over with a {}-character briefing{}", capabilities.adapter, cli.model,
                              say::count(prompt.chars()),
                              seconds < turn_day_seconds ? fmt::format(" and {} s to finish", seconds) : "")));
  say::line(say::step_line("delegate", fmt::format("writing its output to {}/{}", cli.folder_text, names.stream)));

  // Works on a copy: the deadline and tick set next replace whatever the caller's controls held,
  // while the other controls stay as given.
  session::Controls controls = cli.control.controls.value_or(session::Controls{});
  controls.deadline_ms = deadline::whole_ms(*granted);
  controls.tick_ms = turn_tick_ms;
  const record::Recorder recorder = cli.control.recorder ? *cli.control.recorder : record::Recorder();

  // Cuts the suffix by length alone, so "delegate-2.briefing.md" becomes "delegate-2". The name
  // must end in exactly this suffix, and a change to either has to be made to both.
  std::string stem = names.briefing;
  stem.resize(stem.size() - std::string_view(".briefing.md").size());
  adapter::CliSession session(cli, *cli.program, wrap_, std::move(stem), clock_);
  session.timeout = turn_job_timeout(*granted);
  session.steerable = controls.steer.has_value();
  session.resume_id = resume;

  // Declared before the Tee, which keeps a plain pointer into it, and read again for the summary
  // after the drive.
  std::optional<monitor::Monitor> watcher;
  if (cli.control.monitor) watcher.emplace(*cli.control.monitor, prompt.text);
  Tee tee(on_event, watcher ? &*watcher : nullptr);
  session::DriveOptions options;
  options.cancelled = cancelled;
  auto driven = session::drive_watched(&tee, session::virtual_time(), session, prompt, controls, recorder, options);
  session.shutdown();
  // The record is taken while the driven result is still whole; its report is moved out only in
  // the return.
  Json record = driven.record();
  if (watcher) record["monitor"] = monitor::summary(watcher->judgments());
  cli.control.last_record = platform::json::Box(std::move(record));
  return std::move(driven.report);
}

}  // namespace quorb_delegate::delegate
