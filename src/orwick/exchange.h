#pragma once
// The exchange interface: how a client sends its attempts somewhere other than
// straight over HTTP to its base URL. A client configured with an exchange hands
// every attempt to it as a `Call` and reads the `Reply` as if it were the service's
// HTTP response; the decision routes implement it (a failover over doors, the
// maker's decision API, the relay route, a hosted route, a shadowing pair).
//
// Contract for implementations: `exchange` may be called from any thread and by
// concurrent calls; it blocks until it has a reply or a failure. It must give up by
// `call.timeout` (answering `Failure::TimedOut`) and as soon as `stop` fires;
// whatever it answers after the time-out has passed is counted as a time-out. No
// exception may leave it: failures are `Failure` values.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orwick/duration.h"
#include "platform/clock.h"
#include "platform/variant.h"

namespace platform::http {
struct Error;
struct Response;
}  // namespace platform::http

namespace orwick::exchange {

using duration::Duration;

// One attempt as handed to an exchange. No request header reaches it but the
// idempotency key: the API key and the client's own headers stay in the client.
struct Call {
  std::string method;                          // "POST" for a decision call
  std::string path;                            // "/v1/kelthorne" for a decision call
  std::optional<std::string> body;             // the JSON decision request
  std::optional<std::string> idempotency_key;  // when it reads as text
  Duration timeout;                            // this attempt's time-out
  std::uint32_t attempt = 1;                   // 1 for the first attempt
};

// What the route got back; names may repeat.
struct Reply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The service that gave the reply, as people name it, when an exchange's route
  // took the call elsewhere than its first door (a backup door); empty otherwise. A
  // refusal is then told as that service's, not the client's base URL's. Not part
  // of what the service sent, nor of `debug`.
  std::string answered_by;

  // "Reply { status: 200, headers: [("name", "value")], body: "..." }"
  std::string debug() const;
};

// The reply of an HTTP answer: its status, its body, and the headers whose values
// are visible ASCII or tab (the others are dropped).
Reply reply_of(platform::http::Response response);

// When a call of `timeout` that starts now on `clock` must end; none when that lies
// beyond the clock's range.
std::optional<platform::clock::Time> deadline_after(const platform::clock::Clock& clock, Duration timeout);

// Why an attempt got no reply.
struct Failure {
  struct TimedOut {};
  struct Unreachable {
    std::string reason;
    // The route's own decision service cannot take the call now (its API, its
    // relay or its hosted worker is out of reach, or cannot be spoken to from
    // here): decisions are unavailable for the time being. False for one door's
    // trouble and the attempt's own.
    bool service_down = false;
    // No connection was made (the name did not resolve, nobody took it): nothing
    // of the call was sent. False wherever it may have been.
    bool never_connected = false;
  };
  // Copied, moved and destroyed by code compiled once, in exchange.cpp.
  using Form = platform::Variant<TimedOut, Unreachable>;
  Form form;

  static Failure timed_out();
  static Failure unreachable(std::string reason);
  // Unreachable, with `service_down`.
  static Failure service_unreachable(std::string reason);
  // This failure with `never_connected` set when `error` made no connection (an
  // unreachable address, no head): a failure that already says so keeps it.
  Failure connecting(const platform::http::Error& error) &&;
  // Whether this is Unreachable with `never_connected`.
  bool never_connected() const;
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  // A description of the exchange for diagnostics.
  virtual std::string debug() const = 0;
  virtual std::expected<Reply, Failure> exchange(Call call, std::stop_token stop) const = 0;
  // One line saying where the route leads, for log events and the client's
  // descriptions of its route.
  virtual std::string service() const = 0;
  // Whether the route goes over relays: the client reports `service` through
  // `Client::service` when yes and through `Client::doors` when no.
  virtual bool relays() const { return true; }
};

}  // namespace orwick::exchange
