#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/program_search.h"

extern char** environ;

namespace platform::process {

namespace detail {

// What a child and the copies of its `Group` share: the lock that makes reaping the
// leader and signalling its group exclusive of each other.
struct GroupState {
  explicit GroupState(pid_t group) : id(group) {}
  std::mutex mutex;
  const pid_t id;
  bool reaped = false;  // under `mutex`
};

}  // namespace detail

namespace {

std::error_code errno_now() { return {errno, std::system_category()}; }

std::error_code errno_code(int value) { return {value, std::system_category()}; }

Status status_from_wait(int raw) {
  Status status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

Status status_from_info(const siginfo_t& info) {
  Status status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

bool is_executable_file(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    error = EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

// The program to execute: a name is searched in the child's PATH when the command
// sets one, else in this process's PATH, else in "/bin:/usr/bin".
std::expected<std::string, std::error_code> resolve_program(const Command& command) {
  const std::string& program = command.program();
  if (program.empty()) return std::unexpected(errno_code(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> search = command.env_value("PATH");
  if (!search) {
    if (const char* own = std::getenv("PATH")) search = own;
  }
  if (!search) search = "/bin:/usr/bin";
  // Only absolute entries are searched (an empty or relative one names a folder by
  // the working folder, which may be a workspace's), and nothing a wall of this
  // process's runs lets anyone write is taken: `program_search`.
  int error = ENOENT;
  const auto found = program_search::find(program,
                                          {.path = *search, .fits = [&error](const std::filesystem::path& candidate) {
                                             return is_executable_file(candidate.string(), error);
                                           }});
  if (found) return found->string();
  return std::unexpected(errno_code(error));
}

// Keeps a descriptor that the child will move onto 0, 1 or 2 away from those
// numbers, so that setting up one stream never overwrites the source of another.
std::expected<void, std::error_code> lift(Fd& fd) {
  if (!fd || fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno_now());
  fd.reset(moved);
  return {};
}

struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};
  const char* dir = nullptr;
  const std::pair<int (*)(const void*), const void*>* hooks = nullptr;
  std::size_t hook_count = 0;
  const std::pair<int, int>* passed = nullptr;  // {source above every target, target}
  std::size_t passed_count = 0;
  bool new_session = false;
  pid_t dies_with = 0;  // the process whose end kills the child, if any
  int error = 0;        // written by the child before it exits, read after it is gone
};

// The kernel's own sigaction layout, so that the child resets dispositions with
// one system call each and nothing of the C library or a sanitizer in between.
struct KernelSigaction {
  void* handler = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void* restorer = nullptr;
  unsigned long mask = 0;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fail(Plan* plan, int error) {
  __atomic_store_n(&plan->error, error == 0 ? EINVAL : error, __ATOMIC_RELEASE);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The leading fields of the kernel's `linux_dirent64` record; the name follows.
struct KernelDirent {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
};
constexpr std::size_t kDirentName = sizeof(std::uint64_t) + sizeof(std::int64_t) + sizeof(unsigned short) + 1;

// Closes every descriptor above 2 that /proc/self/fd lists; 0, or the errno value
// when the list cannot be read.
__attribute__((no_sanitize("address", "undefined"))) int child_close_listed() {
  const long dir = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), "/proc/self/fd",
                             static_cast<long>(O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return errno;
  alignas(8) char buffer[2048];
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, static_cast<long>(sizeof buffer));
    if (n < 0) {
      const int error = errno;
      ::syscall(SYS_close, dir);
      return error;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const char* record = buffer + at;
      unsigned short length = 0;
      __builtin_memcpy(&length, record + __builtin_offsetof(KernelDirent, length), sizeof length);
      if (length == 0) break;
      long fd = 0;
      bool number = true;
      for (const char* c = record + kDirentName; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > 2 && fd != dir) ::syscall(SYS_close, fd);
      at += length;
    }
  }
  ::syscall(SYS_close, dir);
  return 0;
}

// No descriptor above 2 survives into the program: all are marked close-on-exec at
// once; where the system refuses that, they are closed one by one (those listed in
// /proc/self/fd, else every number below the descriptor limit). 0 or an errno value.
// close_range's last descriptor number: every one there is.
constexpr unsigned int kHighestDescriptor = ~0U;

__attribute__((no_sanitize("address", "undefined"))) int child_seal_descriptors() {
  const long highest = kHighestDescriptor;
  if (::syscall(SYS_close_range, 3L, highest, static_cast<long>(CLOSE_RANGE_CLOEXEC)) == 0) return 0;
  if (child_close_listed() == 0) return 0;
  struct rlimit open_files {};
  if (::syscall(SYS_prlimit64, 0L, static_cast<long>(RLIMIT_NOFILE), nullptr, &open_files) != 0) return errno;
  const rlim_t last = open_files.rlim_cur == RLIM_INFINITY || open_files.rlim_cur > (1U << 20) ? (1U << 20)
                                                                                               : open_files.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) ::syscall(SYS_close, static_cast<long>(fd));
  return 0;
}

// Runs in the new process, which shares this process's memory until it executes
// its program (or exits): system calls only.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* argument) {
  Plan* plan = static_cast<Plan*>(argument);
  const KernelSigaction default_action{};
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(unsigned long));
  }
  if (plan->dies_with != 0) {
    // Its parent is a thread that lives as long as the process: the signal comes
    // with the process's end, which may have come before this line.
    if (::syscall(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L) != 0) {
      child_fail(plan, errno);
    }
    if (::syscall(SYS_getppid) != plan->dies_with) child_fail(plan, ESRCH);
  }
  if (plan->new_session) {
    if (::syscall(SYS_setsid) < 0) child_fail(plan, errno);
  } else if (::syscall(SYS_setpgid, 0L, 0L) != 0) {
    child_fail(plan, errno);
  }
  for (long target = 0; target < 3; ++target) {
    const long source = plan->streams[target];
    if (source < 0) continue;
    if (::syscall(SYS_dup3, source, target, 0L) < 0) child_fail(plan, errno);
  }
  if (plan->dir != nullptr && ::syscall(SYS_chdir, plan->dir) != 0) child_fail(plan, errno);
  for (std::size_t i = 0; i < plan->hook_count; ++i) {
    const int error = plan->hooks[i].first(plan->hooks[i].second);
    if (error != 0) child_fail(plan, error);
  }
  if (const int error = child_seal_descriptors(); error != 0) child_fail(plan, error);
  // Each source lies above every target, so no copy overwrites another's source;
  // dup3 without flags leaves the copy open across the program's start.
  for (std::size_t i = 0; i < plan->passed_count; ++i) {
    if (::syscall(SYS_dup3, static_cast<long>(plan->passed[i].first), static_cast<long>(plan->passed[i].second), 0L) <
        0) {
      child_fail(plan, errno);
    }
  }
  const unsigned long empty_mask = 0;
  ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &empty_mask, nullptr, sizeof(unsigned long));
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  child_fail(plan, errno);
}

constexpr std::size_t kChildStack = 128 * 1024;

}  // namespace

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::run_as(std::string program, std::vector<std::string> arguments) {
  program_ = std::move(program);
  args_ = std::move(arguments);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  changes_.clear();
  inherit_ = false;
  return *this;
}

Command& Command::inherit_env() {
  inherit_ = true;
  return *this;
}

Command& Command::current_dir(std::filesystem::path folder) {
  dir_ = std::move(folder);
  return *this;
}

Command& Command::standard_input(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::standard_output(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::standard_error(Stdio how) {
  stderr_ = how;
  return *this;
}

Command& Command::before_exec(ChildHook hook) {
  hooks_.push_back(std::move(hook));
  return *this;
}

Command& Command::output_to(std::shared_ptr<const Fd> file) {
  output_file_ = std::move(file);
  return *this;
}

Command& Command::new_session() {
  new_session_ = true;
  return *this;
}

Command& Command::confirm_start(int number) {
  start_notice_ = number;
  return *this;
}

Command& Command::dies_with_this_process() {
  dies_with_process_ = true;
  return *this;
}

Command& Command::pass_descriptor(std::shared_ptr<const Fd> file, int number) {
  std::erase_if(passed_, [number](const auto& entry) { return entry.second == number; });
  passed_.emplace_back(std::move(file), number);
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::map<std::string, std::string> vars;
  if (inherit_) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : changes_) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  std::optional<std::string> value;
  if (inherit_) {
    if (const char* own = std::getenv(std::string(name).c_str())) value = own;
  }
  for (const auto& [key, change] : changes_) {
    if (key == name) value = change;
  }
  return value;
}

pid_t Group::id() const { return state_ ? state_->id : 0; }

bool Group::leader_reaped() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

std::expected<bool, std::error_code> Group::signal(int number) const {
  if (!state_ || state_->id <= 0) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  if (::killpg(state_->id, number) != 0) return std::unexpected(errno_now());
  return true;
}

Child::Child(pid_t pid, Fd exit_fd)
    : pid_(pid), exit_fd_(std::move(exit_fd)), group_(std::make_shared<detail::GroupState>(pid)) {}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      start_untold_(other.start_untold_),
      reaped_status_(other.reaped_status_),
      exit_fd_(std::move(other.exit_fd_)),
      group_(std::move(other.group_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    start_untold_ = other.start_untold_;
    reaped_status_ = other.reaped_status_;
    exit_fd_ = std::move(other.exit_fd_);
    group_ = std::move(other.group_);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::release() {
  if (group_) {
    std::lock_guard lock(group_->mutex);
    group_->reaped = true;
  }
  pid_ = -1;
  exit_fd_.reset();
}

void Child::drop() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)reap();
  }
}

std::expected<std::optional<Status>, std::error_code> Child::try_wait() {
  if (reaped_) return reaped_status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno_now());
  }
  if (info.si_pid == 0) return std::optional<Status>();
  return std::optional<Status>(status_from_info(info));
}

namespace {

constexpr std::size_t kReadChunk = 8192;

// Reads what a ready output pipe holds (a bounded number of chunks, so that one
// busy stream cannot starve the others) into `handler`; the pipe's end or a read
// error closes it.
void read_ready_stream(Fd& pipe, const Wait::Chunk& handler, Waited& waited) {
  char buffer[kReadChunk];
  for (int round = 0; round < 16 && pipe; ++round) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (handler) handler(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) waited.read_error = errno_now();
    pipe.reset();
  }
}

// One byte from a wake-up pipe that polled readable: a byte, its end, or nothing
// when the wake-up was spurious. A pipe that cannot be read counts as ended.
Waited::Wake read_wake_byte(int fd) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return Waited::Wake::Byte;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Waited::Wake::None;
  return Waited::Wake::End;
}

// Without a descriptor for the end of a process, its status is looked at this often.
constexpr int kStatusPollMs = 5;

// Writes what the pipe takes of `rest` (non-blocking); the pipe is closed once
// `rest` is empty or a write fails.
void write_ready_input(Fd& pipe, std::string_view& rest, Waited& waited) {
  while (pipe && !rest.empty()) {
    auto taken = write_some(pipe.get(), rest);
    if (!taken) {
      waited.input_error = taken.error();
      break;
    }
    if (*taken == 0) return;
    rest.remove_prefix(*taken);
  }
  pipe.reset();
}

}  // namespace

std::expected<Waited, std::error_code> Child::wait(const Wait& how) {
  const clock::Clock& time = how.clock != nullptr ? *how.clock : *clock::system();
  const auto timer = time.timer(how.deadline);
  Waited waited;
  if (how.input != nullptr && stdin_pipe) {
    if (auto made = set_nonblocking(stdin_pipe.get()); !made) {
      waited.input_error = made.error();
      stdin_pipe.reset();
    } else {
      write_ready_input(stdin_pipe, *how.input, waited);
    }
  }
  const auto asked_for_holds = [&] {
    return (!how.exit || waited.status) && !(how.stdout_end && stdout_pipe) && !(how.stderr_end && stderr_pipe);
  };
  while (true) {
    if (how.exit && !waited.status) {
      auto status = try_wait();
      if (!status) return std::unexpected(status.error());
      waited.status = *status;
    }
    waited.done = asked_for_holds();
    waited.timed_out = timer->expired();
    if (waited.done || waited.wake != Waited::Wake::None) return waited;

    pollfd fds[6];
    nfds_t count = 0;
    const auto add = [&](int fd, short events = POLLIN) {
      fds[count] = {fd, events, 0};
      return static_cast<int>(count++);
    };
    const int in_at = how.input != nullptr && stdin_pipe ? add(stdin_pipe.get(), POLLOUT) : -1;
    const int out_at = stdout_pipe && (how.on_stdout || how.stdout_end) ? add(stdout_pipe.get()) : -1;
    const int err_at = stderr_pipe && (how.on_stderr || how.stderr_end) ? add(stderr_pipe.get()) : -1;
    const bool watch_exit = how.exit && !waited.status;
    const int exit_at = watch_exit && exit_fd_ ? add(exit_fd_.get()) : -1;
    const int wake_at = how.wake_fd >= 0 ? add(how.wake_fd) : -1;
    const int timer_at = timer->fd() >= 0 ? add(timer->fd()) : -1;
    // Past the deadline the streams are looked at once more without waiting: what
    // they hold already is read (a wait that began late on a busy machine loses no
    // output a program wrote before it ended), what is still to come is not.
    int timeout = waited.timed_out ? 0 : timer->poll_timeout();
    if (!waited.timed_out && watch_exit && !exit_fd_ && (timeout < 0 || timeout > kStatusPollMs)) {
      timeout = kStatusPollMs;
    }

    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_now());
    }
    (void)exit_at;  // its readiness is read through the status at the top
    if (in_at >= 0 && fds[in_at].revents != 0) write_ready_input(stdin_pipe, *how.input, waited);
    if (out_at >= 0 && fds[out_at].revents != 0) read_ready_stream(stdout_pipe, how.on_stdout, waited);
    if (err_at >= 0 && fds[err_at].revents != 0) read_ready_stream(stderr_pipe, how.on_stderr, waited);
    if (wake_at >= 0 && fds[wake_at].revents != 0) waited.wake = read_wake_byte(how.wake_fd);
    if (timer_at >= 0 && fds[timer_at].revents != 0) timer->clear();
    if (waited.timed_out) {
      waited.done = asked_for_holds();
      return waited;
    }
  }
}

std::expected<std::optional<Status>, std::error_code> Child::wait_until(std::optional<clock::Time> deadline) {
  Wait how;
  how.deadline = deadline;
  auto waited = wait(how);
  if (!waited) return std::unexpected(waited.error());
  return waited->status;
}

std::expected<Status, std::error_code> Child::reap() {
  if (reaped_) {
    if (reaped_status_) return *reaped_status_;
    return std::unexpected(errno_code(ECHILD));
  }
  // The end is awaited without reaping, so that the group's lock is only held for
  // a reap that cannot block.
  std::error_code failure;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      failure = errno_now();
      break;
    }
  }
  int raw = 0;
  {
    std::lock_guard lock(group_->mutex);
    if (!failure) {
      while (::waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) {
          failure = errno_now();
          break;
        }
      }
    }
    group_->reaped = true;
  }
  reaped_ = true;
  exit_fd_.reset();
  if (failure) return std::unexpected(failure);
  reaped_status_ = status_from_wait(raw);
  return *reaped_status_;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

namespace {

// The three standard streams of a child about to start: the ends it gets (moved
// onto 0, 1 and 2 by it) and the ends that stay with us.
struct Streams {
  Fd null_device;
  Fd child_ends[3];
  Fd our_ends[3];
  Stdio modes[3] = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
};

std::expected<void, std::error_code> open_streams(const Command& command, Streams& s) {
  s.modes[0] = command.stdin_mode();
  s.modes[1] = command.stdout_mode();
  s.modes[2] = command.stderr_mode();
  for (int i = 0; i < 3; ++i) {
    switch (s.modes[i]) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        if (!s.null_device) {
          s.null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!s.null_device) return std::unexpected(errno_now());
          if (auto lifted = lift(s.null_device); !lifted) return std::unexpected(lifted.error());
        }
        break;
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        if (i == 0) {
          s.child_ends[i] = std::move(pipe->first);
          s.our_ends[i] = std::move(pipe->second);
        } else {
          s.child_ends[i] = std::move(pipe->second);
          s.our_ends[i] = std::move(pipe->first);
          if (auto set = set_nonblocking(s.our_ends[i].get()); !set) return std::unexpected(set.error());
        }
        if (auto lifted = lift(s.child_ends[i]); !lifted) return std::unexpected(lifted.error());
        break;
      }
    }
  }
  return {};
}

// Passed descriptors: copies above the highest target number, moved onto their
// numbers in the child once every other descriptor is marked close-on-exec.
std::expected<void, std::error_code> copy_passed(const Command& command, std::vector<Fd>& copies,
                                                 std::vector<std::pair<int, int>>& passed) {
  int highest_target = 2;
  for (const auto& [file, number] : command.passed_descriptors()) {
    if (!file || !*file || number <= 2) return std::unexpected(errno_code(EBADF));
    highest_target = std::max(highest_target, number);
  }
  for (const auto& [file, number] : command.passed_descriptors()) {
    Fd copy(::fcntl(file->get(), F_DUPFD_CLOEXEC, highest_target + 1));
    if (!copy) return std::unexpected(errno_now());
    passed.emplace_back(copy.get(), number);
    copies.push_back(std::move(copy));
  }
  return {};
}

// Starts the child of `plan` on a stack of its own, sharing our memory until it
// runs its program (or fails to, when it leaves its error in the plan).
std::expected<pid_t, std::error_code> start_child(Plan& plan) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno_now());
  // No signal handler of ours may run in the child while it shares our memory; it
  // resets every disposition and unblocks everything just before its program runs.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return std::unexpected(errno_code(clone_error));

  if (const int error = __atomic_load_n(&plan.error, __ATOMIC_ACQUIRE); error != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(error));
  }
  return pid;
}

// The thread that starts the children that die with this process: it lives as
// long as the process, so that their parent-death signal comes only with its end.
// Callers hand it a start and wait for it; made at the first such start of each
// process (a copy made by fork has none of its parent's threads, and gets its own),
// never destroyed (it may still wait on its jobs while the process exits).
class LastingStarter {
 public:
  static LastingStarter& get() {
    static const int forgotten_in_copies = ::pthread_atfork(nullptr, nullptr, [] { made().store(nullptr); });
    (void)forgotten_in_copies;
    LastingStarter* starter = made().load();
    if (starter != nullptr) return *starter;
    auto* fresh = new LastingStarter;
    if (made().compare_exchange_strong(starter, fresh)) return *fresh;
    delete fresh;
    return *starter;
  }

  // Runs `work` on the lasting thread and waits for it; on the calling thread when
  // that thread cannot be made.
  void run(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    if (!running_) {
      try {
        std::thread([this] { serve(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        lock.unlock();
        work();
        return;
      }
    }
    Job job{&work, false};
    jobs_.push_back(&job);
    came_.notify_one();
    ended_.wait(lock, [&job] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done;  // under `mutex_`
  };

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      came_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      ended_.notify_all();
    }
  }

  static std::atomic<LastingStarter*>& made() {
    static std::atomic<LastingStarter*> starter{nullptr};
    return starter;
  }

  std::mutex mutex_;
  std::condition_variable came_;
  std::condition_variable ended_;
  std::deque<Job*> jobs_;
  bool running_ = false;
};

}  // namespace

std::expected<Child, std::error_code> detail::spawn_once(const Command& command) {
  auto path = resolve_program(command);
  if (!path) return std::unexpected(path.error());

  // Everything the child reads is prepared here, before it exists.
  std::vector<std::string> argv_text;
  argv_text.reserve(command.arguments().size() + 1);
  argv_text.push_back(command.program());
  for (const auto& a : command.arguments()) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir_text;
  if (command.directory()) dir_text = command.directory()->string();
  std::vector<std::pair<int (*)(const void*), const void*>> hooks;
  for (const auto& hook : command.hooks()) {
    if (hook.run != nullptr) hooks.emplace_back(hook.run, hook.context.get());
  }

  Streams streams;
  if (auto opened = open_streams(command, streams); !opened) return std::unexpected(opened.error());
  Plan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  for (int i = 0; i < 3; ++i) {
    if (streams.modes[i] == Stdio::Null) plan.streams[i] = streams.null_device.get();
    if (streams.modes[i] == Stdio::Pipe) plan.streams[i] = streams.child_ends[i].get();
  }
  Fd output_copy;
  if (command.output_file() && *command.output_file()) {
    // A copy above 2, so that moving it onto 1 never closes the source of 2.
    output_copy.reset(::fcntl(command.output_file()->get(), F_DUPFD_CLOEXEC, 3));
    if (!output_copy) return std::unexpected(errno_now());
    plan.streams[1] = output_copy.get();
    plan.streams[2] = output_copy.get();
  }
  std::vector<Fd> passed_copies;
  std::vector<std::pair<int, int>> passed;
  if (auto copied = copy_passed(command, passed_copies, passed); !copied) return std::unexpected(copied.error());
  plan.passed = passed.data();
  plan.passed_count = passed.size();
  plan.new_session = command.starts_session();
  plan.dir = command.directory() ? dir_text.c_str() : nullptr;
  plan.hooks = hooks.data();
  plan.hook_count = hooks.size();

  std::expected<pid_t, std::error_code> pid = std::unexpected(std::error_code());
  if (command.dies_with_process()) {
    plan.dies_with = ::getpid();
    LastingStarter::get().run([&pid, &plan] { pid = start_child(plan); });
  } else {
    pid = start_child(plan);
  }
  if (!pid) return std::unexpected(pid.error());
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Child child(*pid, std::move(exit_fd));
  child.stdin_pipe = std::move(streams.our_ends[0]);
  child.stdout_pipe = std::move(streams.our_ends[1]);
  child.stderr_pipe = std::move(streams.our_ends[2]);
  return child;
}

namespace {

// Waits until the started program tells on `notice` that it began, or a minute has
// passed without a word (true: the start is taken as made); false when every writer
// has gone first, or the wait failed.
bool spawn_told(const Fd& notice) {
  pollfd told{notice.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&told, 1, 60'000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ready == 0;
  char byte = 0;
  return (told.revents & POLLIN) != 0 && ::read(notice.get(), &byte, 1) == 1;
}

}  // namespace

std::expected<Child, std::error_code> spawn(const Command& command) {
  const std::optional<int> notice = command.start_notice();
  if (!notice) return detail::spawn_once(command);
  constexpr int starts = 3;
  for (int start = 1;; ++start) {
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    std::optional<Child> child;
    {
      Command telling = command;
      telling.pass_descriptor(std::make_shared<const Fd>(std::move(ends->second)), *notice);
      auto started = detail::spawn_once(telling);
      if (!started) return std::unexpected(started.error());
      child.emplace(std::move(*started));
    }  // this process's writing end is closed with `telling`
    if (spawn_told(ends->first)) return std::move(*child);
    child->start_untold_ = true;
    if (start == starts) return std::move(*child);
    auto ended = child->wait_until(clock::real().now() + std::chrono::seconds(60));
    if (!ended || !*ended || (*ended)->code != 1) return std::move(*child);
    (void)child->reap();
  }
}

std::uint64_t pipe_inode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_ino);
}

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_now());
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

namespace {

// Runs `write` (which gives its error, or none) with SIGPIPE blocked on this
// thread; a SIGPIPE that the write raised is taken before the mask is restored.
template <class Write>
std::error_code without_pipe_signal(Write write) {
  sigset_t pipe_signal;
  sigset_t previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const std::error_code failure = write();
  if (failure.value() == EPIPE && failure.category() == std::system_category() && !::sigismember(&previous, SIGPIPE)) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return failure;
}

}  // namespace

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  const std::error_code failure = without_pipe_signal([&]() -> std::error_code {
    if (auto written = files::write_all(fd, bytes); !written) return written.error();
    return {};
  });
  if (failure) return std::unexpected(failure);
  return {};
}

std::expected<void, std::error_code> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_now());
  return {};
}

std::expected<std::size_t, std::error_code> write_some(int fd, std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::size_t taken = 0;
  const std::error_code failure = without_pipe_signal([&]() -> std::error_code {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      taken = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return files::make_error_code(files::Errc::write_zero);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return errno_now();
  });
  if (failure) return std::unexpected(failure);
  return taken;
}

bool stop_group(Child& child, clock::Duration grace, clock::Duration after_kill, const clock::Clock& clock) {
  const Group group = child.group();
  const auto ended_by = [&](clock::Duration span) {
    Wait how;
    how.deadline = clock.now() + span;
    how.clock = &clock;
    auto waited = child.wait(how);
    return !waited || waited->status.has_value();
  };
  (void)group.signal(SIGTERM);
  if (ended_by(grace) && !group_alive(group.id())) return true;
  (void)group.signal(SIGKILL);
  return ended_by(after_kill);
}

bool await_group_end(const Group& group, int checks, clock::Duration spacing, const clock::Clock& clock) {
  for (int check = 0; check < checks; ++check) {
    if (!group_alive(group.id())) return true;
    clock.sleep_for(spacing);
  }
  return false;
}

std::expected<std::size_t, std::error_code> read_full(int fd, std::span<char> into, std::optional<clock::Time> deadline,
                                                      clock::Clock& time) {
  const auto timer = time.timer(deadline);
  std::size_t got = 0;
  while (got < into.size()) {
    // Bytes already there are taken even once the deadline has passed.
    const bool expired = timer->expired();
    pollfd fds[2] = {{fd, POLLIN, 0}, {timer->fd(), POLLIN, 0}};
    const int ready = ::poll(fds, timer->fd() >= 0 ? 2 : 1, expired ? 0 : timer->poll_timeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_now());
    }
    if (fds[1].revents != 0) timer->clear();
    if (fds[0].revents == 0) {
      if (expired) break;
      continue;
    }
    const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(errno_now());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

pid_t own_id() { return ::getpid(); }

std::expected<std::string, std::error_code> locate_program(const Command& command) {
  auto found = resolve_program(command);
  if (!found) return found;
  int error = ENOENT;
  if (!is_executable_file(*found, error)) return std::unexpected(errno_code(error));
  return found;
}

std::expected<std::filesystem::path, std::error_code> own_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

std::error_code replace_with(const std::filesystem::path& program, char** argv) {
  ::execv(program.c_str(), argv);
  return std::error_code(errno, std::system_category());
}

namespace {

// The largest /proc file read here ("stat" and "status" files are far smaller).
constexpr std::size_t kProcFileLimit = 1 << 16;

// What a /proc ".../stat" file says of a process or thread: whether it has ended
// or is on its way out, its parent and its process group; none when it cannot be
// read (the process or thread is gone).
//
// A process killed with SIGKILL runs no more code once the signal is pending on
// it, yet it reads as sleeping or running until the scheduler lets it exit; such a
// process counts as ended, as does one already exiting, so that a group reads as
// gone as soon as the kill that ends it returns.
struct StatFields {
  bool ended = false;
  long parent = 0;
  long group = 0;
  unsigned long long start = 0;  // clock ticks after boot; with the id, names one process
};

std::optional<StatFields> read_stat_fields(const char* path) {
  const auto text = files::read_file(path, kProcFileLimit);
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty tpgid flags ... signal ...": the
  // command name may hold anything, so the fields are read after its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  StatFields read;
  int taken = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld%n", &state, &read.parent, &read.group, &taken) != 3) {
    return std::nullopt;
  }
  // Fields 6 to 31 follow: flags is the fourth of them, the start time the
  // seventeenth, the pending signals the last.
  const char* at = text->c_str() + close + 1 + taken;
  unsigned long long fields[26] = {};
  int count = 0;
  while (count < 26) {
    char* end = nullptr;
    fields[count] = std::strtoull(at, &end, 10);
    if (end == at) break;
    at = end;
    ++count;
  }
  constexpr unsigned long long kExiting = 0x4;  // PF_EXITING
  constexpr unsigned long long kKillPending = 1ull << (SIGKILL - 1);
  if (count > 16) read.start = fields[16];
  read.ended = state == 'Z' || state == 'X' || state == 'x' || (count > 3 && (fields[3] & kExiting) != 0) ||
               (count == 26 && (fields[25] & kKillPending) != 0);
  return read;
}

// Calls `visit` with each thread id of a process (from /proc/PID/task) until it
// returns true; whether one did.
template <class Visit>
bool any_thread(pid_t pid, Visit visit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || end == nullptr || *end != '\0') continue;
    if (visit(tid)) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

// Whether a process whose leading thread has ended still has a thread that runs.
bool has_running_thread(pid_t pid) {
  return any_thread(pid, [&](long tid) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/stat", static_cast<long>(pid), tid);
    const auto fields = read_stat_fields(path);
    return fields && !fields->ended;
  });
}

// Calls `visit` with the id and the stat fields of every process in the system's
// process table (those gone meanwhile are skipped); the error of an unreadable table.
template <class Visit>
std::expected<void, std::error_code> each_process(Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::unexpected(errno_now());
  char path[64];
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (end == nullptr || *end != '\0') continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (const auto fields = read_stat_fields(path)) visit(static_cast<pid_t>(pid), *fields);
  }
  ::closedir(proc);
  return {};
}

// Resident plus swapped bytes from a /proc ".../status" file; none when it cannot
// be read or has no memory figures (an ended thread or process).
std::optional<std::uint64_t> status_memory(const char* path) {
  const auto text = files::read_file(path, kProcFileLimit);
  if (!text) return std::nullopt;
  const char* resident = std::strstr(text->c_str(), "\nVmRSS:");
  if (resident == nullptr) return std::nullopt;
  std::uint64_t total = std::strtoull(resident + 7, nullptr, 10) * 1024;
  if (const char* swapped = std::strstr(text->c_str(), "\nVmSwap:")) {
    total += std::strtoull(swapped + 8, nullptr, 10) * 1024;
  }
  return total;
}

}  // namespace

std::expected<void, std::error_code> group_members(pid_t group, std::vector<pid_t>& members) {
  members.clear();
  return each_process([&](pid_t pid, const StatFields& fields) {
    if (fields.group != group) return;
    // The process's state is its leading thread's: a leader that has exited while
    // other threads run reads as a zombie.
    if (fields.ended && !has_running_thread(pid)) return;
    members.push_back(pid);
  });
}

Descendants Descendants::below(pid_t root) {
  struct Seen {
    pid_t pid;
    unsigned long long start;
  };
  std::multimap<pid_t, Seen> children;  // parent -> child, of the processes that run
  (void)each_process([&](pid_t pid, const StatFields& fields) {
    if (fields.ended && !has_running_thread(pid)) return;
    children.emplace(static_cast<pid_t>(fields.parent), Seen{pid, fields.start});
  });
  Descendants found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      Held held;
      held.pid = it->second.pid;
      held.start = it->second.start;
      const long handle = ::syscall(SYS_pidfd_open, held.pid, 0);
      // A process that ended between the table and its descriptor is not held.
      if (handle < 0 && errno == ESRCH) continue;
      held.handle.reset(static_cast<int>(handle));
      if (held.handle) {
        // Its id may have been freed and taken by another process meanwhile: the
        // descriptor holds the one seen in the table only if the start times agree.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(held.pid));
        const auto now = read_stat_fields(path);
        if (!now || now->start != it->second.start) continue;
      }
      parents.push_back(held.pid);
      found.held_.push_back(std::move(held));
    }
  }
  return found;
}

Descendants Descendants::held_still_below(pid_t root) {
  // A tree that starts processes faster than they are looked at is still held as far
  // as the last look reached.
  constexpr int kLooks = 64;
  Descendants found;
  for (int look = 0; look < kLooks; ++look) {
    Descendants seen = below(root);
    bool fresh = false;
    for (Held& held : seen.held_) {
      const bool known = std::any_of(found.held_.begin(), found.held_.end(),
                                     [&](const Held& old) { return old.pid == held.pid && old.start == held.start; });
      if (known) continue;
      if (held.handle) {
        (void)::syscall(SYS_pidfd_send_signal, held.handle.get(), SIGSTOP, nullptr, 0);
      } else {
        (void)::kill(held.pid, SIGSTOP);
      }
      found.held_.push_back(std::move(held));
      fresh = true;
    }
    if (!fresh) break;
  }
  return found;
}

bool Descendants::end_now(clock::Duration after_kill, const clock::Clock& clock) {
  if (held_.empty()) return true;
  signal_all(SIGKILL);
  return await_all(clock.now() + after_kill, clock);
}

void Descendants::signal_all(int number) {
  for (const Held& held : held_) {
    if (held.handle) {
      (void)::syscall(SYS_pidfd_send_signal, held.handle.get(), number, nullptr, 0);
    } else {
      (void)::kill(held.pid, number);
    }
  }
}

bool Descendants::await_all(clock::Time deadline, const clock::Clock& clock) {
  const auto timer = clock.timer(deadline);
  std::vector<int> open;  // the descriptors of the processes not seen to end yet
  for (const Held& held : held_) {
    if (held.handle) open.push_back(held.handle.get());
  }
  std::vector<pollfd> fds;
  while (!open.empty()) {
    fds.clear();
    // A process descriptor polls readable once its process has ended.
    for (const int fd : open) fds.push_back({fd, POLLIN, 0});
    if (timer->fd() >= 0) fds.push_back({timer->fd(), POLLIN, 0});
    const bool expired = timer->expired();
    if (::poll(fds.data(), fds.size(), expired ? 0 : timer->poll_timeout()) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (timer->fd() >= 0 && fds.back().revents != 0) timer->clear();
    std::vector<int> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) still.push_back(open[i]);
    }
    open.swap(still);
    if (!open.empty() && expired) return false;
  }
  return true;
}

bool Descendants::await_end(clock::Duration bound, const clock::Clock& clock) {
  return await_all(clock.now() + bound, clock);
}

bool Descendants::stop(clock::Duration grace, clock::Duration after_kill, const clock::Clock& clock) {
  if (held_.empty()) return true;
  const bool by_id = std::any_of(held_.begin(), held_.end(), [](const Held& held) { return !held.handle; });
  signal_all(SIGTERM);
  const clock::Time graced = clock.now() + grace;
  if (await_all(graced, clock)) {
    if (!by_id) return true;
    // The processes held by their ids alone give no notice of their end.
    clock.sleep_until(graced);
  }
  signal_all(SIGKILL);
  return await_all(clock.now() + after_kill, clock);
}

bool signal_group(pid_t group, int number) {
  if (group <= 0) return false;
  return ::killpg(group, number) == 0;
}

bool group_alive(pid_t group) {
  if (group <= 0) return false;
  if (::killpg(group, 0) != 0) return false;
  std::vector<pid_t> members;
  if (!group_members(group, members)) return true;  // no process table: trust the signal test
  return !members.empty();
}

std::error_code signal_probe(pid_t target) {
  if (target == 0 || target == -1) return std::make_error_code(std::errc::invalid_argument);
  if (::kill(target, 0) == 0) return {};
  return {errno, std::system_category()};
}

std::optional<std::uint64_t> memory_in_use(pid_t pid) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  if (auto bytes = status_memory(path)) return bytes;
  // A leader that has exited keeps no figures; the threads that still run share
  // the process's memory and report it.
  std::optional<std::uint64_t> found;
  any_thread(pid, [&](long tid) {
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/status", static_cast<long>(pid), tid);
    found = status_memory(path);
    return found.has_value();
  });
  return found;
}

namespace in_child {

__attribute__((no_sanitize("address", "undefined"))) void close(int fd) { ::syscall(SYS_close, static_cast<long>(fd)); }

__attribute__((no_sanitize("address", "undefined"))) void close_if_pipe(int fd, std::uint64_t inode) {
  struct stat status {};
  if (inode == 0 || ::syscall(SYS_fstat, static_cast<long>(fd), &status) != 0) return;
  if (S_ISFIFO(status.st_mode) && static_cast<std::uint64_t>(status.st_ino) == inode) {
    ::syscall(SYS_close, static_cast<long>(fd));
  }
}

__attribute__((no_sanitize("address", "undefined"))) std::int32_t own_id() {
  return static_cast<std::int32_t>(::syscall(SYS_getpid));
}

__attribute__((no_sanitize("address", "undefined"))) int write_all(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const long n = ::syscall(SYS_write, static_cast<long>(fd), at, static_cast<long>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

__attribute__((no_sanitize("address", "undefined"))) int read_byte(int fd, char& byte) {
  long got = 0;
  do {
    got = ::syscall(SYS_read, static_cast<long>(fd), &byte, 1L);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<int>(got);
}

__attribute__((no_sanitize("address", "undefined"))) int limit_data(std::uint64_t limit) {
  rlim_t wanted = static_cast<rlim_t>(limit);
  struct rlimit current {};
  if (::syscall(SYS_prlimit64, 0L, static_cast<long>(RLIMIT_DATA), nullptr, &current) == 0 &&
      current.rlim_max != RLIM_INFINITY && current.rlim_max < wanted) {
    wanted = current.rlim_max;
  }
  const struct rlimit lowered {
    wanted, wanted
  };
  if (::syscall(SYS_prlimit64, 0L, static_cast<long>(RLIMIT_DATA), &lowered, nullptr) != 0) return errno;
  return 0;
}

}  // namespace in_child

}  // namespace platform::process
