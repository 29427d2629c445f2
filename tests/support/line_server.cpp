/*
 * Runs the line server as a child process whose pipes carry its whole life cycle. Its standard
 * output tells start when it listens, and closing its standard input tells it to end. The object
 * owns the child from a successful start until the destructor reaps it.
 */
#include "support/line_server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/programs.h"

namespace test_support {

std::optional<LineServer> LineServer::start(const std::filesystem::path& path, std::string_view answer,
                                            std::string* why) {
  platform::process::Command command(line_server_program);
  command.arg(path.string()).arg(std::string(answer));
  command.standard_input(platform::process::Stdio::Pipe)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Null);
  auto child = platform::process::spawn(command);
  if (!child) {
    if (why != nullptr) *why = child.error().message();
    return std::nullopt;
  }
  // It listens once it says "ready"; its end before that is a failure to listen.
  std::string said;
  // One deadline for the whole greeting, so output that arrives in pieces can't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (said.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd one{child->stdout_pipe.get(), POLLIN, 0};
    if (::poll(&one, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[64];
    const ssize_t got = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
  }
  // The match is exact: an early end, a timeout or other text fails, and what was read goes into
  // the reason.
  if (said != "ready\n") {
    if (why != nullptr) *why = "the line server did not start: " + said;
    return std::nullopt;
  }
  return LineServer(std::move(*child));
}

LineServer::~LineServer() {
  if (child_.id() < 0 || child_.reaped()) return;
  // Closed before the reap, which would otherwise wait for a server still waiting on its input.
  child_.stdin_pipe.reset();
  (void)child_.reap();
}

}  // namespace test_support
