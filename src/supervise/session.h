#pragma once
// The supervision of one job, shared by run-to-end and live jobs: it reads the two
// output streams into the caller's handlers while it waits (through the process
// layer's one wait loop) for the leading process, the deadline or a cancel
// descriptor, and it carries out the stop sequence and the collection of the
// streams. Its deadlines and grace periods are read off the clock it is given.
//
// The leader is only observed (not reaped) until the group has been sent SIGKILL,
// so its group id stays reserved for every signal; it is reaped last, after any
// watch of its memory has stopped. A session that is left early (an exception)
// kills the group and reaps the leader on its way out.
//
// One session per job, used by one thread.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/clock.h"
#include "platform/process.h"
#include "supervise/spawn.h"

namespace supervise::session {

// The grace that a leader gets after SIGTERM, and that each output stream gets to
// reach its end once the job is over.
inline constexpr std::chrono::milliseconds kGrace{250};

class Session {
 public:
  using Chunk = std::function<void(std::string_view)>;

  // `cancel_fd` (or -1): readable once the job is to be stopped; one byte read
  // from it is a request, its end without a byte is an abandonment.
  // `input` (or null): bytes to write to the child's standard input pipe while the
  // session waits; it must outlive the session.
  Session(spawn::Spawned& spawned, Chunk on_out, Chunk on_err, int cancel_fd, platform::clock::Clock& clock,
          std::string_view* input = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  enum class Event { Exited, WaitFailed, Deadline, Cancel };
  struct First {
    Event event = Event::Exited;
    std::optional<platform::process::Status> status;  // Exited
    std::string error;                                // WaitFailed
  };
  // Waits for the first of: the leader ended (or waiting failed), the deadline,
  // the cancel descriptor. Of events ready together, one is picked at random.
  First wait_first(std::optional<platform::clock::Time> deadline);
  // SIGINT to the group, then the same wait with `force_fd` (or -1) in place of the
  // cancel descriptor: the leader may end by itself, however long its clean-up
  // takes, until the deadline or `force_fd` cuts it short.
  First interrupt_and_wait(std::optional<platform::clock::Time> deadline, int force_fd);
  // Whether the cancel that won was a request (a byte) rather than an abandonment.
  bool cancel_requested() const { return requested_; }

  // The leader ended by itself: SIGKILL to the group, then reap.
  void kill_group();

  struct AfterStop {
    std::optional<platform::process::Status> status;  // the leader's, if obtained
    bool graceful = false;                            // the leader ended within the grace after SIGTERM
  };
  // SIGTERM to the group, up to 250 ms for the leader, SIGKILL to the group, and
  // an unbounded wait for a leader that outlived the grace; then reap.
  AfterStop stop();

  // Reads standard output until its end or for 250 ms, then standard error the
  // same way; a stream still open then is abandoned.
  void finish_streams();

  // Why writing the input stopped, when a write failed (EPIPE: the program no
  // longer reads); none while every write succeeded.
  const std::optional<std::error_code>& input_error() const { return input_error_; }

 private:
  // Keeps the first input write error a wait reports.
  void note_input(const platform::process::Waited& waited);

  platform::process::Wait streams_wait() const;
  First wait_with(std::optional<platform::clock::Time> deadline, int wake_fd);
  std::expected<std::optional<platform::process::Status>, std::error_code> wait_leader(
      std::optional<platform::clock::Time> until);
  void reap();

  spawn::Spawned& spawned_;
  Chunk on_out_;
  Chunk on_err_;
  int cancel_fd_;
  platform::clock::Clock& clock_;
  std::string_view* input_;
  bool requested_ = false;
  std::optional<std::error_code> input_error_;
};

}  // namespace supervise::session
