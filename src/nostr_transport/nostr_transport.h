#pragma once
// Connection is an authenticated WebSocket connection to one Nostr relay, with a
// fixed lifetime and a bound on the frames it will read.
//
// `connect_as` opens the connection (ws:// in clear, wss:// through TLS that trusts
// only the program's built-in roots), answers the relay's NIP-42 challenge with a
// signed kind 22242 event and waits for the relay's acknowledgement; only an
// acknowledged connection is handed out. Every wait after that, from `next` to
// `close`, is bounded by the one deadline fixed when the connection was opened:
// an operation that can finish at once still finishes after the deadline, one that
// would have to wait fails with its deadline text. `next` reads at most
// `frame_budget` more frames (pings and pongs included) over the connection's
// whole life; messages are limited to 1,048,576 bytes in both directions.
//
// Every error is one line of plain English text; callers wrap it in their own
// message. No exception leaves a call: running out of descriptors or of the TLS
// library's resources is an error text like any other. A failed operation leaves the connection in place: the caller
// may go on, close it or drop it. Dropping it without `close` ends the TCP connection without a close frame.
//
// A Connection is owned by one caller and used by one thread at a time; it may be
// moved between threads between calls. Nothing is shared between connections
// except read-only data.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/domain/event.h"
#include "nostr_transport/websocket.h"

namespace nostr_transport {

using Value = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t message_byte_limit = 1'048'576;
inline constexpr std::size_t initial_frame_budget = 256;
inline constexpr std::size_t max_frame_budget = 4'096;
inline constexpr std::size_t max_challenge_bytes = 4'096;
inline constexpr std::chrono::nanoseconds max_lifetime = std::chrono::seconds(120);
inline constexpr std::uint16_t auth_event_kind = 22242;

// A TLS client configuration: the built-in root set for server certificates, TLS
// 1.2 and 1.3, no client certificate. Opaque; shared read-only between connections.
struct TlsConfig;

// Builds a fresh configuration. Fails with "relay TLS protocol configuration is
// unavailable" when the TLS library refuses those versions.
std::expected<std::shared_ptr<TlsConfig>, std::string> tls_connector();

class Connection {
 public:
  // Opens and authenticates a connection to `url` (ws:// or wss://). The secret key
  // signs the kind 22242 answer to the relay's challenge; `credential`, when given,
  // must be a four-element tag named "auth" and is copied as the event's last tag.
  // `lifetime` is above zero and at most 120 seconds; the deadline is now plus it.
  // The deadline and every wait read the time from `clock`.
  static std::expected<Connection, std::string> connect_as(
      std::string_view url, std::span<const std::uint8_t, 32> secret_key,
      const std::optional<nostr::domain::event::Tag>& credential, std::chrono::nanoseconds lifetime,
      std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The same connection with its remaining frame budget replaced by
  // min(budget, 4096).
  Connection with_frame_budget(std::size_t budget) &&;

  // The next JSON value the relay sends as a text frame, read with the strict
  // reader. Pings are answered with a pong carrying the same payload; pongs are
  // dropped; both cost budget like any frame.
  std::expected<Value, std::string> next();
  // The same, waiting no later than `until` either: a wait that reaches the earlier
  // of `until` and the connection's deadline fails with the read deadline's text.
  std::expected<Value, std::string> next_until(Clock::time_point until);

  // Writes `value` as compact JSON in one text frame.
  std::expected<void, std::string> send(const Value& value);

  // Sends a close frame without status code or reason and drops the connection,
  // whether or not the frame went out. The relay's answer is not awaited.
  std::expected<void, std::string> close() &&;

  std::size_t frame_budget() const { return frame_budget_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  Connection(websocket::Client client, Clock::time_point deadline);

  websocket::Client client_;
  Clock::time_point deadline_;
  std::size_t frame_budget_ = initial_frame_budget;
};

}  // namespace nostr_transport
