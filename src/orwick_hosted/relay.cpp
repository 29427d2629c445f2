/*
 * Carries one decision call over a relay and turns the event that answers it into a reply. `carry`
 * refuses calls it cannot serve, builds and seals the request, and fixes the moment the call runs
 * out. `round_trip` then owns the connection: it subscribes, waits until the relay confirms,
 * publishes, and reads until a message binds to the request or the wait fails. A stop request
 * reaches the connection through the clock it is given, so the clock wrappers here are part of
 * that path. Calls share nothing but the `Impl`, whose fields are set at construction and then
 * only read.
 */
#include "orwick_hosted/relay.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "nostr/decision.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "nostr_transport/nostr_transport.h"
#include "orwick/nip_dec.h"
#include "orwick_hosted/velquarine.h"
#include "platform/hex.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace orwick_hosted {
namespace {

using RelayJson = nlohmann::ordered_json;
using orwick::exchange::Call;
using orwick::exchange::Failure;
using orwick::exchange::Reply;

// The same id serves all calls because a relay keeps subscription ids apart by connection, and
// each call has its own connection.
constexpr std::string_view kSubscription = "orwick";
constexpr std::size_t kRelayFrameBudget = 512;
// Added to the call's limit so that the connection normally outlives it: a 30 s time-out gives a
// 29.75 s limit and a 31.75 s connection.
constexpr auto kConnectionSlack = std::chrono::seconds(2);
// Takes over once the limit passes 118 s; from there the connection's lifetime no longer grows
// with the call.
constexpr auto kConnectionCeiling = std::chrono::seconds(120);
constexpr auto kReplyHeadroom = std::chrono::milliseconds(250);
constexpr auto kLeastLimit = std::chrono::seconds(1);

// Tests the shape before reading the first element, so an empty array, an object or a number from
// the relay is simply not a match instead of a JSON exception.
bool relay_message_is(const RelayJson& message, std::string_view type) {
  return message.is_array() && !message.empty() && message[0].is_string() &&
         message[0].get_ref<const std::string&>() == type;
}

// The element `index` of a relay message when it is text.
std::optional<std::string> relay_text_at(const RelayJson& message, std::size_t index) {
  // Callers check `relay_message_is` first, since indexing by number needs an array. A missing or
  // non-text element gives nothing, and the caller puts its own default words in its place.
  if (message.size() <= index || !message[index].is_string()) return std::nullopt;
  return message[index].get<std::string>();
}

// The call's time-out less the headroom, never under a second.
std::chrono::nanoseconds relay_time_limit(orwick::duration::Duration timeout) {
  const auto span = timeout.to_chrono();
  // Subtracts only from a longer span, so the result is never negative: 30 s becomes 29.75 s, and
  // 200 ms becomes 0.
  const auto less = span > kReplyHeadroom ? span - kReplyHeadroom : std::chrono::nanoseconds(0);
  // Raises whatever is left to one second: a time-out of 1.1 s leaves 850 ms and becomes 1 s, as
  // does any time-out below 1.25 s.
  return std::max<std::chrono::nanoseconds>(less, kLeastLimit);
}

// The reply of a bound result: its response object, or its refusal.
Reply relay_result_reply(const nostr::decision::ResultPayload& result, std::string_view request_event) {
  // An answered outcome counts only with its response object; without one it falls through and is
  // reported as a refusal.
  if (result.outcome == nostr::decision::Outcome::Answered && result.response) {
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", "application/json");
    // The id of the published request event, which lets a reply be matched to the event on the
    // relay.
    reply.headers.emplace_back("x-vantelby-request-id", std::string(request_event));
    reply.body = platform::json::compact(result.response->get());
    return reply;
  }
  if (result.refusal) return from_refusal(*result.refusal);
  // With neither response nor refusal, the outcome's own name becomes the refusal code, so a bound
  // result still ends the call with a reply.
  nostr::decision::Refusal refusal;
  refusal.code = std::string(nostr::decision::to_string(result.outcome));
  return from_refusal(refusal);
}

// How long a connection's wait may block before it looks at the call's stop token.
constexpr int kStopLookMs = 100;

// A timer of the call's connection: the wait it bounds also ends once the call is
// asked to stop, noticed within `kStopLookMs`.
class RelayStopTimer final : public platform::clock::Timer {
 public:
  RelayStopTimer(std::unique_ptr<platform::clock::Timer> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  // A stop request does not make this descriptor ready, which is why `poll_timeout` has to cap the
  // wait.
  int fd() const override { return inner_->fd(); }
  // Gives 0 once stopped, so the poll returns at once. Otherwise the inner wait is capped: 40
  // stays 40, 5000 becomes 100, and a negative value, meaning no deadline, also becomes 100.
  int poll_timeout() const override {
    if (stop_.stop_requested()) return 0;
    const int wait = inner_->poll_timeout();
    return wait < 0 || wait > kStopLookMs ? kStopLookMs : wait;
  }
  // A poll that ended merely on the 100 ms cap has not expired; only a stop request or the inner
  // timer's own expiry counts.
  bool expired() const override { return stop_.stop_requested() || inner_->expired(); }
  // Clears the deadline only. After a stop request the timer goes on reporting expiry.
  void clear() override { inner_->clear(); }

 private:
  std::unique_ptr<platform::clock::Timer> inner_;
  std::stop_token stop_;
};

// The exchange's clock as one call's connection sees it: the same time, with every
// wait cut short when the call is asked to stop. The connection reads its waits'
// deadlines only through its clock, so a stopped call leaves the relay at once
// instead of waiting out its time limit.
class RelayStopClock final : public platform::clock::Clock {
 public:
  RelayStopClock(std::shared_ptr<platform::clock::Clock> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  platform::clock::Time now() const override { return inner_->now(); }
  platform::clock::System::time_point wall() const override { return inner_->wall(); }
  // Sleeps in slices and returns false when either token stops it before the deadline, true when
  // the deadline is reached or already past. A deadline 250 ms away takes slices of about 100, 100
  // and 50 ms.
  bool sleep_until(platform::clock::Time deadline, std::stop_token stop) const override {
    while (inner_->now() < deadline) {
      if (stop_.stop_requested() || stop.stop_requested()) return false;
      // The inner clock gets only the caller's token; the call's own token is looked at between
      // slices. The inner result is dropped because the loop tests time and tokens again.
      inner_->sleep_until(std::min(deadline, inner_->now() + std::chrono::milliseconds(kStopLookMs)), stop);
    }
    return true;
  }
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time> deadline) const override {
    return std::make_unique<RelayStopTimer>(inner_->timer(deadline), stop_);
  }

 private:
  std::shared_ptr<platform::clock::Clock> inner_;
  std::stop_token stop_;
};

}  // namespace

// State shared by concurrent calls without a lock, which holds only as long as no method writes to
// it after construction.
struct RelayExchange::Impl {
  std::string relay;
  std::string worker;
  // Public half of `secret`: the relay filter asks for events addressed to it, and answers are
  // bound against it.
  std::string me;
  nostr::domain::expanded::RelaySigner signer;
  SecretKey secret{};
  std::shared_ptr<platform::clock::Clock> clock;

  // Copies the secret, so whoever called `make` may wipe its own key as soon as that returns.
  Impl(std::string relay_url, std::string worker_key, std::string own_key, nostr::domain::expanded::RelaySigner own,
       const SecretKey& own_secret, std::shared_ptr<platform::clock::Clock> time)
      : relay(std::move(relay_url)),
        worker(std::move(worker_key)),
        me(std::move(own_key)),
        signer(std::move(own)),
        secret(own_secret),
        clock(std::move(time)) {}
  ~Impl() { platform::wipe_bytes(secret.data(), secret.size()); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // `what` must read on after the service's name, as in "could not be reached: ...".
  Failure failure(std::string_view what) const {
    return Failure::service_unreachable(
        fmt::format("{}: the hosted decision service on {} {}", kOrwickUnreachable, relay, what));
  }

  std::expected<Reply, Failure> carry(const Call& call, std::stop_token stop) const;
  std::expected<nostr::decision::Seal, std::string> seal() const;
  std::expected<Reply, Failure> round_trip(platform::clock::Time until, std::chrono::nanoseconds limit,
                                           const nostr::decision::RequestBody& body,
                                           const nostr::decision::Event& request, const std::stop_token& stop) const;
};

std::expected<std::unique_ptr<RelayExchange>, Error> RelayExchange::make(
    std::string relay, std::string worker, const SecretKey& secret, std::shared_ptr<platform::clock::Clock> clock) {
  // Checked at construction so that a mistyped worker key is reported before any call is made.
  if (!nostr::domain::remote_sign::hex_pubkey(worker)) {
    return std::unexpected(Error::invalid(fmt::format("the decision worker's key {} is not a public key", worker)));
  }
  std::string secret_hex = platform::hex::encode_lower(secret);
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(secret_hex);
  // Wiped before the signer is checked, so the hex copy of the secret is cleared on the failing
  // path too.
  platform::wipe(secret_hex);
  if (!signer) return std::unexpected(Error::invalid(signer.error().message()));
  // Has to be read before the signer is moved into `Impl` below.
  std::string me = signer->pubkey();
  if (!clock) clock = platform::clock::system();
  auto impl = std::make_unique<Impl>(std::move(relay), std::move(worker), std::move(me), std::move(*signer), secret,
                                     std::move(clock));
  // The constructor is private, so `std::make_unique` cannot reach it.
  return std::unique_ptr<RelayExchange>(new RelayExchange(std::move(impl)));
}

RelayExchange::RelayExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares `Impl`, and destroying the `unique_ptr` needs the
// complete type.
RelayExchange::~RelayExchange() = default;

const std::string& RelayExchange::relay() const { return impl_->relay; }
const std::string& RelayExchange::worker() const { return impl_->worker; }
const std::string& RelayExchange::me() const { return impl_->me; }

std::string RelayExchange::debug() const {
  return fmt::format("RelayExchange {{ relay: {}, worker: {}, me: {}, .. }}",
                     platform::text::debug_quoted(impl_->relay), platform::text::debug_quoted(impl_->worker),
                     platform::text::debug_quoted(impl_->me));
}

std::string RelayExchange::service() const {
  return fmt::format("hosted decision service {} on {}", impl_->worker, impl_->relay);
}

std::expected<Reply, Failure> RelayExchange::exchange(Call call, std::stop_token stop) const {
  return impl_->carry(call, std::move(stop));
}

// Makes the encryption material for one request. The conversation key follows from the two
// parties' keys and is the same each time, so the fresh nonce is what keeps two requests from
// being encrypted with the same message keys.
std::expected<nostr::decision::Seal, std::string> RelayExchange::Impl::seal() const {
  const auto worker_key = nostr::domain::remote_sign::hex_pubkey(worker);
  if (!worker_key) return std::unexpected(fmt::format("the decision worker's key {} is not a public key", worker));
  auto conversation = nostr::nip44::conversation_key(secret, *worker_key);
  if (!conversation) return std::unexpected(conversation.error());
  std::array<std::uint8_t, 32> nonce{};
  // The nonce starts as zeros, so a failed generator must end the sealing here.
  if (!platform::random::secure_bytes(nonce)) return std::unexpected(std::string("the random generator failed"));
  // A seal owns its signer: each one gets its own, made from the same key.
  auto own = nostr::domain::expanded::RelaySigner::from_secret(secret);
  if (!own) return std::unexpected(own.error().message());
  nostr::decision::Seal sealed(std::move(*own), *conversation, nonce, platform::clock::unix_seconds(*clock));
  // Wiped only after `sealed` has been built, since its constructor reads both.
  platform::wipe_bytes(conversation->data(), conversation->size());
  platform::wipe_bytes(nonce.data(), nonce.size());
  return sealed;
}

// Everything that can be checked locally is checked before a connection is opened. A wrong method
// or path is answered with a 404 reply, as an API would, while a bad body or a failed seal is a
// failure.
std::expected<Reply, Failure> RelayExchange::Impl::carry(const Call& call, std::stop_token stop) const {
  if (call.method != "POST" || call.path != "/v1/kelthorne") {
    return refusal_reply(
        404, "not_found",
        fmt::format("The hosted decision service answers POST /v1/kelthorne, not {} {}.", call.method, call.path),
        std::nullopt);
  }
  std::optional<RelayJson> value;
  if (call.body) {
    // A body that is not JSON leaves `value` empty and ends in the same failure as a missing one.
    if (auto read = platform::json::read_text(*call.body)) value = std::move(*read);
  }
  if (!value)
    return std::unexpected(Failure::service_unreachable(fmt::format("{}: the call has no body", kOrwickUnreachable)));
  auto request = orwick::nip_dec::DecisionRequest::from_value(std::move(*value));
  if (!request) {
    return std::unexpected(Failure::service_unreachable(
        fmt::format("{}: the call is not a NIP-DEC request: {}", kOrwickUnreachable, request.error().message())));
  }

  nostr::decision::RequestBody body;
  // With an idempotency key, retries keep one request name and differ by attempt number, where 0
  // is raised to 1. Without a key each call is a new request under a random name, so its attempt
  // is 1 whatever the call says.
  if (call.idempotency_key) {
    body.request = *call.idempotency_key;
    body.attempt = std::max<std::uint32_t>(call.attempt, 1);
  } else {
    body.request = random_id();
    body.attempt = 1;
  }
  const auto limit = relay_time_limit(call.timeout);
  const auto whole_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  // The deadline sent to the worker is in Unix seconds. The extra second makes up for the fraction
  // cut off above: a limit of 29.75 s counts as 29, and the deadline lies 30 s ahead.
  body.deadline = platform::clock::unix_seconds(*clock) + whole_seconds + 1;
  body.model = request->model;
  RelayJson questions = request->questions.to_value();
  // Questions that are not a JSON object are sent as an empty object.
  body.questions = questions.is_object() ? platform::json::Box(std::move(questions)) : platform::json::Box::object();
  body.state = platform::json::Box(request->state.to_value());

  auto sealed = seal();
  if (!sealed) {
    return std::unexpected(Failure::service_unreachable(
        fmt::format("{}: the request cannot be sealed: {}", kOrwickUnreachable, sealed.error())));
  }
  auto event = nostr::decision::request_event(*sealed, body, worker);
  if (!event) {
    return std::unexpected(Failure::service_unreachable(
        fmt::format("{}: the request cannot be sealed: {}", kOrwickUnreachable, event.error().message())));
  }

  // The limit starts after sealing but before connecting, so the time spent on connecting and
  // subscribing counts against the wait for the answer.
  const auto until = clock->now() + limit;
  auto outcome = round_trip(until, limit, body, *event, stop);
  // Once the time is up, whatever failure came back is replaced by the time-out text, which shows
  // whole seconds (29 for a 30 s time-out). A stopped call keeps its own text, and a reply that
  // arrived is returned even if late.
  if (!outcome && !stop.stop_requested() && clock->now() >= until) {
    return std::unexpected(Failure::service_unreachable(fmt::format(
        "{}: the hosted decision service on {} did not answer within {} s", kOrwickUnreachable, relay, whole_seconds)));
  }
  return outcome;
}

// Expects `request` to be the sealed form of `body`, because the answer is bound against both.
// Returns the first reply that binds; a message that does not concern this request only continues
// the wait.
std::expected<Reply, Failure> RelayExchange::Impl::round_trip(platform::clock::Time until,
                                                              std::chrono::nanoseconds limit,
                                                              const nostr::decision::RequestBody& body,
                                                              const nostr::decision::Event& request,
                                                              const std::stop_token& stop) const {
  const auto lifetime = std::min<std::chrono::nanoseconds>(limit + kConnectionSlack, kConnectionCeiling);
  std::shared_ptr<platform::clock::Clock> waits = clock;
  // A token that can never be stopped keeps the plain clock and avoids waking every 100 ms.
  if (stop.stop_possible()) waits = std::make_shared<RelayStopClock>(clock, stop);
  const auto stopped = [&] {
    return Failure::service_unreachable(
        fmt::format("{}: the call to the hosted decision service on {} was stopped", kOrwickUnreachable, relay));
  };
  auto connected = nostr_transport::Connection::connect_as(relay, secret, std::nullopt, lifetime, waits);
  // Tested before the result, because a stop makes the connection's waits expire and would
  // otherwise be reported as an unreachable relay.
  if (stop.stop_requested()) return std::unexpected(stopped());
  if (!connected) return std::unexpected(failure(fmt::format("could not be reached: {}", connected.error())));
  nostr_transport::Connection connection = std::move(*connected).with_frame_budget(kRelayFrameBudget);

  RelayJson filter = RelayJson::object();
  filter["kinds"] = RelayJson::array({nostr::decision::result_kind, nostr::decision::status_kind});
  // Both conditions must hold, so the relay sends only results and statuses tagged with this
  // user's key. They may belong to other requests of the same user.
  filter["#p"] = RelayJson::array({me});
  if (auto sent = connection.send(RelayJson::array({"REQ", kSubscription, std::move(filter)})); !sent) {
    return std::unexpected(failure(fmt::format("dropped the subscription: {}", sent.error())));
  }

  // The subscription must be live before the request goes out: these event kinds lie in Nostr's
  // ephemeral range, which relays are not expected to store, so an answer sent earlier could be
  // lost.
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    auto message = connection.next_until(until);
    if (!message && stop.stop_requested()) return std::unexpected(stopped());
    if (!message) return std::unexpected(failure(fmt::format("dropped the subscription: {}", message.error())));
    // The id is not compared, as this connection has just one subscription.
    if (relay_message_is(*message, "CLOSED")) {
      return std::unexpected(
          failure(fmt::format("refused the subscription: {}", relay_text_at(*message, 2).value_or("closed"))));
    }
    // Events that arrive before this point are dropped; they cannot answer a request that is not
    // yet published.
    if (relay_message_is(*message, "EOSE") && relay_text_at(*message, 1) == kSubscription) break;
  }

  if (auto sent = connection.send(RelayJson::array({"EVENT", request.to_json()})); !sent) {
    return std::unexpected(failure(fmt::format("dropped the request: {}", sent.error())));
  }

  // What an answer has to match: the body's digest, the request event, both parties, and the
  // request name with its attempt, so the answer to an earlier attempt is told apart.
  const nostr::decision::DecisionJob job{body.digest(), request.id, worker, me, body.request, body.attempt};
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    auto message = connection.next_until(until);
    if (!message && stop.stop_requested()) return std::unexpected(stopped());
    if (!message) return std::unexpected(failure(fmt::format("stopped answering: {}", message.error())));
    // The relay's receipt has the form OK, event id, accepted, reason. Only an explicit false for
    // this request's id ends the call; acceptance just means the worker's answer is still to come.
    if (relay_message_is(*message, "OK")) {
      if (relay_text_at(*message, 1) == request.id && message->size() > 2 && (*message)[2].is_boolean() &&
          !(*message)[2].get<bool>()) {
        return std::unexpected(
            failure(fmt::format("refused the request: {}", relay_text_at(*message, 3).value_or("no reason given"))));
      }
      continue;
    }
    // The event is the third element, after the type and the subscription id.
    if (!relay_message_is(*message, "EVENT") || message->size() < 3) continue;
    auto event = nostr::domain::event::Event::from_json((*message)[2]);
    if (!event) continue;
    auto answer = nostr::decision::bind_answer(*event, job, secret);
    // An event that does not parse or bind is skipped, not treated as a failure, since others can
    // publish events addressed to the same key.
    if (!answer) continue;
    std::optional<Reply> reply;
    if (const auto* status = answer->status()) {
      // Only an error status that carries a refusal is final; any other status leaves the call
      // waiting for the result.
      if (status->status != nostr::decision::StatusKind::Error || !status->refusal) continue;
      reply = from_refusal(*status->refusal);
    } else if (const auto* result = answer->result()) {
      reply = relay_result_reply(*result, request.id);
    }
    // With a reply in hand the outcome of closing no longer matters, so it is discarded.
    if (!reply) continue;
    (void)std::move(connection).close();
    return std::move(*reply);
  }
}

}  // namespace orwick_hosted
