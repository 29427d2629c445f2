/*
 * Starts the relay script under Node, learns its port from the first line it prints, and hands
 * back an object that owns the process. The relay's standard input stays open as long as the
 * object lives. Each failure comes back as a message, and one after the launch also stops the
 * process through the destructor.
 */
#include "support/node_relay.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/paths.h"

namespace test_support {

// Defined here so that the header needs no process types; the destructor must come after it, since
// unique_ptr deletes only a complete type.
struct NodeRelay::Process {
  platform::process::Child child;
};

std::string NodeRelay::node_dir() { return std::string(source_dir) + "/tests/pellumbrix/node"; }

std::string NodeRelay::url() const { return fmt::format("ws://127.0.0.1:{}", port_); }

std::expected<std::unique_ptr<NodeRelay>, std::string> NodeRelay::start() {
  const std::string dir = node_dir();
  if (!std::filesystem::exists(dir + "/node_modules/@nostr-relay/core")) {
    return std::unexpected(fmt::format("the relay's packages are missing in {}: run scripts/setup", dir));
  }
  platform::process::Command command("node");
  command.arg(dir + "/relay.mjs").current_dir(dir).inherit_env();
  command.standard_input(platform::process::Stdio::Pipe)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Inherit);
  auto child = platform::process::spawn(command);
  if (!child)
    return std::unexpected(fmt::format("can't start node for {}/relay.mjs: {}", dir, child.error().message()));
  // The constructor is private, out of make_unique's reach. From here on, an early return destroys
  // the relay and so stops Node.
  std::unique_ptr<NodeRelay> relay(new NodeRelay());
  relay->process_ = std::make_unique<Process>(Process{std::move(*child)});
  // The first line is the port. Node starts in well under a second; the bound only
  // keeps a broken setup from hanging the test.
  std::string line;
  auto clock = platform::clock::system();
  const auto deadline = clock->now() + std::chrono::seconds(60);
  while (line.empty() || line.back() != '\n') {
    char byte = 0;
    // One byte at a time, so nothing past the newline is taken from the pipe; all reads share one
    // deadline.
    auto got = platform::process::read_full(relay->process_->child.stdout_pipe.get(), std::span<char>(&byte, 1),
                                            deadline, *clock);
    if (!got || *got == 0) {
      return std::unexpected(fmt::format("the relay of {} printed no port (run scripts/setup)", dir));
    }
    line.push_back(byte);
  }
  line.pop_back();
  auto port = platform::text::unsigned_decimal(line);
  // Checked before the narrowing: 70000 would otherwise become port 4464.
  if (!port || *port == 0 || *port > 65535) {
    return std::unexpected(fmt::format("the relay printed \"{}\" for its port", line));
  }
  relay->port_ = static_cast<std::uint16_t>(*port);
  return relay;
}

NodeRelay::~NodeRelay() {
  if (!process_) return;
  // Input closes first, then the group is stopped, and the reap comes last.
  process_->child.stdin_pipe = platform::process::Fd();
  platform::process::stop_group(process_->child, std::chrono::milliseconds(250), std::chrono::seconds(5),
                                platform::clock::real());
  (void)process_->child.reap();
}

}  // namespace test_support
