// The hook bridge's host and the dialect answers computed from the runner.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/claude.h"
#include "quorb_sdk/detail/bridge_socket.h"
#include "quorb_sdk/opencode.h"

namespace quorb_sdk::bridge {

using Json = nlohmann::ordered_json;

namespace {

std::atomic<std::uint64_t> host_counter{0};

void name_bridge_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The failure of the system call that has just failed: errno, and its text as
// `detail::last_error_text` gives it.
Error last_os_error() {
  const std::error_code code(errno, std::generic_category());
  return Error::os(platform::files::io_error_text(code), code);
}

platform::Fd host_socket() {
#ifdef SOCK_CLOEXEC
  return platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A waiting connection, close-on-exec and non-blocking; none when there is none
// (or it could not be made non-blocking).
platform::Fd host_accept(int listener) {
#ifdef __linux__
  return platform::Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
#else
  platform::Fd fd(::accept(listener, nullptr, nullptr));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (fd && !set_non_blocking(fd.get())) return platform::Fd();
  return fd;
#endif
}

// The answer line for one request line.
std::string answer_line(const hooks::RunnerHandle& runner, std::string_view request) {
  auto value = platform::json::read_text(request);
  if (!value || !value->is_object()) return "null\n";
  auto format_member = value->find("format");
  if (format_member == value->end() || !format_member->is_string()) return "null\n";
  const std::optional<HookFormat> format = format_from_name(format_member->get_ref<const std::string&>());
  if (!format) return "null\n";
  auto input = value->find("input");
  const Json none;
  std::optional<platform::json::Box> answered;
  {
    std::lock_guard lock(runner->mutex);
    answered = answer(runner->runner, *format, input == value->end() ? none : *input);
  }
  if (!answered) return "null\n";
  return platform::json::compact(**answered) + "\n";
}

// One connection of a host: its request line as it arrives, then its answer as it
// leaves. It has one deadline for each of the two.
struct BridgeConnection {
  platform::Fd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string line;
  std::string answer;
  std::size_t sent = 0;
  bool answering = false;
  bool done = false;
};

// Reads what has arrived; once the line is whole (its line feed, or the end of the
// stream) answers it. A read error, the cap or a failed answer closes the
// connection unanswered: the client then decides by the floors.
void read_request(BridgeConnection& connection, const hooks::RunnerHandle& runner, const Limits& limits) {
  char buffer[8192];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, limits.line_cap + 1 - connection.line.size());
    const ssize_t got = ::recv(connection.fd.get(), buffer, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0) {
      connection.done = true;
      return;
    }
    const std::string_view piece(buffer, static_cast<std::size_t>(got));
    const std::size_t end = piece.find('\n');
    connection.line.append(piece.substr(0, end == std::string_view::npos ? piece.size() : end + 1));
    if (connection.line.size() > limits.line_cap) {
      connection.done = true;
      return;
    }
    if (got > 0 && end == std::string_view::npos) continue;
    try {
      connection.answer = answer_line(runner, connection.line);
    } catch (...) {
      // Out of memory or a library failure: the connection closes unanswered.
      connection.done = true;
      return;
    }
    connection.answering = true;
    connection.deadline = std::chrono::steady_clock::now() + limits.read_timeout;
    return;
  }
}

// Sends what the peer takes now; the connection is done once all is sent or the
// peer has gone.
void write_answer(BridgeConnection& connection) {
  const std::string_view rest = std::string_view(connection.answer).substr(connection.sent);
  const ssize_t sent = detail::send_some(connection.fd.get(), rest);
  if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (sent < 0) {
    connection.done = true;
    return;
  }
  connection.sent += static_cast<std::size_t>(sent);
  if (connection.sent == connection.answer.size()) connection.done = true;
}

// The connections of a host, served on one thread: `listener` (when open) brings
// new ones until `wake` is readable or closed; without a listener the loop ends
// when its last connection does. Each connection's wait for its line, and for the
// peer to take its answer, ends at its deadline.
void serve_connections(std::vector<BridgeConnection>& connections, int listener, int wake,
                       const hooks::RunnerHandle& runner, const Limits& limits, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> waits;
  for (;;) {
    if (listener < 0 && connections.empty()) return;
    waits.clear();
    if (listener >= 0) {
      waits.push_back({listener, POLLIN, 0});
      waits.push_back({wake, POLLIN, 0});
    }
    std::optional<Clock::time_point> first_deadline;
    for (const BridgeConnection& connection : connections) {
      waits.push_back({connection.fd.get(), static_cast<short>(connection.answering ? POLLOUT : POLLIN), 0});
      if (!first_deadline || connection.deadline < *first_deadline) first_deadline = connection.deadline;
    }
    int timeout = -1;
    if (first_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first_deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    const int ready = ::poll(waits.data(), waits.size(), timeout);
    if (stop != nullptr && stop->load()) return;
    if (ready < 0) continue;
    const std::size_t first_connection = listener >= 0 ? 2 : 0;
    if (listener >= 0 && ready > 0) {
      if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return;
      if ((waits[0].revents & POLLIN) != 0) {
        // Every connection waiting now; a failed accept is passed over.
        for (;;) {
          platform::Fd accepted = host_accept(listener);
          if (!accepted) break;
          BridgeConnection& added = connections.emplace_back();
          added.fd = std::move(accepted);
          added.deadline = Clock::now() + limits.read_timeout;
        }
      }
    }
    const auto now = Clock::now();
    const std::size_t polled = waits.size() - first_connection;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      BridgeConnection& connection = connections[i];
      const short events = i < polled ? waits[first_connection + i].revents : short{0};
      if (events != 0) {
        if (!connection.answering) read_request(connection, runner, limits);
        if (connection.answering && !connection.done) write_answer(connection);
      } else if (now >= connection.deadline) {
        connection.done = true;  // closed unanswered
      }
    }
    std::erase_if(connections, [](const BridgeConnection& connection) { return connection.done; });
  }
}

void serve_host(platform::Fd listener, platform::Fd wake, hooks::RunnerHandle runner, Limits limits,
                std::shared_ptr<std::atomic<bool>> stop) {
  name_bridge_thread("quorb hook host");
  std::vector<BridgeConnection> connections;
  try {
    serve_connections(connections, listener.get(), wake.get(), runner, limits, stop.get());
  } catch (...) {
    // Out of memory: the host stops serving; its connections finish below.
  }
  listener.reset();
  if (connections.empty()) return;
  // The host is going away: the connections it still has finish their one
  // request on a thread of their own, as the runner lives on with them.
  try {
    std::thread([connections = std::move(connections), runner = std::move(runner), limits]() mutable {
      name_bridge_thread("quorb hook");
      try {
        serve_connections(connections, -1, -1, runner, limits, nullptr);
      } catch (...) {
        // Out of memory: what is left closes unanswered.
      }
    }).detach();
  } catch (...) {
    // No thread: the connections close unanswered.
  }
}

}  // namespace

struct Host::State {
  std::filesystem::path path;
  std::filesystem::path folder;  // the private folder made by `start`; empty for `start_at`
  platform::Fd folder_held;      // its lock, let go once it is gone
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  platform::Fd wake;  // write end; closing or writing it wakes the server
  std::thread server;
};

Host::Host(std::unique_ptr<State> state) : state_(std::move(state)) {}
Host::Host(Host&& other) noexcept = default;
Host& Host::operator=(Host&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
Host::~Host() { stop(); }

const std::filesystem::path& Host::path() const { return state_->path; }

void Host::stop() {
  if (!state_) return;
  state_->stop->exchange(true);
  const char byte = 1;
  (void)::write(state_->wake.get(), &byte, 1);
  state_->wake.reset();
  if (state_->server.joinable()) state_->server.join();
  std::error_code ignored;
  std::filesystem::remove(state_->path, ignored);
  if (!state_->folder.empty()) std::filesystem::remove_all(state_->folder, ignored);
  state_.reset();
}

std::expected<Host, Error> Host::start_at(hooks::RunnerHandle runner, const std::filesystem::path& path,
                                          Limits limits) {
  auto address = detail::unix_address(path);
  if (!address) return std::unexpected(Error::invalid_input(std::move(address.error())));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  platform::Fd listener = host_socket();
  if (!listener) return std::unexpected(last_os_error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 || !set_non_blocking(listener.get())) {
    Error error = last_os_error();
    std::filesystem::remove(path, ignored);
    return std::unexpected(std::move(error));
  }
  int pipe_ends[2];
#ifdef __linux__
  const int piped = ::pipe2(pipe_ends, O_CLOEXEC);
#else
  const int piped = ::pipe(pipe_ends);
  if (piped == 0) {
    ::fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
  }
#endif
  if (piped != 0) {
    Error error = last_os_error();
    std::filesystem::remove(path, ignored);
    return std::unexpected(std::move(error));
  }
  platform::Fd wake_read(pipe_ends[0]);
  auto state = std::make_unique<State>();
  state->path = path;
  state->wake = platform::Fd(pipe_ends[1]);
  try {
    state->server = std::thread(serve_host, std::move(listener), std::move(wake_read), std::move(runner), limits,
                                state->stop);
  } catch (const std::system_error& error) {
    std::filesystem::remove(path, ignored);
    return std::unexpected(Error::os(error.what(), error.code()));
  }
  return Host(std::move(state));
}

std::expected<Host, Error> Host::start(hooks::RunnerHandle runner, Limits limits) {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(Error::os(platform::files::io_error_text(error), error));
  // The hook program refuses a socket path with a link in it (one the agent could
  // turn), so a temporary folder reached through a link is named by its real path.
  if (auto real = platform::files::real_path(base)) base = std::move(*real);
  const std::string prefix = fmt::format("quorb-hook-{}-{}-", static_cast<std::uint32_t>(::getpid()),
                                         host_counter.fetch_add(1));
  // A socket address holds only so many bytes, and the path is never cut: under
  // a temporary folder too deep for it, the private folder goes in /tmp instead.
  const auto fits = [&prefix](const std::filesystem::path& parent) {
    return (parent / (prefix + "XXXXXX") / "hook.sock").native().size() <= socket_path_limit;
  };
  std::filesystem::path parent = base;
  if (!fits(parent) && fits("/tmp") && std::filesystem::is_directory("/tmp", error)) parent = "/tmp";
  // The folder holds its lock while the host lives, so that a killed run's folder
  // goes with the next one made beside it.
  auto folder = platform::files::make_held_temporary_dir(parent, prefix, "quorb-hook-");
  if (!folder) return std::unexpected(Error::os(platform::files::io_error_text(folder.error()), folder.error()));
  auto host = start_at(std::move(runner), folder->path / "hook.sock", limits);
  if (!host) {
    std::filesystem::remove_all(folder->path, error);
    return std::unexpected(std::move(host.error()));
  }
  host->state_->folder = std::move(folder->path);
  host->state_->folder_held = std::move(folder->held);
  return host;
}

agent_hooks::HookBridge hook_bridge(const Host& host, const std::filesystem::path& program) {
  return agent_hooks::HookBridge{program, {"quorb-hook"}, host.path()};
}

std::expected<Host, Error> install(agent_hooks::CliHooks& cli, registry::Registry registry,
                                   const std::filesystem::path& program) {
  auto runner = std::make_shared<hooks::SharedRunner>();
  runner->runner.event_limit = compose::default_event_limit;
  runner->runner.session_limit = compose::default_session_limit;
  runner->runner.registry = std::move(registry);
  auto host = Host::start(std::move(runner));
  if (!host) return host;
  cli.hook_bridge = hook_bridge(*host, program);
  return host;
}

std::optional<platform::json::Box> answer(compose::Runner& runner, HookFormat format, const Json& input) {
  if (format == HookFormat::OpenCode) {
    const Json converted = opencode::to_claude(input);
    return opencode::reply(input, answer(runner, HookFormat::Codex, converted));
  }
  const Json* name_member = input.is_object() && input.contains("hook_event_name") ? &input["hook_event_name"]
                                                                                   : nullptr;
  if (name_member == nullptr || !name_member->is_string()) return std::nullopt;
  const std::string& event_name = name_member->get_ref<const std::string&>();
  const std::optional<events::Event> event = event_name == "CwdChanged" ? std::optional(events::Event::FileChanged)
                                                                        : events::from_name(event_name);
  if (!event) return std::nullopt;

  const compose::Applied applied = runner.fire(claude::call(*event, normalized(format, input)));
  const claude_agent_sdk::protocol::control::SyncHookJSONOutput out = claude::output(applied);
  const bool only_continue = out.continue_ == true && !out.suppress_output && !out.stop_reason && !out.decision &&
                             !out.system_message && !out.terminal_sequence && !out.reason && !out.hook_specific_output;
  if (only_continue) return std::nullopt;
  // A failure here is no "nothing to say": it reaches the host's connection, which
  // closes unanswered, and the hook program holds the call.
  Json value = out.to_json();
  switch (format) {
    case HookFormat::Claude: return platform::json::Box(std::move(value));
    case HookFormat::Codex: return codex(*event, value, *applied.input);
    case HookFormat::Acp:
    case HookFormat::OpenCode: break;
  }
  std::optional<platform::json::Box> reduced = codex(*event, value, *applied.input);
  if (!reduced) return std::nullopt;
  Json& object = **reduced;
  auto specific = object.find("hookSpecificOutput");
  if (specific != object.end() && specific->is_object() && specific->contains("updatedInput")) {
    specific->erase("updatedInput");
    auto decision = specific->find("permissionDecision");
    if (decision != specific->end() && *decision == "allow") specific->erase(decision);
  }
  specific = object.find("hookSpecificOutput");
  if (specific != object.end() && specific->is_object() && specific->size() < 2) object.erase(specific);
  if (object.empty()) return std::nullopt;
  return reduced;
}

}  // namespace quorb_sdk::bridge
