#pragma once
// Keeping a supervised job under its memory cap on Unix.
//
// Three ways, tried in this order for each job:
//   1. Scope: the user's service manager starts a transient scope unit that holds
//      the child, with `MemoryMax`; the unit's cgroup enforces it. Tried only when
//      the user's service manager can be reached at all (its bus socket exists and
//      the cgroup v2 file system is mounted), so that a machine without one falls
//      through at once.
//   2. Watch: a thread sums the resident and swapped memory of every process of
//      the job's group every 25 ms (from the system's process table) and kills the
//      group with SIGKILL as soon as the sum exceeds the cap. It watches until it is
//      stopped or the leader is reaped: a group that looks empty for a moment (a
//      leader whose main thread exited is still counted while its threads run) is
//      looked at again.
//   3. Data limit: the child sets its own RLIMIT_DATA before its program runs.
//
// The job layer calls, in order: `arm` (registers the child-side hook on the
// command), `Handshake::serve` (starts the handshake thread; when no scope is to
// be tried the verdict is known at once, so it prepares the watch and writes the
// verdict without a thread), spawns the command,
// `Serving::finish` with the child's group (the `Placed`; a watch begins on that
// group), `Placed::refusal` when the spawn failed,
// `Placed::stop_watching` right before it reaps the leading process, and
// `Placed::settle` (blocking) after the job ended. The child does not run its
// program before the handshake thread's verdict (or the end of its pipe) arrives.
//
// Each stage object is owned by one thread at a time; a `Watch` is shared between
// its thread and the `Placed` that owns the job. `place_count` numbers placements
// process-wide. `set_host` exists for tests (fake `busctl` and `systemctl`
// programs, fake /proc and cgroup folders, a clock driven by hand). Every wait here
// (the watch's period, the handshake, the service manager's programs, settling a
// scope) is read off the host's clock. The watch signals the group only through the
// leader's `platform::process::Group`, so never once the leader is reaped.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "supervise/memory.h"

namespace supervise::memory::unix {

// Where the service manager and the kernel's files are found, and which ways of
// enforcement this build allows.
struct Host {
  std::string busctl = "busctl";
  std::string systemctl = "systemctl";
  std::filesystem::path proc = "/proc";
  std::filesystem::path cgroup = "/sys/fs/cgroup";
  bool try_scope = true;
  bool allow_watch = true;
  // Whether the user's service manager can be reached; empty: the bus socket
  // (DBUS_SESSION_BUS_ADDRESS, or "bus" in XDG_RUNTIME_DIR) and the cgroup v2
  // mount ("cgroup.controllers" under `cgroup`) are checked.
  std::function<bool()> reachable;
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
};

Host current_host();
void set_host(Host host);

class Watch;

// After the spawn: how the cap is kept.
class Placed {
 public:
  Placed(Enforcement enforcement, std::uint64_t cap, std::shared_ptr<Watch> watch);

  const Enforcement& enforcement() const { return enforcement_; }
  std::uint64_t cap() const { return cap_; }

  // The message of a failed spawn: the data-limit refusal for EINVAL or EPERM
  // under a data limit (`refuses_data_limit`), else the error's own text.
  std::string refusal(const std::error_code& spawn_error) const;
  bool refuses_data_limit(const std::error_code& spawn_error) const;
  // Stops the watch (if any) and waits for its thread; what it found is kept for
  // `settle`. The supervisor calls it before it reaps the job's leader, so that
  // the watch never signals a group id that the system may reuse.
  void stop_watching() const;
  // Blocking: ends the enforcement and reports it.
  Memory settle() &&;
  // The outcome when settling could not run: the cap, the enforcement, nothing
  // exceeded and nothing unenforced.
  Memory unsettled() const;

 private:
  Enforcement enforcement_;
  std::uint64_t cap_ = 0;
  std::shared_ptr<Watch> watch_;
};

// The handshake thread at work; `finish` after the spawn.
class Serving {
 public:
  Serving(Serving&&) noexcept = default;
  Serving& operator=(Serving&&) noexcept = default;
  ~Serving();
  // After the spawn, with the group of the child (an empty group when the spawn
  // failed).
  Placed finish(platform::process::Group group) &&;

  // What the handshake thread decided.
  struct Result {
    Enforcement enforcement = Enforcement::data_limit();
    std::shared_ptr<Watch> watch;
  };

 private:
  friend class Handshake;
  Serving() = default;
  std::thread thread_;
  std::shared_ptr<Result> result_;
  // Set when the verdict was given before the spawn (no scope to try): nobody
  // needs the pid the child writes, which is dropped after the spawn.
  platform::process::Fd pid_read_;
  platform::process::Fd child_pid_write_;
  platform::process::Fd child_verdict_read_;
  std::uint64_t cap_ = 0;
};

// Between arming and spawning.
class Handshake {
 public:
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  Serving serve() &&;

 private:
  friend std::expected<Handshake, Error> arm(platform::process::Command& command, std::uint64_t cap);
  Handshake() = default;
  std::uint64_t cap_ = 0;
  platform::process::Fd child_pid_write_;
  platform::process::Fd child_verdict_read_;
  platform::process::Fd pid_read_;
  platform::process::Fd verdict_write_;
  Host host_;
};

// Computes the data limit and registers the child-side hook on `command`; the
// error is a pipe's (`Io`).
std::expected<Handshake, Error> arm(platform::process::Command& command, std::uint64_t cap);

// A pipe's two ends (read, write), close-on-exec, or the failure (`Io`).
std::expected<std::pair<platform::process::Fd, platform::process::Fd>, Error> pipe();

// The process id the child wrote (4 bytes, machine order), waiting up to 3 seconds
// on the host's clock; none on a time-out, an error or an early end.
std::optional<std::uint32_t> read_pid(int fd);

// Puts the child in a new transient scope unit with the cap; the unit's name, or
// none when that did not work.
std::optional<std::string> place(pid_t child, std::uint64_t cap);

// The memory of a process group: the sum over its processes, none when it has no
// process left, or the failure (`Io`) when it cannot be read. `buffer` is the
// caller's and is reused from call to call.
using Measure = std::function<std::expected<std::optional<std::uint64_t>, Error>(pid_t, std::vector<pid_t>&)>;
std::expected<std::optional<std::uint64_t>, Error> footprint(pid_t group, std::vector<pid_t>& buffer);

// The cgroup (version 2) path of a process, or none.
std::optional<std::string> cgroup_of(pid_t pid);

// Runs `systemctl` with the arguments (3 seconds at most); its standard output when
// it exits with 0, else none.
std::optional<std::string> helper(const std::vector<std::string>& args);

// The settling of a scope: waits for the unit to go (stopping or killing it when it
// lingers) and tells whether the service manager killed it for its memory.
bool settle_scope(const std::string& unit);

// Watches one process group against a cap on a thread of its own, looking every
// 25 ms on `clock`.
class Watch {
 public:
  // A watch whose thread runs already and whose group comes later (`begin`),
  // once the child has been spawned; until then it measures nothing.
  static std::shared_ptr<Watch> prepare(std::uint64_t cap, Measure measure,
                                        std::shared_ptr<platform::clock::Clock> clock);
  void begin(platform::process::Group group);
  ~Watch();

  // Stops the thread and waits for a measurement in progress (and the kill it
  // may lead to); after it returns the watch neither measures nor signals again,
  // and its findings are final. The thread then ends on its own. Idempotent.
  void stop();
  bool exceeded() const { return state_->exceeded.load(); }
  std::optional<std::string> take_error();

 private:
  struct State {
    std::mutex error_mutex;
    std::optional<std::string> error;
    std::stop_source stop;
    std::mutex work_mutex;           // held for one measurement and what follows from it
    platform::process::Group group;  // under `work_mutex`
    bool begun = false;              // under `work_mutex`
    std::atomic<bool> exceeded{false};
  };
  Watch() = default;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex handle_mutex_;
  std::thread handle_;
};

// Numbers placements, so that concurrent ones get distinct unit names.
extern std::atomic<std::uint64_t> place_count;

}  // namespace supervise::memory::unix
