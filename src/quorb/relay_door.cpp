/*
 * Runs one encrypted job per call over a Nostr relay and turns the worker's signed events into a
 * reply, callbacks or an error. A call takes the kept connection or opens one, builds and signs
 * the request, then subscribes, publishes and reads frames until a frame, a deadline or a broken
 * socket settles the job. Each frame passes through sender and signature checks, deduplication and
 * decryption before its payload is acted on. The connection goes back for the next call unless the
 * job ended in a stream or silence error. The mutex is held for the whole job, callbacks included,
 * so a callback must not start another job on the same door.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_set>
#include <utility>

#include "nostr/nip44.h"
#include "platform/hex.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/wipe.h"
#include "quorb/relay.h"

namespace quorb::relay {

namespace ws = nostr_transport::websocket;
using generate::GenerateError;
using generate::Reply;
using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;

namespace {
// All three kinds lie in NIP-01's ephemeral range (20000 to 29999), which relays are not expected
// to store, so a listener has to be subscribed before an answer is published.
constexpr std::uint16_t kJobRequestKind = 25900;
constexpr std::uint16_t kJobResultKind = 26900;
constexpr std::uint16_t kJobProgressKind = 27000;

// Gives nothing for a missing key, a negative number, a fraction or a non-number. The signed
// branch matters for JSON built in code: nlohmann stores the int 2 that job_payload assigns to "v"
// as a signed integer, while a parsed 2 is unsigned.
std::optional<std::uint64_t> door_unsigned(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> door_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}
}  // namespace

// Besides checking the version, this rejects payloads that are not objects, so the handlers behind
// take() can look up keys directly.
std::optional<std::uint64_t> payload_version(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto version = door_unsigned(payload, "v");
  if (!version || (*version != 1 && *version != 2)) return std::nullopt;
  return version;
}

// The hex form of the worker key is computed once, in lower case, because binds() compares it as
// plain text with an event's pubkey and the request's "p" tag carries it.
RelayDoor::RelayDoor(std::string relay, Key32 worker, Identity identity, std::shared_ptr<platform::clock::Clock> clock)
    : relay_(std::move(relay)),
      worker_(worker),
      worker_hex_(platform::hex::encode_lower(worker)),
      identity_(std::move(identity)),
      clock_(std::move(clock)) {}

RelayDoor::~RelayDoor() = default;

// The last user message becomes the task and also stays in the transcript. With messages user "a",
// assistant "b", user "c", the task is "c" and the transcript has all three; with no user message
// the task is an empty string. Keys are written in insertion order, since the JSON type is the
// ordered one.
Json RelayDoor::job_payload(std::string_view instructions, std::span<const generate::Message> messages) {
  std::string task;
  for (const auto& message : messages) {
    if (message.role == generate::Role::User) task = message.content;
  }
  Json transcript = Json::array();
  for (const auto& message : messages) {
    Json turn = Json::object();
    turn["role"] = std::string(generate::to_string(message.role));
    turn["content"] = message.content;
    transcript.push_back(std::move(turn));
  }
  Json payload = Json::object();
  payload["v"] = 2;
  payload["task"] = std::move(task);
  payload["transcript"] = std::move(transcript);
  payload["instructions"] = std::string(instructions);
  payload["client"] = "quorb 1.0.0";
  return payload;
}

// Derives the NIP-44 key from our secret and the worker's public key, encrypts the payload and
// signs it with a "p" tag naming the worker. The same key decrypts the answers, so it travels in
// the Request. Each exit after the derivation wipes the local copy; whoever receives the Request
// has to wipe the copy inside it, as turn() does.
std::expected<RelayDoor::Request, GenerateError> RelayDoor::request_payload(const Json& payload) const {
  auto conversation = nostr::nip44::conversation_key(identity_.secret(), worker_);
  if (!conversation) return std::unexpected(GenerateError::stream(fmt::format("encrypt: {}", conversation.error())));
  auto content = nostr::nip44::encrypt(platform::json::compact(payload), *conversation);
  if (!content) {
    platform::wipe_bytes(conversation->data(), conversation->size());
    return std::unexpected(GenerateError::stream(fmt::format("encrypt: {}", content.error())));
  }
  auto event = identity_.signer().sign(platform::clock::unix_seconds(*clock_), kJobRequestKind,
                                       {nostr::domain::event::Tag{"p", worker_hex_}}, std::move(*content));
  if (!event) {
    platform::wipe_bytes(conversation->data(), conversation->size());
    return std::unexpected(GenerateError::stream(fmt::format("sign: {}", event.error().message())));
  }
  Request request{std::move(*event), *conversation};
  platform::wipe_bytes(conversation->data(), conversation->size());
  return request;
}

std::expected<RelayDoor::Request, GenerateError> RelayDoor::request(std::string_view instructions,
                                                                    std::span<const generate::Message> messages) const {
  return request_payload(job_payload(instructions, messages));
}

// Accepts an event when it has an answer kind, the worker's pubkey, an "e" tag with this request's
// id and a "p" tag with our key, and its signature holds. The "e" check also drops late answers to
// an earlier job on a reused connection.
bool RelayDoor::binds(const Event& event, std::string_view request_id) const {
  if (event.kind != kJobResultKind && event.kind != kJobProgressKind) return false;
  if (event.pubkey != worker_hex_) return false;
  bool answers = false;
  bool addressed = false;
  for (const auto& tag : event.tags) {
    // Tags may be shorter than two entries, and the checks below read index 1.
    if (tag.size() < 2) continue;
    if (tag[0] == "e" && tag[1] == request_id) answers = true;
    if (tag[0] == "p" && tag[1] == identity_.pubkey()) addressed = true;
  }
  // The signature last: it is the costly check.
  return answers && addressed && event.validate_crypto().has_value();
}

// The two messages report different limits: once the worker has started, the full answer time has
// run out; before that, the shorter quiet time has.
GenerateError RelayDoor::ran_out(bool started, std::chrono::seconds answer) const {
  if (started) {
    return GenerateError::silent(
        fmt::format("{} started answering and stopped: no result in {} seconds", worker_hex_, answer.count()), true);
  }
  return GenerateError::silent(
      fmt::format("nothing came back from {} in {} seconds: either no worker is listening, or one is and said nothing "
                  "while it worked",
                  worker_hex_, kQuiet.count()),
      false);
}

// One job's state and its dispatch of worker events.
struct RelayDoor::Exchange {
  // The reference members borrow from turn()'s frame and its caller, so an Exchange must not
  // outlive that call.
  const RelayDoor& door;
  Connection& connection;
  const Request& request;
  std::string subscription;
  const generate::OnDelta& on_delta;
  const generate::OnMeta& on_meta;

  std::unordered_set<std::string> seen;
  // Set by the first recognised sign of work; it switches run() from the quiet deadline to the
  // answer deadline and is reported in silence errors.
  bool started = false;
  bool streaming = true;
  std::uint64_t next_seq = 0;
  std::size_t delta_bytes = 0;

  // Nothing: keep waiting. A value: the job's outcome.
  using Step = std::optional<std::expected<Reply, GenerateError>>;

  // Both deadlines count from one moment before the first send, and progress never extends them. A
  // worker that first reports at second 29 has until second 180, not 180 more seconds.
  std::expected<Reply, GenerateError> run() {
    const auto sent_at = connection.clock->now();
    const auto quiet_deadline = sent_at + kQuiet;
    const auto answer_deadline = sent_at + kAnswer;
    Json filter = Json::object();
    filter["kinds"] = Json::array({kJobResultKind, kJobProgressKind});
    filter["#e"] = Json::array({request.event.id});
    // The subscription goes out before the request; in the other order a quick answer could pass
    // before the relay knew to forward it.
    if (auto sent = send(connection, Json::array({"REQ", subscription, std::move(filter)}), answer_deadline); !sent) {
      return std::unexpected(sent.error());
    }
    if (auto sent = send(connection, Json::array({"EVENT", request.event.to_json()}), answer_deadline); !sent) {
      return std::unexpected(sent.error());
    }
    for (;;) {
      // Chosen afresh for each read, so the longer limit applies as soon as a dispatched event
      // sets started. Frames that don't set it leave the quiet deadline where it was.
      auto message = connection.socket.read(started ? answer_deadline : quiet_deadline);
      if (!message) {
        if (message.error().kind == ws::Failure::Kind::Deadline) {
          return std::unexpected(door.ran_out(started, kAnswer));
        }
        if (ended(message.error())) {
          return std::unexpected(GenerateError::silent("the socket closed before the worker answered", started));
        }
        return std::unexpected(GenerateError::stream(fmt::format("socket: {}", message.error().text)));
      }
      if (message->kind == ws::Opcode::Close) {
        return std::unexpected(GenerateError::silent("the socket closed before the worker answered", started));
      }
      if (message->kind != ws::Opcode::Text) continue;
      auto value = platform::json::read_text(message->payload, platform::json::general_options());
      // Malformed or unexpected frames are skipped instead of ending the job; dispatch() relies on
      // a non-empty array whose first element is a string.
      if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string()) continue;
      if (auto outcome = dispatch(*value)) return std::move(*outcome);
    }
  }

  // Returns an outcome for a refusal, a closed subscription or whatever take() decides, and
  // nothing for frames that concern something else.
  Step dispatch(Json& frame) {
    const auto& head = frame[0].get_ref<const std::string&>();
    if (head == "OK") {
      if (frame.size() < 2 || frame[1] != request.event.id) return std::nullopt;
      // Anything but a literal true in third place counts as a refusal, including a missing value.
      if (frame.size() > 2 && frame[2].is_boolean() && frame[2].get<bool>()) return std::nullopt;
      const std::string why = frame.size() > 3 && frame[3].is_string() ? frame[3].get<std::string>() : "refused";
      return std::unexpected(GenerateError::relay(fmt::format("the relay refused the job request: {}", why)));
    }
    if (head == "CLOSED") {
      if (frame.size() < 2 || frame[1] != subscription) return std::nullopt;
      const std::string why = frame.size() > 2 && frame[2].is_string() ? frame[2].get<std::string>()
                                                                       : "no reason given";
      return std::unexpected(GenerateError::relay(fmt::format("the relay closed the job subscription: {}", why)));
    }
    if (head != "EVENT" || frame.size() < 3) return std::nullopt;
    auto event = Event::from_json(frame[2]);
    if (!event || !door.binds(*event, request.event.id)) return std::nullopt;
    // Runs after binds(), so events that fail its checks never enter the set or count towards the
    // limit. A repeated id is dropped here; the 1025th distinct one ends the job.
    if (!seen.insert(event->id).second) return std::nullopt;
    if (seen.size() > kMaxJobEvents) {
      return std::unexpected(
          GenerateError::stream(fmt::format("the worker sent more than {} events for one job", kMaxJobEvents)));
    }
    return take(*event);
  }

  // An event that can't be decrypted, parsed or matched to a known version and type is ignored,
  // and the job keeps waiting. The type must also fit the event's kind: a "result" in a progress
  // event does nothing.
  Step take(const Event& event) {
    auto plain = nostr::nip44::decrypt(event.content, request.conversation);
    if (!plain) return std::nullopt;
    auto payload = platform::json::read_text(*plain, platform::json::general_options());
    if (!payload) return std::nullopt;
    const auto version = payload_version(*payload);
    if (!version) return std::nullopt;
    const auto type = door_text(*payload, "type").value_or("");
    if (event.kind == kJobProgressKind && type == "status") return status(*payload);
    if (event.kind == kJobProgressKind && type == "partial") return partial(*payload, *version);
    if (event.kind == kJobProgressKind && type == "judgment") {
      if (auto text = door_text(*payload, "text")) {
        started = true;
        on_meta(generate::meta::Judgment{std::move(*text)});
      }
      return std::nullopt;
    }
    if (event.kind == kJobResultKind && type == "result") return result(*payload);
    return std::nullopt;
  }

  // "queued" and "processing" just mark the job as started, while "error" ends it. A missing code
  // becomes "internal" and a missing message repeats the code. The retry hint goes to on_meta
  // before the error is returned.
  Step status(const Json& payload) {
    const auto status = door_text(payload, "status").value_or("");
    if (status == "queued" || status == "processing") {
      started = true;
      return std::nullopt;
    }
    if (status != "error") return std::nullopt;
    started = true;
    const std::string code = door_text(payload, "code").value_or("internal");
    const std::string message = door_text(payload, "message").value_or(code);
    if (auto retry = door_unsigned(payload, "retry_after_ms")) on_meta(generate::meta::RetryAfter{*retry});
    return std::unexpected(GenerateError::declined(code, message));
  }

  Step partial(const Json& payload, std::uint64_t version) {
    auto delta = door_text(payload, "delta");
    if (!delta) return std::nullopt;
    // Version 1 partials count as a sign of work, but their text is not forwarded; the caller gets
    // it from the result.
    if (version == 1) {
      started = true;
      return std::nullopt;
    }
    auto seq = door_unsigned(payload, "seq");
    if (!seq) return std::nullopt;
    started = true;
    if (!streaming) return std::nullopt;
    // Sequence numbers must run 0, 1, 2 without a break. After 0, 1, 3 the delta numbered 3 is
    // withheld and so is everything later, even a late 2, so the caller never sees text out of
    // order.
    if (*seq != next_seq) {
      // After a gap or a repeat the result alone gives the text.
      streaming = false;
      return std::nullopt;
    }
    ++next_seq;
    delta_bytes += delta->size();
    // Checked before the callback, so the delta that crosses the limit is not delivered; a total
    // of exactly 262144 bytes still passes.
    if (delta_bytes > kMaxDeltaBytes) {
      return std::unexpected(
          GenerateError::stream(fmt::format("the worker streamed more than {} bytes of deltas", kMaxDeltaBytes)));
    }
    on_delta(*delta);
    return std::nullopt;
  }

  // The model and switch notices are passed on before the text is checked, so a caller may receive
  // them and then an error for empty text.
  Step result(const Json& payload) {
    auto model = door_text(payload, "model");
    if (model) on_meta(generate::meta::Model{*model});
    if (auto note = payload.find("switched"); note != payload.end()) {
      std::optional<std::string_view> reported;
      // This is a view into model, which is why the notice above copies the string and does not
      // move it.
      if (model) reported = *model;
      if (auto switched = nostr::provider_switch::switched::Switched::parse(*note, reported)) on_meta(*switched);
    }
    auto text = door_text(payload, "text");
    if (!text || text->empty()) return std::unexpected(GenerateError::stream("the worker's result carried no text"));
    // Stays unset when the worker sent no usage object; within an object, a missing or unusable
    // count becomes 0.
    std::optional<generate::Usage> usage;
    if (auto found = payload.find("usage"); found != payload.end() && found->is_object()) {
      usage = generate::Usage{door_unsigned(*found, "input").value_or(0), door_unsigned(*found, "output").value_or(0)};
    }
    return Reply{std::move(*text), usage};
  }
};

std::expected<Reply, GenerateError> RelayDoor::turn(Connection& connection, std::string_view instructions,
                                                    std::span<const generate::Message> messages,
                                                    const generate::OnDelta& on_delta,
                                                    const generate::OnMeta& on_meta) {
  auto built = request(instructions, messages);
  if (!built) return std::unexpected(built.error());
  // The subscription name is "job-" plus the first 16 characters of the request id, so jobs
  // sharing a connection get names of their own and a late CLOSED for an earlier job is not taken
  // for this one.
  Exchange exchange{*this, connection, *built, "job-" + built->event.id.substr(0, 16), on_delta, on_meta, {}};
  auto outcome = exchange.run();
  platform::wipe_bytes(built->conversation.data(), built->conversation.size());
  // These are the kinds for which generate() drops the connection, so there is no subscription
  // left to close. After a reply, a refusal or a decline the socket will be reused, and the CLOSE
  // below ends this job's subscription first.
  if (!outcome && (outcome.error().kind() == GenerateError::Kind::Stream ||
                   outcome.error().kind() == GenerateError::Kind::Silent)) {
    return outcome;
  }
  // Counted from now, since the job may already have used up most of its own deadline.
  const auto close_deadline = connection.clock->now() + kConnect;
  if (auto closed = send(connection, Json::array({"CLOSE", exchange.subscription}), close_deadline); !closed) {
    return std::unexpected(closed.error());
  }
  return outcome;
}

std::expected<Reply, GenerateError> RelayDoor::generate(std::string_view instructions,
                                                        std::span<const generate::Message> messages,
                                                        const generate::OnDelta& on_delta,
                                                        const generate::OnMeta& on_meta) {
  std::lock_guard lock(mutex_);
  // Taken out of the member up front, so an early return or an exception from a callback leaves
  // the door without a connection and the next call opens a new one.
  std::optional<Connection> connection = std::exchange(connection_, std::nullopt);
  if (!connection) {
    auto opened = connect_within(relay_, identity_, kConnect, clock_);
    if (!opened) return std::unexpected(opened.error());
    connection.emplace(std::move(*opened));
  }
  auto outcome = turn(*connection, instructions, messages, on_delta, on_meta);
  // A refused or declined job leaves the socket usable. After a stream or silence error the
  // connection is destroyed on return; this includes a failure to encrypt or sign, which is
  // reported as a stream error.
  const bool keep = outcome || (outcome.error().kind() != GenerateError::Kind::Stream &&
                                outcome.error().kind() != GenerateError::Kind::Silent);
  if (keep) connection_ = std::move(connection);
  return outcome;
}

}  // namespace quorb::relay
