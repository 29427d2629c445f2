#pragma once
// The command-line session adapter's companions that keep an agent's raw output.
//
// A `Retainer` keeps one agent process's standard output in its stream file in
// the turn's scratch folder: the first `limit` bytes are written as they arrive,
// and the newest `limit` / 2 bytes are held in a ring. When arrived bytes are
// missing from the file at the end (the output outgrew the limit, or the disk
// refused a write), `finish` rewrites the file as its head (cut after a line), a
// one-line truncation marker and the ring's tail from its first whole line; no
// byte is kept twice. Lost stretches (the supervisor's gaps) are counted and
// listed, and empty the ring, so a kept tail never spans a loss. The file is
// created 0600 and a link at its path is refused.
//
// A `CliSession` runs one delegated turn of an agent's command line: it launches
// the agent (and each resumption) as a live supervised job whose output is kept in
// a stream file, pumps what the job printed through the tail reader into session
// events (every raw line also reaching the turn summary and the transport watch),
// steers a Claude Code process through its standard input, closes a process that
// stopped and builds the turn's report.
//
// `user_message` is the stream-JSON user message written to Claude Code's
// standard input; `new_session_id` a fresh version-4 UUID.
//
// A session and its retainers belong to the turn driver's thread; nothing in them
// is locked.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/delegate/summary.h"
#include "quorb_delegate/session/controller.h"
#include "quorb_delegate/tail.h"
#include "quorb_delegate/transport.h"
#include "supervise/live.h"

namespace quorb_delegate::adapter {

// What a retainer keeps of a process's output, in bytes.
inline constexpr std::uint64_t stream_limit = 8'388'608;

class Retainer {
 public:
  // Creates or empties the stream file (0600, a link refused); without the file
  // the retainer only counts. A limit below 2 becomes 2.
  static Retainer create(std::filesystem::path path, std::string label, std::uint64_t limit);

  // Output that arrived, in stream order.
  void bytes(std::string_view data);
  // A stretch of output that was lost.
  void lost(std::uint64_t offset, std::uint64_t length);
  // One delivery of the supervisor in stream order: its bytes, then its losses.
  void take(const supervise::live::Delivery& delivery);

  // Closes the file, applies retention and gives the stream record: "path",
  // "bytes", "kept_bytes", "truncated", "sha256", "gaps", "retention". None
  // without a file, or when reading or rewriting it failed.
  std::optional<nlohmann::ordered_json> finish() &&;

  std::uint64_t total() const { return total_; }
  std::uint64_t written() const { return written_; }
  bool has_file() const { return static_cast<bool>(file_); }

 private:
  struct LostStretch {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // The newest bytes that arrived, at most `capacity` of them.
  class Ring {
   public:
    explicit Ring(std::size_t capacity) : capacity_(capacity) {}
    void append(std::string_view data);
    void clear() { start_ = size_ = 0; }
    std::string contents() const;
    std::size_t size() const { return size_; }

   private:
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;  // `capacity_` bytes once anything arrived
    std::size_t start_ = 0;
    std::size_t size_ = 0;
  };

  Retainer(std::filesystem::path path, std::string label, std::uint64_t limit);
  std::optional<std::string> retained_bytes();

  std::filesystem::path path_;
  std::string label_;
  std::uint64_t limit_;
  Ring ring_;
  std::vector<LostStretch> gaps_;
  std::uint64_t written_ = 0;
  std::uint64_t arrived_ = 0;  // bytes that arrived, lost ones not counted
  std::uint64_t total_ = 0;    // every byte, lost ones included
  bool write_failed_ = false;  // the file holds the first `written_` arrived bytes only
  platform::Fd file_;
};

// The hook applied to every command before it starts: the command unchanged, a
// changed one, or a refusal.
using Wrap = std::function<std::expected<platform::process::Command, std::string>(platform::process::Command)>;

// One launched agent process of a session.
struct Process {
  delegate::SummaryReader summary;
  std::optional<std::uint64_t> ended_at;  // session clock of the pump that saw it end
  transport::Watch watch;
  std::optional<supervise::live::Live> live;
  tail::Normalizer normalizer;
  std::optional<Retainer> retainer;
  std::optional<supervise::live::Stopped> stopped;
  std::uint64_t last_line = 0;
  bool ended = false;
};

class CliSession final : public session::Session {
 public:
  // Launches nothing; `timeout` starts as the command line's deadline.
  CliSession(const delegate::Cli& cli, std::string program, Wrap wrap, std::string stem,
             std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());

  // Starts one process with the first message and adds it as the current one.
  std::expected<void, std::string> launch(const delegate::SessionArg& session, std::string_view first_message);
  // Feeds the current process's new output (in stream order) through retention,
  // the reader and the normaliser, at session clock `at`.
  void pump(const supervise::live::Delivery& delivery, std::uint64_t at);
  // Flushes the current process after its job ended and keeps how it ended.
  void close(supervise::live::Stopped stopped, std::uint64_t at);
  // Writes a user message to the running Claude Code process.
  std::expected<void, std::string> steer(std::string_view text) override;
  // Lets the current process run until the session's elapsed time reaches `at`
  // or its job finished (sleeping at most 20 ms at a time on the session's
  // clock), pumps its output, asks an agent that reported its end to exit by
  // closing its input, stops a Codex process whose stream shows only connection
  // errors for the stall time, and closes a process whose job finished. Whether
  // the process still runs.
  bool advance(std::uint64_t at) override;
  // Stops the current process's group (SIGTERM, then SIGKILL after the grace),
  // closes it at `at` and keeps the reason's text (a deadline's reason marks the
  // session timed out): "SIGTERM to {group}, {how}; the group was {empty or NOT
  // empty} after cleanup". "no process is running" without a job.
  std::expected<session::Cleanup, std::string> stop(const session::StopReason& reason, std::uint64_t at) override;
  // Stops every process whose job is still there, in launch order, keeping each
  // stopped record.
  void shutdown();
  // The turn's report; takes every process's retainer.
  delegate::Report report() override;
  // The agent's session id once known.
  std::optional<std::string> session_id() const override { return session_id_; }
  // Sets the session id (the loop does, for a new or resumed session it names).
  void identify(std::optional<std::string> id) { session_id_ = std::move(id); }
  const delegate::Cli& cli() const { return cli_; }
  std::shared_ptr<platform::clock::Clock> clock() const { return clock_; }
  // Whole milliseconds since `started`, saturating.
  std::uint64_t elapsed_ms() const;
  // "{stem}.stream.jsonl" for the first process, "{stem}.resume-{n-1}.stream.jsonl"
  // for the n-th.
  std::string stream_name(std::uint64_t n) const;
  // Each process's stream record, in launch order; takes the retainers.
  std::vector<nlohmann::ordered_json> stream_records();

  // The events not yet taken; the driver takes them all.
  std::vector<stream::Event> events;
  std::string notes;
  std::optional<std::string> resume_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> harness_error;
  std::optional<std::string> transport_failure;
  bool transport_progressed = false;
  std::chrono::nanoseconds timeout{0};
  platform::clock::Time started;
  std::chrono::nanoseconds stall = std::chrono::seconds(180);
  bool steerable = false;
  bool timed_out = false;
  std::vector<Process> processes;

 private:
  const delegate::Cli& cli_;
  std::string program_;
  Wrap wrap_;
  std::string stem_;
  std::shared_ptr<platform::clock::Clock> clock_;
  std::optional<std::string> session_id_;
};

// The dialect of an agent's output.
stream::Format format_of(delegate::Agent agent);

// One compact JSON user message for Claude Code's standard input, with its "\n".
std::string user_message(std::string_view text);

// A fresh version-4 UUID in its text form.
std::string new_session_id();

}  // namespace quorb_delegate::adapter
