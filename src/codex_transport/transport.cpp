#include "codex_transport/transport.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "codex_transport/codex.h"
#include "platform/json_text.h"
#include "platform/variant_members.h"

namespace codex_transport::transport {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t compact_size(const Json& value) { return platform::json::compact(value).size(); }

std::uint64_t compact_array_size(const std::vector<Json>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    platform::json::append_compact(out, items[i]);
  }
  out += ']';
  return out.size();
}

std::string text_member(const Json& item, const char* name) {
  const auto member = item.find(name);
  return member != item.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

std::uint64_t Request::text_bytes() const {
  std::uint64_t total = model.size() + instructions.size() + cache_key.size();
  if (effort) total += effort->size();
  total = saturating_add(total, compact_array_size(input));
  total = saturating_add(total, compact_array_size(tools));
  if (format) total = saturating_add(total, compact_size(**format));
  return total;
}

Usage& Usage::operator+=(const Usage& other) {
  input_tokens = saturating_add(input_tokens, other.input_tokens);
  cached_tokens = saturating_add(cached_tokens, other.cached_tokens);
  output_tokens = saturating_add(output_tokens, other.output_tokens);
  reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
  return *this;
}

std::string Reply::text() const {
  std::string out;
  bool first = true;
  for (const Json& item : output) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "message") continue;
    const auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (!part.is_object()) continue;
      const auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      if (!first) out += '\n';
      out += text->get_ref<const std::string&>();
      first = false;
    }
  }
  return out;
}

std::vector<FunctionCall> Reply::calls() const {
  std::vector<FunctionCall> out;
  for (const Json& item : output) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "function_call") continue;
    out.push_back(
        FunctionCall{text_member(item, "call_id"), text_member(item, "name"), text_member(item, "arguments")});
  }
  return out;
}

TransportError TransportError::login(codex::LoginError error) {
  return Login{std::make_shared<const codex::LoginError>(std::move(error))};
}

TransportError TransportError::reported(TransportError inner, Usage usage) {
  return Reported{std::make_shared<const TransportError>(std::move(inner)), usage};
}

std::string TransportError::message() const {
  struct Texts {
    std::string operator()(const Login& e) const {
      return fmt::format("the Codex login can't be used: {}", e.error ? e.error->message() : std::string());
    }
    std::string operator()(const Status& e) const {
      return fmt::format("the provider returned HTTP {}: {}", e.status, e.excerpt);
    }
    std::string operator()(const Unreachable& e) const {
      return fmt::format("the request couldn't be sent (no connection): {}", e.message);
    }
    std::string operator()(const Stream& e) const {
      return fmt::format("the response stream stopped early: {}", e.message);
    }
    std::string operator()(const Failed& e) const { return fmt::format("the response failed: {}", e.reason); }
    std::string operator()(const Incomplete& e) const {
      return fmt::format("the response is incomplete: {}", e.reason);
    }
    std::string operator()(const Reported& e) const {
      return fmt::format("{} (it reported {} input and {} output tokens)", e.inner ? e.inner->message() : std::string(),
                         e.usage.input_tokens, e.usage.output_tokens);
    }
  };
  return std::visit(Texts{}, value());
}

bool TransportError::transient() const {
  switch (kind()) {
    case Kind::Status: {
      const Status& status = *get<Status>();
      if (status.status >= 500) return true;
      if (status.status == 429) return !codex::UsageLimit::parse(429, status.excerpt).has_value();
      return false;
    }
    // A connection never made (a name that does not resolve, a refused connection)
    // would meet the same again: the caller is told at once.
    case Kind::Stream: return true;
    default: return false;
  }
}

Result<Reply> Transport::respond(const Request& request, std::stop_token stop) const {
  return respond_streaming(
      request, [](std::string_view) {}, std::move(stop));
}

}  // namespace codex_transport::transport

// The transport error's copies, moves and destruction, compiled here once.
template class platform::Variant<
    codex_transport::transport::TransportErrorCases::Login, codex_transport::transport::TransportErrorCases::Status,
    codex_transport::transport::TransportErrorCases::Unreachable,
    codex_transport::transport::TransportErrorCases::Stream, codex_transport::transport::TransportErrorCases::Failed,
    codex_transport::transport::TransportErrorCases::Incomplete,
    codex_transport::transport::TransportErrorCases::Reported>;
