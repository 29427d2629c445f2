#pragma once
// A supervised job: one outside program run in a process group of its own, with
// its standard output and error captured up to a cap, stopped when it outlives
// its time-out, and kept under a memory cap.
//
//   supervise::job::Job job(platform::process::Command("git").arg("status"));
//   job.limits = supervise::Limits::within(std::chrono::seconds(30));
//   supervise::Ended ended = job.run();
//   if (!ended.ending.success()) report(ended.ending.display(), ended.err.marked());
//
// `run` blocks until the job has ended and never fails: a program that cannot be
// started, or a wait that fails, becomes the ending `Failed`. The stop sequence
// (time-out or cancellation) is SIGTERM to the group, up to 250 ms of grace for the
// leading process, then SIGKILL to the group; a leader that ends by itself gets
// SIGKILL to its group at once, so nothing it started outlives it. Streams still
// open 250 ms after the end are abandoned, so a process that escaped the group
// cannot hold the job.
//
// The command is used as the caller built it: the supervisor sets its standard
// streams and nothing else (the environment is the command's own, cleaned and
// explicit unless the command inherits). A `Job` is a value; `run` and `start` may
// be called from any thread, each call runs one process. Its time-out, grace
// periods and elapsed time are read off its `clock` (the system's unless a test
// drives one by hand).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/process.h"
#include "supervise/error.h"
#include "supervise/supervise.h"

namespace supervise::live {
class Live;
}  // namespace supervise::live

namespace supervise::job {

class Job {
 public:
  // A job that runs `program` (a path, or a name searched in PATH) with no
  // arguments: a time-out of 15 seconds, 65,536 bytes of output per stream and the
  // default memory cap.
  explicit Job(std::string program);
  // The same limits for a command the caller prepared.
  explicit Job(platform::process::Command command);
  static Job from_command(platform::process::Command command) { return Job(std::move(command)); }

  // The same job, run in `folder`.
  Job in_directory(std::filesystem::path folder) const&;
  Job in_directory(std::filesystem::path folder) &&;

  Limits limits;
  platform::process::Command command;
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
  // For `run`: text written to the program's standard input (a pipe) while it runs,
  // beside the reading of its output, and then closed; a write that fails (the
  // program no longer reads) ends the writing silently. None: the null device.
  std::optional<std::string> input;

  // Runs the job to its end. A stop request on `cancel` counts as abandoning the
  // job: it is stopped with the stop sequence and ends as `TimedOut`.
  Ended run(std::stop_token cancel = {}) const;

  // Runs the job to its end; a stop request on `interrupt` sends SIGINT to the
  // group, as Ctrl-C at a terminal would, and lets the program end by itself after
  // its own clean-up: the wait goes on, reading its output, until it ends (the
  // ending is its exit) or until its time-out or a stop request on `force`, which
  // end it with the stop sequence (`TimedOut`).
  Ended run_interrupting(std::stop_token interrupt, std::stop_token force) const;

  // The same; `held` stays alive until the supervision has finished (the child
  // ended, its output collected, its memory cap settled) and is destroyed before
  // the result is returned.
  template <class Held>
  Ended run_holding(Held held, std::stop_token cancel = {}) const {
    Ended ended = run(std::move(cancel));
    { Held gone = std::move(held); }
    return ended;
  }

  // Starts the job live (supervise/live.h): with `input`, the program's standard
  // input is a pipe held by the `Live`, else the null device. The error is the
  // spawn's: `NotFound` for a program that is not there, `Denied`, `Busy` or `Io`.
  std::expected<live::Live, Error> start(bool input) const;
};

// The `Ended` of a job that never started at `started` on `clock`.
Ended unspawned(std::string message, platform::clock::Time started, platform::clock::Clock& clock);

}  // namespace supervise::job
