/*
 * Waits on one job's leader while feeding its input and draining its output, then ends its process
 * group. Each wait starts from the same handlers, clock and input, and adds its own deadline or
 * wake descriptor. Every path signals the group before it reaps the leader, because the unreaped
 * leader keeps the group id from being reused.
 */
#include "supervise/session.h"

#include <utility>

#include "platform/files.h"
#include "platform/random.h"

namespace supervise::session {

Session::Session(spawn::Spawned& spawned, Chunk on_out, Chunk on_err, int cancel_fd, platform::clock::Clock& clock,
                 std::string_view* input)
    : spawned_(spawned),
      on_out_(std::move(on_out)),
      on_err_(std::move(on_err)),
      cancel_fd_(cancel_fd),
      clock_(clock),
      input_(input) {}

Session::~Session() {
  // Once the leader is reaped its group id may belong to others, so nothing is signalled then.
  if (!spawned_.child.reaped()) {
    spawned_.group.end();
    reap();
  }
}

platform::process::Wait Session::streams_wait() const {
  platform::process::Wait how;
  how.on_stdout = on_out_;
  how.on_stderr = on_err_;
  how.clock = &clock_;
  how.input = input_;
  return how;
}

Session::First Session::wait_first(std::optional<platform::clock::Time> deadline) {
  return wait_with(deadline, cancel_fd_);
}

Session::First Session::interrupt_and_wait(std::optional<platform::clock::Time> deadline, int force_fd) {
  spawned_.group.interrupt();
  return wait_with(deadline, force_fd);
}

Session::First Session::wait_with(std::optional<platform::clock::Time> deadline, int wake_fd) {
  using Wake = platform::process::Waited::Wake;
  auto how = streams_wait();
  how.wake_fd = wake_fd;
  how.deadline = deadline;
  // A wait may report none of the three events; the loop then waits again, and since the deadline
  // is a point in time, repeating does not extend it.
  while (true) {
    const auto waited = spawned_.child.wait(how);
    if (!waited) return First{Event::WaitFailed, std::nullopt, platform::files::io_error_text(waited.error())};
    note_input(*waited);
    First candidates[3];
    std::size_t count = 0;
    if (waited->status) candidates[count++] = First{Event::Exited, waited->status, {}};
    if (waited->timed_out) candidates[count++] = First{Event::Deadline, std::nullopt, {}};
    if (waited->wake != Wake::None) candidates[count++] = First{Event::Cancel, std::nullopt, {}};
    if (count == 0) continue;
    First chosen = std::move(candidates[platform::random::index(count)]);
    // Set only when the wake descriptor wins the draw; a force descriptor that wins in
    // `interrupt_and_wait` replaces the earlier answer.
    if (chosen.event == Event::Cancel) requested_ = waited->wake == Wake::Byte;
    return chosen;
  }
}

// Sets no wake descriptor, so a cancel cannot cut this wait short; an empty status means that
// `until` passed first.
std::expected<std::optional<platform::process::Status>, std::error_code> Session::wait_leader(
    std::optional<platform::clock::Time> until) {
  auto how = streams_wait();
  how.deadline = until;
  auto waited = spawned_.child.wait(how);
  if (!waited) return std::unexpected(waited.error());
  note_input(*waited);
  return waited->status;
}

void Session::note_input(const platform::process::Waited& waited) {
  if (waited.input_error && !input_error_) input_error_ = waited.input_error;
}

void Session::reap() {
  if (spawned_.placed) spawned_.placed->stop_watching();
  (void)spawned_.child.reap();
}

void Session::kill_group() {
  spawned_.group.end();
  reap();
}

Session::AfterStop Session::stop() {
  AfterStop after;
  spawned_.group.ask();
  auto ended = wait_leader(clock_.now() + kGrace);
  // A failed wait and a grace that ran out both count as not graceful and lead to the second wait.
  after.graceful = ended.has_value() && ended->has_value();
  // Sent even after a graceful end, since other members of the group may have outlived the leader.
  spawned_.group.end();
  if (after.graceful) {
    after.status = **ended;
  } else {
    auto later = wait_leader(std::nullopt);
    if (later && *later) after.status = **later;
  }
  reap();
  return after;
}

void Session::finish_streams() {
  auto& child = spawned_.child;
  auto how = streams_wait();
  // The leader's exit must not end this wait, as only the stream's end or the deadline matters
  // now. Each stream has its own 250 ms, so both together take about 500 ms at most.
  how.exit = false;
  how.stdout_end = true;
  how.deadline = clock_.now() + kGrace;
  if (auto waited = child.wait(how)) note_input(*waited);
  child.stdout_pipe.reset();
  how.stdout_end = false;
  how.stderr_end = true;
  how.deadline = clock_.now() + kGrace;
  if (auto waited = child.wait(how)) note_input(*waited);
  child.stderr_pipe.reset();
}

}  // namespace supervise::session
