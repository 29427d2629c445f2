/*
 * Answers calls through a primary exchange and, for a sample of them, repeats the call through a
 * second exchange to log how far the answers agree. `exchange` picks the sample and hands a copy
 * of the call and the primary's body to `mirror`, which starts a thread; that thread carries the
 * call, reads both bodies and ends in `log_shadow_agreement`, which counts with `agreement`. The
 * caller's path and the destructor share the list of threads and the running flag, both under one
 * mutex.
 */
#include "orwick_hosted/shadow.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "platform/json_reader.h"
#include "platform/log.h"

namespace orwick_hosted {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kMirrorEvery = 20;
constexpr std::string_view kKelthornePath = "/v1/kelthorne";

// The pointer leads into `value` and is good only as long as that lives. A member holding JSON
// null still gives a pointer, so callers test for null themselves.
const Json* member_of(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// The option with the highest number in a "probabilities" object; between equal
// numbers the name first in byte order.
std::optional<std::string> top_option(const Json* probabilities) {
  if (probabilities == nullptr || !probabilities->is_object()) return std::nullopt;
  std::optional<std::string> best;
  double best_value = 0;
  for (const auto& [name, value] : probabilities->items()) {
    if (!value.is_number()) continue;
    const double v = value.get<double>();
    // The first number is taken whatever its size, so zeros or negative numbers can win too. {"b":
    // 0.4, "a": 0.4} gives "a", whichever comes first in the object.
    if (!best || v > best_value || (v == best_value && name < *best)) {
      best = name;
      best_value = v;
    }
  }
  return best;
}

double number_or_zero(const Json* value) { return value != nullptr && value->is_number() ? value->get<double>() : 0.0; }

std::optional<Json> read_body(std::string_view text) {
  auto value = platform::json::read_text(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Walks the primary's answers and looks up the same name in the shadow's, so a name only the
// shadow has is ignored. A primary that is not an object gives all zeros.
Agreement agreement(const Json& primary, const Json& shadow) {
  Agreement result;
  if (!primary.is_object()) return result;
  for (const auto& [name, mine] : primary.items()) {
    const Json* theirs = member_of(shadow, name);
    if (theirs == nullptr || theirs->is_null()) continue;
    const Json* p_noul = member_of(mine, "noul");
    const Json* s_noul = member_of(*theirs, "noul");
    if (p_noul != nullptr && s_noul != nullptr && p_noul->is_number() && s_noul->is_number()) {
      const double p = p_noul->get<double>();
      const double s = s_noul->get<double>();
      ++result.asked;
      // Exactly 0.5 counts as the upper side. 0.7 against 0.4 is asked but not agreed, with a
      // difference of 0.3; 0.7 against 0.5 agrees.
      if ((p >= 0.5) == (s >= 0.5)) ++result.agreed;
      result.max_dp = std::max(result.max_dp, std::fabs(p - s));
      // Skips the option comparison, which would count this answer a second time.
      continue;
    }
    const Json* p_probabilities = member_of(mine, "probabilities");
    const Json* s_probabilities = member_of(*theirs, "probabilities");
    // Without a top option on both sides the answer still counts as asked below, but not as
    // agreed.
    if (const auto top = top_option(p_probabilities)) {
      if (const auto other = top_option(s_probabilities); other && *other == *top) ++result.agreed;
    }
    if (p_probabilities != nullptr && s_probabilities != nullptr && p_probabilities->is_object() &&
        s_probabilities->is_object()) {
      // An option the shadow leaves out counts as 0 there: {"a": 0.9, "b": 0.1} against {"a": 0.6}
      // differs by 0.3 and 0.1, so 0.3 is kept.
      for (const auto& [option, value] : p_probabilities->items()) {
        const double p = value.is_number() ? value.get<double>() : 0.0;
        const double s = number_or_zero(member_of(*s_probabilities, option));
        result.max_dp = std::max(result.max_dp, std::fabs(p - s));
      }
    }
    ++result.asked;
  }
  return result;
}

void log_shadow_agreement(const Json& primary_body, const Json& shadow_body, std::uint64_t primary_ms,
                          std::uint64_t shadow_ms) {
  // Tested first, so that no comparison is worked out for an event that would not be logged.
  if (!platform::log::enabled("orwick_hosted", platform::log::Level::Debug)) return;
  // Stands in for a missing "answers" member; `agreement` then finds nothing to compare and the
  // event carries zeros.
  static const Json null_value;
  const Json* primary_answers = member_of(primary_body, "answers");
  const Json* shadow_answers = member_of(shadow_body, "answers");
  const Agreement result = agreement(primary_answers ? *primary_answers : null_value,
                                     shadow_answers ? *shadow_answers : null_value);
  std::string door = "our API";
  if (const Json* service = member_of(shadow_body, "service")) {
    if (const Json* named = member_of(*service, "door"); named != nullptr && named->is_string())
      door = named->get<std::string>();
  }
  std::string model = "?";
  if (const Json* named = member_of(shadow_body, "model"); named != nullptr && named->is_string())
    model = named->get<std::string>();
  platform::log::emit(platform::log::Event{"orwick_hosted",
                                           "orwick_hosted",
                                           platform::log::Level::Debug,
                                           "Decision shadow comparison completed",
                                           {{"door", std::move(door)},
                                            {"model", std::move(model)},
                                            {"agreed", result.agreed},
                                            {"asked", result.asked},
                                            {"max_dp", result.max_dp},
                                            {"orwick_ms", primary_ms},
                                            {"shadow_ms", shadow_ms}}});
}

Shadowed::Shadowed(std::shared_ptr<const orwick::exchange::Exchange> primary,
                   std::shared_ptr<const VelquarineExchange> shadow)
    : primary_(std::move(primary)), shadow_(std::move(shadow)), clock_(&platform::clock::real()) {}

Shadowed::~Shadowed() {
  std::vector<Mirror> running;
  {
    std::lock_guard lock(mirrors_mutex_);
    // Set under the same lock as the swap, so a `mirror` that gets the lock afterwards starts no
    // thread that this list would miss.
    running_ = false;
    running.swap(mirrors_);
  }
  // All threads are asked to stop before the first join, so they wind down together and not one
  // after another.
  for (Mirror& m : running) m.thread.request_stop();
  // Each jthread joins as `running` goes away.
}

void Shadowed::drain() const {
  std::vector<Mirror> running;
  {
    std::lock_guard lock(mirrors_mutex_);
    // The list is taken out under the lock and joined outside it, so new mirrors can start during
    // the wait; those are not waited for. Unlike the destructor, this asks no thread to stop.
    running.swap(mirrors_);
  }
  for (Mirror& m : running) m.thread.join();
}

std::string Shadowed::debug() const { return "Shadowed { .. }"; }

std::expected<Reply, Failure> Shadowed::exchange(Call call, std::stop_token stop) const {
  const platform::clock::Time start = clock_->now();
  // The primary gets a copy of the call, because the original is still needed for the path test
  // and the mirror.
  std::expected<Reply, Failure> outcome = primary_->exchange(call, std::move(stop));
  const std::uint64_t primary_ms = platform::clock::whole_ms_since(*clock_, start);
  if (!outcome || outcome->status != 200 || call.path != kKelthornePath) return outcome;
  // `fetch_add` returns the count before the addition, so 0, 20 and 40 pass. The turn is used up
  // here, even if the body then turns out unreadable or names a door.
  if (eligible_calls_.fetch_add(1) % kMirrorEvery != 0) return outcome;
  const std::optional<Json> body = read_body(outcome->body);
  if (!body) return outcome;
  if (const Json* service = member_of(*body, "service")) {
    // A null "door" counts as no door, and the call may still be mirrored.
    if (const Json* door = member_of(*service, "door"); door != nullptr && !door->is_null()) return outcome;
  }
  mirror(std::move(call), outcome->body, primary_ms);
  return outcome;
}

void Shadowed::mirror(Call call, std::string primary_body, std::uint64_t primary_ms) const {
  call.idempotency_key.reset();
  call.timeout = orwick::duration::Duration::from_secs(30);
  // Held until the new thread is in the list, so the destructor cannot take the list between the
  // check of `running_` and the insertion.
  std::lock_guard lock(mirrors_mutex_);
  if (!running_) return;
  // Threads whose mirrored call has ended are joined here, before another starts.
  std::erase_if(mirrors_, [](const Mirror& m) { return m.done->load(); });
  // Shared by the thread, which sets it, and the list entry, which reads it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Captures copies and no `this`, so the thread holds the shadow exchange alive by itself and
    // touches no member of the `Shadowed`.
    std::jthread thread([shadow = shadow_, clock = clock_, call = std::move(call),
                         primary_body = std::move(primary_body), primary_ms, done](std::stop_token stop) {
      const platform::clock::Time start = clock->now();
      auto answered = shadow->carry(call, std::move(stop));
      // A mirrored call that fails, or whose reply has no usable "answers", ends without a log
      // event.
      if (answered) {
        const std::optional<Json> shadow_body = read_body(answered->body);
        const Json* answers = shadow_body ? member_of(*shadow_body, "answers") : nullptr;
        if (answers != nullptr && !answers->is_null()) {
          const std::optional<Json> primary = read_body(primary_body);
          log_shadow_agreement(primary.value_or(Json()), *shadow_body, primary_ms,
                               platform::clock::whole_ms_since(*clock, start));
        }
      }
      // Set as the last step, so that a later `mirror`, which joins finished threads while holding
      // the lock, hardly has to wait.
      done->store(true);
    });
    mirrors_.push_back(Mirror{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to spare: the call goes unmirrored, as the caller never notices.
  }
}

}  // namespace orwick_hosted
