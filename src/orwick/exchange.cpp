/*
 * Carries the outcome of one exchange: an HTTP response is reduced to a plain reply, and a failure
 * is either a time-out or an unreachable peer. An unreachable failure can also record that no
 * connection was made, set from the HTTP error and read back later. Deadlines are computed from a
 * clock passed in by the caller.
 */
#include "orwick/exchange.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/text.h"
#include "platform/variant_members.h"

namespace orwick::exchange {

std::string Reply::debug() const {
  std::string headers_text;
  for (const auto& [name, value] : headers) {
    if (!headers_text.empty()) headers_text += ", ";
    headers_text += fmt::format("({}, {})", platform::text::debug_quoted(name), platform::text::debug_quoted(value));
  }
  return fmt::format("Reply {{ status: {}, headers: [{}], body: {} }}", status, headers_text,
                     platform::text::debug_quoted(body));
}

Reply reply_of(platform::http::Response response) {
  Reply reply;
  reply.status = static_cast<std::uint16_t>(response.status);
  for (auto& header : response.headers) {
    // A header with any other byte in its value is dropped whole, not cleaned up; an empty value
    // passes. Bytes from 0x80 up fail whether `char` is signed or not.
    const bool visible = std::all_of(header.value.begin(), header.value.end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (visible) reply.headers.emplace_back(std::move(header.name), std::move(header.value));
  }
  reply.body = std::move(response.body);
  return reply;
}

std::optional<platform::clock::Time> deadline_after(const platform::clock::Clock& clock, Duration timeout) {
  const auto now = clock.now();
  const auto span = timeout.to_chrono();
  // Compared with the room left on the clock, since adding first could overflow. None therefore
  // means a time-out too long for the clock to express.
  if (span >= platform::clock::Time::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<platform::clock::Duration>(span);
}

Failure Failure::timed_out() { return Failure{TimedOut{}}; }
Failure Failure::unreachable(std::string reason) { return Failure{Unreachable{std::move(reason)}}; }
Failure Failure::service_unreachable(std::string reason) { return Failure{Unreachable{std::move(reason), true}}; }

Failure Failure::connecting(const platform::http::Error& error) && {
  // The flag is only ever set here, never cleared, and a time-out is returned unchanged.
  if (auto* unreachable = std::get_if<Unreachable>(&form);
      unreachable != nullptr && error.kind == platform::http::ErrorKind::Unreachable && !error.head) {
    unreachable->never_connected = true;
  }
  return std::move(*this);
}

bool Failure::never_connected() const {
  const auto* unreachable = std::get_if<Unreachable>(&form);
  return unreachable != nullptr && unreachable->never_connected;
}

}  // namespace orwick::exchange

// The failure union's copies, moves and destruction, compiled here once.
template class platform::Variant<orwick::exchange::Failure::TimedOut, orwick::exchange::Failure::Unreachable>;
