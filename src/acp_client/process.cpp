#include "acp_client/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "acp_client/client.h"
#include "platform/files.h"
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

std::vector<std::filesystem::path> on_path(const std::optional<std::string>& path, std::string_view name) {
  std::vector<std::filesystem::path> candidates;
  if (!path) return candidates;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    candidates.push_back(entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

std::optional<std::filesystem::path> first_executable(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home_folder(const Lookup& lookup) {
  auto home = user_home::home_in(lookup);
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> find_program(const Lookup& lookup, std::string_view variable,
                                                  std::string_view name,
                                                  std::span<const std::string_view> home_relative) {
  if (auto set = user_home::explicit_value(lookup(variable))) {
    const std::filesystem::path only[] = {std::filesystem::path(*set)};
    return first_executable(only);
  }
  auto candidates = on_path(lookup("PATH"), name);
  if (auto home = home_folder(lookup)) {
    for (const auto relative : home_relative) candidates.push_back(*home / relative);
  }
  return first_executable(candidates);
}

bool non_empty_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

namespace agent_process {

// The kept standard-error lines, shared by the agent and its tail thread.
struct Tail {
  mutable std::mutex mutex;
  std::condition_variable ended_changed;
  std::deque<std::string> lines;
  bool ended = false;  // the tail thread has stopped reading

  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_changed.notify_all();
  }

  void push(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(platform::text::first_bytes(line, tail_line_bytes));
    while (lines.size() > tail_lines) lines.pop_front();
  }
};

// The bytes of a line kept while it is read: enough to cut it at 400 bytes on a
// character boundary; the rest of a longer line is counted off, not held.
constexpr std::size_t tail_kept_bytes = tail_line_bytes + 4;

// Keeps a line read from standard error; false when it is not valid UTF-8, which
// ends the tail. A line cut short is checked as far as it was kept.
bool keep_line(Tail& tail, std::string_view line, bool cut) {
  if (cut) {
    line = line.substr(0, std::min(line.size(), tail_kept_bytes));
    // A character cut off at the end of what was kept is not an error.
    std::size_t at = line.size();
    std::size_t back = 0;
    while (at > 0 && back < 3 && (static_cast<unsigned char>(line[at - 1]) & 0xC0) == 0x80) {
      --at;
      ++back;
    }
    if (at > 0 && static_cast<unsigned char>(line[at - 1]) >= 0xC0) line = line.substr(0, at - 1);
  }
  if (!platform::text::is_utf8(line)) return false;
  tail.push(line);
  return true;
}

// Reads standard error to its end (or until `wake` turns readable), keeping the
// last lines.
void read_lines(int error, int wake, Tail& tail);

void read_tail(platform::Fd error, platform::Fd wake, std::shared_ptr<Tail> tail) {
  read_lines(error.get(), wake.get(), *tail);
  tail->end();
}

void read_lines(int error_fd, int wake_fd, Tail& tail_lines) {
  Tail* tail = &tail_lines;
  std::string line;
  bool cut = false;
  char chunk[8192];
  for (;;) {
    pollfd fds[2] = {{error_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(error_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (!line.empty()) keep_line(*tail, line, cut);
      return;
    }
    std::string_view bytes(chunk, static_cast<std::size_t>(n));
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      const std::size_t room = tail_kept_bytes + 1 - std::min(line.size(), tail_kept_bytes + 1);
      line.append(piece.substr(0, room));
      if (piece.size() > room) cut = true;
      if (end == std::string_view::npos) break;
      bytes.remove_prefix(end + 1);
      std::string_view whole = line;
      if (!cut && !whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
      if (!keep_line(*tail, whole, cut || line.size() > tail_kept_bytes)) return;
      line.clear();
      cut = false;
    }
  }
}

}  // namespace agent_process

struct Agent::State {
  std::unique_ptr<client::Client> client;
  std::optional<platform::process::Child> child;
  std::shared_ptr<agent_process::Tail> tail;
  std::int32_t group = 0;
  const platform::clock::Clock* clock = nullptr;
  platform::Fd tail_wake;  // closing it ends the tail thread
  std::jthread tail_thread;

  ~State() {
    client.reset();
    tail_wake.reset();
    if (tail_thread.joinable()) tail_thread.join();
  }
};

Agent::Agent(std::unique_ptr<State> state) : state_(std::move(state)) {}
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

client::Client& Agent::client() { return *state_->client; }

std::vector<std::string> Agent::stderr_tail() const {
  std::lock_guard lock(state_->tail->mutex);
  return {state_->tail->lines.begin(), state_->tail->lines.end()};
}

std::int32_t Agent::group() const { return state_->group; }

void Agent::settle_tail(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->tail->mutex);
  state_->tail->ended_changed.wait_for(lock, bound, [&] { return state_->tail->ended; });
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
  command.env_clear();
  for (const auto& [name, value] : spec.environment) command.env(name, value);
  for (const auto& [name, value] : spec.environment) {
    if (name != "PATH") continue;
    for (auto& [extra, extra_value] : quorb_lease::shim::delegate_vars(value)) command.env(extra, extra_value);
    break;
  }
  command.env("BROWSER", "true");
  command.env("NO_OPEN_BROWSER", "1");

  auto spawned = supervise::spawn::spawn(std::move(command), std::nullopt, platform::process::Stdio::Pipe);
  if (!spawned) return std::unexpected(fmt::format("cannot start {}: {}", shown, spawned.error().message));
  platform::process::Child child = std::move(spawned->child);
  const std::int32_t group = child.id() > 0 ? static_cast<std::int32_t>(child.id()) : 0;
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
  state->group = group;
  state->clock = &clock;
  state->tail_wake = std::move(wake->second);
  state->tail_thread =
      std::jthread(agent_process::read_tail, std::move(child.stderr_pipe), std::move(wake->first), state->tail);
  state->client = std::make_unique<client::Client>(std::move(child.stdout_pipe), std::move(child.stdin_pipe), clock);
  state->child.emplace(std::move(child));
  return Agent(std::move(state));
}

bool Agent::stop(platform::clock::Duration grace) && {
  using namespace std::chrono_literals;
  auto state = std::move(state_);
  const auto& clock = *state->clock;
  auto& child = *state->child;
  const auto group = child.group();
  (void)group.signal(SIGTERM);

  auto wait_for_exit = [&](platform::clock::Duration span) {
    platform::process::Wait how;
    how.deadline = clock.now() + span;
    how.clock = const_cast<platform::clock::Clock*>(&clock);
    auto waited = child.wait(how);
    return !waited || waited->status.has_value();  // a failed wait counts as an exit
  };
  const bool exited = wait_for_exit(grace);
  if (!exited || signal_group(state->group, 0)) {
    (void)group.signal(SIGKILL);
    wait_for_exit(2s);
  }
  bool gone = false;
  for (int check = 0; check < 20; ++check) {
    if (!signal_group(state->group, 0)) {
      gone = true;
      break;
    }
    clock.sleep_for(50ms);
  }
  return gone;
}

bool signal_group(std::int32_t group, int signal) {
  if (group <= 0) return false;
  if (signal == 0) return platform::process::group_alive(group);
  return platform::process::signal_group(group, signal);
}

}  // namespace acp_client::process
