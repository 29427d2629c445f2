/*
 * Sends a decision call as one HTTP request and sorts the result into a reply, a time-out or an
 * unreachable service. `exchange` hands its call to `carry`, which reads the public order and
 * shadow fields and the clock without a lock, so they have to be set before calls run side by
 * side. The remaining functions deal with refusals: `from_refusal` words one and has
 * `refusal_reply` build it, while `unavailable` looks for the same "error"."code" shape inside a
 * decision error.
 */
#include "orwick_hosted/velquarine.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/json_text.h"
#include "platform/text.h"

namespace orwick_hosted {
VelquarineExchange::VelquarineExchange(std::string url, platform::http::Client http)
    : url_(std::move(url)), http_(std::move(http)), clock_(&platform::clock::real()) {}

// The emptiness test comes first because `back()` on an empty view is undefined; "host//" ends as
// "host".
std::expected<VelquarineExchange, Error> VelquarineExchange::make(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  platform::http::Options options;
  // Only the connect limit is fixed for the client; the total limit differs by call, so `carry`
  // sets it on each request.
  options.connect_timeout = std::chrono::seconds(5);
  return VelquarineExchange(std::string(url), platform::http::Client(options));
}

std::string VelquarineExchange::debug() const {
  return fmt::format("VelquarineExchange {{ url: {}, .. }}", platform::text::debug_quoted(url_));
}

std::string VelquarineExchange::service() const { return fmt::format("Velquarine decision API at {}", url_); }

std::expected<Reply, Failure> VelquarineExchange::exchange(Call call, std::stop_token stop) const {
  return carry(call, std::move(stop));
}

std::expected<Reply, Failure> VelquarineExchange::carry(const Call& call, std::stop_token stop) const {
  platform::http::Request request;
  // Any method other than exactly "GET" goes out as POST.
  request.method = call.method == "GET" ? "GET" : "POST";
  // Plain joining: `make` took the trailing slashes off, so the path has to bring its own leading
  // one.
  request.url = url_ + call.path;
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"x-attempt", std::to_string(call.attempt)});
  if (order == Order::hosted) request.headers.push_back({"x-decision-order", "hosted"});
  if (order == Order::sorvane) request.headers.push_back({"x-decision-order", "sorvane"});
  if (shadow) request.headers.push_back({"x-decision-shadow", "1"});
  if (call.idempotency_key) request.headers.push_back({"idempotency-key", *call.idempotency_key});
  if (call.body) request.body = *call.body;
  // libcurl reads a total time-out of 0 as none: a zero time-out is 1 ms.
  request.total_timeout = call.timeout.http_limit();
  // Joins the caller's stop with a deadline on `clock_`, so that a replaced clock also governs the
  // time-out. It has to stay in scope until `send` returns, since the request holds its token.
  const platform::clock::DeadlineStop limit(*clock_, orwick::exchange::deadline_after(*clock_, call.timeout),
                                            std::move(stop));
  request.stop = limit.token();

  auto sent = http_.send(request);
  if (!sent) {
    const platform::http::Error& error = sent.error();
    // Two limits run at once: the HTTP client's own, reported as Timeout, and the deadline above,
    // which shows up as Cancelled. `expired()` tells that deadline from a stop by the caller,
    // which goes on to the failures below.
    if (error.kind == platform::http::ErrorKind::Timeout ||
        (error.kind == platform::http::ErrorKind::Cancelled && limit.expired())) {
      return std::unexpected(Failure::timed_out());
    }
    if (error.head) {
      return std::unexpected(Failure::service_unreachable(
          fmt::format("{}: the Velquarine decision API at {} stopped answering", kDecisionsUnreachable, url_)));
    }
    // Without a response head the cause is added to the text, and the HTTP error itself is
    // attached through `connecting`. The text already names the base URL, so the error's own URL
    // part is cut.
    return std::unexpected(
        Failure::service_unreachable(fmt::format("{}: the Velquarine decision API at {} could not be reached: {}",
                                                 kDecisionsUnreachable, url_, without_url(error)))
            .connecting(error));
  }
  return orwick::exchange::reply_of(std::move(*sent));
}

std::string without_url(const platform::http::Error& error) {
  std::string text = error.message();
  if (const auto at = text.find(" for url"); at != std::string::npos) text.resize(at);
  return text;
}

std::optional<std::string> unavailable(const orwick::error::Error& error) {
  if (const auto* api = error.get_if<orwick::error::Error::Api>()) {
    // Null covers both an absent body and one without a JSON value; each later step checks the
    // type before reading, so a body of another shape gives nothing rather than an exception.
    const nlohmann::ordered_json* body = api->error.body ? api->error.body->json_value() : nullptr;
    if (body == nullptr || !body->is_object()) return std::nullopt;
    const auto inner = body->find("error");
    if (inner == body->end() || !inner->is_object()) return std::nullopt;
    const auto code = inner->find("code");
    if (code == inner->end() || !code->is_string()) return std::nullopt;
    const auto& text = code->get_ref<const std::string&>();
    if (text == "rate_limited" || text == "not_admitted" || text == "quota_exhausted") return api->error.message();
    return std::nullopt;
  }
  if (const auto* connection = error.get_if<orwick::error::Error::Connection>()) {
    // A failure of the maker's routes, not the client's own HTTP failure nor a door's.
    if (connection->service_down) return connection->message;
  }
  return std::nullopt;
}

Reply refusal_reply(std::uint16_t status, std::string_view code, std::string_view message,
                    std::optional<std::uint64_t> retry_after_ms) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", "application/json");
  if (retry_after_ms) {
    // Adding the remainder test rounds up without the overflow that adding 999 first could cause:
    // 1500 ms gives 2, 1000 gives 1 and 0 stays 0.
    reply.headers.emplace_back("retry-after", std::to_string(*retry_after_ms / 1000 + (*retry_after_ms % 1000 != 0)));
  }
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(error);
  reply.body = platform::json::compact(body);
  return reply;
}

Reply from_refusal(const nostr::decision::Refusal& refusal) {
  // The label changes the sentence alone. "quota_exhausted" with the message "try later" reads
  // "Orwick refused: busy (try later)", while the body keeps "quota_exhausted", one of the codes
  // `unavailable` looks for.
  const std::string_view label =
      refusal.code == "rate_limited" || refusal.code == "quota_exhausted" ? std::string_view("busy") : refusal.code;
  const std::string message = refusal.message ? fmt::format("Orwick refused: {} ({})", label, *refusal.message)
                                              : fmt::format("Orwick refused: {}", label);
  return refusal_reply(static_cast<std::uint16_t>(nostr::decision::http_status(refusal.code)), refusal.code, message,
                       refusal.retry_after_ms);
}

}  // namespace orwick_hosted
