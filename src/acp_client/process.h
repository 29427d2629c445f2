#pragma once
// How the outside agents' programs are found and how their commands are built.
//
// `command_async` (and `command`) build a process command for a program through the
// shared program launcher, so that a package manager's launcher script is run
// through its interpreter; nothing else is set, and the caller adds arguments,
// folder, environment and streams before starting it through the supervisor. The
// program searches take an environment lookup (a variable's name to its value, or
// none), so that callers and tests decide what the environment is.
//
// Pure functions over the file system and the given values; any thread may call
// them.
//
// `Agent` is one running agent program: started from a `Spec` through the
// supervisor's spawn, in a process group of its own, with exactly the `Spec`'s
// environment (nothing of this process's own is inherited) plus the build-lease
// variables that go with its PATH and the two variables that keep it from opening
// a web browser. It owns the JSON-RPC client over the program's standard output
// and input, the child process (released: the program is killed, its group is
// left alone) and a thread that keeps the last 8 lines (at most 400 bytes each) of
// its standard error. Standard error is always drained, also after text that is not
// UTF-8 has ended the keeping, so an agent never stalls on it. `stop` ends the whole
// group through the process layer's stop sequence: SIGTERM, the caller's grace,
// SIGKILL, then fixed waits. An agent is used by one thread at a time;
// `stderr_tail` may be called from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "program_launch/program_launch.h"

namespace acp_client::client {
class Client;
}  // namespace acp_client::client

namespace acp_client::process {

// A variable's value, or none when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment as a lookup.
Lookup environment();

// The command for `program` (a path or a name): the launcher's resolved program
// followed by its fixed leading arguments; no other arguments, environment
// changes or streams.
platform::process::Command command(std::string_view program);
platform::process::Command command_async(std::string_view program);

// The check of a path an agent's variable names (program_launch).
using program_launch::search::first_executable;

// The common search of the agents' programs: the variable `variable` alone when it
// is set and not empty; otherwise `name` on PATH, then each of `home_relative`
// under the home folder (HOME, else USERPROFILE, each only when not empty), the
// product's one search (`platform::program_search::find`).
std::optional<std::filesystem::path> find_program(const Lookup& lookup, std::string_view variable,
                                                  std::string_view name,
                                                  std::span<const std::string_view> home_relative);

// The home folder as the lookup sees it: HOME, else USERPROFILE, each only when
// not empty.
std::optional<std::filesystem::path> home_folder(const Lookup& lookup);

// Whether the path is, after following symbolic links, a regular file that is not
// empty; false when it cannot be examined.
bool non_empty_file(const std::filesystem::path& path);

// What starts an agent.
struct Spec {
  std::string program;  // name or path; also the name in start errors
  std::vector<std::string> arguments;
  std::filesystem::path cwd;
  // The agent's whole environment, in order (a later pair of a name wins).
  std::vector<std::pair<std::string, std::string>> environment;
  // Starts the agent in a session of its own, away from this process's terminal
  // (for an agent confined by a sandbox, which must not type into it).
  bool new_session = false;
  // The descriptor on which the started program tells it truly began
  // (`platform::process::Command::confirm_start`); none: it tells nothing.
  std::optional<int> start_notice = std::nullopt;
};

// The standard-error tail: at most this many lines of at most this many bytes.
inline constexpr std::size_t tail_lines = 8;
inline constexpr std::size_t tail_line_bytes = 400;

class Agent {
 public:
  // Starts the program; the message of a refused launch or a failed spawn ("cannot
  // start {}: {}"). Deadlines of the client and of `stop` are read off `clock`,
  // which must outlive the agent.
  static std::expected<Agent, std::string> start(const Spec& spec,
                                                 const platform::clock::Clock& clock = platform::clock::real());

  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;
  ~Agent();

  client::Client& client();
  // The kept standard-error lines, oldest first, once everything the agent wrote
  // to standard error so far has been read (without waiting for more).
  std::vector<std::string> stderr_tail() const;
  // Reads what standard error holds, then waits, at most `bound`, until it has been
  // read to its end, so that the tail holds what a program that exited wrote last
  // (a last line without a line feed included).
  void settle_tail(std::chrono::milliseconds bound) const;
  // The process id, which is also the group id; 0 when unknown.
  std::int32_t group() const;

  // SIGTERM to the group; up to `grace` for the program to exit; SIGKILL to the
  // group unless the program exited and nothing of its group is left; up to 2 s
  // more for the program; then up to 20 checks 50 ms apart whether the group is
  // gone (`platform::process::stop_group`, `await_group_end`). True when it is gone.
  // The agent is released either way.
  bool stop(platform::clock::Duration grace) &&;

 private:
  struct State;
  explicit Agent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends `signal` to the process group `group`: false for an id of 0 or below
// (nothing sent) or when sending failed. Signal 0 asks whether a process of the
// group has not ended (a zombie awaiting its parent does not count).
bool signal_group(std::int32_t group, int signal);

}  // namespace acp_client::process
