#pragma once
// The decision-service client. A `Client` is a shared handle: its copies share one
// immutable settings record (`Inner`), one HTTP client and its connection pool, one
// exchange and one atomic request counter. One client serves many calls at once
// from any threads; no call holds a lock.
//
// The road of one decision call (`Client::kelthorne`):
//   prepare_kelthorne  validates the questions and fixes everything an attempt needs
//                      into a `Prepared` (URL, headers, compact JSON body, time-out,
//                      retry policy, request number, description);
//   send_with          makes attempts, each bounded by its time-out, straight to the
//                      URL or through the exchange, consults the retry policy
//                      between them and waits on the client's clock, within the
//                      policy's budget;
//   decode             reads the raw response into typed answers;
//   check_against      checks them against the questions asked.
// Decoding and checking failures are never retried. Every step of an attempt is a
// structured log event (target "orwick", module "orwick::client"); header maps reach
// events only through `transport::redact`, and event fields are built only when an
// event is enabled.
//
// Calls block the calling thread; a stop token abandons the attempt in flight or the
// wait, and nothing goes on in the background afterwards.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orwick/answers.h"
#include "orwick/config.h"
#include "orwick/duration.h"
#include "orwick/error.h"
#include "orwick/exchange.h"
#include "orwick/nip_dec.h"
#include "orwick/ordered_map.h"
#include "orwick/questions.h"
#include "orwick/retry.h"
#include "platform/http.h"
#include "platform/json_box.h"

namespace orwick::client {

using config::Config;
using duration::Duration;
using HeaderMap = platform::http::HeaderMap;

inline constexpr std::string_view kelthorne_path = "/v1/kelthorne";

// One decision request as a caller builds it. Unset settings fall back to the
// client's; `extra` members are added to the body, replacing members of that name.
class KelthorneRequest {
 public:
  KelthorneRequest(nip_dec::State state, questions::Questions questions);

  const nip_dec::State& state() const { return state_; }
  const questions::Questions& questions() const { return questions_; }
  const std::optional<std::string>& model() const { return model_; }
  const std::optional<retry::RetryPolicy>& retry() const { return retry_; }
  const std::optional<Duration>& timeout() const { return timeout_; }
  const HeaderMap& headers() const { return headers_; }
  const ordered_map::OrderedMap<platform::json::Box>& extra() const { return extra_; }

  KelthorneRequest& model(std::string model);
  // The request's own policy, checked when the request is prepared.
  KelthorneRequest& retry(retry::RetryPolicy policy);
  KelthorneRequest& timeout(Duration timeout);
  KelthorneRequest& headers(HeaderMap headers);
  KelthorneRequest& extra(std::string name, nlohmann::ordered_json value);

  // The neutral request: the own model or `default_model`, copies of state and questions.
  nip_dec::DecisionRequest decision(std::string_view default_model) const;
  // The body object: "model", "state", "questions", then the extra members.
  std::expected<nlohmann::ordered_json, error::Error> body(std::string_view default_model) const;

 private:
  nip_dec::State state_;
  questions::Questions questions_;
  std::optional<std::string> model_;
  std::optional<retry::RetryPolicy> retry_;
  std::optional<Duration> timeout_;
  HeaderMap headers_;
  ordered_map::OrderedMap<platform::json::Box> extra_;
};

// Everything an attempt needs; the attempt loop reads it and never changes it.
struct Prepared {
  std::string method;
  std::string url;  // the base URL followed directly by the path
  HeaderMap headers;
  std::optional<std::string> body;
  Duration timeout;
  retry::RetryPolicy retry;
  std::uint64_t number = 0;  // 1 for the first request a client prepares
  std::string description;   // "POST https://host/v1/kelthorne", without credentials

  // The body as text (invalid UTF-8 as U+FFFD); empty without a body.
  std::string body_text() const;
};

// The vendor's request id: the first "x-vantelby-request-id" value when it reads as text.
std::optional<std::string_view> request_id(const HeaderMap& headers);

// The failure of one attempt: the headers of the response it came from, if any.
struct Failed {
  std::optional<HeaderMap> headers;
  error::Error error;
};

// An HTTP response as an attempt received it: the head, and the body unless reading
// it failed (then `body_error` says how).
struct HttpResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  std::optional<platform::http::Error> body_error;
  std::string answered_by;  // the exchange's `Reply::answered_by`
};

// The shared settings of a client and its copies; only the counter ever changes.
struct Inner : config::Resolved {
  explicit Inner(config::Resolved resolved) : config::Resolved(std::move(resolved)) {}
  std::atomic<std::uint64_t> counter{0};
};

class Client {
 public:
  // Resolves the configuration (see config.h); `Error::Invalid` on any fault.
  static std::expected<Client, error::Error> create(Config config);

  std::expected<answers::KelthorneResponse, error::Error> kelthorne(KelthorneRequest request,
                                                                    std::stop_token stop = {}) const;

  std::expected<Prepared, error::Error> prepare_kelthorne(const KelthorneRequest& request) const;
  std::expected<Prepared, error::Error> prepare(std::string method, std::string_view path,
                                                std::optional<std::string> body, const HeaderMap& headers,
                                                std::optional<Duration> timeout,
                                                std::optional<retry::RetryPolicy> retry) const;

  // The attempt loop.
  std::expected<answers::RawResponse, error::Error> send_with(const Prepared& prepared,
                                                              std::stop_token stop = {}) const;
  // One attempt, with the body of a successful response read.
  std::expected<answers::RawResponse, Failed> attempt_read(const Prepared& prepared, Duration timeout,
                                                           std::uint32_t attempt, std::stop_token stop = {}) const;
  // One attempt: marks, the sending event, the route; a status of 200 to 299 or a failure.
  std::expected<HttpResponse, Failed> attempt(const Prepared& prepared, Duration timeout, std::uint32_t attempt,
                                              std::stop_token stop = {}) const;
  // One attempt through the exchange.
  std::expected<HttpResponse, Failed> exchanged(const exchange::Exchange& exchange, const Prepared& prepared,
                                                const HeaderMap& attempt_headers, Duration timeout,
                                                std::uint32_t attempt, std::stop_token stop = {}) const;
  // Reads a response whose status is outside 200 to 299 into an API error.
  Failed failure(const Prepared& prepared, HttpResponse response) const;

  // The exchange's `service` text when it does not go over relays; else none.
  std::optional<std::string> doors() const;
  // The exchange's `service` text when it goes over relays; else none.
  std::optional<std::string> service() const;

  const Inner& inner() const { return *inner_; }

 private:
  explicit Client(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::expected<HttpResponse, Failed> direct(const Prepared& prepared, HeaderMap headers, Duration timeout,
                                             std::stop_token stop) const;
  std::expected<HttpResponse, Failed> judged(const Prepared& prepared, HttpResponse response) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace orwick::client
