#pragma once
// Decision doors and the door failover. A `Door` is one decision endpoint: the
// vendor's API or a model gateway with the user's own key, or another exchange that
// the door carries instead of a key. A `Failover` is the exchange that carries a
// decision call through an ordered list of doors: it asks one door at a time, moves
// on when a door gives no answer or refuses in a way another door may not, and
// benches a door that refused for its key or account (HTTP 401 or 402) so that
// calls within the bench reuse that refusal instead of asking again.
//
// Each door may speak its own dialect: the failover rewrites the request's model
// name for a gateway door (`model`), sends it to the gateway's own decision URL,
// and normalises the answer (`normalize_answer`) so that the decision client reads
// every answer alike, with a "service" member naming the door that served it.
//
// Time: a walk measures the call's time-out on the failover's clock (the machine's
// by default). A door is asked under a deadline: over HTTP the door's time-out is
// the request's total time-out, and a carried exchange gets it as its call's
// time-out; on a test clock a watcher stops the request when the clock passes the
// deadline (platform::clock::DeadlineStop).
//
// Sharing: a failover serves any number of calls at once from any thread. Calls
// share its HTTP client (one connection pool) and its bench, whose lock is held
// only while one entry is read, removed or written, never while a door is asked.
// Doors never change once built; a door's key is never shown in any text.
//
// Log events (target "orwick", module "orwick::doors"): "a door did not answer",
// "a door refused", "a door refused for its key or account; skipping it until the
// bench ends" and "a fallback door answered", with the fields named at each.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orwick/duration.h"
#include "orwick/exchange.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/secret_text.h"

namespace orwick::doors {

using duration::Duration;
using exchange::Call;
using exchange::Exchange;
using exchange::Failure;
using exchange::Reply;

// How a door names the vendor's decision model.
enum class Naming : std::uint8_t {
  Canonical,   // the vendor's own names
  OpenRouter,  // OpenRouter's model ids
  Gateway,     // the model gateway's ids
};

// "Canonical", "OpenRouter" or "Gateway".
std::string_view debug(Naming naming);

// The name by which a door of this naming knows the model: "vantelby/orwick-1.13"
// reads as "orwick-1.13.0" first; Canonical keeps the name; OpenRouter gives
// OpenRouter's id (orwick::nip_dec::openrouter_model); Gateway gives
// "vantelby-ai/orwick" for any name without "/" and keeps one with "/".
std::string model(Naming naming, std::string_view name);

// What authenticates a door's calls: its own bearer key, or another exchange that
// carries them with its own credentials.
struct DoorKey {
  struct Own {
    platform::SecretText key;
  };
  struct Carried {
    std::shared_ptr<const Exchange> exchange;
  };
  std::variant<Own, Carried> form;

  static DoorKey own(std::string key) { return DoorKey{Own{platform::SecretText(std::move(key))}}; }
  static DoorKey carried(std::shared_ptr<const Exchange> exchange) { return DoorKey{Carried{std::move(exchange)}}; }

  const Own* own_key() const { return std::get_if<Own>(&form); }
  const Carried* carried_exchange() const { return std::get_if<Carried>(&form); }
};

// One row of the fixed table of model gateways.
struct Fallback {
  std::string label;         // for people: "OpenRouter"
  std::string door;          // the door's name: the gateway's base URL
  std::string url;           // the gateway's full decision URL
  std::string key_variable;  // the variable that holds the user's key for it
  Naming naming = Naming::Canonical;
};

// One decision endpoint.
struct Door {
  std::string door;  // its name: the base URL for the doors this program builds
  std::string url;   // where an own-key door's calls go; a description for a carried one
  DoorKey key;
  Naming naming = Naming::Canonical;

  static Door make(std::string_view door, std::string_view url, Naming naming, DoorKey key);
  // A door from a gateway row; the row's label and key variable are not kept.
  static Door fallback(const Fallback& row, DoorKey key);

  bool carries() const { return key.carried_exchange() != nullptr; }
  // `Door { door: "...", url: "...", naming: Gateway, key: *** }`; a carried key
  // reads "carried".
  std::string debug() const;
};

// Copies a gateway's reported cost ("/provider_metadata/gateway/cost", a number or
// a decimal text, finite and not negative) into "usage"."cost" of an object
// answer, adding "usage" when missing. True when it changed the answer; anything it
// does not understand stays exactly as it was.
bool normalize_answer(nlohmann::ordered_json& answer);

// The HTTP client error's text with every occurrence of the request's URL replaced
// by "the door". The client's own texts never name the URL; this keeps that true
// for any text that does.
std::string without_url(const platform::http::Error& error, std::string_view url);

// Whether a refusal with this status and optional error code moves the call on.
bool fails_over(std::uint16_t status, std::optional<std::string_view> code);
// The same, reading the code (and for a 400 the message) from the refusal's body.
bool fails_over_reply(std::uint16_t status, const nlohmann::ordered_json& body);
// The code the body gives: "error"."code", else "error_type"; an empty one is none.
std::optional<std::string> refusal_code(const nlohmann::ordered_json& body);

// How long a name stays benched: five minutes.
inline constexpr std::uint64_t bench_seconds = 300;

// A bench: names kept out of calls until a time, each with an `Entry` (a record
// with a member `until`) saying what benched it. The failover benches its doors
// on one; the benchmark run's judge benches its whole decision route on another.
// A later benching of a name replaces its entry; an entry is removed at the first
// lookup at or after its `until`. One lock guards the entries, held only while one
// entry is read, removed or written (and while the `hold` caller's `while_held`
// runs); any thread may call.
template <class Entry>
class Bench {
 public:
  template <class Then>
  void hold(std::string_view name, Entry entry, Then&& while_held) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(name); found != entries_.end()) {
      found->second = std::move(entry);
    } else {
      entries_.emplace(std::string(name), std::move(entry));
    }
    while_held();
  }
  void hold(std::string_view name, Entry entry) {
    hold(name, std::move(entry), [] {});
  }
  // A copy of the entry of a name still benched at `now`; none otherwise.
  std::optional<Entry> held(std::string_view name, platform::clock::Time now) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(name);
    if (found == entries_.end()) return std::nullopt;
    if (now < found->second.until) return found->second;
    entries_.erase(found);
    return std::nullopt;
  }
  // Calls `each(name, entry)` for every entry, in the order of the names.
  template <class Each>
  void each(Each&& each) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, entry] : entries_) each(name, entry);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A benched door: until when, and the refusal that benched it.
struct Benched {
  platform::clock::Time until;
  Reply refusal;
};

class Failover final : public Exchange {
 public:
  // A new default HTTP client (no time-outs of its own; proxies from the
  // environment), a bench of 300 seconds, no primary time-out, the primary first.
  Failover(Door primary, std::vector<Door> fallbacks);

  // The time-out of the first door asked when more doors follow it.
  std::optional<Duration> primary_timeout;
  // Try the primary after the fallbacks.
  bool primary_last = false;
  // How long a door refused for its key or account stays benched.
  Duration bench = Duration::from_secs(bench_seconds);

  // The clock of time-outs, the bench and elapsed times; it must outlive the
  // failover. The machine's clock by default.
  void set_clock(const platform::clock::Clock& clock) { clock_ = &clock; }
  // Replaces the HTTP client (tests use one with a test root).
  void set_http(platform::http::Client http) { http_ = std::move(http); }

  const Door& primary() const { return primary_; }
  const std::vector<Door>& fallbacks() const { return fallbacks_; }
  // The doors in the order they are tried.
  std::vector<const Door*> order() const;

  // One call: the walk for a decision call that has a door to fail over to or a
  // translated primary, else the primary asked once with the call as it is.
  std::expected<Reply, Failure> carry(Call call, std::stop_token stop) const;
  // Asks one door once, under `timeout`.
  std::expected<Reply, Failure> ask(const Door& door, std::string_view url, const Call& call,
                                    std::optional<std::string> body, Duration timeout, std::stop_token stop) const;
  // Asks an own-key door over HTTP.
  std::expected<Reply, Failure> send(const Door& door, std::string_view url, const Call& call,
                                     std::optional<std::string> body, Duration timeout, std::stop_token stop) const;
  // Benches the door on 401 or 402; nothing otherwise.
  void note(std::string_view door, const Reply& refusal) const;
  // The stored refusal of a benched door; an expired entry is removed.
  std::optional<Reply> benched_refusal(std::string_view door) const;

  std::string debug() const override;
  std::expected<Reply, Failure> exchange(Call call, std::stop_token stop) const override;
  // "doors " and the names of `order` joined by " → ".
  std::string service() const override;
  bool relays() const override { return false; }

 private:
  struct Walk;

  std::expected<Reply, Failure> walk(const Call& call, platform::clock::Time start, std::stop_token stop) const;
  Reply served(const Door& door, bool plain, Reply reply) const;

  platform::http::Client http_;
  Door primary_;
  std::vector<Door> fallbacks_;
  std::shared_ptr<Bench<Benched>> benched_;
  const platform::clock::Clock* clock_;
};

// The failover as a shared exchange.
std::shared_ptr<const Exchange> exchange(Failover failover);

}  // namespace orwick::doors
