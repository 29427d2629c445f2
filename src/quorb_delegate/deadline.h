#pragma once
// The episode deadline: one time budget for a whole delegated turn, shared by its
// components. Before work that takes time (an Orwick question, the probe battery,
// a setup command) a component asks `grant` for the time it wants, by name, and
// works within what it gets: the whole request, what is left when less is left,
// or nothing (then it skips the work with a line and a record).
//
// Every deadline the program makes is unbounded (`unbounded`, also the default):
// it grants every request in full and logs nothing. `bounded` makes one with a
// total and a reserve, for tests and for callers that want a real budget: the
// allowance is the total less the time elapsed and less the reserve, never below
// zero; a request beyond it is cut to it when it is at least one second, refused
// otherwise, and either way logged as a `Cut`.
//
// A `Deadline` is a handle: copies share one deadline (its start and its log of
// cuts). The turn's components use it from the turn's thread; the log is guarded
// all the same, so a stray call from another thread is safe. Time is read off the
// handle's clock (the machine's monotonic clock unless a test gives one).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace quorb_delegate::deadline {

using Duration = std::chrono::nanoseconds;

// One request that was cut or refused.
struct Cut {
  std::string name;
  std::uint64_t elapsed_ms = 0;  // since the deadline was made
  std::uint64_t wanted_ms = 0;
  std::uint64_t granted_ms = 0;  // 0: refused
  bool operator==(const Cut&) const = default;
};

// Whole milliseconds of a duration, truncated; 0 below zero.
std::uint64_t whole_ms(Duration span);

class Deadline {
 public:
  // The same as `unbounded()`.
  Deadline();

  // No total, no reserve, starting now on `clock`, no cuts.
  static Deadline unbounded(std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system());
  // A budget of `total` of which `reserve` is held back from every allowance,
  // starting now on `clock`.
  static Deadline bounded(Duration total, Duration reserve,
                          std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system());

  // The time that can still be granted; none for an unbounded deadline.
  std::optional<Duration> allowance() const;
  // The time granted for the work `name` wants `wanted` for; none when refused.
  std::optional<Duration> grant(std::string_view name, Duration wanted) const;
  // The requests cut or refused so far, in order.
  std::vector<Cut> cuts() const;
  // Whether the deadline has a total.
  bool has_total() const;

 private:
  struct Inner;
  explicit Deadline(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorb_delegate::deadline
