#pragma once
// Where the step loop's commands run and its files are read.
//
// `Env` is the interface the loop is generic over: `run` a command under a
// time-out, `read` a file, take the `steering` messages a person sent, and ask
// whether the run was `stopped`. Nothing here fails towards the loop: a command that
// cannot start, runs out of time or is refused yields a `CommandResult` that says
// so, and a file that cannot be read has no content.
//
// `Docker` runs commands in the benchmark task's container through `docker exec`,
// each started by the supervisor (own process group, pipes, a host deadline);
// `execute` is that one child run, with its input written beside the reading of
// both output pipes, each held to its first MiB while the rest drains.
//
// `Hooked` pairs an environment with the hook runner that `held_hooks` builds: the
// loop's commands pass its hooks (pellumbrix_loop/hooks.h), its file reads do not.
// `steered` takes in steering messages through the `UserPromptSubmit` hook, and
// `read_view` reads the files in view within a character budget.
//
// An environment is used by the loop's one thread at a time; `Docker` keeps no
// state between calls, so copies may run side by side.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix_loop/state.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "quorb_sdk/hooks.h"
#include "supervise/supervise.h"

namespace pellumbrix_loop::env {

class Env {
 public:
  virtual ~Env() = default;
  // Runs one command (a bash script) under `timeout`; never fails.
  virtual state::CommandResult run(std::string_view command, std::chrono::seconds timeout) = 0;
  // The file's text, or none when it cannot be read.
  virtual std::optional<std::string> read(std::string_view path) = 0;
  // Messages a person sent to the running task since the last call.
  virtual std::vector<std::string> steering() { return {}; }
  // Whether the run was told to stop.
  virtual bool stopped() { return false; }
};

// A count of whole seconds as a duration, held within what the duration can count.
std::chrono::seconds whole_seconds(std::uint64_t count);

// The bytes of each output pipe that `execute` keeps; the rest is read and dropped.
inline constexpr std::size_t pipe_bytes = 1'048'576;

// How one child process run by `execute` went.
struct Executed {
  enum class End {
    Exited,     // the program ended; `exit` is its code, none when a signal ended it
    Deadline,   // the host deadline passed and the program was stopped
    Unstarted,  // it could not be started; `why` says so
    Unwaited,   // waiting for it failed; no exit code
  };
  End end = End::Unstarted;
  std::optional<std::int32_t> exit;
  std::string why;
  supervise::Captured out;  // lossy UTF-8 of the kept bytes; a cut is not marked
  supervise::Captured err;
  std::chrono::nanoseconds elapsed{0};
};

// What `execute` is given besides the command.
struct Execution {
  std::optional<std::string> input;                           // written to standard input, which is then closed
  std::chrono::nanoseconds deadline = supervise::no_timeout;  // from the start
  std::size_t keep = pipe_bytes;                              // bytes kept per pipe
  bool count_chars = false;                                   // count every character of each pipe (`Captured::chars`)
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
  // A stop request abandons the child: it is stopped as at the deadline.
  std::stop_token stop;
};

// Runs one child process through the supervisor: its own process group, the input
// writer and both pipe readers polled together, so that no pipe can fill and stall
// it; stopped (and its group killed) when the deadline passes.
Executed execute(platform::process::Command command, const Execution& how);

// The container of one benchmark task.
class Docker final : public Env {
 public:
  Docker(std::string container, std::string workdir, std::optional<std::string> user, std::chrono::seconds read_timeout)
      : container(std::move(container)),
        workdir(std::move(workdir)),
        user(std::move(user)),
        read_timeout(read_timeout) {}

  std::string container;            // the container's name or id
  std::string workdir;              // where commands start inside it
  std::optional<std::string> user;  // none: the container's default user
  // The deadline of one file read (the run's time-out of one command).
  std::chrono::seconds read_timeout;
  // The docker program: a name looked up in PATH, or a path.
  std::string program = "docker";
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
  // A stop request abandons the `docker` client in flight (the run is abandoned).
  std::stop_token stop;

  // `docker exec [-u user] -i -w workdir container sh -c SCRIPT`, the command on
  // standard input, under `timeout` inside the container (where it has `timeout`)
  // and `timeout` plus 10 seconds on the host. Output: standard output, then
  // standard error, cut to its first and last 6,000 characters.
  state::CommandResult run(std::string_view command, std::chrono::seconds timeout) override;
  // `docker exec [-u user] -w workdir container cat -- path`, its first 40,000
  // characters; none when it fails or outlives `read_timeout`.
  std::optional<std::string> read(std::string_view path) override;

  // The arguments after the program of the two (for tests and traces).
  std::vector<std::string> run_arguments(std::chrono::seconds timeout) const;
  std::vector<std::string> read_arguments(std::string_view path) const;
};

// An environment with the hook runner its commands pass through.
class Hooked {
 public:
  Hooked(std::shared_ptr<Env> inner, quorb_sdk::hooks::Hooks hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}

  Env& inner() const { return *inner_; }
  const quorb_sdk::hooks::Hooks& hooks() const { return hooks_; }

 private:
  std::shared_ptr<Env> inner_;
  quorb_sdk::hooks::Hooks hooks_;
};

// The loop's hook runner: the held registry (command floors, checkout guard,
// worktree guard allowing writes under `root`, or none when `writes` is false) and
// a checkout guard for `root`, with 4,000 and 32,000 context characters, fired
// natively. A registry that cannot fire natively is a defect of the build: the
// program stops with "the floors and the guard fire natively on the Quorb loop".
quorb_sdk::hooks::Hooks held_hooks(const std::filesystem::path& root, bool writes);

// Takes in the environment's steering messages: each fires `UserPromptSubmit`
// ({"prompt": message}); its context lines go to the notes; a denied message is
// dropped, another is appended trimmed, with the step after the last action. True
// when a message was appended.
bool steered(const Hooked& env, state::State& state);

// Reads the requested paths (trimmed; empty and repeated ones skipped, at most 12)
// with the environment's `read`, all within 120,000 characters.
std::vector<state::File> read_view(Env& env, const std::vector<std::string>& paths);

}  // namespace pellumbrix_loop::env
