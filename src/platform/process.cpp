#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace platform::process {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code errno_code(int value) { return {value, std::system_category()}; }

// Milliseconds for poll() until `deadline`, rounded up so that a wake-up never
// comes early; -1 without a deadline.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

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
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= search->size()) {
    std::size_t end = search->find(':', start);
    if (end == std::string::npos) end = search->size();
    const std::string_view folder =
        end == start ? std::string_view(".") : std::string_view(*search).substr(start, end - start);
    std::filesystem::path candidate_path(folder);
    candidate_path /= program;
    const std::string candidate = candidate_path.string();
    if (is_executable_file(candidate, error)) return candidate;
    start = end + 1;
  }
  return std::unexpected(errno_code(error));
}

// Keeps a descriptor that the child will move onto 0, 1 or 2 away from those
// numbers, so that setting up one stream never overwrites the source of another.
std::expected<void, std::error_code> lift(Fd& fd) {
  if (!fd || fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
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
  int error = 0;  // written by the child before it exits, read after it is gone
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

// Runs in the new process, which shares this process's memory until it executes
// its program (or exits): system calls only.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* argument) {
  Plan* plan = static_cast<Plan*>(argument);
  const KernelSigaction default_action{};
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(unsigned long));
  }
  if (::syscall(SYS_setpgid, 0L, 0L) != 0) child_fail(plan, errno);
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
  ::syscall(SYS_close_range, 3L, ~0UL >> 32, static_cast<long>(CLOSE_RANGE_CLOEXEC));
  const unsigned long empty_mask = 0;
  ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &empty_mask, nullptr,
            sizeof(unsigned long));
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

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      reaped_status_(other.reaped_status_),
      exit_fd_(std::move(other.exit_fd_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    reaped_status_ = other.reaped_status_;
    exit_fd_ = std::move(other.exit_fd_);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

std::expected<std::optional<Status>, std::error_code> Child::try_wait() {
  if (reaped_) return reaped_status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (info.si_pid == 0) return std::optional<Status>();
  return std::optional<Status>(status_from_info(info));
}

std::expected<std::optional<Status>, std::error_code> Child::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    auto status = try_wait();
    if (!status || *status) return status;
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return std::optional<Status>();
    if (exit_fd_) {
      pollfd entry{exit_fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, timeout) < 0 && errno != EINTR) return std::unexpected(last_error());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 || timeout > 5 ? 5 : timeout));
    }
  }
}

std::expected<Status, std::error_code> Child::reap() {
  if (reaped_) {
    if (reaped_status_) return *reaped_status_;
    return std::unexpected(errno_code(ECHILD));
  }
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      const auto error = last_error();
      reaped_ = true;
      exit_fd_.reset();
      return std::unexpected(error);
    }
  }
  reaped_ = true;
  reaped_status_ = status_from_wait(raw);
  exit_fd_.reset();
  return *reaped_status_;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::expected<Child, std::error_code> spawn(const Command& command) {
  auto path = resolve_program(command);
  if (!path) return std::unexpected(path.error());

  // Everything the child reads is prepared here, before it exists.
  std::vector<std::string> argv_text;
  argv_text.reserve(command.arguments().size() + 1);
  argv_text.push_back(command.program());
  for (const auto& a : command.arguments()) argv_text.push_back(a);
  const std::vector<std::string> env_text = command.environment();
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  std::vector<std::string> env_copy = env_text;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir_text;
  if (command.directory()) dir_text = command.directory()->string();
  std::vector<std::pair<int (*)(const void*), const void*>> hooks;
  for (const auto& hook : command.hooks()) {
    if (hook.run != nullptr) hooks.emplace_back(hook.run, hook.context.get());
  }

  // The streams: child ends (moved onto 0, 1, 2) and our ends.
  Fd null_device;
  Fd child_ends[3];
  Fd our_ends[3];
  const Stdio modes[3] = {command.stdin_mode(), command.stdout_mode(), command.stderr_mode()};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        if (!null_device) {
          null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_device) return std::unexpected(last_error());
          if (auto lifted = lift(null_device); !lifted) return std::unexpected(lifted.error());
        }
        break;
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        if (i == 0) {
          child_ends[i] = std::move(pipe->first);
          our_ends[i] = std::move(pipe->second);
        } else {
          child_ends[i] = std::move(pipe->second);
          our_ends[i] = std::move(pipe->first);
          ::fcntl(our_ends[i].get(), F_SETFL, ::fcntl(our_ends[i].get(), F_GETFL) | O_NONBLOCK);
        }
        if (auto lifted = lift(child_ends[i]); !lifted) return std::unexpected(lifted.error());
        break;
      }
    }
  }

  Plan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) plan.streams[i] = null_device.get();
    if (modes[i] == Stdio::Pipe) plan.streams[i] = child_ends[i].get();
  }
  plan.dir = command.directory() ? dir_text.c_str() : nullptr;
  plan.hooks = hooks.data();
  plan.hook_count = hooks.size();

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(last_error());
  // No signal handler of ours may run in the child while it shares our memory; it
  // resets every disposition and unblocks everything just before its program runs.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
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

  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Child child(pid, std::move(exit_fd));
  child.stdin_pipe = std::move(our_ends[0]);
  child.stdout_pipe = std::move(our_ends[1]);
  child.stderr_pipe = std::move(our_ends[2]);
  return child;
}

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigset_t previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::error_code failure;
  if (auto written = files::write_all(fd, bytes); !written) failure = written.error();
  if (failure.value() == EPIPE && !::sigismember(&previous, SIGPIPE)) {
    // The write raised SIGPIPE at this thread; take it before unblocking.
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure) return std::unexpected(failure);
  return {};
}

namespace {

// Reads a small /proc file into `buffer`; the length read, or -1.
ssize_t read_small(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (static_cast<std::size_t>(total) < size) {
    const ssize_t n = ::read(fd, buffer + total, size - static_cast<std::size_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

}  // namespace

std::expected<void, std::error_code> group_members(pid_t group, std::vector<pid_t>& members) {
  members.clear();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::unexpected(last_error());
  char path[64];
  char stat[512];
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (end == nullptr || *end != '\0') continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const ssize_t n = read_small(path, stat, sizeof stat - 1);
    if (n <= 0) continue;  // gone meanwhile
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the command name may hold anything, so
    // the fields are read after its last ')'.
    const char* close = std::strrchr(stat, ')');
    if (close == nullptr) continue;
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp != group || state == 'Z' || state == 'X' || state == 'x') continue;
    members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return {};
}

bool group_alive(pid_t group) {
  if (group <= 0) return false;
  if (::killpg(group, 0) != 0) return false;
  std::vector<pid_t> members;
  if (!group_members(group, members)) return true;  // no process table: trust the signal test
  return !members.empty();
}

std::optional<std::uint64_t> memory_in_use(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  char text[4096];
  const ssize_t n = read_small(path, text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  std::uint64_t total = 0;
  for (const char* key : {"\nVmRSS:", "\nVmSwap:"}) {
    const char* at = std::strstr(text, key);
    if (at == nullptr) continue;
    const unsigned long long kib = std::strtoull(at + std::strlen(key), nullptr, 10);
    total += static_cast<std::uint64_t>(kib) * 1024;
  }
  return total;
}

}  // namespace platform::process
