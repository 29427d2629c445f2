#pragma once
// The decision-service client's configuration. A caller fills a `Config` through
// its setters and hands it to `Client::create`, which resolves it (`resolve`):
// what the caller left open comes from the environment ("VANTELBY_API_KEY",
// "VANTELBY_BASE_URL", "VANTELBY_DEFAULT_MODEL", each trimmed, a blank value
// counting as unset) and then from fixed defaults, and the rules of the client's
// mode are enforced:
//   remote      no exchange, not local-only: HTTP to the vendor's API with the key
//               as a bearer credential;
//   exchange    an exchange is set: attempts go to it; no API key; the base URL
//               names the door;
//   local-only  HTTP to a model server on a loopback IP address; no key, no
//               credential headers, no proxy, no redirects.
// Every getter reads what was set; every setter stores its argument (making the
// setting present) and returns the configuration for chaining.
// A plain value owned by its caller; `resolve` runs on the caller's thread.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orwick/duration.h"
#include "orwick/error.h"
#include "orwick/exchange.h"
#include "orwick/retry.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace orwick::config {

using duration::Duration;
using HeaderMap = platform::http::HeaderMap;

// The vendor's public API endpoint, used when no base URL is given.
inline constexpr std::string_view vendor_base_url = "https://api.vantelby.com";
inline constexpr std::string_view default_model_name = "orwick-latest";
inline constexpr std::uint64_t default_timeout_secs = 10;

// The contents of a client's shared settings after resolution.
struct Resolved {
  HeaderMap headers;                   // the configured headers, unchanged
  std::string base_url;                // without any trailing "/"
  std::string model;                   // the default model, untrimmed
  std::optional<std::string> api_key;  // remote mode only
  Duration timeout;                    // per attempt, always positive
  retry::RetryPolicy retry;            // validated
  platform::http::Client http_client;
  std::shared_ptr<const exchange::Exchange> exchange;  // exchange mode only
  const platform::clock::Clock* clock = nullptr;       // waits and elapsed times
  // The base URL as requests describe it: normalised, without user name, password,
  // query, fragment or trailing "/".
  std::string description_base;
  // The base URL as log events show it: as configured, or, when it carries a user
  // name or password, normalised without them.
  std::string shown_base_url;
};

// The variable's value without surrounding white space; none when it is unset, not
// valid UTF-8, or blank.
std::optional<std::string> from_env(std::string_view name);

class Config {
 public:
  Config() = default;

  Config& api_key(std::string key);
  Config& base_url(std::string url);
  Config& default_model(std::string model);
  Config& timeout(Duration timeout);
  Config& retry(retry::RetryPolicy policy);
  Config& exchange(std::shared_ptr<const exchange::Exchange> exchange);
  // Headers sent with every request.
  Config& headers(HeaderMap headers);
  // An HTTP client to use instead of one built for the client.
  Config& http_client(platform::http::Client client);
  Config& local_only(bool local_only);
  // The clock that times attempts and waits between them (the real one by default);
  // it must outlive every client built from this configuration.
  Config& clock(const platform::clock::Clock& clock);

  const std::optional<std::string>& api_key() const { return api_key_; }
  const std::optional<std::string>& base_url() const { return base_url_; }
  const std::optional<std::string>& default_model() const { return default_model_; }
  const std::optional<Duration>& timeout() const { return timeout_; }
  const std::optional<retry::RetryPolicy>& retry() const { return retry_; }
  const std::shared_ptr<const exchange::Exchange>& exchange() const { return exchange_; }
  const HeaderMap& headers() const { return headers_; }
  bool local_only() const { return local_only_; }

  // Fills the open settings and checks the mode's rules, in the order the messages
  // are listed in the client's documentation; fails with `Error::Invalid`.
  std::expected<Resolved, error::Error> resolve() &&;

 private:
  std::optional<std::string> api_key_;
  std::optional<std::string> base_url_;
  std::optional<std::string> default_model_;
  std::optional<Duration> timeout_;
  std::optional<retry::RetryPolicy> retry_;
  HeaderMap headers_;
  std::optional<platform::http::Client> http_client_;
  std::shared_ptr<const exchange::Exchange> exchange_;
  bool local_only_ = false;
  const platform::clock::Clock* clock_ = nullptr;
};

}  // namespace orwick::config
