#pragma once
// Services of the outside as a sandbox test stands them up: a listening socket the
// test makes outside any sandbox (a Unix socket at a path, made open to every user;
// one at an abstract name; a TCP port on 127.0.0.1), which says afterwards whether
// anyone connected to it and what the first one sent, and a key in a session
// keyring of the test process's own. Nothing here accepts while the program under
// test runs: a connection waits in the listener's queue until the test asks.
// One thread at a time per listener.
#include <chrono>
#include <filesystem>
#include <string>

namespace test_support {

class Listener {
 public:
  static Listener at(const std::filesystem::path& path);
  static Listener abstract(std::string name);
  // On 127.0.0.1, at a port the system chose (`port`).
  static Listener loopback();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Whether a client connected since the last call (the connections waiting are
  // taken and closed).
  bool reached();
  // Waits up to `bound` for a client to connect, taking none: whether one waits. The
  // bound only turns a client that never comes into a failure.
  bool awaited(std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
  // What the first waiting client sent before it closed, up to 64 bytes; empty
  // when none connected.
  std::string heard();

 private:
  Listener() = default;
  int fd_ = -1;
  int port_ = 0;
  std::filesystem::path path_;
};

// Adds a "user" key described `description` to a session keyring of this test
// process's own (joined once, so that no other process shares it), which the
// processes it starts inherit; false when the kernel refuses.
bool add_session_key(const std::string& description);

}  // namespace test_support
