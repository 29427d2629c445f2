#pragma once
// The WebSocket client under the relay connection: one client-side WebSocket over
// TCP (ws://) or TLS (wss://), read and written frame by frame with blocking calls
// that each take a deadline. It keeps no timer of its own: every call first does
// what it can do at once (a frame already received, a frame the socket takes
// without waiting) and only then waits, until the deadline at the latest.
//
// The client answers nothing by itself: pings, pongs and close frames are handed
// to the caller, who decides what to send back. Incoming messages and frames are
// limited to `max_message_bytes` (or the limit its owner sets); text messages must be valid UTF-8; frames that
// break the protocol (masked, reserved bits, unknown opcodes, bad fragmentation)
// fail the stream for good. A call that runs into its deadline leaves its I/O in
// flight, and the next call of the same direction picks it up, so the byte stream
// never tears.
//
// Time comes from a `platform::clock::Clock`: the machine's clock by default, a clock
// the test moves in tests, so that no test waits for a deadline in real time. Each
// wait blocks for I/O as long as the clock's timer for its deadline allows.
//
// No exception leaves the client: where Asio cannot get what its own machinery
// needs (a descriptor when the process has run out of them, above all), the call
// fails with a `Client` failure that says so.
//
// Dropping a client closes the TCP connection without a close frame. A client
// belongs to one thread at a time; it may be moved between threads between calls.
// Boost.Asio and Beast stay inside websocket.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace nostr_transport {
struct TlsConfig;
}

namespace nostr_transport::websocket {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t max_message_bytes = 1'048'576;

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One complete data message (text or binary, fragments joined) or one control frame.
struct Message {
  Opcode kind;
  std::string payload;
};

struct Failure {
  enum class Kind : std::uint8_t {
    Deadline,  // the deadline passed while the call had to wait
    Client,    // the connection, TLS or protocol failed; `text` says how
    Closed,    // a read found the end of the stream: the relay hung up
  };
  Kind kind;
  std::string text;
};

// The parts of a ws:// or wss:// URL the client needs, read by the program's URL
// reader (platform/url.h) and taken in its written form: host lower-cased, path and
// query percent-encoded. No user credentials; the fragment is dropped.
struct Url {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool explicit_port = false;
  bool ipv6_literal = false;
};
std::expected<Url, std::string> parse_url(std::string_view url);


class Client {
 public:
  // Resolves the host, tries its addresses in turn, makes the TLS handshake for
  // wss:// (certificate and host name checked against `tls`) and the HTTP upgrade.
  // `tls` may be null for ws:// URLs. Every wait of the client, this one included,
  // reads the time from `clock` (the steady clock when null).
  static std::expected<Client, Failure> open(std::string_view url, std::shared_ptr<TlsConfig> tls,
                                             Clock::time_point deadline,
                                             std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // False only for a moved-from client.
  bool is_open() const { return impl_ != nullptr; }

  // The most bytes an incoming message (all its fragments) may carry from now on;
  // `max_message_bytes` until this is called. A longer one breaks the stream.
  void limit_messages(std::size_t bytes);

  // The next data message or control frame.
  std::expected<Message, Failure> read(Clock::time_point deadline);

  // Writes one final, masked frame of the given kind and flushes it. The payload
  // of a control frame must be at most 125 bytes.
  std::expected<void, Failure> write(Opcode kind, std::string_view payload, Clock::time_point deadline);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nostr_transport::websocket
