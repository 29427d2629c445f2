/*
 * Finds programs, starts an agent with its three streams piped, and stops it together with its
 * process group. Standard input and output go to a `client::Client`; standard error goes to a
 * `Tail`, which a background thread empties as bytes arrive so that its last lines can be asked
 * for. `Agent::State` owns the client, the child, the thread and the pipe end that wakes the
 * thread, and its destructor takes them down in a fixed order. `stop` uses up the agent, so calls
 * on it must come before that.
 */
#include "acp_client/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "acp_client/client.h"
#include "platform/files.h"
#include "platform/line_tail.h"
#include "platform/program_search.h"
#include "platform/text.h"
#include "program_launch/program_launch.h"
#include "quorb_lease/shim.h"
#include "supervise/spawn.h"
#include "user_home/user_home.h"

namespace acp_client::process {

Lookup environment() {
  return [](std::string_view name) { return user_home::env_lookup(name); };
}

platform::process::Command command(std::string_view program) { return program_launch::launch(program).command(); }

platform::process::Command command_async(std::string_view program) { return command(program); }

std::optional<std::filesystem::path> home_folder(const Lookup& lookup) {
  auto home = user_home::home_in(lookup);
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> find_program(const Lookup& lookup, std::string_view variable,
                                                  std::string_view name,
                                                  std::span<const std::string_view> home_relative) {
  // A set variable is the only candidate. If it names nothing executable the result is none, with
  // no fall back to PATH or the home folder.
  if (auto set = user_home::explicit_value(lookup(variable))) {
    const std::filesystem::path only[] = {std::filesystem::path(*set)};
    return first_executable(only);
  }
  std::vector<std::filesystem::path> home_places;
  if (auto home = home_folder(lookup)) {
    for (const auto relative : home_relative) home_places.push_back(*home / relative);
  }
  // (The home places are held to the one rule of a search as PATH's folders are.)
  const std::optional<std::string> path = lookup("PATH");
  return platform::program_search::find(name, {.path = path.value_or(""), .fixed = home_places});
}

bool non_empty_file(const std::filesystem::path& path) {
  struct stat st {};
  // `stat` follows links, so a link to a non-empty regular file counts, while a directory or a
  // failed lookup does not.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

namespace agent_process {

constexpr std::size_t tail_read_chunk = 8192;

// Standard error and the lines kept of it, shared by the agent and its reader
// thread. Whoever reads the pipe holds `mutex` from the read until the bytes are
// kept, so the two readers never reorder bytes.
struct Tail {
  // Guards the reads, `kept` and `ended`. The pipe descriptor itself is set before the reader
  // thread starts and is not replaced afterwards, which is why the thread may poll it without the
  // lock.
  mutable std::mutex mutex;
  std::condition_variable ended_changed;
  platform::Fd pipe;  // non-blocking
  platform::LineTail kept{tail_lines, tail_line_bytes};
  bool ended = false;  // read to its end, or it can be read no more

  // Reads once, with `mutex` held: the bytes read (0 at the end or on an error,
  // which end the reading), or none when the pipe holds nothing now.
  std::optional<std::size_t> read_once() {
    char chunk[tail_read_chunk];
    ssize_t n = 0;
    do {
      n = ::read(pipe.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    // An empty pipe is normal here: the other reader may have taken the bytes between the poll and
    // this read. It must not be confused with the end, so it gives none and not 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n <= 0) {
      // A true end finishes the kept lines; a read error does not, though both set `ended` and
      // wake the waiters in `settle_tail`.
      if (n == 0) kept.finish();
      ended = true;
      ended_changed.notify_all();
      return 0;
    }
    kept.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    return static_cast<std::size_t>(n);
  }

  // Reads, with `mutex` held, every byte the pipe held when called (all that the
  // agent wrote before it), without waiting for more.
  void catch_up() {
    if (ended) return;
    int waiting = 0;
    if (::ioctl(pipe.get(), FIONREAD, &waiting) != 0) waiting = 0;
    std::size_t left = static_cast<std::size_t>(std::max(waiting, 0));
    // The body runs once even when nothing is waiting, so an end of the stream is noticed. With
    // 10000 bytes waiting, the first read takes up to 8192 and leaves 1808. The next may return
    // more than that because new bytes arrived; `min` then keeps the unsigned count from wrapping,
    // and the loop ends even if the agent keeps writing.
    do {
      const auto n = read_once();
      if (!n || *n == 0) return;
      left -= std::min(left, *n);
    } while (left > 0);
  }
};

// The reader thread: reads standard error as it arrives until its end or until
// `wake` turns readable (the agent is going away).
void read_tail(std::shared_ptr<Tail> tail, platform::Fd wake) {
  for (;;) {
    // The wait has no time limit and holds no lock, otherwise `stderr_tail` would block for as
    // long as the agent stays silent.
    pollfd fds[2] = {{tail->pipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Closing the other end of the wake pipe shows up as a hang-up, not as input, so any event
    // counts. It is tested before standard error, so a chatty agent cannot delay the end of the
    // thread.
    if (fds[1].revents != 0) break;
    std::lock_guard lock(tail->mutex);
    // A call to `stderr_tail` or `settle_tail` may have reached the end since the poll.
    if (tail->ended) return;
    if (const auto n = tail->read_once(); n && *n == 0) return;
  }
  // Reached after a wake or a failed poll. Marking the end releases `settle_tail` from its wait
  // and makes later `catch_up` calls return at once.
  std::lock_guard lock(tail->mutex);
  tail->ended = true;
  tail->ended_changed.notify_all();
}

}  // namespace agent_process

struct Agent::State {
  std::unique_ptr<client::Client> client;
  std::optional<platform::process::Child> child;
  std::shared_ptr<agent_process::Tail> tail;
  // Not owned: the clock given to `start` must outlive the agent.
  const platform::clock::Clock* clock = nullptr;
  platform::Fd tail_wake;  // closing it ends the tail thread
  std::jthread tail_thread;

  // The order matters. Closing `tail_wake` is what makes the thread return, so it has to come
  // before the join. Member destruction alone would run in reverse order and join `tail_thread`
  // while the wake pipe was still open, which could wait for as long as the agent keeps its
  // standard error open.
  ~State() {
    client.reset();
    tail_wake.reset();
    if (tail_thread.joinable()) tail_thread.join();
  }
};

// The state is held by pointer, so a move leaves the old agent with none. The methods use the
// pointer unchecked and must not be called on a moved-from or stopped agent.
Agent::Agent(std::unique_ptr<State> state) : state_(std::move(state)) {}
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

client::Client& Agent::client() { return *state_->client; }

std::vector<std::string> Agent::stderr_tail() const {
  auto& tail = *state_->tail;
  std::lock_guard lock(tail.mutex);
  // Brings in what the agent wrote before this call, even if the reader thread has not yet got to
  // it.
  tail.catch_up();
  return tail.kept.lines();
}

std::int32_t Agent::group() const {
  // 0 stands for no usable group, and `signal_group` refuses it.
  const auto id = state_->child ? state_->child->group().id() : 0;
  return id > 0 ? static_cast<std::int32_t>(id) : 0;
}

void Agent::settle_tail(std::chrono::milliseconds bound) const {
  auto& tail = *state_->tail;
  std::unique_lock lock(tail.mutex);
  tail.catch_up();
  // The wait releases the mutex, so the reader thread can go on and report the end. It returns at
  // the end or after `bound`, whichever comes first, and does not tell which.
  tail.ended_changed.wait_for(lock, bound, [&] { return tail.ended; });
}

std::expected<Agent, std::string> Agent::start(const Spec& spec, const platform::clock::Clock& clock) {
  const auto launch = program_launch::launch(spec.program);
  const std::string shown = std::filesystem::path(spec.program).string();
  if (auto refused = program_launch::refusal(launch, spec.arguments)) {
    return std::unexpected(fmt::format("cannot start {}: {}", shown, *refused));
  }
  platform::process::Command command = launch.command();
  command.args(spec.arguments);
  command.current_dir(spec.cwd);
  if (spec.new_session) command.new_session();
  if (spec.start_notice) command.confirm_start(*spec.start_notice);
  // Nothing is inherited from this process through the command's variables; they are set from
  // `spec.environment` and the additions below.
  command.env_clear();
  for (const auto& [name, value] : spec.environment) command.env(name, value);
  // A second pass, so that the variables derived from PATH are set after the given ones and
  // replace those of the same name. The first PATH entry is the one used.
  for (const auto& [name, value] : spec.environment) {
    if (name != "PATH") continue;
    for (auto& [extra, extra_value] : quorb_lease::shim::delegate_vars(value)) command.env(extra, extra_value);
    break;
  }
  // Set last, so these override the given environment. `true` is a command that does nothing and
  // succeeds, so a program that honours BROWSER opens no page.
  command.env("BROWSER", "true");
  command.env("NO_OPEN_BROWSER", "1");

  auto spawned = supervise::spawn::spawn(std::move(command), std::nullopt, platform::process::Stdio::Pipe);
  if (!spawned) return std::unexpected(fmt::format("cannot start {}: {}", shown, spawned.error().failure.message()));
  platform::process::Child child = std::move(spawned->child);
  // The process is already running here, so the early returns below kill its group first and leave
  // no agent without an owner.
  if (!child.stdin_pipe || !child.stdout_pipe || !child.stderr_pipe) {
    (void)child.group().signal(SIGKILL);
    return std::unexpected(std::string("the agent's streams are unavailable"));
  }
  auto wake = platform::process::make_pipe();
  if (!wake) {
    (void)child.group().signal(SIGKILL);
    return std::unexpected(std::string("the agent's streams are unavailable"));
  }
  auto state = std::make_unique<State>();
  state->tail = std::make_shared<agent_process::Tail>();
  state->tail->pipe = std::move(child.stderr_pipe);
  state->clock = &clock;
  // The agent keeps the writing end and the thread gets the reading end. No byte is ever sent;
  // closing the writing end is the signal.
  state->tail_wake = std::move(wake->second);
  state->tail_thread = std::jthread(agent_process::read_tail, state->tail, std::move(wake->first));
  state->client = std::make_unique<client::Client>(std::move(child.stdout_pipe), std::move(child.stdin_pipe), clock);
  // The child moves in last, after its three pipes have been taken out for the tail and the
  // client.
  state->child.emplace(std::move(child));
  return Agent(std::move(state));
}

bool Agent::stop(platform::clock::Duration grace) && {
  using namespace std::chrono_literals;
  // The state moves into a local, so the agent is spent whatever the outcome. `State`'s destructor
  // runs after the result is known, which keeps the client and the tail thread alive while the
  // group is being stopped.
  auto state = std::move(state_);
  auto& child = *state->child;
  const auto& clock = *state->clock;
  (void)platform::process::stop_group(child, grace, 2s, clock);
  return platform::process::await_group_end(child.group(), 20, 50ms, clock);
}

bool signal_group(std::int32_t group, int signal) {
  // For POSIX `kill`, 0 and negative numbers address the caller's own group or other sets of
  // processes, so they are turned away here.
  if (group <= 0) return false;
  // Signal 0 sends nothing and asks whether the group is still alive.
  if (signal == 0) return platform::process::group_alive(group);
  return platform::process::signal_group(group, signal);
}

}  // namespace acp_client::process
