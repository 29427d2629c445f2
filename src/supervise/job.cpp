/*
 * Runs a command to its end on the calling thread and turns what happens, thrown exceptions
 * included, into an `Ended`. Stop tokens become readable pipe ends, so that the session gets a
 * descriptor to watch. `supervise_job` spawns the program, waits for the first event, kills or
 * stops the group, finishes the streams and settles the memory cap, in that order. Starting a live
 * job is handed to `Live`.
 */
#include "supervise/job.h"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/text.h"
#include "supervise/live.h"
#include "supervise/session.h"
#include "supervise/settle.h"
#include "supervise/spawn.h"

namespace supervise::job {
namespace {

// Wakes the supervision through its cancel pipe when the caller requests a stop.
struct Notify {
  int fd;
  void operator()() const noexcept { (void)platform::process::write_all(fd, "x"); }
};

// How a stop request ends the job: the stop sequence at once, or SIGINT and a wait
// that `force_fd` (or -1) cuts short.
struct StopMode {
  bool interrupting = false;
  int force_fd = -1;
};

// A pipe that becomes readable once `token` is stopped (none when it cannot be).
struct StopPipe {
  platform::process::Fd read;
  platform::process::Fd write;
  // Declared after the pipe, so it is gone before the pipe closes.
  std::optional<std::stop_callback<Notify>> on_stop;

  explicit StopPipe(const std::stop_token& token) {
    if (!token.stop_possible()) return;
    auto pipe = platform::process::make_pipe();
    if (!pipe) return;
    read = std::move(pipe->first);
    write = std::move(pipe->second);
    // A token that is already stopped runs the callback inside `emplace`, so the pipe is readable
    // before the spawn: the program is still started, with its cancel request waiting.
    on_stop.emplace(token, Notify{write.get()});
  }
  int fd() const { return read ? read.get() : -1; }
};

Ended supervise_job(const Job& job, int cancel_fd, platform::clock::Time started, StopMode mode = {}) {
  platform::clock::Clock& clock = *job.clock;
  const auto input_mode = job.input ? platform::process::Stdio::Pipe : platform::process::Stdio::Null;
  auto spawned = spawn::spawn(job.command, job.limits.memory, input_mode);
  if (!spawned) {
    if (spawned.error().placed) (void)settle::settle(std::move(spawned.error().placed));
    return unspawned(spawned.error().failure.message(), started, clock);
  }
  Sink out{{}, 0, job.limits.output, job.limits.output_tail, {}};
  Sink err{{}, 0, job.limits.output, job.limits.output_tail, {}};
  // With `count_chars`, each stream's characters as lossy decoding of all of it gives them.
  std::optional<platform::text::LossyCounter> out_chars;
  std::optional<platform::text::LossyCounter> err_chars;
  if (job.limits.count_chars) {
    out_chars.emplace();
    err_chars.emplace();
  }
  std::string_view feed;  // what is left of the input, moved on as it is written
  if (job.input) feed = *job.input;
  Ending ending = Ending::timed_out();
  std::optional<std::error_code> input_error;
  {
    // The callbacks refer to the sinks and counters above, so the session has a block of its own
    // and is gone before they are read.
    session::Session session(
        *spawned,
        [&](std::string_view chunk) {
          out.sank(chunk);
          if (out_chars) out_chars->feed(chunk);
        },
        [&](std::string_view chunk) {
          err.sank(chunk);
          if (err_chars) err_chars->feed(chunk);
        },
        cancel_fd, clock, job.input ? &feed : nullptr);
    // The time-out counts from here, after the spawn, while `elapsed` counts from `started` and
    // takes in the settling too: a spawn of 2 s under a time-out of 15 s can report 17 s or more.
    const auto until = deadline(job.limits.timeout, clock.now());
    auto first = session.wait_first(until);
    if (first.event == session::Session::Event::Cancel && mode.interrupting) {
      // The deadline stays the same after the SIGINT: an interrupt at 10 s of a 15 s time-out
      // leaves the program 5 s to clean up. `force_fd` is looked at from here on only; an earlier
      // force request waits in its pipe.
      first = session.interrupt_and_wait(until, mode.force_fd);
    }
    switch (first.event) {
      case session::Session::Event::Exited: ending = Ending::exited(first.status->code); break;
      case session::Session::Event::WaitFailed: ending = Ending::failed(first.error); break;
      case session::Session::Event::Deadline:
      case session::Session::Event::Cancel: ending = Ending::timed_out(); break;
    }
    // A leader that exited may leave processes in its group, so they are killed at once; the other
    // events go through the stop sequence. Both come before `finish_streams`, because a surviving
    // process could hold the output pipes open.
    if (first.event == session::Session::Event::Exited) {
      session.kill_group();
    } else {
      session.stop();
    }
    session.finish_streams();
    // Input left over is reported whatever the ending: with 4 of 10 bytes still in `feed`, the
    // result carries the session's write error, or a broken pipe if it has none.
    if (job.input && !feed.empty())
      input_error = session.input_error().value_or(std::make_error_code(std::errc::broken_pipe));
  }
  Ended ended;
  ended.input_error = input_error;
  ended.out = out.captured();
  ended.err = err.captured();
  if (out_chars) ended.out.chars = out_chars->chars();
  if (err_chars) ended.err.chars = err_chars->chars();
  ended.ending = std::move(ending);
  ended.memory = settle::settle(std::move(spawned->placed));
  ended.elapsed = clock.now() - started;
  ended.spawned = true;
  ended.start_untold = spawned->child.start_untold();
  return ended;
}

}  // namespace

Job::Job(std::string program) : command(std::move(program)) {}

Job::Job(platform::process::Command prepared) : command(std::move(prepared)) {}

Job Job::in_directory(std::filesystem::path folder) const& {
  Job job = *this;
  job.command.current_dir(std::move(folder));
  return job;
}

Job Job::in_directory(std::filesystem::path folder) && {
  command.current_dir(std::move(folder));
  return std::move(*this);
}

Ended unspawned(std::string message, platform::clock::Time started, platform::clock::Clock& clock) {
  Ended ended;
  ended.ending = Ending::failed(std::move(message));
  ended.elapsed = clock.now() - started;
  return ended;
}

Ended Job::run(std::stop_token cancel) const {
  const auto started = clock->now();
  try {
    const StopPipe stop(cancel);
    return supervise_job(*this, stop.fd(), started);
  } catch (const std::exception& failure) {
    return unspawned(std::string("the supervisor stopped: ") + failure.what(), started, *clock);
  } catch (...) {
    return unspawned("the supervisor stopped: an unknown failure", started, *clock);
  }
}

Ended Job::run_interrupting(std::stop_token interrupt, std::stop_token force) const {
  const auto started = clock->now();
  try {
    const StopPipe asked(interrupt);
    const StopPipe forced(force);
    return supervise_job(*this, asked.fd(), started, StopMode{true, forced.fd()});
  } catch (const std::exception& failure) {
    return unspawned(std::string("the supervisor stopped: ") + failure.what(), started, *clock);
  } catch (...) {
    return unspawned("the supervisor stopped: an unknown failure", started, *clock);
  }
}

// The job's own `input` text is not used by a live start: the flag only decides whether there is a
// pipe, which the caller fills with `Live::send`.
std::expected<live::Live, Error> Job::start(bool input) const { return live::Live::launch(*this, input); }

}  // namespace supervise::job
