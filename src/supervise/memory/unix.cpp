/*
 * Holds a job to its memory cap in one of three ways: a transient scope of the service manager, a
 * thread that polls the process group, or a data limit the child sets on itself. `arm` installs a
 * hook in the command; in the child, the hook sends its pid through one pipe and blocks until a
 * verdict byte comes through another. `Handshake::serve` arranges that verdict, on a thread if a
 * scope can be tried, so it has to run before anything waits for the child's program to start.
 * `Serving::finish` then hands the spawned group to the watch, and `Placed::settle` stops the
 * watch or questions the scope to fill in the `Memory` record. Whenever no verdict arrives, the
 * child falls back to the data limit.
 */
#include "supervise/memory/unix.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"

namespace supervise::memory::unix {

std::atomic<std::uint64_t> place_count{0};

namespace {

using platform::process::Fd;

// Guards the slot only while a `Host` is copied in or out. Callers work on their copy, so a later
// `set_host` does not change an operation under way.
std::mutex host_mutex;
Host& host_slot() {
  static Host host;
  return host;
}

// Whether something exists at `path` (following links), and of which type.
std::filesystem::file_type type_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::status(path, error).type();
}

// A scope needs the unified cgroup tree and a way to the user's bus: either an address in the
// environment or a socket named `bus` in the runtime directory. Only a definite "not found" rules
// the tree out; another error, such as denied access, lets the attempt go ahead.
bool default_reachable(const Host& host) {
  if (type_at(host.cgroup / "cgroup.controllers") == std::filesystem::file_type::not_found) return false;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  return type_at(std::filesystem::path(runtime) / "bus") == std::filesystem::file_type::socket;
}

bool scope_reachable(const Host& host) { return host.reachable ? host.reachable() : default_reachable(host); }

std::optional<std::string> cgroup_in(const Host& host, pid_t pid) {
  auto text = platform::files::read_file(host.proc / std::to_string(pid) / "cgroup", 1 << 20);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The unified hierarchy has the entry "0::"; from "0::/user.slice/a.scope" this returns
    // "/user.slice/a.scope", which keeps its leading slash so that callers can append it to the
    // cgroup root.
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_decimal_file(const std::string& path) {
  auto text = platform::files::read_file(path, 4096);
  if (!text) return std::nullopt;
  std::string_view value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // The kernel writes "max" where no limit is set; that is not a number, so such a level counts as
  // having none.
  return platform::text::ascii_digits(value);
}

struct ToolRun {
  platform::process::Status status;
  std::string out;
};

// Runs a program of the service manager: standard input and error to the null
// device, standard output read to its end; 3 seconds at most on the host's clock,
// after which its group is killed and it is reaped.
std::optional<ToolRun> run_tool(const Host& host, const std::string& program, const std::vector<std::string>& args) {
  platform::process::Command command(program);
  command.args(args);
  // The tools find the user's service manager through these two variables.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) command.env(name, value);
  }
  command.standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Null);
  auto child = platform::process::spawn(command);
  if (!child) return std::nullopt;
  std::string out;
  platform::process::Wait how;
  how.stdout_end = true;
  how.on_stdout = [&](std::string_view chunk) { out.append(chunk); };
  how.deadline = host.clock->now() + std::chrono::seconds(3);
  how.clock = host.clock.get();
  const auto waited = child->wait(how);
  if (!waited || !waited->done) {
    (void)child->group().signal(SIGKILL);
    (void)child->reap();
    return std::nullopt;
  }
  // Reaped before `read_error` is looked at, so that a failed read leaves no zombie behind. A
  // non-zero exit still yields a `ToolRun`; callers check `status` themselves.
  auto reaped = child->reap();
  if (!reaped || waited->read_error) return std::nullopt;
  return ToolRun{*reaped, std::move(out)};
}

// Finds the value in "key=value" lines. The "=" must follow the key directly, so "Load" does not
// match "LoadState=loaded". A missing key and an empty value both give an empty string, which
// `settle_scope` relies on when a query fails.
std::string lookup(std::string_view answer, std::string_view key) {
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    const std::string_view line = answer.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (line.size() == key.size() + 1 && line.starts_with(key) && line.back() == '=') return {};
    if (end == std::string_view::npos) break;
    answer.remove_prefix(end + 1);
  }
  return {};
}

// What the child-side hook needs: copies of the four pipe ends, the pipes' inodes
// and the data limit. This process may close its own ends (pid_read, verdict_write)
// before a child starts, and another thread may then reuse their numbers for a
// descriptor the child is handed: the child closes them only where they are still
// these pipes.
struct HookData {
  int pid_read = -1;
  int pid_write = -1;
  int verdict_read = -1;
  int verdict_write = -1;
  std::uint64_t pid_pipe = 0;
  std::uint64_t verdict_pipe = 0;
  std::uint64_t data_limit = 0;
};

// Runs in the child before its program: system calls only, nothing allocated.
__attribute__((no_sanitize("address", "undefined"))) int memory_hook(const void* context) {
  namespace in_child = platform::process::in_child;
  const HookData* data = static_cast<const HookData*>(context);
  in_child::close_if_pipe(data->pid_read, data->pid_pipe);
  // The child's own copy of the verdict pipe's writing end has to go: while it is open, the read
  // below would never see the end of the pipe if the parent closes its end without a verdict.
  in_child::close_if_pipe(data->verdict_write, data->verdict_pipe);
  const std::int32_t pid = in_child::own_id();
  (void)in_child::write_all(data->pid_write, &pid, sizeof pid);
  in_child::close(data->pid_write);
  char verdict = 0;
  const int got = in_child::read_byte(data->verdict_read, verdict);
  in_child::close(data->verdict_read);
  // 's' means the scope holds the child and 'w' that a watch is ready. Another byte, the end of
  // the pipe or a read error leads to the data limit, whose result becomes the hook's result.
  if (got == 1 && (verdict == 's' || verdict == 'w')) return 0;
  return in_child::limit_data(data->data_limit);
}

// Runs on the thread started by `serve` and owns both pipe ends. Returning without a verdict
// closes them, which releases the child into its data limit; the default `Result` already
// describes that case.
Serving::Result handshake(Fd pid_read, Fd verdict_write, std::uint64_t cap, const Host& host) {
  Serving::Result result;
  const auto pid = read_pid(pid_read.get());
  if (!pid) return result;
  char verdict = 'r';
  if (host.try_scope) {
    // The child is still blocked in its hook, so it is moved into the scope before its program has
    // run or allocated anything.
    if (auto unit = place(static_cast<pid_t>(*pid), cap)) {
      result.enforcement = Enforcement::scope(std::move(*unit));
      verdict = 's';
    }
  }
  if (verdict == 'r' && host.allow_watch) {
    try {
      // The watch thread is created before 'w' is sent: if creation throws, the verdict is still
      // 'r' and the child limits itself.
      result.watch = Watch::prepare(cap, footprint, host.clock);
      result.enforcement = Enforcement::watch();
      verdict = 'w';
    } catch (const std::exception&) {
      // No thread for the watch: the data limit keeps the cap.
    }
  }
  (void)platform::process::write_all(verdict_write.get(), std::string_view(&verdict, 1));
  return result;
}

}  // namespace

Host current_host() {
  std::lock_guard lock(host_mutex);
  return host_slot();
}

void set_host(Host host) {
  std::lock_guard lock(host_mutex);
  host_slot() = std::move(host);
}

std::expected<std::pair<Fd, Fd>, Error> pipe() {
  auto made = platform::process::make_pipe();
  if (!made) {
    return std::unexpected(Error::io("couldn't create the pipe that enforces the memory limit: " +
                                     platform::files::io_error_text(made.error())));
  }
  return std::move(*made);
}

std::expected<Handshake, Error> arm(platform::process::Command& command, std::uint64_t cap) {
  Host host = current_host();
  std::uint64_t data_limit = cap;
  // Walks from this process's own cgroup to the root, since a limit on an ancestor binds
  // everything below it. For "/a/b" it reads `memory.max` of "/a/b", "/a" and finally the root,
  // whose path is the empty string, and keeps the smallest number found.
  if (auto own = cgroup_in(host, platform::process::own_id())) {
    std::string path = *own;
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::optional<std::uint64_t> smallest;
    while (true) {
      if (auto value = read_decimal_file(host.cgroup.string() + path + "/memory.max")) {
        smallest = smallest ? std::min(*smallest, *value) : *value;
      }
      if (path.empty()) break;
      const auto slash = path.rfind('/');
      path.resize(slash == std::string::npos ? 0 : slash);
    }
    if (smallest) data_limit = std::max(cap, *smallest);
  }
  auto pid_pipe = pipe();
  if (!pid_pipe) return std::unexpected(pid_pipe.error());
  auto verdict_pipe = pipe();
  if (!verdict_pipe) return std::unexpected(verdict_pipe.error());

  auto data = std::make_shared<HookData>();
  data->pid_read = pid_pipe->first.get();
  data->pid_write = pid_pipe->second.get();
  data->verdict_read = verdict_pipe->first.get();
  data->verdict_write = verdict_pipe->second.get();
  // Taken while the descriptors are certain to name these pipes. Both ends of a pipe share one
  // inode, so either end serves.
  data->pid_pipe = platform::process::pipe_inode(data->pid_read);
  data->verdict_pipe = platform::process::pipe_inode(data->verdict_write);
  data->data_limit = data_limit;
  // `data` travels with the hook because the hook reads it through a bare pointer in the child.
  command.before_exec({memory_hook, data});

  Handshake handshake;
  handshake.cap_ = cap;
  handshake.pid_read_ = std::move(pid_pipe->first);
  // The child's ends stay open here until `Serving::finish`, because the hook uses them by number
  // in the child and they must exist when it is spawned.
  handshake.child_pid_write_ = std::move(pid_pipe->second);
  handshake.child_verdict_read_ = std::move(verdict_pipe->first);
  handshake.verdict_write_ = std::move(verdict_pipe->second);
  handshake.host_ = std::move(host);
  return handshake;
}

Serving Handshake::serve() && {
  Serving serving;
  serving.cap_ = cap_;
  serving.child_pid_write_ = std::move(child_pid_write_);
  serving.child_verdict_read_ = std::move(child_verdict_read_);
  // Shared with the handshake thread, which fills it in; this side reads it only after joining
  // that thread, so it needs no lock.
  serving.result_ = std::make_shared<Serving::Result>();
  if (!host_.try_scope || !scope_reachable(host_)) {
    // Nothing to place before the program runs: the verdict is known now.
    char verdict = 'r';
    if (host_.allow_watch) {
      try {
        serving.result_->watch = Watch::prepare(cap_, footprint, host_.clock);
        serving.result_->enforcement = Enforcement::watch();
        verdict = 'w';
      } catch (const std::exception&) {
        // No thread for the watch: the data limit keeps the cap.
      }
    }
    (void)platform::process::write_all(verdict_write_.get(), std::string_view(&verdict, 1));
    // The byte is already in the pipe's buffer and stays readable after the close, even though the
    // child may not exist yet.
    verdict_write_.reset();
    // The pid is not needed on this path, but the reading end stays open until `finish`: the child
    // writes its pid regardless, and a pipe without a reader would raise SIGPIPE in it.
    serving.pid_read_ = std::move(pid_read_);
    return serving;
  }
  try {
    // The thread holds the shared result, not the `Serving`, which can therefore be moved while
    // the handshake runs. An exception inside is turned into the default result, since one leaving
    // a thread would end the whole process.
    serving.thread_ =
        std::thread([result = serving.result_, pid_read = std::move(pid_read_),
                     verdict_write = std::move(verdict_write_), cap = cap_, host = std::move(host_)]() mutable {
          try {
            *result = handshake(std::move(pid_read), std::move(verdict_write), cap, host);
          } catch (...) {
            *result = Serving::Result{};
          }
        });
  } catch (const std::exception&) {
    // No handshake thread: its ends are closed, the child reads the end of its
    // pipe and applies the data limit.
  }
  return serving;
}

// Closes the child's ends before joining. With this process's copy of the pid pipe's writing end
// open, the thread would wait out the three seconds of `read_pid` if no child was spawned. After
// `finish` the thread is no longer joinable and there is nothing left to do.
Serving::~Serving() {
  child_pid_write_.reset();
  child_verdict_read_.reset();
  if (thread_.joinable()) thread_.join();
}

Placed Serving::finish(platform::process::Group group) && {
  // A child that died before writing its pid thereby ends the thread's wait now.
  child_pid_write_.reset();
  child_verdict_read_.reset();
  // From here on the thread has stopped writing to `*result_`, so it can be moved out.
  if (thread_.joinable()) thread_.join();
  pid_read_.reset();
  Result result = result_ ? std::move(*result_) : Result{};
  if (result.watch) {
    if (group.id() > 0) {
      result.watch->begin(std::move(group));
    } else {
      // Nothing was spawned: there is nothing to watch, and the cap was never in force.
      result.watch->stop();
      result = Result{};
    }
  }
  return Placed(std::move(result.enforcement), cap_, std::move(result.watch));
}

Placed::Placed(Enforcement enforcement, std::uint64_t cap, std::shared_ptr<Watch> watch)
    : enforcement_(std::move(enforcement)), cap_(cap), watch_(std::move(watch)) {}

// Only under `DataLimit` does the hook set a limit, so only then can EINVAL or EPERM from the
// spawn be put down to it. Under a scope or a watch the same codes are reported as plain system
// errors.
bool Placed::refuses_data_limit(const std::error_code& spawn_error) const {
  return enforcement_.kind == Enforcement::Kind::DataLimit && spawn_error.category() == std::system_category() &&
         (spawn_error.value() == EINVAL || spawn_error.value() == EPERM);
}

std::string Placed::refusal(const std::error_code& spawn_error) const {
  if (refuses_data_limit(spawn_error)) {
    return fmt::format(
        // clang-format off
        "couldn't start the job under its memory cap of {} bytes: this system refused `RLIMIT_DATA` ({}). Set {} to a cap this system accepts, or to `none` to run without one",
        // clang-format on
        cap_, platform::files::io_error_text(spawn_error), "SUPERVISE_MEMORY_MAX");
  }
  return platform::files::io_error_text(spawn_error);
}

// Ends the watch but keeps its findings; `settle` may still follow, as a second stop changes
// nothing.
void Placed::stop_watching() const {
  if (watch_) watch_->stop();
}

Memory Placed::settle() && {
  Memory memory{cap_, enforcement_, false, std::nullopt};
  switch (enforcement_.kind) {
    case Enforcement::Kind::Watch:
      if (watch_) {
        // Stopping comes first because it waits for a look in progress. Read earlier, the error
        // and the flag could miss a kill that this look is about to make.
        watch_->stop();
        memory.unenforced = watch_->take_error();
        memory.exceeded = watch_->exceeded();
      }
      break;
    case Enforcement::Kind::Scope: memory.exceeded = settle_scope(enforcement_.unit); break;
    // Nothing reports an overrun here: the limit makes the program's own allocations fail, so
    // `exceeded` stays false.
    case Enforcement::Kind::DataLimit:
    case Enforcement::Kind::JobObject: break;
  }
  watch_.reset();
  return memory;
}

// Fills in the record without asking the scope or the watch for an outcome, and leaves the watch
// running.
Memory Placed::unsettled() const { return Memory{cap_, enforcement_, false, std::nullopt}; }

std::optional<std::uint32_t> read_pid(int fd) {
  const Host host = current_host();
  std::int32_t pid = 0;
  const auto got = platform::process::read_full(fd, std::span<char>(reinterpret_cast<char*>(&pid), sizeof pid),
                                                host.clock->now() + std::chrono::seconds(3), *host.clock);
  // Fewer than four bytes means that the writers closed the pipe before a whole pid was sent.
  if (!got || *got != sizeof pid) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::string> cgroup_of(pid_t pid) { return cgroup_in(current_host(), pid); }

std::optional<std::string> helper(const std::vector<std::string>& args) {
  const Host host = current_host();
  auto ran = run_tool(host, host.systemctl, args);
  if (!ran || !ran->status.success()) return std::nullopt;
  return std::move(ran->out);
}

std::optional<std::string> place(pid_t child, std::uint64_t cap) {
  const Host host = current_host();
  if (!(host.reachable ? host.reachable() : default_reachable(host))) return std::nullopt;
  const pid_t own = platform::process::own_id();
  // Yields names like "supervise-100-0-123.scope". The counter keeps them distinct within this
  // process even when the system reuses a child's pid.
  const std::string unit = fmt::format("supervise-{}-{}-{}.scope", own, place_count.fetch_add(1), child);

  std::optional<std::string> slice;
  if (auto cgroup = cgroup_in(host, own)) {
    const auto service = cgroup->find(".service/");
    if (service != std::string::npos) {
      std::string_view rest = std::string_view(*cgroup).substr(service + 9);
      while (!rest.empty()) {
        const auto end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        if (part.ends_with(".slice")) slice = std::string(part);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
  }

  // Arguments follow the signature: unit name, job mode, an array of properties and an array of
  // auxiliary units. Each array is preceded by its length, so the "5" or "6" must match the
  // properties listed: five here, plus `Slice` when one was found. `PIDs` is itself an array with
  // one element.
  std::vector<std::string> args = {"--user",
                                   "--quiet",
                                   "call",
                                   "org.freedesktop.systemd1",
                                   "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager",
                                   "StartTransientUnit",
                                   "ssa(sv)a(sa(sv))",
                                   unit,
                                   "fail",
                                   slice ? "6" : "5",
                                   "Description",
                                   "s",
                                   fmt::format("supervise job {} from process {}", child, own),
                                   "PIDs",
                                   "au",
                                   "1",
                                   std::to_string(child),
                                   "MemoryMax",
                                   "t",
                                   std::to_string(cap),
                                   "MemorySwapMax",
                                   "t",
                                   "0",
                                   "OOMPolicy",
                                   "s",
                                   "kill"};
  if (slice) {
    args.insert(args.end(), {"Slice", "s", *slice});
  }
  // The length of the auxiliary array, which is empty; it must come after the optional `Slice`.
  args.push_back("0");
  auto ran = run_tool(host, host.busctl, args);
  if (!ran || !ran->status.success()) return std::nullopt;

  // The child shows up in its unit once the service manager has moved it.
  const auto deadline = host.clock->now() + std::chrono::seconds(3);
  while (host.clock->now() < deadline) {
    if (auto cgroup = cgroup_in(host, child); cgroup && cgroup->ends_with("/" + unit)) {
      // Being in the unit is not enough: without a `memory.max` file the memory controller is not
      // active there and the cap would not bind, so the caller has to choose another way.
      if (type_at(host.cgroup.string() + *cgroup + "/memory.max") != std::filesystem::file_type::not_found) {
        return unit;
      }
      return std::nullopt;
    }
    host.clock->sleep_for(std::chrono::milliseconds(2));
  }
  (void)helper({"--user", "stop", "--no-block", unit});
  return std::nullopt;
}

// Sums the memory of the group's processes. An empty group gives no value, as distinct from a
// total of 0, and a failed listing gives an error, which makes the watch end the job. The caller's
// `buffer` is reused from look to look.
std::expected<std::optional<std::uint64_t>, Error> footprint(pid_t group, std::vector<pid_t>& buffer) {
  if (auto listed = platform::process::group_members(group, buffer); !listed) {
    return std::unexpected(Error::io(
        fmt::format("couldn't list process group {}: {}", group, platform::files::io_error_text(listed.error()))));
  }
  if (buffer.empty()) return std::optional<std::uint64_t>();
  std::uint64_t total = 0;
  for (const pid_t pid : buffer) {
    const auto bytes = platform::process::memory_in_use(pid);
    // A process may exit between the listing and this read; it then adds nothing.
    if (!bytes) continue;
    // Sticks at the largest value: a wrapped sum would look small and hide an overrun.
    total = *bytes > UINT64_MAX - total ? UINT64_MAX : total + *bytes;
  }
  return std::optional<std::uint64_t>(total);
}

// Polls the unit until it has ended and tells whether the kernel's out-of-memory killer ended it.
// Time is checked once per round, after the query: from 250 ms on, leftover processes are killed
// once, and from 2 s on the unit is told to stop and the latest answer stands.
bool settle_scope(const std::string& unit) {
  const Host host = current_host();
  const auto start = host.clock->now();
  bool exceeded = false;
  bool killed = false;
  while (true) {
    const std::string answer = helper({"--user", "show", "--property=LoadState", "--property=ActiveState",
                                       "--property=Result", "--property=ControlGroup", unit})
                                   .value_or(std::string());
    const std::string load = lookup(answer, "LoadState");
    const std::string active = lookup(answer, "ActiveState");
    exceeded = lookup(answer, "Result") == "oom-kill";
    // An empty load state also covers a query that failed or timed out; without evidence the job
    // is not reported as over its cap.
    if (load == "not-found" || load.empty()) {
      exceeded = false;
      break;
    }
    if (active == "inactive") break;
    // `Result` has been read by now, so the service manager may forget the unit, which it would
    // otherwise keep listed as failed.
    if (active == "failed") {
      (void)helper({"--user", "reset-failed", unit});
      break;
    }
    const auto passed = host.clock->now() - start;
    if (passed >= std::chrono::seconds(2)) {
      (void)helper({"--user", "stop", "--no-block", unit});
      break;
    }
    if (!killed && passed >= std::chrono::milliseconds(250)) {
      const std::string group = lookup(answer, "ControlGroup");
      if (!group.empty()) {
        auto procs = platform::files::read_file(host.cgroup.string() + group + "/cgroup.procs", 1 << 20);
        if (procs && !platform::text::trim_white_space(*procs).empty()) {
          (void)helper({"--user", "kill", "--signal=SIGKILL", unit});
          killed = true;
          // Asks again at once, without the pause, since the kill may already have ended the unit.
          continue;
        }
      }
    }
    host.clock->sleep_for(std::chrono::milliseconds(5));
  }
  return exceeded;
}

namespace {

// The time between two looks, during which a job can exceed its cap unnoticed.
constexpr auto kWatchPeriod = std::chrono::milliseconds(25);

}  // namespace

// Starts the thread before the job exists, so that a failure to get one is known while the child
// can still be told to limit itself. The thread captures the shared state and not the `Watch`,
// which it may outlive; until `begin` supplies the group it only sleeps and looks again.
std::shared_ptr<Watch> Watch::prepare(std::uint64_t cap, Measure measure,
                                      std::shared_ptr<platform::clock::Clock> clock) {
  std::shared_ptr<Watch> watch(new Watch());
  watch->handle_ = std::thread([state = watch->state_, cap, measure = std::move(measure), clock = std::move(clock),
                                stop = watch->state_->stop.get_token()] {
    std::vector<pid_t> buffer;
    while (true) {
      // The first look comes one period after the start: a job that is over by
      // then costs no walk over the process table.
      if (!clock->sleep_for(kWatchPeriod, stop)) return;
      // Held for the whole look, kill included, so that `stop` can wait for it.
      std::lock_guard work(state->work_mutex);
      // Asked again under the lock, as `stop` may have come between the sleep and this point; a
      // look that starts after `stop` has returned must not signal the group.
      if (stop.stop_requested()) return;
      if (!state->begun) continue;  // not spawned yet
      // Once the leader is reaped its number can pass to an unrelated process, so the group is
      // neither measured nor signalled any more.
      if (state->group.leader_reaped()) return;
      // A group that looks empty is looked at again until the leader is reaped.
      auto measured = measure(state->group.id(), buffer);
      if (!measured) {
        (void)state->group.signal(SIGKILL);
        std::lock_guard lock(state->error_mutex);
        state->error =
            "the supervisor couldn't read the job's memory, so it ended the job rather than run it without its cap: " +
            measured.error().message();
        return;
      }
      // Using exactly the cap is allowed: with a cap of 1000, a total of 1000 passes and 1001 ends
      // the job.
      if (*measured && **measured > cap) {
        state->exceeded.store(true);
        (void)state->group.signal(SIGKILL);
        return;
      }
    }
  });
  return watch;
}

void Watch::begin(platform::process::Group group) {
  // Under the lock the thread sees either no group or the complete one, never `begun` with a group
  // half moved.
  std::lock_guard work(state_->work_mutex);
  state_->group = std::move(group);
  state_->begun = true;
}

Watch::~Watch() { stop(); }

// Cuts the sleep short, then takes and releases `work_mutex` to let a look in progress finish;
// later ones see the request and return. Repeated calls are harmless because a detached handle is
// no longer joinable, and `handle_mutex_` keeps two callers from detaching it at once.
void Watch::stop() {
  state_->stop.request_stop();
  { std::lock_guard work(state_->work_mutex); }
  // Nothing the thread does from here on touches more than its own shared state,
  // so it is not waited for: a job's end never waits on its scheduling.
  std::lock_guard lock(handle_mutex_);
  if (handle_.joinable()) handle_.detach();
}

// Moves the text out, so a second call returns nothing.
std::optional<std::string> Watch::take_error() {
  std::lock_guard lock(state_->error_mutex);
  return std::exchange(state_->error, std::nullopt);
}

}  // namespace supervise::memory::unix
