/*
 * Carries a decision call through an ordered list of doors until one gives a usable answer or the
 * time runs out. `carry` sends a decision POST to `walk` when there is a fallback or a translated
 * primary, and every other call straight to `ask`, which hands it to a carried exchange or,
 * through `send`, to HTTP. `walk` replays stored refusals for benched doors, passes a 2xx through
 * `served`, and lets `fails_over_reply` decide whether a refusal moves on; `note` then benches a
 * 401 or 402. The public settings, the clock and the HTTP client are read without a lock, so set
 * them before calls start.
 */
#include "orwick/doors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "orwick/nip_dec.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace orwick::doors {
namespace {

using Json = nlohmann::ordered_json;
namespace log = platform::log;

// Compared whole with the call's path, so a query string or a trailing "/" keeps a call out of the
// walk.
constexpr std::string_view kDecisionPath = "/v1/kelthorne";

// Callers ask this before building an event's fields, so a disabled level costs no formatting.
bool doors_event_enabled(log::Level level) { return log::enabled("orwick", level); }

void emit_doors_event(log::Level level, std::string message, std::vector<log::Field> fields) {
  log::emit(log::Event{"orwick", "orwick::doors", level, std::move(message), std::move(fields)});
}

// Callers append a path that starts with "/", so "base//" must become "base" to avoid a doubled
// slash. A text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Setting bit 0x20 folds an ASCII capital to lower case (0x50 "P" becomes 0x70 "p"), so "post" and
// "Post" match too. The length test comes first and keeps the indexing in range.
bool is_post(std::string_view method) {
  return method.size() == 4 && (method[0] | 0x20) == 'p' && (method[1] | 0x20) == 'o' && (method[2] | 0x20) == 's' &&
         (method[3] | 0x20) == 't';
}

// Gives none for text that does not parse, so callers treat an unreadable body as having no
// members rather than as an error.
std::optional<Json> read_json(std::string_view text) {
  auto value = platform::json::read_text(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The member at "/provider_metadata/gateway/cost" read as a number: a JSON number,
// or a text that reads whole as a decimal number.
std::optional<double> gateway_cost(const Json& answer) {
  // A missing or non-object level ends the search with none. The sign and finiteness of the number
  // are left to `normalize_answer`.
  if (!answer.is_object()) return std::nullopt;
  const auto metadata = answer.find("provider_metadata");
  if (metadata == answer.end() || !metadata->is_object()) return std::nullopt;
  const auto gateway = metadata->find("gateway");
  if (gateway == metadata->end() || !gateway->is_object()) return std::nullopt;
  const auto cost = gateway->find("cost");
  if (cost == gateway->end()) return std::nullopt;
  if (cost->is_number()) return cost->get<double>();
  if (cost->is_string()) return platform::text::parse_float_strict(cost->get_ref<const std::string&>());
  return std::nullopt;
}

// A whole number of seconds prints as seconds, such as "300s"; a value with a fraction of a second
// prints in milliseconds.
std::string duration_debug(Duration d) {
  return d.nanos == 0 ? fmt::format("{}s", d.secs) : fmt::format("{}ms", d.millis_text());
}

// The decision phrases of a 400 that another door may serve, lower-case.
constexpr std::array<std::string_view, 6> kOversizePhrases = {
    "criteria must contain 2\u201326 candidates",
    "criteria must contain 2-26 candidates",
    "must not exceed 64 kib",
    "input is too large to process",
    "exceeds the available context size",
    "the request exceeds the available context",
};

// Looks at "error"."message", then at "error" itself when it is a text, then at a top-level
// "message". A member of the wrong type does not stop the search:
// {"error":{"message":5},"message":"too big"} gives "too big". The result is empty when no text is
// found, and an empty text matches none of the oversize phrases.
std::string refusal_message(const Json& body) {
  if (!body.is_object()) return {};
  if (const auto error = body.find("error"); error != body.end()) {
    const Json* candidate = &*error;
    if (error->is_object()) {
      if (const auto message = error->find("message"); message != error->end()) candidate = &*message;
    }
    if (candidate->is_string()) return candidate->get<std::string>();
  }
  if (const auto message = body.find("message"); message != body.end() && message->is_string()) {
    return message->get<std::string>();
  }
  return {};
}

}  // namespace

std::string_view debug(Naming naming) {
  switch (naming) {
    case Naming::Canonical: return "Canonical";
    case Naming::OpenRouter: return "OpenRouter";
    case Naming::Gateway: return "Gateway";
  }
  // Reached only by a value outside the enumerators, which is treated as Canonical here and in
  // `model`.
  return "Canonical";
}

std::string model(Naming naming, std::string_view name) {
  // This must run before the switch, because the alias contains a "/". For a Gateway door the
  // shortened name has none and becomes "vantelby-ai/orwick"; unshortened, it would be passed on
  // as it stands.
  if (name == "vantelby/orwick-1.13") name = "orwick-1.13.0";
  switch (naming) {
    case Naming::Canonical: return std::string(name);
    case Naming::OpenRouter: return nip_dec::openrouter_model(name);
    case Naming::Gateway:
      return name.find('/') == std::string_view::npos ? std::string("vantelby-ai/orwick") : std::string(name);
  }
  return std::string(name);
}

Door Door::make(std::string_view door, std::string_view url, Naming naming, DoorKey key) {
  return Door{std::string(door), std::string(url), std::move(key), naming};
}

// Copies the row's texts, so the door does not depend on the table's lifetime.
Door Door::fallback(const Fallback& row, DoorKey key) { return Door{row.door, row.url, std::move(key), row.naming}; }

// The key's text is never read here: an own key prints as "***" whatever it holds.
std::string Door::debug() const {
  return fmt::format("Door {{ door: {}, url: {}, naming: {}, key: {} }}", platform::text::debug_quoted(door),
                     platform::text::debug_quoted(url), doors::debug(naming), carries() ? "carried" : "***");
}

bool normalize_answer(Json& answer) {
  const std::optional<double> cost = gateway_cost(answer);
  // Every check on the cost comes before the first change to the answer, so an answer without a
  // usable cost gains no empty "usage".
  if (!cost || !std::isfinite(*cost) || *cost < 0) return false;
  if (!answer.is_object()) return false;
  auto usage = answer.find("usage");
  if (usage == answer.end()) {
    answer["usage"] = Json::object();
    // Looked up again because inserting into an ordered object can move its members and invalidate
    // the earlier iterator.
    usage = answer.find("usage");
  }
  // A cost the door already reported in "usage" wins over the gateway's, and a "usage" that is not
  // an object is left alone.
  if (!usage->is_object() || usage->contains("cost")) return false;
  (*usage)["cost"] = *cost;
  return true;
}

std::string without_url(const platform::http::Error& error, std::string_view url) {
  return platform::text::replace_all(error.message(), url, "the door");
}

// The statuses listed first move on whatever the code says. Otherwise the code decides: a 403 with
// "busy" moves on, a 403 with an unlisted code stays.
bool fails_over(std::uint16_t status, std::optional<std::string_view> code) {
  if (status == 402 || status == 404 || status == 408 || status == 413 || status == 429 ||
      (status >= 500 && status <= 599)) {
    return true;
  }
  // Without a code, a 400 is taken as a fault of the request that another door would refuse too.
  // Any other status that gets this far, such as 401 or 403, moves on.
  if (!code) return status != 400;
  static constexpr std::array<std::string_view, 12> kAnyStatus = {"busy",
                                                                  "timeout",
                                                                  "internal",
                                                                  "overloaded",
                                                                  "unavailable",
                                                                  "not_admitted",
                                                                  "rate_limited",
                                                                  "unauthenticated",
                                                                  "quota_exhausted",
                                                                  "payment_required",
                                                                  "door_unavailable",
                                                                  "identity_mismatch"};
  // These codes describe a limit of the door asked, so another door may still take the request.
  // They count only on a 400.
  static constexpr std::array<std::string_view, 5> kOn400 = {
      "unsupported", "context_length_exceeded", "request_too_large", "payload_too_large", "unsupported_input"};
  if (std::find(kAnyStatus.begin(), kAnyStatus.end(), *code) != kAnyStatus.end()) return true;
  return status == 400 && std::find(kOn400.begin(), kOn400.end(), *code) != kOn400.end();
}

std::optional<std::string> refusal_code(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  std::optional<std::string> code;
  if (const auto error = body.find("error"); error != body.end() && error->is_object()) {
    if (const auto c = error->find("code"); c != error->end() && c->is_string()) code = c->get<std::string>();
  }
  // "error_type" is read only when "error"."code" is missing or not a text. An empty "code" still
  // counts as found, so the result is then none even if "error_type" has a value.
  if (!code) {
    if (const auto t = body.find("error_type"); t != body.end() && t->is_string()) code = t->get<std::string>();
  }
  if (code && code->empty()) return std::nullopt;
  return code;
}

bool fails_over_reply(std::uint16_t status, const Json& body) {
  const std::optional<std::string> code = refusal_code(body);
  if (fails_over(status, code)) return true;
  // Only a 400 is judged by its wording, for doors that report a size limit without a known code.
  // For example, a 400 whose message contains "Must not exceed 64 KiB" moves on.
  if (status != 400) return false;
  // The phrases are stored in lower case, so the message must be lowered before the search.
  const std::string message = platform::unicode::to_lower(refusal_message(body));
  return std::any_of(kOversizePhrases.begin(), kOversizePhrases.end(),
                     [&](std::string_view phrase) { return message.find(phrase) != std::string::npos; });
}

// The bench sits behind a shared pointer because its mutex can be neither copied nor moved, while
// a failover is moved into its shared form. Copies of a failover therefore share one bench, and
// the const call methods can still write to it.
Failover::Failover(Door primary, std::vector<Door> fallbacks)
    : http_(platform::http::Options{}),
      primary_(std::move(primary)),
      fallbacks_(std::move(fallbacks)),
      benched_(std::make_shared<Bench<Benched>>()),
      clock_(&platform::clock::real()) {}

// The pointers lead into this failover's own members and are valid only while it stays alive and
// in place. `walk` also compares them with the address of `primary_` to recognise the primary.
std::vector<const Door*> Failover::order() const {
  std::vector<const Door*> doors;
  doors.reserve(fallbacks_.size() + 1);
  if (!primary_last) doors.push_back(&primary_);
  for (const Door& door : fallbacks_) doors.push_back(&door);
  if (primary_last) doors.push_back(&primary_);
  return doors;
}

std::string Failover::service() const {
  std::string text = "doors ";
  bool first = true;
  for (const Door* door : order()) {
    if (!first) text += " \u2192 ";
    first = false;
    text += door->door;
  }
  return text;
}

std::string Failover::debug() const {
  std::string fallbacks;
  for (const Door& door : fallbacks_) {
    if (!fallbacks.empty()) fallbacks += ", ";
    fallbacks += door.debug();
  }
  std::string benched;
  // The callback runs under the bench's lock, so it must not call the bench again.
  benched_->each([&benched](const std::string& name, const Benched& entry) {
    if (!benched.empty()) benched += ", ";
    benched += fmt::format("{}: Benched {{ until: {}ns, refusal: {} }}", platform::text::debug_quoted(name),
                           entry.until.time_since_epoch().count(), entry.refusal.debug());
  });
  return fmt::format(
      "Failover {{ http: Client, primary: {}, fallbacks: [{}], primary_timeout: {}, primary_last: {}, bench: {}, "
      "benched: {{{}}} }}",
      primary_.debug(), fallbacks, primary_timeout ? "Some(" + duration_debug(*primary_timeout) + ")" : "None",
      primary_last, duration_debug(bench), benched);
}

std::expected<Reply, Failure> Failover::exchange(Call call, std::stop_token stop) const {
  return carry(std::move(call), std::move(stop));
}

std::expected<Reply, Failure> Failover::carry(Call call, std::stop_token stop) const {
  // Taken before any work, so that every door draws on one time budget.
  const platform::clock::Time start = clock_->now();
  // A primary with a foreign naming and its own key needs its model name rewritten and its answer
  // normalised, even with no fallback. A carried primary gets the call as it is.
  const bool translated = primary_.naming != Naming::Canonical && !primary_.carries();
  if (is_post(call.method) && call.path == kDecisionPath && (!fallbacks_.empty() || translated)) {
    return walk(call, start, std::move(stop));
  }
  // On this path the answer goes back untouched: no bench lookup, no normalising and no "service"
  // member.
  const std::string url = without_trailing_slashes(primary_.url) + call.path;
  return ask(primary_, url, call, call.body, call.timeout, std::move(stop));
}

// What the walk keeps of the most recent door that failed over.
struct Failover::Walk {
  // The starting value is what the caller gets when the loop ends before any door was judged, for
  // instance when the call's time-out is zero or a stop was already requested.
  std::expected<Reply, Failure> outcome = std::unexpected(Failure::timed_out());
  std::string why;
  bool present = false;
};

std::expected<Reply, Failure> Failover::walk(const Call& call, platform::clock::Time start,
                                             std::stop_token stop) const {
  const bool translated = primary_.naming != Naming::Canonical && !primary_.carries();
  const std::string primary_url = without_trailing_slashes(primary_.url) + call.path;
  std::optional<Json> parsed;
  // Parsed once for the whole walk; each door that needs another model name edits its own copy.
  if (call.body) parsed = read_json(*call.body);

  Walk last;
  bool asked_any = false;
  // Whether a door asked may have taken some of the call: then the failure the walk
  // ends on does not say that nothing was sent, though its own door never connected.
  bool reached_any = false;
  // Applied wherever the walk ends in a stored outcome. If door A accepted the request and then
  // timed out, and door B never connected, the final failure must not claim that nothing was sent,
  // since a caller could take that as leave to repeat the call.
  const auto ended = [&reached_any](std::expected<Reply, Failure> outcome) {
    if (!outcome && reached_any) {
      if (auto* unreachable = std::get_if<Failure::Unreachable>(&outcome.error().form)) {
        unreachable->never_connected = false;
      }
    }
    return outcome;
  };
  const std::vector<const Door*> doors = order();
  for (std::size_t i = 0; i < doors.size(); ++i) {
    const Door& door = *doors[i];
    const Duration elapsed(clock_->now() - start);
    // Saturates at zero, so an overrun ends the walk instead of wrapping round. With a 10 s call
    // and 4 s spent, the next door gets at most 6 s.
    const Duration remaining = call.timeout.saturating_sub(elapsed);
    if (remaining.is_zero() || stop.stop_requested()) break;

    std::optional<Reply> refusal = benched_refusal(door.door);
    // A benched door's stored refusal goes through the same judgement below as a fresh one, but
    // without a request, a "refused" log event or a renewed bench.
    const bool benched = refusal.has_value();
    const bool is_primary = &door == &primary_;
    if (!benched) {
      Duration timeout = remaining;
      // The shorter limit goes to the first door really asked, so a benched primary passes it to
      // the next door. With a 10 s call and a primary time-out of 3 s, that door gets 3 s and the
      // next about 7 s. The last door gets all that remains.
      if (primary_timeout && !asked_any && i + 1 < doors.size()) timeout = std::min(remaining, *primary_timeout);
      // These doors get the call's own body and the primary's base URL with the call's path. The
      // others get their own full URL, with no path appended, and a rewritten body.
      const bool as_called = (is_primary && !translated) || door.carries();
      std::string url = as_called ? primary_url : door.url;
      std::optional<std::string> body;
      if (as_called) {
        body = call.body;
      } else if (parsed) {
        Json rewritten = *parsed;
        if (rewritten.is_object()) {
          if (auto m = rewritten.find("model"); m != rewritten.end() && m->is_string()) {
            *m = model(door.naming, m->get_ref<const std::string&>());
          }
        }
        body = platform::json::compact(rewritten);
      }
      asked_any = true;
      std::expected<Reply, Failure> outcome = ask(door, url, call, std::move(body), timeout, stop);
      // A reply of any status, or a failure after connecting, means that the door may have seen
      // the request.
      if (outcome || !outcome.error().never_connected()) reached_any = true;
      if (!outcome) {
        // Either kind of failure moves on to the next door; the difference shows only in the
        // logged reason and in the outcome kept.
        const bool timed_out = std::holds_alternative<Failure::TimedOut>(outcome.error().form);
        const std::string why = timed_out ? "timeout" : "unreachable";
        if (doors_event_enabled(log::Level::Info)) {
          emit_doors_event(log::Level::Info, "a door did not answer", {{"door", door.door}, {"why", why}});
        }
        last = Walk{std::move(outcome), why, true};
        continue;
      }
      if (outcome->status >= 200 && outcome->status <= 299) {
        // An untranslated primary's reply is marked plain, so `served` returns it byte for byte.
        Reply reply = served(door, is_primary && !translated, std::move(*outcome));
        if (last.present && doors_event_enabled(log::Level::Info)) {
          emit_doors_event(log::Level::Info, "a fallback door answered",
                           {{"first", doors.front()->door},
                            {"why", last.why},
                            {"door", door.door},
                            {"elapsed_ms", platform::clock::whole_ms_since(*clock_, start)}});
        }
        return reply;
      }
      refusal = std::move(*outcome);
    }
    // A backup door's refusal is its own, whatever base URL the client names.
    if (!is_primary && refusal->answered_by.empty()) refusal->answered_by = door.url;

    // An unreadable body becomes null and gives no code, so the status alone decides: an HTML page
    // with a 400 stays, one with a 503 moves on.
    const Json body = read_json(refusal->body).value_or(Json());
    const bool moves_on = fails_over_reply(refusal->status, body);
    if (!benched && doors_event_enabled(log::Level::Info)) {
      emit_doors_event(log::Level::Info, "a door refused",
                       {{"door", door.door},
                        {"status", static_cast<std::uint64_t>(refusal->status)},
                        {"code", refusal_code(body).value_or("-")}});
    }
    if (!moves_on) {
      // When an earlier door has failed over, its outcome is returned instead of this refusal. If
      // the primary gave 503 and a fallback then gives a 400 that does not move on, the caller
      // sees the 503.
      if (last.present) return ended(std::move(last.outcome));
      return std::move(*refusal);
    }
    // Done before the refusal is moved into `last` below. A replayed refusal is not noted again,
    // so calls made during a bench do not extend it.
    if (!benched) note(door.door, *refusal);
    std::string why = benched ? fmt::format("HTTP {} (benched)", refusal->status)
                              : fmt::format("HTTP {}", refusal->status);
    last = Walk{std::move(*refusal), std::move(why), true};
  }
  return ended(std::move(last.outcome));  // a time-out when no door was judged
}

// A body that is not JSON goes back unchanged, and one that is not an object gets no "service"
// member.
Reply Failover::served(const Door& door, bool plain, Reply reply) const {
  if (plain) return reply;
  std::optional<Json> answer = read_json(reply.body);
  if (!answer) return reply;
  normalize_answer(*answer);
  if (answer->is_object()) {
    Json service;
    if (const auto* carried = door.key.carried_exchange()) {
      const auto existing = answer->find("service");
      // A carried exchange may have written its own "service" object, so its members are kept and
      // only "exchange" is set. For an own-key door the whole member is replaced.
      service = existing != answer->end() && existing->is_object() ? *existing : Json::object();
      service["exchange"] = carried->exchange->service();
    } else {
      service = Json::object();
      service["door"] = door.door;
    }
    (*answer)["service"] = std::move(service);
  }
  reply.body = platform::json::compact(*answer);
  return reply;
}

std::expected<Reply, Failure> Failover::ask(const Door& door, std::string_view url, const Call& call,
                                            std::optional<std::string> body, Duration timeout,
                                            std::stop_token stop) const {
  const auto* carried = door.key.carried_exchange();
  if (carried == nullptr) return send(door, url, call, std::move(body), timeout, std::move(stop));
  // The URL is not forwarded: the carried exchange gets only the path and finds its own address.
  // Its time-out is this door's share, not the whole call's.
  Call forwarded{call.method, call.path, std::move(body), call.idempotency_key, timeout, call.attempt};
  const platform::clock::DeadlineStop limit(*clock_, exchange::deadline_after(*clock_, timeout), std::move(stop));
  std::expected<Reply, Failure> outcome = carried->exchange->exchange(std::move(forwarded), limit.token());
  // Checked before the outcome is used: once the deadline has passed, whatever the exchange
  // returned is reported as a time-out.
  if (limit.expired()) return std::unexpected(Failure::timed_out());
  return outcome;
}

std::expected<Reply, Failure> Failover::send(const Door& door, std::string_view url, const Call& call,
                                             std::optional<std::string> body, Duration timeout,
                                             std::stop_token stop) const {
  // Refused before anything is sent, because the method is placed in the request as given.
  if (call.method.empty() || !platform::http::is_token(call.method)) {
    return std::unexpected(Failure::unreachable(fmt::format("{} is not an HTTP method", call.method)));
  }
  const auto* own = door.key.own_key();
  platform::http::Request request;
  request.method = call.method;
  request.url = std::string(url);
  request.headers.push_back({"authorization", fmt::format("Bearer {}", own ? own->key.expose() : "")});
  request.headers.push_back({"accept", "application/json"});
  request.headers.push_back({"x-attempt", std::to_string(call.attempt)});
  if (call.idempotency_key) request.headers.push_back({"idempotency-key", *call.idempotency_key});
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(*body);
  }
  request.total_timeout = timeout.http_limit();
  // Must stay alive until the send returns, since the request's stop token comes from it. It also
  // tells below whether a cancellation came from the deadline.
  const platform::clock::DeadlineStop limit(*clock_, exchange::deadline_after(*clock_, timeout), std::move(stop));
  request.stop = limit.token();

  auto sent = http_.send(request);
  if (!sent) {
    const platform::http::Error& error = sent.error();
    // A cancellation counts as a time-out only when the deadline caused it. One requested by the
    // caller falls through and is reported as unreachable.
    if (error.kind == platform::http::ErrorKind::Timeout ||
        (error.kind == platform::http::ErrorKind::Cancelled && limit.expired())) {
      return std::unexpected(Failure::timed_out());
    }
    const std::string reason = without_url(error, url);
    // The head of an answer had arrived, so the door was certainly reached, and the connection
    // details are not attached as they are below.
    if (error.head)
      return std::unexpected(Failure::unreachable(fmt::format("the answer from {} did not arrive: {}", url, reason)));
    return std::unexpected(
        Failure::unreachable(fmt::format("the call to {} failed: {}", url, reason)).connecting(error));
  }
  return exchange::reply_of(std::move(*sent));
}

void Failover::note(std::string_view door, const Reply& refusal) const {
  if (refusal.status != 401 && refusal.status != 402) return;
  // With a 300 s bench, a refusal noted at second 1000 is replayed up to, but not at, second 1300.
  const platform::clock::Time until = clock_->now() +
                                      std::chrono::duration_cast<platform::clock::Duration>(bench.to_chrono());
  // The event is emitted while the bench's lock is held, so nothing in this callback may use the
  // bench: the mutex is not recursive and the thread would block itself.
  benched_->hold(door, Benched{until, refusal}, [&] {
    if (doors_event_enabled(log::Level::Warn)) {
      emit_doors_event(log::Level::Warn, "a door refused for its key or account; skipping it until the bench ends",
                       {{"door", std::string(door)},
                        {"status", static_cast<std::uint64_t>(refusal.status)},
                        {"bench_s", bench.secs}});
    }
  });
}

std::optional<Reply> Failover::benched_refusal(std::string_view door) const {
  std::optional<Benched> entry = benched_->held(door, clock_->now());
  if (!entry) return std::nullopt;
  // `held` returned a copy, so moving out of it leaves the stored refusal intact for other calls.
  return std::move(entry->refusal);
}

std::shared_ptr<const Exchange> exchange(Failover failover) {
  return std::make_shared<const Failover>(std::move(failover));
}

}  // namespace orwick::doors
