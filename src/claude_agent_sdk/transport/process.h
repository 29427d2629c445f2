#pragma once
// The `claude` child of one query: found, started in a process group of its own
// through the supervisor, read line by line, written one JSON line at a time, and
// stopped.
//
// Start: the program comes from the executable settings, then `claude` on PATH,
// then "~/.claude/local/claude" and two system-wide places, each by the product's
// one search (`platform::program_search`); a program found by that search is found
// once per process for one PATH and home folder and started only while it is still
// the file found (`platform::found_program`). The child gets this
// process's environment less other providers' credentials (Claude Code's own
// ANTHROPIC_* and CLAUDE_* stay), with BROWSER=true and NO_OPEN_BROWSER=1, the
// caller's removals and then the caller's pairs on top. Standard error is drained
// as it comes and passed on to this process's standard error; its last 8 lines (at
// most 400 bytes each) are kept.
//
// The child's end: once its output is over the reader waits for the child to end,
// reads its standard error to the end (at most 500 ms more on the transport's
// clock) and keeps its exit status, so that `child_end` tells why a child whose
// output ended before it answered is gone.
//
// Reading: one thread, the reader, owns the child. It cuts standard output into
// lines, parses each (`parse_stdout_line`) and puts the result on a channel of 256
// items, waiting while it is full, so a slow consumer slows the reading instead of
// letting lines pile up. A line longer than the line limit (64 MiB unless set) or
// not valid UTF-8 ends the reading with a `StdoutRead` error item; a line that is
// not JSON is an error item and reading goes on; the end of the output closes the
// channel after the queued items. When the child ends by itself the reader ends
// what is left of its group and reaps it.
//
// Stopping (`kill_group`, also on destruction): SIGTERM to the group, once; then
// the reader waits up to 250 ms (on the transport's clock) for the child, sends
// SIGKILL to the group and reaps the child. Stopping takes no write lock, so a
// writer blocked on a full pipe never holds it up; it returns once the child is
// reaped.
//
// `send` may be called from any thread; each call writes one whole line under the
// write lock, so lines never interleave. `take_stdout_rx`, `kill_group` and
// `process_group` may be called from any thread.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/protocol.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/queue.h"

namespace claude_agent_sdk::transport::process {

// Where the `claude` program is and how it is started.
struct ExecutableConfig {
  // The program, or its JavaScript entry file (a name ending in ".js").
  std::optional<std::filesystem::path> program_path;
  // What runs a JavaScript entry file ("node", "bun"); by default bun when it is on
  // PATH, else node.
  std::optional<std::string> runtime;
  // Arguments right after the program, before the query's own; only with `program_path`.
  std::vector<std::string> runtime_args;
  // Starts the program in a session of its own, away from this process's terminal
  // (for a program confined by a sandbox, which must not type into it).
  bool new_session = false;
  // The descriptor on which the started program tells it truly began
  // (`platform::process::Command::confirm_start`); none: it tells nothing.
  std::optional<int> start_notice = std::nullopt;
};

// The places looked at when no program path is given.
struct ProgramSearch {
  std::optional<std::string> path;  // the PATH value
  std::string home;                 // the user's folder; empty when there is none
  std::vector<std::string> fixed;   // system-wide candidates, after the home one

  // This process's PATH, the user's folder (`user_home::home_string`) and
  // "/usr/local/bin/claude", "/opt/homebrew/bin/claude".
  static ProgramSearch from_system();
};

// The program to start and its leading arguments.
struct ProgramCommand {
  std::string program;
  std::vector<std::string> leading;
  bool operator==(const ProgramCommand&) const = default;
};

namespace detail {
struct ChildEnding;  // what the reader learns of the child's end (process.cpp)
}  // namespace detail

// How the child ended, as far as the transport knows.
struct ChildEnd {
  std::optional<platform::process::Status> status;  // none: it has not ended (or could not be waited for)
  std::vector<std::string> stderr_tail;             // the last lines of its standard error, oldest first
};

class ProcessTransport {
 public:
  using Received = std::expected<protocol::StdoutMessage, error::Error>;
  using StdoutChannel = platform::queue::Bounded<Received>;
  using EnvPairs = std::vector<std::pair<std::string, std::string>>;

  static constexpr std::size_t kChannelCapacity = 256;
  static constexpr std::size_t kDefaultLineLimit = std::size_t{64} << 20;
  static constexpr std::chrono::milliseconds kStopGrace{250};
  // How long the reader reads standard error on after the child ended.
  static constexpr std::chrono::milliseconds kStderrSettle{500};
  static constexpr std::size_t kTailLines = 8;
  static constexpr std::size_t kTailLineBytes = 400;
  static constexpr std::string_view kNotFound =
      "Could not find 'claude' executable. Install Claude Code CLI or provide explicit path.";

  struct Settings {
    // The clock of the stop's grace period.
    std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
    // The longest line of output read; a longer one ends the reading.
    std::size_t line_limit = kDefaultLineLimit;
  };

  // The program and leading arguments for `executable`, or ExecutableNotFound.
  static std::expected<ProgramCommand, error::Error> build_command(const ExecutableConfig& executable);
  static std::expected<ProgramCommand, error::Error> build_command(const ExecutableConfig& executable,
                                                                   const ProgramSearch& search);

  // The process command for a found program: launcher, leading and query
  // arguments, folder and environment as the header says; streams are set by the
  // supervisor.
  static platform::process::Command command_for(const ProgramCommand& found, const std::vector<std::string>& args,
                                                const std::optional<std::string>& cwd,
                                                const std::vector<std::string>& env_remove,
                                                const std::optional<EnvPairs>& env);

  // The search's program (no program path given), found once per process for one
  // PATH and home folder: ExecutableNotFound, or Spawn ("{path} changed since it was
  // found; it was not started") once the file found was replaced or rewritten.
  static std::expected<ProgramCommand, error::Error> searched_program();

  // Finds and starts the program; the reader already runs. ExecutableNotFound or Spawn.
  static std::expected<std::unique_ptr<ProcessTransport>, error::Error> spawn_with(
      const ExecutableConfig& executable, const std::vector<std::string>& args, const std::optional<std::string>& cwd,
      const std::vector<std::string>& env_remove, const std::optional<EnvPairs>& env, Settings settings);
  static std::expected<std::unique_ptr<ProcessTransport>, error::Error> spawn_with(
      const ExecutableConfig& executable, const std::vector<std::string>& args, const std::optional<std::string>& cwd,
      const std::vector<std::string>& env_remove, const std::optional<EnvPairs>& env) {
    return spawn_with(executable, args, cwd, env_remove, env, Settings{});
  }

  ProcessTransport(const ProcessTransport&) = delete;
  ProcessTransport& operator=(const ProcessTransport&) = delete;
  // Stops the child as `kill_group` does.
  ~ProcessTransport();

  // Writes the message as one compact JSON line. StdinWrite when the write fails
  // (the transport stays usable).
  std::expected<void, error::Error> send(const protocol::StdinMessage& message);
  // The reader's channel the first time; afterwards a channel that is already over.
  std::shared_ptr<StdoutChannel> take_stdout_rx();
  // SIGTERM to the group (once), 250 ms of grace, SIGKILL to the group, reap.
  void kill_group();
  // The child's process id, which is also its group's id.
  std::optional<std::int32_t> process_group() const { return process_group_; }
  // The child's end: once it has ended, its status and standard error's last lines
  // at once; until then waits up to `bound` on the transport's clock for it, and
  // gives what is known then (no status while it runs).
  ChildEnd child_end(platform::clock::Duration bound) const;
  // The same as an error: `ProcessExited` with the exit code, the signal and the
  // last lines of standard error.
  error::Error exit_error(platform::clock::Duration bound) const;

 private:
  struct Started;
  explicit ProcessTransport(Started started);

  std::optional<std::int32_t> process_group_;
  platform::process::Group group_;
  std::mutex write_lock_;
  platform::Fd stdin_;
  std::mutex take_lock_;
  std::shared_ptr<StdoutChannel> stdout_rx_;
  std::mutex kill_lock_;
  std::atomic<bool> killed_{false};
  platform::Fd wake_;  // a byte here tells the reader to stop the child
  std::shared_ptr<detail::ChildEnding> ending_;
  std::shared_ptr<platform::clock::Clock> clock_;
  std::jthread reader_;
};

}  // namespace claude_agent_sdk::transport::process
