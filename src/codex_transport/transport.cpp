#include "codex_transport/transport.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

namespace codex_transport::transport {

TransportError TransportError::login(codex::LoginError error) {
  TransportError e;
  e.kind_ = Kind::Login;
  e.login_ = std::move(error);
  return e;
}

TransportError TransportError::status(std::uint16_t status, std::string body) {
  TransportError e;
  e.kind_ = Kind::Status;
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

TransportError TransportError::unreachable(std::string message) {
  TransportError e;
  e.kind_ = Kind::Unreachable;
  e.text_ = std::move(message);
  return e;
}

TransportError TransportError::stream(std::string message) {
  TransportError e;
  e.kind_ = Kind::Stream;
  e.text_ = std::move(message);
  return e;
}

TransportError TransportError::failed(std::string reason) {
  TransportError e;
  e.kind_ = Kind::Failed;
  e.text_ = std::move(reason);
  return e;
}

TransportError TransportError::incomplete(std::string reason) {
  TransportError e;
  e.kind_ = Kind::Incomplete;
  e.text_ = std::move(reason);
  return e;
}

TransportError TransportError::reported(TransportError inner, Usage usage) {
  TransportError e;
  e.kind_ = Kind::Reported;
  e.inner_ = std::make_shared<const TransportError>(std::move(inner));
  e.usage_ = usage;
  return e;
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Login:
      return fmt::format("the Codex login can't be used: {}", login_ ? login_->display() : std::string());
    case Kind::Status:
      return fmt::format("the provider returned HTTP {}: {}", status_, text_);
    case Kind::Unreachable:
      return fmt::format("the request couldn't be sent (no connection): {}", text_);
    case Kind::Stream:
      return fmt::format("the response stream stopped early: {}", text_);
    case Kind::Failed:
      return fmt::format("the response failed: {}", text_);
    case Kind::Incomplete:
      return fmt::format("the response is incomplete: {}", text_);
    case Kind::Reported:
      return fmt::format("{} (it reported {} input and {} output tokens)", inner_ ? inner_->display() : std::string(),
                         usage_.input_tokens, usage_.output_tokens);
  }
  return {};
}

bool TransportError::transient() const {
  switch (kind_) {
    case Kind::Unreachable:
    case Kind::Stream:
      return true;
    case Kind::Status:
      if (status_ >= 500) return true;
      return status_ == 429 && !codex::UsageLimit::parse(429, text_);
    default:
      return false;
  }
}

}  // namespace codex_transport::transport
