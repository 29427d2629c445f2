/*
 * Carries a step's prompt through the lanes of an ordered route list until one answers or no route
 * is left. A lane parks the refusal it met in a slot, and `Failover::generate` empties that slot
 * right after each generation, so a refusal is matched to the attempt that caused it. A refused
 * attempt is written to the capacity book and kept in `refusals_` before `next` chooses again,
 * because `next` consults both. Tokens, time and cost of the attempts are folded together by
 * `merge`, so the returned record covers the whole step.
 */
#include "pellumbrix_loop/failover.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "atif/document.h"
#include "pellumbrix_loop/usage.h"
#include "platform/clock.h"

namespace pellumbrix_loop::failover {
namespace failover_detail {

atif::document::Step system_note(std::string_view message, std::string_view key, Json value) {
  return atif::document::Step::said(atif::document::Source::System, message).noting(key, std::move(value));
}

// A total is known only when both parts are: 0.02 and 0.03 give 0.05, while 0.02 and none give
// none.
std::optional<double> sum_both(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

}  // namespace failover_detail

std::uint64_t unix_now() { return platform::clock::unix_seconds(platform::clock::real()); }

models::Generated refused_generation(std::string_view model, bool interrupted, std::string_view message) {
  models::Generated generated;
  generated.action = std::unexpected(std::string(message));
  generated.model = std::string(model);
  generated.known_usd = 0.0;
  if (interrupted) {
    // `usd` and `usd_upper` are not set here, so `merge` cannot turn the step's total into a
    // figure that leaves this request out.
    generated.cost_unknown = "interrupted model request may still consume tokens";
  } else {
    generated.usd = 0.0;
    generated.usd_upper = 0.0;
  }
  generated.cost_basis = codex_transport::price::Basis::ListPrice;
  return generated;
}

// Adds onto the later record, so its action, model and cost basis are the ones that survive.
// `known_usd` is summed even when `usd` becomes unknown, which keeps a lower figure for what was
// spent.
models::Generated merge(std::optional<models::Generated> earlier, models::Generated later) {
  if (!earlier) return later;
  later.prompt_tokens += earlier->prompt_tokens;
  later.completion_tokens += earlier->completion_tokens;
  later.known_usd += earlier->known_usd;
  later.milliseconds += earlier->milliseconds;
  later.usd = failover_detail::sum_both(earlier->usd, later.usd);
  later.usd_upper = failover_detail::sum_both(earlier->usd_upper, later.usd_upper);
  if (earlier->cost_unknown && later.cost_unknown) {
    later.cost_unknown = fmt::format("{}; {}", *earlier->cost_unknown, *later.cost_unknown);
  } else if (earlier->cost_unknown) {
    // With a reason on one side only, that reason must survive, since the summed cost is unknown
    // because of it.
    later.cost_unknown = earlier->cost_unknown;
  }
  return later;
}

ClaudeLane::ClaudeLane(std::shared_ptr<claude::ClaudeGenerator> generator, std::function<std::uint64_t()> clock)
    : generator_(std::move(generator)), clock_(std::move(clock)) {}

models::Generated ClaudeLane::generate(std::string_view system, std::string_view prompt) {
  claude::Invocation invocation = generator_->invoke(system, prompt);
  // Overwritten on every call, with none as well, so an old refusal is not taken for one of this
  // generation. It is read before the next line moves the record out of the invocation.
  slot_ = invocation.refusal(clock_());
  return std::move(invocation.generated);
}

void ClaudeLane::warm(std::string_view system) { generator_->warm(system); }

std::optional<capacity::Refusal> ClaudeLane::refusal() { return std::exchange(slot_, std::nullopt); }

Refusing::Refusing(std::shared_ptr<codex_transport::transport::Transport> inner, std::function<std::uint64_t()> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

// Looks only at failures that carry an HTTP status; a success or another kind of failure leaves
// the slot as it was, so an earlier refusal stays until it is taken. It is const because the
// transport's own methods are, hence the mutable slot.
void Refusing::watch(const codex_transport::transport::Result<codex_transport::transport::Reply>& result) const {
  if (result) return;
  const auto* status = result.error().get<codex_transport::transport::TransportError::Status>();
  if (status == nullptr) return;
  if (auto refusal = capacity::Refusal::codex(status->status, status->excerpt, clock_())) {
    // The lock covers just the slot; the clock and the parsing of the excerpt run outside it. A
    // newer refusal replaces one not yet taken.
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(*refusal);
  }
}

codex_transport::transport::Result<codex_transport::transport::Reply> Refusing::respond(
    const codex_transport::transport::Request& request, std::stop_token stop) const {
  auto result = inner_->respond(request, std::move(stop));
  watch(result);
  return result;
}

codex_transport::transport::Result<codex_transport::transport::Reply> Refusing::respond_streaming(
    const codex_transport::transport::Request& request, const codex_transport::transport::OnDelta& on_delta,
    std::stop_token stop) const {
  auto result = inner_->respond_streaming(request, on_delta, std::move(stop));
  watch(result);
  return result;
}

std::optional<capacity::Refusal> Refusing::take_refusal() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(slot_, std::nullopt);
}

Failover::Failover(std::filesystem::path folder, std::vector<Route> routes, std::shared_ptr<Journal> journal,
                   std::function<std::uint64_t()> clock)
    : folder_(std::move(folder)), routes_(std::move(routes)), journal_(std::move(journal)), clock_(std::move(clock)) {
  current_ = next(std::nullopt);
  if (!current_) exhausted_ = models::Exhausted{earliest_reset()};
}

// Scans from the front each time rather than onwards from `skip`, so an earlier route is chosen
// again once its provider has capacity. With three routes and `skip` 1, it tries 0 and then 2.
std::optional<std::size_t> Failover::next(std::optional<std::size_t> skip) const {
  const std::uint64_t now = clock_();
  const capacity::Book book = capacity::Book::load(folder_);
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (skip == i) continue;
    const auto provider = routes_[i].route->provider();
    if (!provider) return i;
    if (!book.has_capacity(*provider, now)) continue;
    // The run's own refusals count beside the book, so a provider stays blocked here even when
    // writing its refusal to the book failed. A refusal until 1000 blocks at 999 and no longer at
    // 1000.
    const bool refused_in_run = std::any_of(refusals_.begin(), refusals_.end(), [&](const capacity::Refusal& r) {
      return r.provider == *provider && r.until > now;
    });
    if (refused_in_run) continue;
    return i;
  }
  return std::nullopt;
}

// Takes the latest block within a provider and the earliest across routes. If the book blocks one
// until 500 and a refusal of this run until 700, it is free at 700; with another route free at
// 600, the answer is 600. Routes without a provider or a current block add nothing, so the result
// can be none.
std::optional<std::uint64_t> Failover::earliest_reset() const {
  const std::uint64_t now = clock_();
  const capacity::Book book = capacity::Book::load(folder_);
  std::optional<std::uint64_t> earliest;
  for (const auto& route : routes_) {
    const auto provider = route.route->provider();
    if (!provider) continue;
    std::optional<std::uint64_t> reset;
    if (const capacity::Refusal* blocking = book.blocking(*provider, now)) reset = blocking->until;
    for (const auto& refusal : refusals_) {
      if (refusal.provider == *provider && refusal.until > now) reset = std::max(reset.value_or(0), refusal.until);
    }
    if (reset) earliest = std::min(earliest.value_or(*reset), *reset);
  }
  return earliest;
}

void Failover::record_start() {
  // A single route that is in use offers no choice worth noting; a single route without capacity
  // is still noted, with `starts_on` null.
  if (routes_.size() <= 1 && current_ == std::size_t{0}) return;
  const std::uint64_t now = clock_();
  const capacity::Book book = capacity::Book::load(folder_);
  Json entries = Json::array();
  for (const auto& route : routes_) {
    Json entry = Json::object();
    entry["route"] = route.route->to_json();
    const auto provider = route.route->provider();
    const capacity::Refusal* blocking = provider ? book.blocking(*provider, now) : nullptr;
    entry["refusal"] = blocking != nullptr ? capacity::to_json(*blocking) : Json(nullptr);
    entries.push_back(std::move(entry));
  }
  Json note = Json::object();
  note["routes"] = std::move(entries);
  note["starts_on"] = current_ ? routes_[*current_].route->to_json() : Json(nullptr);
  journal_->append(failover_detail::system_note("Admitted routes and their recorded capacity when the run started.",
                                                "route_capacity", std::move(note)));
}

models::Generated Failover::generate(std::string_view system, std::string_view prompt) {
  if (!current_) {
    // Nothing was sent, so the cost is a known zero. No journal note is added either: the
    // exhaustion was noted when it happened, or follows from the start.
    return refused_generation(routes_.empty() ? std::string("none") : routes_.front().route->model(), false,
                              "No admitted model provider has capacity.");
  }
  std::optional<models::Generated> prior;
  while (true) {
    const std::size_t from = *current_;
    Route& route = routes_[from];
    models::Generated generated = route.lane->generate(system, prompt);
    std::optional<capacity::Refusal> refusal = route.lane->refusal();
    // An action wins even if a refusal was met on the way, and a failure without a refusal is
    // returned as it is: only a refusal together with a failed action leads to a switch.
    if (!refusal || generated.action) return merge(std::move(prior), std::move(generated));

    const capacity::Refusal probed = refusal->with_probed_reset(usage::Book::load(folder_));
    // Must come before `next`, which reloads the book. A failed write does not stop the switch;
    // its message goes into the journal note instead.
    auto recorded = capacity::record(folder_, probed);
    Json book_outcome = recorded ? Json("recorded") : Json{{"unrecorded", recorded.error().message()}};
    refusals_.push_back(probed);
    prior = merge(std::move(prior), std::move(generated));
    // Skips the route just refused even if its refusal has already run out by the clock.
    current_ = next(from);

    if (current_) {
      Json note = Json::object();
      note["from"] = route.route->to_json();
      note["to"] = routes_[*current_].route->to_json();
      note["refusal"] = capacity::to_json(probed);
      note["capacity_book"] = std::move(book_outcome);
      journal_->append(failover_detail::system_note(
          "The provider refused for a usage or rate limit; the run switches to the next admitted route.",
          "route_switch", std::move(note)));
      continue;
    }
    const std::optional<std::uint64_t> reset = earliest_reset();
    // Final for this object: `current_` is now none, and nothing sets it again, so later calls end
    // at the first test of `generate`.
    exhausted_ = models::Exhausted{reset};
    Json note = Json::object();
    note["from"] = route.route->to_json();
    note["refusal"] = capacity::to_json(probed);
    note["resets_at"] = reset ? Json(*reset) : Json(nullptr);
    note["capacity_book"] = std::move(book_outcome);
    journal_->append(failover_detail::system_note(
        "The provider refused for a usage or rate limit, and no admitted route has capacity.", "route_exhausted",
        std::move(note)));
    // `prior` holds a value here, since the merge above has just assigned it.
    return std::move(*prior);
  }
}

// Reaches the current lane alone; a lane switched to later is not warmed by this call.
void Failover::warm(std::string_view system) {
  if (current_) routes_[*current_].lane->warm(system);
}

}  // namespace pellumbrix_loop::failover
