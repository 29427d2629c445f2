#pragma once
// A real Nostr relay for tests: tests/pellumbrix/node/relay.mjs (@nostr-relay/core
// with an in-memory store and NIP-42 on) run by Node on 127.0.0.1 with port 0. The
// constructor starts it and reads the port it prints; the relay stops when the
// object goes (its standard input closes, then its process group is stopped).
// Every instance is a relay of its own with an empty store.
//
// `start` fails with a message that names the command to run (scripts/setup) when
// Node or the pinned packages are missing. Owned by one test; its `url` may be used
// from any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace test_support {

class NodeRelay {
 public:
  static std::expected<std::unique_ptr<NodeRelay>, std::string> start();
  ~NodeRelay();
  NodeRelay(const NodeRelay&) = delete;
  NodeRelay& operator=(const NodeRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}"
  std::string url() const;
  // The folder of relay.mjs and its node_modules (nostr-tools too, for checks).
  static std::string node_dir();

  struct Process;

 private:
  NodeRelay() = default;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
