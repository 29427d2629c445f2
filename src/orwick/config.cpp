#include "orwick/config.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>

#include "orwick/transport.h"
#include "platform/text.h"
#include "platform/url.h"

namespace orwick::config {
namespace {

using Fail = std::unexpected<error::Error>;

Fail refused_config(std::string message) { return Fail(error::Error::invalid(std::move(message))); }

bool is_loopback_ip(const platform::url::Host& host) {
  using Kind = platform::url::Host::Kind;
  if (host.kind == Kind::Ipv4) return (host.ipv4 >> 24) == 127;
  if (host.kind == Kind::Ipv6) {
    static constexpr std::array<std::uint16_t, 8> loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return host.ipv6 == loopback;
  }
  return false;
}

bool is_bare_loopback_url(const platform::url::Url& url) {
  return url.host && is_loopback_ip(*url.host) && url.username.empty() && url.password.empty() && !url.query &&
         !url.fragment;
}

std::string description_base_of(platform::url::Url url) {
  url.username.clear();
  url.password.clear();
  url.query.reset();
  url.fragment.reset();
  std::string text = url.serialize();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Steps 1 and 2: what each mode refuses before anything is resolved.
std::expected<void, error::Error> check_mode(const Config& config) {
  if (config.exchange()) {
    if (config.local_only()) return refused_config("a local-only client can't use an exchange");
    if (config.api_key()) {
      return refused_config("a client that uses an exchange sends no API key; remove `Config::api_key`");
    }
    if (!config.base_url()) {
      return refused_config("a client that uses an exchange names its door; set `Config::base_url`");
    }
    auto built = transport::headers(config.headers(), {}, std::nullopt, false);
    if (!built) return Fail(std::move(built.error()));
  } else if (config.local_only() && config.api_key()) {
    return refused_config("a local-only client can't use an API key; remove `Config::api_key`");
  }
  return {};
}

}  // namespace

std::optional<std::string> from_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!platform::text::is_utf8(text)) return std::nullopt;
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Config& Config::api_key(std::string key) {
  api_key_ = std::move(key);
  return *this;
}
Config& Config::base_url(std::string url) {
  base_url_ = std::move(url);
  return *this;
}
Config& Config::default_model(std::string model) {
  default_model_ = std::move(model);
  return *this;
}
Config& Config::timeout(Duration timeout) {
  timeout_ = timeout;
  return *this;
}
Config& Config::retry(retry::RetryPolicy policy) {
  retry_ = std::move(policy);
  return *this;
}
Config& Config::exchange(std::shared_ptr<const exchange::Exchange> exchange) {
  exchange_ = std::move(exchange);
  return *this;
}
Config& Config::headers(HeaderMap headers) {
  headers_ = std::move(headers);
  return *this;
}
Config& Config::http_client(platform::http::Client client) {
  http_client_ = std::move(client);
  return *this;
}
Config& Config::local_only(bool local_only) {
  local_only_ = local_only;
  return *this;
}
Config& Config::clock(const platform::clock::Clock& clock) {
  clock_ = &clock;
  return *this;
}

std::expected<Resolved, error::Error> Config::resolve() && {
  if (auto mode = check_mode(*this); !mode) return Fail(std::move(mode.error()));
  const bool remote = !exchange_ && !local_only_;

  Resolved out;
  if (remote) {
    out.api_key = api_key_ ? std::move(api_key_) : from_env("VANTELBY_API_KEY");
    if (!out.api_key) {
      return refused_config(
          fmt::format("no API key was provided; pass `Config::api_key` or set {}", "VANTELBY_API_KEY"));
    }
  }

  // An exchange client always names its door (checked above) and never reads the
  // environment for it.
  std::string base = base_url_ ? std::move(*base_url_)
                               : from_env("VANTELBY_BASE_URL").value_or(std::string(vendor_base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = platform::url::parse(base);
  if (!url) return refused_config(fmt::format("`base_url` is not a URL: {}", platform::url::message(url.error())));
  if (url->scheme != "https" && url->scheme != "http") {
    return refused_config(fmt::format("`base_url` uses the {} scheme; use http or https", url->scheme));
  }

  if (local_only_) {
    if (!is_bare_loopback_url(*url)) {
      return refused_config(
          "a local-only client needs a loopback IP address URL, such as http://127.0.0.1:8080, with no user name, password, query, or fragment");
    }
    if (http_client_) return refused_config("a local-only client can't use a custom HTTP client");
    auto built = transport::headers(headers_, {}, std::nullopt, false);
    if (!built) return Fail(std::move(built.error()));
  }

  out.model = default_model_ ? std::move(*default_model_)
                             : from_env("VANTELBY_DEFAULT_MODEL").value_or(std::string(default_model_name));
  if (local_only_ && platform::text::trim_white_space(out.model).empty()) {
    return refused_config("a local-only client needs a model name; set `Config::default_model`");
  }

  out.timeout = timeout_.value_or(Duration::from_secs(default_timeout_secs));
  if (out.timeout.is_zero()) return refused_config("`timeout` must be a positive duration");

  out.retry = retry_ ? std::move(*retry_) : retry::RetryPolicy();
  if (auto valid = out.retry.validate(); !valid) return Fail(std::move(valid.error()));

  if (http_client_) {
    out.http_client = std::move(*http_client_);
  } else {
    try {
      platform::http::Options options;
      options.follow_redirects = !local_only_;
      options.use_proxy = !local_only_;
      out.http_client = platform::http::Client(std::move(options));
    } catch (const std::exception& e) {
      return refused_config(fmt::format("the SDK couldn't set up its HTTP client: {}", e.what()));
    }
  }

  out.headers = std::move(headers_);
  out.shown_base_url = base;
  if (!url->username.empty() || !url->password.empty()) {
    platform::url::Url shown = *url;
    shown.username.clear();
    shown.password.clear();
    out.shown_base_url = shown.serialize();
    while (!out.shown_base_url.empty() && out.shown_base_url.back() == '/') out.shown_base_url.pop_back();
  }
  out.description_base = description_base_of(std::move(*url));
  out.base_url = std::move(base);
  out.exchange = std::move(exchange_);
  out.clock = clock_ != nullptr ? clock_ : &platform::clock::real();
  return out;
}

}  // namespace orwick::config
