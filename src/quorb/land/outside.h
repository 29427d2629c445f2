#pragma once
// How the landing side runs the outside programs it speaks to (`gh`, `gcloud`,
// `hostname`): as a supervised job in a process group of its own, standard input
// from the given bytes (written whole, then closed) or the null device, both output
// streams captured up to a cap far above any answer they give, no memory cap, and
// the network deadline (`quorb::task::local::network_deadline`, read at each call),
// and a search path without the places a wall of a run lets anyone write
// (`platform::program_search::keep_outside`).
// A program that hangs on the network is stopped at the deadline with the
// supervisor's stop sequence (SIGTERM to its group, 250 ms of grace, SIGKILL), so
// nothing it started is left running, and its `Ended` is `TimedOut`; callers word
// that with `cut_short`. An interrupt to this program (`platform::signals::
// interrupt_token`, in a mode that watches for one) stops the call the same way at
// once, and a call made after it starts nothing and ends as one stopped at once
// (`TimedOut`, `spawned` true), so an interrupted command reaches the network no
// more.
// Runs on the caller's thread; any thread may call it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.h"
#include "supervise/supervise.h"

namespace quorb::task::outside {

inline constexpr std::size_t output_cap = 256 * 1024 * 1024;

supervise::Ended run(platform::process::Command command, std::optional<std::string> input = std::nullopt);

// Whether an interrupt to this program cut the calls short, rather than the
// network deadline.
bool interrupted();
// The words of a call that ended as `TimedOut`, for the command named as its
// program and first words ("gh issue comment"): after an interrupt, "{} was stopped
// by an interrupt (Ctrl-C, SIGTERM or SIGHUP)"; else, stopped at the network
// deadline, "{} timed out after {} seconds (the limit
// VELQUARINE_NETWORK_DEADLINE_SECS sets)" with the deadline read now.
std::string cut_short_words(std::string_view command, bool by_interrupt);
// What such a call fails with, in the caller's error type `E` (`quorb::land::Error`,
// `quorb::claim::Error`): `before`, then those words, `Interrupted` after an
// interrupt and `TimedOut` at the deadline, the two told from one reading.
template <class E>
E cut_short(std::string_view command, std::string_view before = {}) {
  const bool by_interrupt = interrupted();
  std::string message = std::string(before).append(cut_short_words(command, by_interrupt));
  return by_interrupt ? E::interrupted(std::move(message)) : E::timed_out(std::move(message));
}

}  // namespace quorb::task::outside
