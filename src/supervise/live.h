#pragma once
// A live job: a supervised job (supervise/job.h) that its caller talks to while it
// runs. The caller may write to the program's standard input, takes its standard
// output in pieces as it arrives, may ask it to stop, and in the end receives a
// `Stopped` record. Limits, process group, stop sequence and memory cap are those
// of a run-to-end job.
//
// Standard output waits in a buffer of at most the job's `output` limit between two
// takes. Bytes that do not fit are counted and reported as `Gap`s (offset in the
// whole output, length), never silently lost: a caller that takes often enough
// gets every byte in order. Standard error is captured as in a run-to-end job.
//
// A typical caller loops: `take`, handle the delivery, check `finished`, wait
// (`await_output`, or `await_output_for` when it must also look at something else
// now and then); then `wait` (the program ends by itself or by its time-out) or
// `stop` (SIGTERM, grace, SIGKILL). A `Live` dropped without either is stopped in
// the background like an abandoned job; its result is discarded.
//
// A `Live` has one owner: `send` and `close_input` need exclusive access, `take`
// `finished` and the waits may be called while the job's own thread delivers output; `stop`
// and `wait` consume it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "supervise/error.h"
#include "supervise/group.h"
#include "supervise/supervise.h"

namespace supervise::job {
class Job;
}  // namespace supervise::job

namespace supervise::live {

// One run of standard-output bytes that was dropped.
struct Gap {
  std::size_t at = 0;   // offset of its first byte in the whole output
  std::size_t len = 0;  // bytes dropped
  bool operator==(const Gap&) const = default;
};

// What one take hands out: a contiguous run of the output starting at `from`,
// followed by at most the gaps after it.
struct Delivery {
  std::string bytes;
  std::vector<Gap> gaps;
  std::size_t from = 0;
  bool operator==(const Delivery&) const = default;
};

// The standard output not yet taken.
struct Pending {
  std::string bytes;      // at most `limit`
  std::vector<Gap> gaps;  // dropped since the last take, in offset order
  std::size_t from = 0;   // offset of bytes[0]: `total` at the last take
  std::size_t total = 0;  // every byte seen
  std::size_t limit = 0;

  void push(std::string_view chunk);
  Delivery take();
};

// The final record of a live job.
struct Stopped {
  Delivery last;  // the output not taken before the end
  Captured err;   // standard error
  Ending ending = Ending::timed_out();
  std::optional<memory::Memory> memory;
  group::Tree group;
  std::chrono::nanoseconds elapsed{0};  // since the job was started
  std::uint64_t stdout_bytes = 0;       // all standard output, delivered or dropped
  bool requested_stop = false;          // from `stop` rather than `wait`
  // The leader ended by itself or within the grace after SIGTERM.
  bool graceful = false;
  // No process of the job's group was left when the record was made.
  bool group_clear = false;
};

class Live {
 public:
  Live(Live&&) noexcept;
  Live& operator=(Live&&) = delete;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live();

  // Writes all of `bytes` to the program's standard input, blocking as the pipe
  // requires. "the job's standard input is closed" (`Closed`) without an input;
  // otherwise the system's error text, `Closed` for a broken pipe once the program
  // is gone.
  std::expected<void, Error> send(std::string_view bytes);
  // Closes the program's standard input; closing twice does nothing.
  void close_input();
  bool has_input() const { return static_cast<bool>(input_); }

  // The output since the last take; never waits.
  Delivery take();
  // Whether the job's supervision is complete: the program ended, its group was
  // killed, its streams collected and its memory cap settled.
  bool finished() const;
  // Blocks until output waits to be taken or the supervision is complete.
  void await_output() const;
  // The same, for at most `span` of the job's clock; false when the time ran out
  // first. Output wakes it at once, however long `span` is.
  bool await_output_for(platform::clock::Duration span) const;
  // Blocks until the supervision is complete.
  void await_finished() const;

  // Asks the job to stop, then ends it as `wait` does (requested_stop true).
  Stopped stop() &&;
  // Closes the input and waits for the program to end by itself or by its
  // time-out.
  Stopped wait() &&;

  std::optional<std::uint32_t> pid() const { return pid_; }
  // The command's sandbox program could not set up the sandbox: the program it was
  // to start never ran (`platform::process::Child::start_untold`).
  bool start_untold() const { return start_untold_; }
  const group::Tree& group() const { return group_; }
  // When `start` began, on the job's clock.
  platform::clock::Time started() const { return started_; }

  struct Shared;

 private:
  friend class job::Job;
  static std::expected<Live, Error> launch(const job::Job& job, bool input);
  Live() = default;
  Stopped end(bool requested_stop);

  platform::process::Fd stop_signal_;  // the stop channel's sending end
  platform::process::Fd input_;
  std::optional<std::uint32_t> pid_;
  bool start_untold_ = false;
  group::Tree group_;
  platform::clock::Time started_;
  std::shared_ptr<platform::clock::Clock> clock_;
  std::shared_ptr<Shared> shared_;
  std::jthread task_;
};

}  // namespace supervise::live
