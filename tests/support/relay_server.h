#pragma once
// A Nostr relay for tests: a WebSocket server (Boost.Beast) on 127.0.0.1 with port
// 0, plain or TLS, that runs the test's script against each connection it accepts.
// Every connection is served on a thread of its own, so a client may hold several
// at once (a subscription on one, requests on another); the scripts of different
// connections may wait for each other through whatever the test shares with them.
// When a connection's script returns, the server keeps reading until that client
// goes away, so a script that does nothing is a silent relay.
//
// The script talks through its `Session`; what the client sent on that connection
// (texts, pongs, a close frame, the AUTH event) is collected in a `Record` that
// `finish` / `finish_all` hand back after the clients have gone. Destroying the
// server cuts every connection, unblocks and joins its threads. For tests only.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nostr/domain/event.h"
#include "support/tls_identity.h"

namespace test_support::relay {

// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

// What one client did on one connection, as the server saw it.
struct Record {
  std::vector<std::string> texts;  // text messages, in order
  std::vector<std::string> pongs;  // pong payloads, in order
  bool close_frame = false;        // a close frame arrived
  bool close_had_code = false;     // ... carrying a status code
  std::optional<nostr::domain::event::Event> auth_event;
  std::string server_name;  // the TLS server name the client sent
  std::string failure;      // the first error of the script or the server
};

// One connection, as its script sees it. Used only by that connection's thread.
class Session {
 public:
  virtual ~Session() = default;

  // The connection's place in the order of acceptance: 0 for the first.
  std::size_t index() const { return index_; }

  virtual void text(std::string_view payload) = 0;
  virtual void binary(std::string_view payload) = 0;
  virtual void ping(std::string_view payload) = 0;
  virtual void pong(std::string_view payload) = 0;
  virtual void close_frame() = 0;
  // Bytes written after the upgrade exactly as given (hand-made frames).
  virtual void raw(std::string_view bytes) = 0;
  // Ends the TCP connection at once, without a close frame.
  virtual void hang_up() = 0;
  // Returns once the client's system has acknowledged every byte written so far:
  // they wait in its receive buffer, to be read without waiting.
  virtual void delivered() = 0;
  // The next text message; nothing once the client closed or went away.
  virtual std::optional<std::string> read() = 0;

  // ["AUTH", challenge]; then the client's ["AUTH", event] is read and checked
  // (kind 22242, the challenge tag, the event's id, key and signature) and
  // acknowledged with ["OK", id, true, ""]. Throws when the event is wrong.
  nostr::domain::event::Event authenticate(std::string_view challenge = "challenge-7f3a");
  // The second half of `authenticate`, for a challenge the script sent itself.
  nostr::domain::event::Event acknowledge(std::string_view challenge);
  // Reads the client's ["AUTH", event] and records the event.
  nostr::domain::event::Event read_auth();

  Record record;

 protected:
  explicit Session(std::size_t index) : index_(index) {}

 private:
  std::size_t index_;
};

using Script = std::function<void(Session&)>;

class RelayServer {
 public:
  explicit RelayServer(Script script, std::optional<TlsIdentity> tls = std::nullopt);
  // A server that answers each HTTP upgrade request with the bytes `answer` makes
  // of the request's Sec-WebSocket-Key, and then only waits for the client to go.
  using UpgradeAnswer = std::function<std::string(std::string_view key)>;
  static std::unique_ptr<RelayServer> answering_upgrade_with(UpgradeAnswer answer);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}" or "wss://127.0.0.1:{port}".
  std::string url() const;
  // How many TCP connections were accepted so far.
  int connections() const;
  // Stops accepting, waits for every connection to end and returns what the client
  // did on the first one (an empty record when none came).
  Record finish();
  // The same, with the records of every connection in the order they were accepted.
  std::vector<Record> finish_all();

  struct Tls;

 private:
  RelayServer(Script script, std::optional<TlsIdentity> tls, UpgradeAnswer upgrade_answer);
  void accept_connections();
  void serve_connection(std::size_t index, int fd);
  void stop_accepting();

  Script script_;
  UpgradeAnswer upgrade_answer_;
  std::unique_ptr<Tls> tls_;  // the TLS context of a wss:// relay
  int listener_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;             // no connection is accepted or served from here on
  std::vector<int> open_;             // sockets of the connections still served
  std::vector<Record> records_;       // one per accepted connection, filled when it ends
  std::vector<std::thread> serving_;  // one per accepted connection
  std::size_t ended_ = 0;             // connections whose thread is done
  std::thread acceptor_;
};

}  // namespace test_support::relay
