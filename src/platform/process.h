#pragma once
// Child processes: the small layer under the supervisor (`supervise`). Nothing else
// in the program starts a process; everything else goes through the supervisor.
//
// A `Command` describes one program to run: path or name, arguments, environment,
// working folder, standard streams and optional hooks that run in the child before
// its program starts. The environment is explicit: a child sees only the variables
// set on the command, unless the command asks to inherit this process's environment
// (`inherit_env`), in which case the changes apply on top of it.
//
// `spawn` starts a command and hands back a `Child`:
//   - the child leads a new process group of its own (group id = process id);
//   - every signal has its default disposition and the signal mask is empty when the
//     program starts, whatever this process had set;
//   - no descriptor of this process leaks into the child: all are close-on-exec, and
//     the child marks any stray descriptor above 2 close-on-exec before it runs (or,
//     where the system cannot mark them all at once, closes them one by one); only
//     the descriptors a command passes on by number (`pass_descriptor`) stay open;
//   - a program name without "/" is searched in the child's `PATH` when the command
//     sets one, else in this process's `PATH`, else in "/bin:/usr/bin", in their
//     absolute folders alone (an empty or relative entry names a folder by the
//     working folder, which may be a workspace's), passing over every candidate a
//     wall of this process's runs lets anyone write (`program_search.h`);
//   - a failure to start (no such program, working folder missing, a hook's refusal,
//     a descriptor that cannot be set up) is returned as the operating system's
//     error code, never thrown.
//
// A `Child` owns the process until it is reaped: its pipe ends, a descriptor that
// becomes readable when the process ends (`exit_fd`), a non-reaping status check,
// the one wait loop (`wait`: the end of the process, its output streams, a wake-up
// pipe and a deadline, read off an injectable clock), and the final reap. Dropping a
// `Child` that was not reaped kills its leading process with SIGKILL and reaps it.
//
// `Group` is the one way to signal a child's process group. A group id is only
// reserved while its leader is unreaped, so a `Group` sends nothing once the leader
// has been reaped; reaping and the check before each signal share one lock, so a
// signal can never reach a group that reuses the number, whichever threads signal.
// `Descendants` reaches further, for a program that ends at once: every process
// below one, whichever group or session it moved to, held by process descriptors.
//
// Commands are plain values; a `Child` is owned by one thread at a time, its
// `Group` copies may be used from any thread. `spawn`, the group queries and
// `write_all` may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"

namespace platform::process {

// An owned file descriptor; closed when dropped.
using Fd = platform::Fd;

// How one standard stream of the child is connected.
enum class Stdio {
  Null,     // the null device
  Pipe,     // a new pipe; this process holds the other end in the `Child`
  Inherit,  // this process's own stream
};

// Code that runs in the child after it is created and before its program starts.
// It runs in a copy of this process that shares its memory until the program
// starts: it may use system calls only (no allocation, no locks, no C++ library),
// and must be compiled without sanitizers. It returns 0, or an errno value that
// fails the spawn with that error.
struct ChildHook {
  int (*run)(const void* context) = nullptr;
  std::shared_ptr<const void> context;  // kept alive by the command
};

class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  template <class Range>
  Command& args(const Range& values) {
    for (const auto& value : values) arg(std::string(value));
    return *this;
  }
  // Replaces the program and all its arguments, keeping the environment, folder,
  // streams, hooks and descriptors: how a wrapper (a sandbox program) takes the
  // place of the command it runs.
  Command& run_as(std::string program, std::vector<std::string> arguments);
  // Sets a variable for the child (the last setting of a name wins).
  Command& env(std::string name, std::string value);
  // Removes a variable from what the child would otherwise get.
  Command& env_remove(std::string name);
  // Forgets every variable set so far and the inheritance: an empty environment.
  Command& env_clear();
  // Starts from this process's environment at spawn time; changes apply on top.
  Command& inherit_env();
  Command& current_dir(std::filesystem::path folder);
  Command& standard_input(Stdio how);
  Command& standard_output(Stdio how);
  Command& standard_error(Stdio how);
  // Adds a hook; hooks run in the order they were added, after the streams and the
  // working folder are set up.
  Command& before_exec(ChildHook hook);
  // Sends standard output and standard error both to `file` (a descriptor this
  // process keeps open until the spawn returns), in place of their modes.
  Command& output_to(std::shared_ptr<const Fd> file);
  // Starts the child in a session of its own (it leads a new session and a new
  // process group, leaving this process's terminal); a refusal fails the spawn.
  Command& new_session();
  // Hands `file` (a descriptor this process keeps open until the spawn returns) to
  // the child as descriptor `number` (3 or above), left open across the start of
  // its program; every other descriptor stays close-on-exec. A later pass of the
  // same number replaces an earlier one.
  Command& pass_descriptor(std::shared_ptr<const Fd> file, int number);
  // The program tells, by writing to descriptor `number` (3 or above, handed to it
  // open), that it truly began: a sandbox program's own set-up can fail on a passing
  // race (a mount that went away while it copied the mount table), and a start whose
  // program ends with status 1 before it told is made again, three starts in all.
  // `spawn` then returns once the program told, or ended.
  Command& confirm_start(int number);
  // The child is killed (SIGKILL) when this process ends, however it ends (killed
  // outright included), and does not start where that already happened: its parent
  // is a thread of this process that lives as long as the process, whichever thread
  // spawns it (the kernel sends the parent-death signal when the thread that started
  // a child ends, not its process; where no such thread can be made, the calling
  // thread is its parent). For what must never outlive the program that started
  // it: a model call, the program's own git.
  Command& dies_with_this_process();

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& directory() const { return dir_; }
  bool inherits_env() const { return inherit_; }
  // The variable changes in order: a value, or none for a removal.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes() const { return changes_; }
  Stdio stdin_mode() const { return stdin_; }
  Stdio stdout_mode() const { return stdout_; }
  Stdio stderr_mode() const { return stderr_; }
  const std::vector<ChildHook>& hooks() const { return hooks_; }
  const std::shared_ptr<const Fd>& output_file() const { return output_file_; }
  bool starts_session() const { return new_session_; }
  // The descriptors handed on, with the number each gets in the child.
  const std::vector<std::pair<std::shared_ptr<const Fd>, int>>& passed_descriptors() const { return passed_; }
  const std::optional<int>& start_notice() const { return start_notice_; }
  bool dies_with_process() const { return dies_with_process_; }

  // The child's environment as "NAME=value" entries, computed now.
  std::vector<std::string> environment() const;
  // The value the child would get for one variable.
  std::optional<std::string> env_value(std::string_view name) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
  bool inherit_ = false;
  std::optional<std::filesystem::path> dir_;
  Stdio stdin_ = Stdio::Null;
  Stdio stdout_ = Stdio::Null;
  Stdio stderr_ = Stdio::Null;
  std::vector<ChildHook> hooks_;
  std::shared_ptr<const Fd> output_file_;
  std::vector<std::pair<std::shared_ptr<const Fd>, int>> passed_;
  bool new_session_ = false;
  std::optional<int> start_notice_;
  bool dies_with_process_ = false;
};

// How a process ended: an exit code, or the signal that ended it.
struct Status {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  bool operator==(const Status&) const = default;
};

namespace detail {
struct GroupState;
}  // namespace detail

// The process group that a child leads. Empty (no group) when made by default.
// Copies share one state with their `Child`; any thread may use them.
class Group {
 public:
  Group() = default;

  // The group id (the leader's process id); 0 for an empty group.
  pid_t id() const;
  // Whether the leader has been reaped (or the group is empty): nothing is sent
  // any more.
  bool leader_reaped() const;
  // Sends the signal `number` to every process of the group while its leader is
  // unreaped: true when it was sent, false when the leader was reaped (or the
  // group is empty), or the system's error. The check and the signal hold the
  // lock that the reap takes.
  std::expected<bool, std::error_code> signal(int number) const;

 private:
  friend class Child;
  explicit Group(std::shared_ptr<detail::GroupState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GroupState> state_;
};

// What `Child::wait` waits for, and what it does meanwhile.
struct Wait {
  using Chunk = std::function<void(std::string_view)>;

  // The wait is over once everything asked for here holds: the process has ended
  // (it is not reaped), standard output or standard error has been read to its
  // end (its pipe is then closed).
  bool exit = true;
  bool stdout_end = false;
  bool stderr_end = false;
  // While a piped output stream is open, its bytes are handed to its handler as
  // they arrive (and dropped when it has none but its end is asked for). Its end,
  // or a read error, closes the pipe.
  Chunk on_stdout;
  Chunk on_stderr;
  // The read end of a pipe that cuts the wait short once readable; one byte is
  // read from it then. -1: none.
  int wake_fd = -1;
  std::optional<platform::clock::Time> deadline;
  // The clock of the deadline; none: the system clock.
  const platform::clock::Clock* clock = nullptr;
  // Bytes for standard input, written as its pipe takes them while the wait runs
  // (the pipe is made non-blocking, so a program that does not read never stalls
  // the wait); the view is moved past what was written, and the pipe is closed once
  // the view is empty. A failed write closes the pipe too. Null: standard input is
  // left alone.
  std::string_view* input = nullptr;
};

// How a wait ended; several of these may hold at once.
struct Waited {
  enum class Wake { None, Byte, End };

  std::optional<Status> status;                // the process has ended (when the wait asked for it)
  bool done = false;                           // everything the wait asked for holds
  bool timed_out = false;                      // the deadline has passed
  Wake wake = Wake::None;                      // the wake-up pipe gave a byte, or its end
  std::optional<std::error_code> read_error;   // a stream that failed to read (and was closed)
  std::optional<std::error_code> input_error;  // writing `Wait::input` failed (EPIPE: the program is gone)
};

class Child;
namespace detail {
// One start of the command, without the start confirmation's retries.
std::expected<Child, std::error_code> spawn_once(const Command& command);
}  // namespace detail

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Whether the command was to tell that it began (`confirm_start`) and its last
  // start ended without telling: the sandbox program's own set-up failed, and the
  // program it was to start never ran.
  bool start_untold() const { return start_untold_; }
  // The process group this child leads.
  Group group() const { return Group(group_); }

  // This process's ends of the piped streams (empty for streams not piped). The
  // read ends are non-blocking; the write end (standard input) blocks until a wait
  // writes `Wait::input` to it.
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;

  // A descriptor that polls readable once the process has ended; -1 when the
  // system offers none (then `wait` looks at the status every 5 ms).
  int exit_fd() const { return exit_fd_.get(); }

  // The status once the process has ended, without reaping it (the process id and
  // its group stay reserved); none while it runs.
  std::expected<std::optional<Status>, std::error_code> try_wait();
  // The one wait loop: reads the output streams into their handlers until what
  // `how` asks for holds, its deadline passes or its wake-up pipe turns readable.
  // A failure to learn the status or to poll is the error.
  std::expected<Waited, std::error_code> wait(const Wait& how);
  // Waits until the process has ended or `deadline` passes (none: no bound),
  // without reaping it or reading its streams.
  std::expected<std::optional<Status>, std::error_code> wait_until(std::optional<clock::Time> deadline);
  // Waits for the process to end and reaps it. After this the process id may be
  // reused by the system, and the child's `Group` sends nothing.
  std::expected<Status, std::error_code> reap();
  // SIGKILL to the leading process only; nothing once it is reaped.
  void kill();
  // Lets the process run on unwatched: this handle neither kills nor reaps it when
  // it goes, and its `Group` sends nothing any more. For a process that outlives
  // this one (a detached owner in a session of its own).
  void release();

 private:
  friend std::expected<Child, std::error_code> detail::spawn_once(const Command& command);
  friend std::expected<Child, std::error_code> spawn(const Command& command);
  Child(pid_t pid, Fd exit_fd);
  void drop();

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool start_untold_ = false;
  std::optional<Status> reaped_status_;
  Fd exit_fd_;
  std::shared_ptr<detail::GroupState> group_;
};

std::expected<Child, std::error_code> spawn(const Command& command);

// A pipe whose two ends are close-on-exec: {read end, write end}.
std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe();
// The inode of the pipe `fd` is an end of, or 0 when it is none.
std::uint64_t pipe_inode(int fd);

// Writes every byte to a blocking descriptor, retrying after interruptions. A
// reader that has gone gives EPIPE as an error (this process gets no SIGPIPE); a
// write that accepts nothing gives `files::Errc::write_zero` (through files::write_all).
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Makes a descriptor non-blocking, for `write_some`.
std::expected<void, std::error_code> set_nonblocking(int fd);

// One write to a non-blocking descriptor: the count of bytes taken, 0 when the
// pipe is full or the write was interrupted (poll it for POLLOUT). A reader that has
// gone gives EPIPE (this process gets no SIGPIPE); a write that takes nothing at all
// gives `files::Errc::write_zero`.
std::expected<std::size_t, std::error_code> write_some(int fd, std::string_view bytes);

// The stop sequence of a child's process group, the leader left unreaped so the
// group id stays reserved: SIGTERM to the group; up to `grace` for the leader to
// end; SIGKILL to the group unless the leader ended and no process of its group is
// left; then up to `after_kill` more for the leader. A failed wait counts as the
// leader's end. Deadlines are read off `clock`. Whether the leader has ended.
bool stop_group(Child& child, clock::Duration grace, clock::Duration after_kill, const clock::Clock& clock);

// Looks up to `checks` times, `spacing` apart on `clock`, whether the group still
// has a process that has not ended (as `group_alive` counts them): true as soon as
// none is left, false when some process remains after the last check and its wait.
bool await_group_end(const Group& group, int checks, clock::Duration spacing, const clock::Clock& clock);

// Reads from a pipe until `into` is full, the pipe's end or `deadline` (on
// `clock`; none: no bound; bytes already waiting are taken even after it): the
// count of bytes read, or the error of a read.
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<char> into, std::optional<clock::Time> deadline,
                                                      clock::Clock& clock);

// This process's own id.
pid_t own_id();

// The path of this process's own program (/proc/self/exe resolved).
std::expected<std::filesystem::path, std::error_code> own_program();

// The program `spawn` would start for `command`: its path as given when it holds a
// "/", else the first executable regular file of that name on the search path
// described above. ENOENT, or EACCES for a file that is not an executable regular
// file, when there is none to start.
std::expected<std::string, std::error_code> locate_program(const Command& command);

// Replaces this process with `program` (an absolute path), with `argv` and the
// current environment, keeping its id: for a small front that hands a mode to
// another program. Returns only when that cannot be done, with why.
std::error_code replace_with(const std::filesystem::path& program, char** argv);

// The processes of a process group that have not ended, read from the system's
// process table into `members` (cleared first, capacity kept). A process has ended
// once none of its threads runs: a leader whose main thread has exited while
// others run is still a member; zombies are not.
std::expected<void, std::error_code> group_members(pid_t group, std::vector<pid_t>& members);

// Sends `number` to the process group `group`, known only by its id: true when the
// system accepted the signal; false for an id of 0 or below (nothing is sent) or
// when sending failed. Prefer a child's `Group`, which never signals a reused id;
// this is for callers that hold a group id of their own and know it is reserved.
bool signal_group(pid_t group, int number);

// Whether a process group has a process that has not ended (as `group_members`
// counts them). Zombies, which hold the group id until their parent reaps them, do
// not count.
bool group_alive(pid_t group);

// The processes below one process at one moment: its children, their children and
// so on, whichever process group or session each has moved to (a container build's
// step, started by the engine in a session of its own, is one; stopping the build's
// group alone leaves it running). Each is held by a process descriptor where the
// system has them, so a signal never reaches a process that took a freed id, and one
// whose parent ends meanwhile stays held. For a program that must leave nothing it
// started running when it ends at once.
class Descendants {
 public:
  // The processes below `root` (not `root` itself), read from the system's process
  // table; processes that have ended are left out, and an unreadable table gives none.
  static Descendants below(pid_t root);
  // The same, held still: each process is stopped (SIGSTOP) as it is found and the
  // table read again until a look finds none that is not held yet, so that none of
  // them can start another or leave its parent behind before they end. For a tree
  // that needs no grace and must end whole: `end_now` then ends it.
  static Descendants held_still_below(pid_t root);

  std::size_t size() const { return held_.size(); }
  // SIGTERM to each; up to `grace` for them all to end; SIGKILL to those left; up
  // to `after_kill` more. Deadlines are read off `clock`. Whether all have ended
  // (one held only by its id counts as ended once it was sent SIGKILL).
  bool stop(clock::Duration grace, clock::Duration after_kill, const clock::Clock& clock);
  // SIGKILL to each, then up to `after_kill` on `clock` for them all to end: whether
  // they all have (as `stop` counts them).
  bool end_now(clock::Duration after_kill, const clock::Clock& clock);
  // Sends nothing and waits up to `bound` on `clock` for every process held by a
  // descriptor to end: whether they all have. For a check that nothing held still
  // runs once another stopped them.
  bool await_end(clock::Duration bound, const clock::Clock& clock);

 private:
  struct Held {
    pid_t pid = -1;
    unsigned long long start = 0;  // when it started, in clock ticks since boot
    Fd handle;                     // its process descriptor; empty where the system has none
  };
  // Sends `number` to every process held that has not ended.
  void signal_all(int number);
  // Waits until every process held by a descriptor has ended or the deadline passes.
  bool await_all(clock::Time deadline, const clock::Clock& clock);

  std::vector<Held> held_;
};

// Signal 0 to `target`, a process id or, negated, a process-group id: the error of
// kill(2), none when something with that id exists (a zombie not yet reaped
// included). ESRCH means nothing has the id; EPERM that it belongs to someone
// else. 0 and -1 (this process's own group, every process) are refused with
// EINVAL and nothing is sent. Unlike `group_alive`, this asks the system only.
std::error_code signal_probe(pid_t target);

// The memory a process holds: resident plus swapped bytes, read from a thread that
// still runs when its main thread has exited; none when the process is gone or its
// figures cannot be read.
std::optional<std::uint64_t> memory_in_use(pid_t pid);

// System calls for a `ChildHook`, which runs where nothing may be allocated or
// locked and no sanitizer may run. Failures are errno values (0: none).
namespace in_child {

void close(int fd);
// Closes `fd` only where it is still the pipe of that inode: a descriptor the parent
// closed may have been reused by another thread for one the child needs.
void close_if_pipe(int fd, std::uint64_t inode);
// This process's id.
std::int32_t own_id();
int write_all(int fd, const void* bytes, std::size_t size);
// Reads one byte: 1, 0 at the pipe's end, or -1 on an error.
int read_byte(int fd, char& byte);
// Lowers the data-segment limit (RLIMIT_DATA, soft and hard) to `limit`, or to the
// hard limit in force when that is lower.
int limit_data(std::uint64_t limit);

}  // namespace in_child

}  // namespace platform::process
