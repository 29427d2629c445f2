/*
 * Keeps a time budget on a given clock and decides how much of it each named request may use.
 * `grant` builds on `allowance`, which works out the remaining time afresh from the clock, so
 * granting deducts nothing: only time that passes uses the budget up.
 */
#include "quorb_delegate/deadline.h"

#include <limits>
#include <mutex>
#include <utility>

namespace quorb_delegate::deadline {

struct Deadline::Inner {
  std::shared_ptr<const platform::clock::Clock> clock;
  std::optional<Duration> total;
  platform::clock::Time start;
  Duration reserve{0};
  // Guards `cuts` alone; the other fields are set before the handle is returned and not changed
  // afterwards.
  mutable std::mutex mutex;
  std::vector<Cut> cuts;

  Duration elapsed() const {
    const Duration span = clock->now() - start;
    return span < Duration::zero() ? Duration::zero() : span;
  }
};

std::uint64_t whole_ms(Duration span) {
  if (span <= Duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return static_cast<std::uint64_t>(ms);
}

Deadline::Deadline() : Deadline(unbounded()) {}

Deadline Deadline::unbounded(std::shared_ptr<const platform::clock::Clock> clock) {
  auto inner = std::make_shared<Inner>();
  // The clock must be read before the next line moves the pointer away.
  inner->start = clock->now();
  inner->clock = std::move(clock);
  return Deadline(std::move(inner));
}

Deadline Deadline::bounded(Duration total, Duration reserve, std::shared_ptr<const platform::clock::Clock> clock) {
  Deadline made = unbounded(std::move(clock));
  made.inner_->total = total < Duration::zero() ? Duration::zero() : total;
  made.inner_->reserve = reserve < Duration::zero() ? Duration::zero() : reserve;
  return made;
}

std::optional<Duration> Deadline::allowance() const {
  if (!inner_->total) return std::nullopt;
  const Duration elapsed = inner_->elapsed();
  const Duration left = elapsed >= *inner_->total ? Duration::zero() : *inner_->total - elapsed;
  // With a total of 10 s, a reserve of 2 s and 7 s elapsed, 3 s are left and 1 s is allowed; from
  // 8 s on it is zero.
  return left <= inner_->reserve ? Duration::zero() : left - inner_->reserve;
}

std::optional<Duration> Deadline::grant(std::string_view name, Duration wanted) const {
  const std::optional<Duration> allowed = allowance();
  if (!allowed || wanted <= *allowed) return wanted;
  std::optional<Duration> granted;
  // If 5 s are wanted, an allowance of 3 s grants 3 s, while 900 ms grants nothing.
  if (*allowed >= std::chrono::seconds(1)) granted = *allowed;
  Cut cut{std::string(name), whole_ms(inner_->elapsed()), whole_ms(wanted), granted ? whole_ms(*granted) : 0};
  const std::lock_guard lock(inner_->mutex);
  inner_->cuts.push_back(std::move(cut));
  return granted;
}

std::vector<Cut> Deadline::cuts() const {
  const std::lock_guard lock(inner_->mutex);
  return inner_->cuts;
}

bool Deadline::has_total() const { return inner_->total.has_value(); }

}  // namespace quorb_delegate::deadline
