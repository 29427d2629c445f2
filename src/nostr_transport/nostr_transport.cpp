// The relay connection: argument checks, the NIP-42 handshake, the frame budget and
// the mapping of the WebSocket client's outcomes to the connection's error texts.
#include "nostr_transport/nostr_transport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/domain/expanded.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/wipe.h"

namespace nostr_transport {
namespace {

using nostr::domain::event::Tag;
using websocket::Failure;
using websocket::Opcode;

// The client has a single text for every missed deadline. The deadline texts below let each
// operation name the wait that ran out.
constexpr std::string_view kCredentialShape = "a NIP-AA credential is a four-element auth tag";
constexpr std::string_view kLifetimeBound = "relay connection lifetime must be within 120 seconds";
constexpr std::string_view kConnectDeadline = "relay connection deadline exceeded";
constexpr std::string_view kNoChallenge = "relay did not issue a bounded authentication challenge";
constexpr std::string_view kNotAcknowledged = "relay authentication was not acknowledged";
constexpr std::string_view kFrameBound = "relay exceeded its frame bound";
constexpr std::string_view kReadDeadline = "relay read deadline exceeded";
constexpr std::string_view kPongDeadline = "relay pong deadline exceeded";
constexpr std::string_view kDisconnected = "relay disconnected before completing the operation";
constexpr std::string_view kMessageBound = "relay message exceeds its byte bound";
constexpr std::string_view kSendDeadline = "relay send deadline exceeded";
constexpr std::string_view kCloseDeadline = "relay close deadline exceeded";
constexpr std::string_view kClosed = "relay connection is already closed";

// The result converts to the error of an expected with any value type, so functions with different
// results share this helper.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The challenge of ["AUTH", challenge] when it is 1 to 4,096 bytes long.
std::optional<std::string> challenge_of(const Value& message) {
  // The size is tested before the elements are read, because indexing a const array past its end
  // is undefined.
  if (!message.is_array() || message.size() != 2) return std::nullopt;
  if (!message[0].is_string() || message[0].get_ref<const std::string&>() != "AUTH") return std::nullopt;
  if (!message[1].is_string()) return std::nullopt;
  const auto& challenge = message[1].get_ref<const std::string&>();
  if (challenge.empty() || challenge.size() > max_challenge_bytes) return std::nullopt;
  return challenge;
}

// True for ["OK", id, true, anything].
bool acknowledges(const Value& message, std::string_view id) {
  // The ID ties the answer to the event just sent, so an OK for another event doesn't count. The
  // fourth element has to be there, but its content isn't looked at.
  if (!message.is_array() || message.size() != 4) return false;
  if (!message[0].is_string() || message[0].get_ref<const std::string&>() != "OK") return false;
  if (!message[1].is_string() || message[1].get_ref<const std::string&>() != id) return false;
  return message[2].is_boolean() && message[2].get<bool>();
}

// The event signer, made from the secret key's hex text, which is wiped afterwards.
auto signer_for(std::span<const std::uint8_t, 32> secret_key) {
  std::string secret_hex = platform::hex::encode_lower(secret_key);
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(secret_hex);
  // Wiped before the caller looks at the result, so the text is also cleared when no signer could
  // be made.
  platform::wipe(secret_hex);
  return signer;
}

}  // namespace

Connection::Connection(websocket::Client client, Clock::time_point deadline)
    : client_(std::move(client)), deadline_(deadline) {}
// A move takes over the client and copies the deadline and the remaining frame budget, so the
// connection goes on under the same limits.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// The handshake runs through the connection's own `next` and `send`, so it shares their limits:
// the challenge and the acknowledgement cost two of the 256 frames, which leaves at most 254 to
// the caller.
std::expected<Connection, std::string> Connection::connect_as(std::string_view url,
                                                              std::span<const std::uint8_t, 32> secret_key,
                                                              const std::optional<Tag>& credential,
                                                              std::chrono::nanoseconds lifetime,
                                                              std::shared_ptr<platform::clock::Clock> clock) {
  // The size test comes first, so that an empty tag is never indexed.
  if (credential && (credential->size() != 4 || (*credential)[0] != "auth")) return fail(kCredentialShape);
  // Tested before any network work. Exactly 120 seconds is allowed; zero and negative lifetimes
  // aren't.
  if (lifetime <= std::chrono::nanoseconds::zero() || lifetime > max_lifetime) return fail(kLifetimeBound);
  if (!clock) clock = platform::clock::system();
  // Read before `clock` is moved into the client below. Opening, handshake and later use all draw
  // on this one deadline.
  Clock::time_point deadline = clock->now() + lifetime;

  auto tls = tls_connector();
  if (!tls) return std::unexpected(tls.error());
  auto client = websocket::Client::open(url, std::move(*tls), deadline, std::move(clock));
  if (!client) {
    if (client.error().kind == Failure::Kind::Deadline) return fail(kConnectDeadline);
    return std::unexpected(client.error().text);
  }
  // From here on an early return destroys this local and so ends the TCP connection; the caller
  // gets only the error.
  Connection connection(std::move(*client), deadline);

  // The first text message has to be the challenge; anything else in its place fails the
  // connection. Pings and pongs ahead of it are handled inside `next`.
  auto first = connection.next();
  if (!first) return std::unexpected(first.error());
  std::optional<std::string> challenge = challenge_of(*first);
  if (!challenge) return fail(kNoChallenge);

  auto signer = signer_for(secret_key);
  if (!signer) return std::unexpected(signer.error().message());

  // The event needs Unix time, which the steady clock behind the deadline can't give.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative time would wrap in the unsigned cast below: one second before the epoch would
  // become 18,446,744,073,709,551,615.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return fail("system clock is set before the Unix epoch");
  }
  auto created_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  std::vector<Tag> tags;
  // The tag carries the URL as the caller wrote it, not the parsed form used to connect.
  tags.push_back(Tag{"relay", std::string(url)});
  tags.push_back(Tag{"challenge", std::move(*challenge)});
  if (credential) tags.push_back(*credential);
  auto event = signer->sign(created_at, auth_event_kind, std::move(tags), "");
  if (!event) return std::unexpected(event.error().message());

  Value auth = Value::array({"AUTH", event->to_json()});
  if (auto sent = connection.send(auth); !sent) return std::unexpected(sent.error());

  auto answer = connection.next();
  if (!answer) return std::unexpected(answer.error());
  // Only the next text message is considered: a different message that arrives before the OK fails
  // the connection.
  if (!acknowledges(*answer, event->id)) return fail(kNotAcknowledged);
  return connection;
}

// Replaces what is left and doesn't add to it: with 254 frames left, a budget of 1,000 gives 1,000
// and one of 10,000 gives 4,096. With zero, the next read fails at once.
Connection Connection::with_frame_budget(std::size_t budget) && {
  frame_budget_ = std::min(budget, max_frame_budget);
  return std::move(*this);
}

std::expected<Value, std::string> Connection::next() { return next_until(deadline_); }

std::expected<Value, std::string> Connection::next_until(Clock::time_point until) {
  if (!client_.is_open()) return fail(kClosed);
  // `until` can only shorten the wait; a time past the connection's deadline changes nothing. Set
  // once before the loop, so that pings can't extend it.
  const Clock::time_point read_deadline = std::min(until, deadline_);
  for (;;) {
    if (frame_budget_ == 0) return fail(kFrameBound);
    // Paid before the read, so a read that fails or times out costs a frame too. With one frame
    // left, a ping uses it up and the next pass ends with the frame bound's text.
    --frame_budget_;
    auto message = client_.read(read_deadline);
    // Apart from a missed deadline, all read failures share the disconnect text; the client's own
    // wording is dropped.
    if (!message) return fail(message.error().kind == Failure::Kind::Deadline ? kReadDeadline : kDisconnected);
    switch (message->kind) {
      case Opcode::Text: {
        // The client has already consumed the message, so after a parse error a later call goes on
        // with what follows it.
        auto value = nostr::contracts::json::parse_strict_bounded(message->payload, message_byte_limit);
        if (!value) return std::unexpected(value.error().display());
        return std::move(*value);
      }
      case Opcode::Ping: {
        // Bound by the connection's deadline, not by `until`, so a call with an early `until` can
        // take longer when the pong has to wait.
        auto sent = client_.write(Opcode::Pong, message->payload, deadline_);
        if (!sent) {
          if (sent.error().kind == Failure::Kind::Deadline) return fail(kPongDeadline);
          return std::unexpected(sent.error().text);
        }
        continue;
      }
      case Opcode::Pong: continue;
      default:  // binary message or close frame
        return fail(kDisconnected);
    }
  }
}

std::expected<void, std::string> Connection::send(const Value& value) {
  if (!client_.is_open()) return fail(kClosed);
  std::string text = platform::json::compact(value);
  // The limit applies to the serialized bytes. A message that is too long is refused before
  // anything is written, so the connection stays usable.
  if (text.size() > message_byte_limit) return fail(kMessageBound);
  // A write that misses the deadline may have gone out in part. The client keeps that frame and
  // finishes it before it starts another.
  auto sent = client_.write(Opcode::Text, text, deadline_);
  if (!sent) {
    if (sent.error().kind == Failure::Kind::Deadline) return fail(kSendDeadline);
    return std::unexpected(sent.error().text);
  }
  return {};
}

std::expected<void, std::string> Connection::close() && {
  if (!client_.is_open()) return fail(kClosed);
  websocket::Client client = std::move(client_);  // dropped on return, which ends the TCP connection
  // Goes through the local, because `client_` has been moved from.
  auto sent = client.write(Opcode::Close, "", deadline_);
  if (!sent) {
    if (sent.error().kind == Failure::Kind::Deadline) return fail(kCloseDeadline);
    return std::unexpected(sent.error().text);
  }
  return {};
}

}  // namespace nostr_transport
