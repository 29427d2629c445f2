#pragma once
// The maker's decision API as an exchange, and the small helpers that the routes
// to the maker's services share.
//
// `VelquarineExchange` carries a decision call over HTTP to the maker's own
// decision API instead of the vendor's: it moves the bytes, sets the headers the
// API reads (the attempt, the decision order, the shadow mark, the idempotency
// key) and turns transport trouble into a `Failure` whose service is down and whose
// text begins "Decisions are unreachable". Every HTTP status comes back as a reply; what a status means is
// the decision client's and the failover's business. Reply bodies are bounded by
// the HTTP client's body limit (16 MiB): a larger one stops the call as an answer
// that stopped arriving.
//
// `refusal_reply` builds a reply in the maker's API error format, so that a
// refusal met on the way (the hosted worker's, a call the route does not carry)
// reaches the client like a refusal of the API; `unavailable` tells whether a
// decision error means that decisions are unavailable right now.
//
// One exchange serves any number of calls at once from any thread; its settings
// are fixed once route resolution has set them, and its HTTP client's connection
// pool is shared by all calls.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "nostr/decision.h"
#include "orwick/error.h"
#include "orwick/exchange.h"
#include "orwick_hosted/error.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace orwick_hosted {

using orwick::exchange::Call;
using orwick::exchange::Failure;
using orwick::exchange::Reply;

// The first words of every failure text of the maker's decision API route.
inline constexpr std::string_view kDecisionsUnreachable = "Decisions are unreachable";

class VelquarineExchange final : public orwick::exchange::Exchange {
 public:
  // Which decision order the exchange asks of the API ("x-decision-order").
  enum class Order { none, sorvane, hosted };

  // An exchange for the API at `url`, every trailing "/" removed, with order none
  // and no shadow mark. Its HTTP client connects within 5 seconds.
  static std::expected<VelquarineExchange, Error> make(std::string_view url);

  Order order = Order::none;
  // Marks every call as a mirrored copy ("x-decision-shadow: 1").
  bool shadow = false;

  // The clock of the calls' time-outs; it must outlive the exchange. The machine's
  // clock by default.
  void set_clock(const platform::clock::Clock& clock) { clock_ = &clock; }
  void set_http(platform::http::Client http) { http_ = std::move(http); }
  const std::string& url() const { return url_; }

  std::expected<Reply, Failure> carry(const Call& call, std::stop_token stop) const;

  // `VelquarineExchange { url: "...", .. }`
  std::string debug() const override;
  std::expected<Reply, Failure> exchange(Call call, std::stop_token stop) const override;
  // "Velquarine decision API at {url}".
  std::string service() const override;
  bool relays() const override { return true; }

 private:
  VelquarineExchange(std::string url, platform::http::Client http);

  std::string url_;
  platform::http::Client http_;
  const platform::clock::Clock* clock_;
};

// The HTTP client error's text before " for url", or all of it.
std::string without_url(const platform::http::Error& error);

// The reason decisions are unavailable right now: the API's message for an API
// error whose "error"."code" is "rate_limited", "not_admitted" or
// "quota_exhausted"; the whole text of a failure of the maker's routes, whose
// service is down (`service_down`: its text begins "Orwick is unreachable" or
// "Decisions are unreachable"). Nothing for any other error.
std::optional<std::string> unavailable(const orwick::error::Error& error);

// A reply in the maker's API error format: the status; "content-type" and, with a
// delay, "retry-after" in whole seconds rounded up; the body
// {"error":{"code":...,"message":...}} without blanks.
Reply refusal_reply(std::uint16_t status, std::string_view code, std::string_view message,
                    std::optional<std::uint64_t> retry_after_ms);

// The hosted worker's refusal as such a reply: the status of its code (502 for a
// code without one), the message "Orwick refused: {label}" or "Orwick refused:
// {label} ({message})" where the label is "busy" for "rate_limited" and
// "quota_exhausted" and the code otherwise; the body keeps the worker's own code.
Reply from_refusal(const nostr::decision::Refusal& refusal);

}  // namespace orwick_hosted
