#pragma once
// A Nostr relay for tests: a Beast WebSocket server on 127.0.0.1 with port 0,
// plain or TLS, that accepts one connection on its own thread and runs the test's
// script against it. When the script returns, the server keeps reading until the
// client goes away, so a script that does nothing is a silent relay.
//
// The script runs on the server thread and talks through Session; what the client
// sent (texts, pongs, a close frame, the AUTH event) is collected in a Record that
// `finish` hands back after the client has gone. Destroying the server unblocks
// and joins its thread. Everything here is for tests only.
#include <atomic>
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

namespace relay_test {

// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

// A self-signed certificate (EC P-256) with the given subject alternative names,
// and its private key, both as PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};
TlsIdentity make_identity(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

// What the client did, as the server saw it.
struct Record {
  std::vector<std::string> texts;  // text messages, in order
  std::vector<std::string> pongs;  // pong payloads, in order
  bool close_frame = false;        // a close frame arrived
  bool close_had_code = false;     // ... carrying a status code
  std::optional<nostr::domain::event::Event> auth_event;
  std::string server_name;  // the TLS server name the client sent
  std::string failure;      // the first error of the script or the server
};

class Session {
 public:
  virtual ~Session() = default;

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
};

using Script = std::function<void(Session&)>;

class RelayServer {
 public:
  explicit RelayServer(Script script, std::optional<TlsIdentity> tls = std::nullopt);
  // A server that answers the HTTP upgrade request with the bytes `answer` makes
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
  int connections() const { return connections_.load(); }
  // Waits for the connection to end and returns what the client did.
  Record finish();

 private:
  RelayServer(Script script, std::optional<TlsIdentity> tls, UpgradeAnswer upgrade_answer);
  void run(Script script);
  void set_peer(int fd);

  struct Listener;
  std::unique_ptr<Listener> listener_;
  std::optional<TlsIdentity> tls_;
  UpgradeAnswer upgrade_answer_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  int peer_fd_ = -1;  // the accepted socket while it is open; guarded by mutex_
  Record record_;
  std::thread thread_;
};

}  // namespace relay_test
