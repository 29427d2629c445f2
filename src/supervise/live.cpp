/*
 * Supervises a job on a thread of its own while the caller reads its output, writes its input and
 * later ends it. `launch` spawns the program and starts the thread, which pushes standard output
 * into `Pending`, waits for the end, publishes an outcome or a failure and sets `finished`. Both
 * sides share one `Shared` block, guarded by its mutex, and meet on `changed`. Stops travel the
 * other way through a pipe: a byte is a request, a closed end an abandonment. `stop` and `wait`
 * both finish in `end`, which joins the thread before reading the result.
 */
#include "supervise/live.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "supervise/job.h"
#include "supervise/session.h"
#include "supervise/settle.h"
#include "supervise/spawn.h"

namespace supervise::live {

struct Live::Shared {
  struct Outcome {
    Ending ending = Ending::timed_out();
    Captured err;
    bool graceful = false;
    std::optional<memory::Memory> memory;
  };
  std::mutex mutex;
  std::condition_variable changed;  // output arrived or the supervision is complete
  Pending pending;
  std::optional<Outcome> outcome;  // set by the job's thread before `finished`
  std::string failure;             // why the job's thread failed, when it did
  std::atomic<bool> finished{false};
};

namespace {

using session::Session;

// How long `Live::end` looks for the job's group to empty, and how often.
constexpr auto kGroupClearWait = std::chrono::milliseconds(250);
constexpr auto kGroupClearStep = std::chrono::milliseconds(5);

void supervise_live(spawn::Spawned& spawned, int stop_fd, std::optional<platform::clock::Time> when, std::size_t limit,
                    platform::clock::Clock& clock, Live::Shared& shared) {
  try {
    Live::Shared::Outcome outcome;
    Sink err{{}, 0, limit, 0, {}};
    Ending ending = Ending::timed_out();
    bool graceful = true;
    bool requested = false;
    std::optional<platform::process::Status> after;
    {
      Session session(
          spawned,
          [&](std::string_view chunk) {
            {
              std::lock_guard lock(shared.mutex);
              shared.pending.push(chunk);
            }
            shared.changed.notify_all();
          },
          [&](std::string_view chunk) { err.sank(chunk); }, stop_fd, clock);
      const auto first = session.wait_first(when);
      switch (first.event) {
        case Session::Event::Exited: ending = Ending::exited(first.status->code); break;
        case Session::Event::WaitFailed: ending = Ending::failed(first.error); break;
        case Session::Event::Deadline:
        case Session::Event::Cancel: ending = Ending::timed_out(); break;
      }
      requested = first.event == Session::Event::Cancel && session.cancel_requested();
      if (first.event == Session::Event::Exited) {
        session.kill_group();
      } else {
        const auto stopped = session.stop();
        after = stopped.status;
        graceful = stopped.graceful;
      }
      session.finish_streams();
    }
    outcome.err = err.captured();
    // A job stopped on request reads as the way its leader ended after the stop.
    if (requested && ending.kind() == Ending::Kind::TimedOut) {
      // A program that exits with code 3 after the stop signal reads as exited with 3; one that
      // has no code or no status reads as exited with none. At a time-out `requested` is false and
      // the ending stays `TimedOut`.
      ending = Ending::exited(after && after->code ? std::optional<std::int32_t>(*after->code) : std::nullopt);
    }
    outcome.ending = std::move(ending);
    outcome.graceful = graceful;
    // Settled before the lock is taken, so that a slow settlement does not hold up callers who are
    // taking output.
    outcome.memory = settle::settle(std::move(spawned.placed));
    std::lock_guard lock(shared.mutex);
    shared.outcome = std::move(outcome);
  } catch (const std::exception& failure) {
    std::lock_guard lock(shared.mutex);
    shared.failure = failure.what();
  } catch (...) {
    std::lock_guard lock(shared.mutex);
    shared.failure = "an unknown failure";
  }
  {
    std::lock_guard lock(shared.mutex);
    // Set after the outcome or failure is stored, and under the mutex although it is atomic:
    // otherwise a waiter could test it, miss the notification and then block for good.
    shared.finished.store(true);
  }
  shared.changed.notify_all();
}

}  // namespace

// Keeps what fits under `limit` and records the rest as a gap at its offset in the whole stream.
// With a limit of 10 and the first 8 bytes held, a chunk of 5 keeps 2 and leaves gap {10, 3}; a
// following chunk of 4 starts at 13, where that gap ends, and widens it to {10, 7}. The caller
// holds the mutex.
void Pending::push(std::string_view chunk) {
  const std::size_t before = total;
  total += chunk.size();
  const std::size_t room = bytes.size() >= limit ? 0 : limit - bytes.size();
  const std::size_t kept = std::min(chunk.size(), room);
  bytes.append(chunk.substr(0, kept));
  if (chunk.size() > room) {
    const Gap gap{before + kept, chunk.size() - kept};
    if (!gaps.empty() && gaps.back().at + gaps.back().len == gap.at) {
      gaps.back().len += gap.len;
    } else {
      gaps.push_back(gap);
    }
  }
}

Delivery Pending::take() {
  Delivery delivery{std::move(bytes), std::move(gaps), from};
  bytes.clear();
  gaps.clear();
  // `total` runs on across deliveries while the buffer starts empty again, so the limit bounds
  // what is waiting, not the whole stream. After 17 bytes, lost ones included, the next delivery
  // starts at 17.
  from = total;
  return delivery;
}

Live::Live(Live&&) noexcept = default;

Live::~Live() {
  if (task_.joinable()) {
    // Dropping the stop channel's sending end without a request: the job's thread
    // stops the program on its own and its result is discarded.
    stop_signal_.reset();
    input_.reset();
    // Detached because a `std::jthread` would otherwise join here and block until the program has
    // stopped. The thread owns its share of the child, the clock and `Shared`, so it can outlive
    // this object.
    task_.detach();
  }
}

std::expected<Live, Error> Live::launch(const job::Job& job, bool input) {
  const auto started = job.clock->now();
  auto spawned = spawn::spawn(job.command, job.limits.memory,
                              input ? platform::process::Stdio::Pipe : platform::process::Stdio::Null);
  if (!spawned) {
    if (auto& placed = spawned.error().placed) {
      try {
        // Settled on a detached thread so that the caller gets the spawn's error without waiting
        // for it.
        std::thread([placed = std::move(*placed)]() mutable { (void)std::move(placed).settle(); }).detach();
      } catch (const std::exception&) {
        // No thread to settle on: the placement is released where it stands.
      }
    }
    return std::unexpected(std::move(spawned.error().failure));
  }

  Live live;
  live.started_ = started;
  live.clock_ = job.clock;
  live.input_ = std::move(spawned->child.stdin_pipe);
  if (spawned->child.id() > 0) live.pid_ = static_cast<std::uint32_t>(spawned->child.id());
  live.start_untold_ = spawned->child.start_untold();
  live.group_ = spawned->group;
  live.shared_ = std::make_shared<Shared>();
  live.shared_->pending.limit = job.limits.output;
  // Shared rather than moved into the thread's function, because `abandon` still needs the child
  // when the thread cannot be started.
  auto owned = std::make_shared<spawn::Spawned>(std::move(*spawned));

  const auto abandon = [&](std::string text) {
    // Nothing supervises the child: end it here.
    owned->group.end();
    if (owned->placed) owned->placed->stop_watching();
    (void)owned->child.reap();
    (void)settle::settle(std::move(owned->placed));
    return std::unexpected(Error::io("the supervisor stopped: " + text));
  };
  auto channel = platform::process::make_pipe();
  if (!channel) return abandon(platform::files::io_error_text(channel.error()));
  live.stop_signal_ = std::move(channel->second);
  const auto when = deadline(job.limits.timeout, job.clock->now());
  const std::size_t limit = job.limits.output;
  try {
    // The function takes no stop token, so `request_stop` on this thread would have no effect;
    // stopping goes through the pipe.
    live.task_ =
        std::jthread([owned, shared = live.shared_, stop_read = std::move(channel->first), when, limit,
                      clock = job.clock] { supervise_live(*owned, stop_read.get(), when, limit, *clock, *shared); });
  } catch (const std::exception& failure) {
    return abandon(failure.what());
  }
  return live;
}

std::expected<void, Error> Live::send(std::string_view bytes) {
  if (!input_) return std::unexpected(Error::closed("the job's standard input is closed"));
  auto written = platform::process::write_all(input_.get(), bytes);
  if (!written)
    return std::unexpected(Error::of_system(written.error(), platform::files::io_error_text(written.error())));
  return {};
}

void Live::close_input() { input_.reset(); }

Delivery Live::take() {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.take();
}

bool Live::finished() const { return shared_ && shared_->finished.load(); }

void Live::await_output() const {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] {
    // Gaps count as output too: with a limit of 0 the bytes stay empty and only a gap shows that
    // something arrived.
    return !shared_->pending.bytes.empty() || !shared_->pending.gaps.empty() || shared_->finished.load();
  });
}

bool Live::await_output_for(platform::clock::Duration span) const {
  if (!shared_) return true;
  const auto ready = [&] {
    return !shared_->pending.bytes.empty() || !shared_->pending.gaps.empty() || shared_->finished.load();
  };
  const platform::clock::Clock& clock = clock_ ? *clock_ : platform::clock::real();
  const platform::clock::Time until = clock.now() + span;
  if (&clock == &platform::clock::real()) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_until(lock, until, ready);
  }
  // On a clock moved by hand, the deadline's stop wakes the wait once the clock
  // passes it.
  const platform::clock::DeadlineStop deadline(clock, until);
  // Registered before the mutex is locked below: if the deadline has already passed, the callback
  // runs right here and locks the mutex itself.
  const std::stop_callback wake(deadline.token(), [&] {
    std::lock_guard lock(shared_->mutex);
    shared_->changed.notify_all();
  });
  // Declared after `wake`, so it unlocks first on return; the callback's destructor waits for a
  // running callback, which may be waiting for this mutex.
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return ready() || deadline.token().stop_requested(); });
  return ready();
}

void Live::await_finished() const {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->finished.load(); });
}

Stopped Live::stop() && {
  if (stop_signal_) (void)platform::process::write_all(stop_signal_.get(), "s");
  return end(true);
}

Stopped Live::wait() && { return end(false); }

Stopped Live::end(bool requested_stop) {
  // Closed before the join, since a program that reads to the end of its input would otherwise run
  // until its time-out.
  input_.reset();
  if (task_.joinable()) task_.join();
  Stopped stopped;
  stopped.requested_stop = requested_stop;
  stopped.group = group_;
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->outcome) {
      stopped.ending = shared_->outcome->ending;
      stopped.err = shared_->outcome->err;
      stopped.graceful = shared_->outcome->graceful;
      stopped.memory = shared_->outcome->memory;
    } else {
      stopped.ending =
          Ending::failed("the supervisor stopped: " +
                         (shared_->failure.empty() ? std::string("it ended without a result") : shared_->failure));
    }
  } else {
    stopped.ending = Ending::failed("the supervisor stopped: the job was moved away");
  }

  const platform::clock::Clock& clock = clock_ ? *clock_ : platform::clock::real();
  stopped.group_clear = group_.empties_within(clock, kGroupClearWait, kGroupClearStep);

  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    // Taken after the join, when no more output can be pushed, so it holds all that earlier calls
    // to `take` left. `total` also counts the bytes lost to gaps.
    stopped.last = shared_->pending.take();
    stopped.stdout_bytes = shared_->pending.total;
  }
  // Kept open until the thread is joined: closing it earlier would turn a plain `wait` into a
  // cancellation.
  stop_signal_.reset();
  stopped.elapsed = clock.now() - started_;
  return stopped;
}

}  // namespace supervise::live
