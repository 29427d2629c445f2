// One delegated turn of an agent's command line as live supervised jobs.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/saturating.h"
#include "platform/text.h"
#include "quorb_delegate/adapter.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/say.h"
#include "supervise/job.h"

namespace quorb_delegate::adapter {

namespace {

// Runs an agent as a series of processes, of which the last in `processes` is the current one.
// Launching adds a process, advancing waits and pumps its output into the retainer, summary, watch
// and event list, and closing flushes what remains and stores how it ended. A process's `live`
// handle is moved out before it is stopped or awaited, so an empty handle means there is no job
// left to act on. The report comes last, since it consumes the retainers and turns the recorded
// failures into one status.
constexpr std::size_t notes_tail_chars = 4000;

std::uint64_t session_whole_ms(std::chrono::nanoseconds span) {
  // A zero or negative span gives 0; cast to unsigned, a negative count would become a huge one.
  // Fractions are dropped, so 1,999,999 ns is 1 ms.
  if (span.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

}  // namespace

stream::Format format_of(delegate::Agent agent) {
  switch (agent) {
    case delegate::Agent::Claude: return stream::Format::Claude;
    case delegate::Agent::OpenCode: return stream::Format::OpenCode;
    // Both agents fall through to the Codex format returned after the switch.
    case delegate::Agent::Codex:
    case delegate::Agent::Dravenhal: break;
  }
  return stream::Format::Codex;
}

// `started` reads the clock parameter before it is moved into `clock_`, which holds because
// `started` is declared earlier in the class. `cli` is kept by reference and must outlive the
// session.
CliSession::CliSession(const delegate::Cli& cli, std::string program, Wrap wrap, std::string stem,
                       std::shared_ptr<platform::clock::Clock> clock)
    : timeout(cli.requested),
      started(clock->now()),
      cli_(cli),
      program_(std::move(program)),
      wrap_(std::move(wrap)),
      stem_(std::move(stem)),
      clock_(std::move(clock)) {}

std::string CliSession::stream_name(std::uint64_t n) const {
  if (n < 2) return fmt::format("{}.stream.jsonl", stem_);
  return fmt::format("{}.resume-{}.stream.jsonl", stem_, n - 1);
}

std::uint64_t CliSession::elapsed_ms() const { return session_whole_ms(clock_->now() - started); }

std::expected<void, std::string> CliSession::launch(const delegate::SessionArg& session,
                                                    std::string_view first_message) {
  // Decides both how the command is built and how the first message is sent below, so the two must
  // agree.
  const bool stream_input = steerable && cli_.agent == delegate::Agent::Claude;
  auto command = cli_.live_command(program_, session, stream_input);
  if (wrap_) {
    auto wrapped = wrap_(std::move(command));
    if (!wrapped) return std::unexpected(wrapped.error());
    command = std::move(*wrapped);
  }
  // The sandbox is applied after the hook, so it receives the command as the hook left it. A
  // refusal from either returns before the stream file is touched.
  if (cli_.sandbox) {
    auto sandboxed = cli_.sandbox(std::move(command));
    if (!sandboxed) return std::unexpected(sandboxed.error());
    command = std::move(*sandboxed);
  }
  // The number counts the process about to be added. A launch that fails adds none, so the next
  // one uses the same name and empties that file again.
  const auto name = stream_name(processes.size() + 1);
  auto retainer = Retainer::create(cli_.folder / name, fmt::format("{}/{}", cli_.folder_text, name), stream_limit);
  auto job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(timeout);
  // Set after `within`, whose result replaces the whole limits object.
  job.limits.output = stream_limit;
  job.clock = clock_;
  auto live = job.start(true);
  if (!live) return std::unexpected(live.error().message());
  if (live->start_untold()) {
    // The run's sandbox could not be set up: the agent never ran, and what the
    // sandbox program said is the reason.
    const supervise::live::Stopped stopped = std::move(*live).wait();
    std::string why = fmt::format("the run's sandbox could not start {}: {}", program_,
                                  platform::text::trim_white_space(stopped.err.text));
    if (cli_.sandbox_unstarted) cli_.sandbox_unstarted(why);
    return std::unexpected(std::move(why));
  }

  // Starts out as success, so an empty first message counts as written.
  std::expected<void, supervise::Error> written;
  if (stream_input) {
    written = live->send(user_message(first_message));
  } else {
    if (!first_message.empty()) written = live->send(first_message);
    // Without stream input the agent gets its whole prompt followed by end of input. With it the
    // input stays open, so that `steer` can write more.
    live->close_input();
  }
  // The values are positional and follow the field order of `Process`; reordering its fields means
  // changing this list too. The message is sent before `live` is moved in here.
  Process process{delegate::SummaryReader::of(cli_.agent, cli_.model),
                  std::nullopt,
                  transport::Watch{},
                  std::move(*live),
                  tail::Normalizer::of(format_of(cli_.agent)),
                  std::move(retainer),
                  std::nullopt,
                  0,
                  false};
  // The stall time is copied at launch, so a later change of `stall` affects only processes
  // launched after it.
  process.watch.stall_ms = session_whole_ms(stall);
  processes.push_back(std::move(process));
  // A failed first write doesn't fail the launch: the process is already running and is kept, and
  // the error goes to the notes.
  if (!written) notes += fmt::format("writing the first message failed: {}\n", written.error().message());
  return {};
}

void CliSession::pump(const supervise::live::Delivery& delivery, std::uint64_t at) {
  if (processes.empty()) return;
  auto& process = processes.back();
  if (process.retainer) process.retainer->take(delivery);
  // The callback hands each raw line to the summary and the watch, while the normaliser returns
  // the events made from the delivery.
  auto made = process.normalizer.take(delivery, [&](std::string_view line) {
    process.summary.line(line);
    process.watch.line(line, at);
  });
  for (const auto& event : made) {
    if (const auto* started_event = std::get_if<stream::kind::SessionStarted>(&event.kind)) {
      // The first id wins: one set through `identify` or by an earlier event isn't replaced.
      if (started_event->session_id && !session_id_) session_id_ = started_event->session_id;
    }
    if (std::holds_alternative<stream::kind::SessionEnded>(event.kind)) {
      process.ended = true;
      process.ended_at = at;
    }
    // Remembered so that `close` can give a line to an end event it has to make up itself.
    process.last_line = event.line;
  }
  for (auto& event : made) events.push_back(std::move(event));
}

void CliSession::close(supervise::live::Stopped stopped, std::uint64_t at) {
  // The job's last delivery goes through the normal path first, so the reader holds all the output
  // before it is asked for an unfinished last line.
  pump(stopped.last, at);
  if (processes.empty()) return;
  auto& process = processes.back();
  std::vector<tail::Record> last;
  if (auto record = process.normalizer.reader().finish()) last.push_back(std::move(*record));
  auto made = process.normalizer.events(std::move(last), [&](std::string_view line) { process.summary.line(line); });
  // An agent other than Claude that reported no end gets one here, marked as failed unless the job
  // ended successfully. Its sequence number follows the last event made here, or the normaliser's
  // counter when there is none: after an event with seq 7 it is 8.
  if (cli_.agent != delegate::Agent::Claude && !process.ended) {
    const auto seq = made.empty() ? process.normalizer.counter() + 1 : made.back().seq + 1;
    made.push_back(stream::Event{seq, process.last_line, std::nullopt,
                                 stream::kind::SessionEnded{!stopped.ending.success(), std::nullopt}});
  }
  for (auto& event : made) events.push_back(std::move(event));
  const auto errors = stopped.err.marked();
  if (!platform::text::trim_white_space(errors).empty()) notes += errors;
  process.stopped = std::move(stopped);
}

std::expected<void, std::string> CliSession::steer(std::string_view text) {
  if (cli_.agent != delegate::Agent::Claude || !steerable) {
    return std::unexpected("this session was not launched to accept messages while it runs");
  }
  if (processes.empty()) return std::unexpected("no process is running");
  auto& process = processes.back();
  if (!process.live || !process.live->has_input()) return std::unexpected("the running process no longer reads input");
  if (auto sent = process.live->send(user_message(text)); !sent) return std::unexpected(sent.error().message());
  // A new message puts the agent back to work. With the old end still recorded, a later `advance`
  // would close its input.
  process.ended = false;
  process.ended_at.reset();
  return {};
}

bool CliSession::advance(std::uint64_t at) {
  const auto current_job = [this]() -> supervise::live::Live* {
    if (processes.empty() || !processes.back().live) return nullptr;
    return &*processes.back().live;
  };
  while (true) {
    auto* job = current_job();
    if (!job || job->finished()) break;
    const std::uint64_t elapsed = elapsed_ms();
    if (elapsed >= at) break;
    // Sleeps at most up to `at`: with `at` 1000 and 990 elapsed it sleeps 10 ms, with 900 elapsed
    // 20 ms. The short steps let the loop notice a job that finishes early.
    clock_->sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(at - elapsed, 20)));
  }
  auto* job = current_job();
  if (!job) return false;
  auto& process = processes.back();
  pump(job->take(), at);
  // An end seen by this call's pump has `ended_at` equal to `at`, so the input stays open until a
  // call with a later time. That leaves the caller a turn in which to steer: an end seen at 5000
  // closes the input at 5100, say.
  if (process.ended_at && *process.ended_at < at && job->has_input()) job->close_input();
  if (cli_.agent == delegate::Agent::Codex) {
    if (auto message = process.watch.expired(at)) {
      auto live = std::move(*process.live);
      // From here `job` points into an emptied optional, so this branch must return without using
      // it again.
      process.live.reset();
      say::line(say::step_line("delegate", fmt::format("stopped the session: {}", *message)));
      auto stopped = std::move(live).stop();
      close(std::move(stopped), at);
      transport_failure = *message;
      // Read after `close`, whose pump may have fed further lines to the watch.
      transport_progressed = processes.back().watch.progressed;
      return false;
    }
  }
  if (job->finished()) {
    auto live = std::move(*process.live);
    process.live.reset();
    close(std::move(live).wait(), at);
    return false;
  }
  return true;
}

std::expected<session::Cleanup, std::string> CliSession::stop(const session::StopReason& reason, std::uint64_t at) {
  if (processes.empty() || !processes.back().live) return std::unexpected("no process is running");
  auto& process = processes.back();
  auto live = std::move(*process.live);
  process.live.reset();
  // Output already waiting is pumped before the job is stopped; what comes during the stop arrives
  // in `stopped.last` and is handled by `close`.
  pump(live.take(), at);
  auto stopped = std::move(live).stop();
  const auto group = stopped.group.id();
  session::Cleanup cleanup;
  cleanup.empty = stopped.group_clear;
  // Built before `close`, which takes `stopped` by move.
  cleanup.text = fmt::format(
      "SIGTERM to {}, {}; the group was {} after cleanup",
      group ? fmt::format("process group {}", *group) : std::string("its process group"),
      stopped.graceful ? "which exited within the grace period" : "then SIGKILL after the grace period",
      cleanup.empty ? "empty" : "NOT empty");
  close(std::move(stopped), at);
  timed_out = reason.kind == session::StopReason::Kind::Deadline;
  stop_reason = reason.text;
  return cleanup;
}

void CliSession::shutdown() {
  for (auto& process : processes) {
    if (!process.live) continue;
    auto live = std::move(*process.live);
    process.live.reset();
    // Only the stopped record is stored. Its last delivery isn't pumped, so it adds no events or
    // notes.
    process.stopped = std::move(live).stop();
  }
}

std::vector<nlohmann::ordered_json> CliSession::stream_records() {
  std::vector<nlohmann::ordered_json> out;
  for (auto& process : processes) {
    if (!process.retainer) continue;
    auto retainer = std::move(*process.retainer);
    // Emptied so that a second call yields no record for this process. A retainer that gives no
    // record is skipped, so positions in the result needn't match process numbers.
    process.retainer.reset();
    if (auto record = std::move(retainer).finish()) out.push_back(std::move(*record));
  }
  return out;
}

delegate::Report CliSession::report() {
  delegate::Report out;
  out.elapsed_ms = elapsed_ms();
  auto records = stream_records();
  if (!processes.empty()) {
    // Finishing consumes a reader, so a copy is finished and the process keeps its own. Only the
    // last process supplies the summary.
    auto copy = processes.back().summary;
    out.summary = std::move(copy).finish();
  }
  // The order sets which cause is reported. A stopped process also has an ending, and a deadline
  // also sets `stop_reason`, so the more specific causes are tested before the plain exit.
  if (harness_error) {
    out.status = delegate::Status::harness(*harness_error);
  } else if (transport_failure) {
    out.status = delegate::Status::transport(*transport_failure, transport_progressed);
  } else if (timed_out) {
    out.status = delegate::Status::timed_out();
  } else if (stop_reason) {
    out.status = delegate::Status::harness(fmt::format("stopped by the host: {}", *stop_reason));
  } else if (!processes.empty() && processes.back().stopped) {
    out.status = delegate::classify(processes.back().stopped->ending, out.summary, notes);
  } else {
    out.status = delegate::Status::harness("the session was still running");
  }
  if (!records.empty()) {
    nlohmann::ordered_json first = std::move(records.front());
    // Later processes are nested under the first record's "resumed", so the report carries one
    // stream object however many launches there were.
    if (records.size() > 1 && first.is_object()) {
      nlohmann::ordered_json resumed = nlohmann::ordered_json::array();
      for (std::size_t i = 1; i < records.size(); ++i) resumed.push_back(std::move(records[i]));
      first["resumed"] = std::move(resumed);
    }
    out.stream = platform::json::Box(std::move(first));
  }
  out.notes_tail = judge::clip_tail(notes, notes_tail_chars);
  return out;
}

}  // namespace quorb_delegate::adapter
