#pragma once
// How the landing side runs the outside programs it speaks to (`gh`, `gcloud`,
// `hostname`): as a supervised job in a process group of its own, standard input
// from the given bytes (written whole, then closed) or the null device, both output
// streams captured up to a cap far above any answer they give, no memory cap, and
// the network deadline (`quorb::task::local::network_deadline`, read at each call).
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

#include "platform/process.h"
#include "supervise/supervise.h"

namespace quorb::task::outside {

inline constexpr std::size_t output_cap = 256 * 1024 * 1024;

supervise::Ended run(platform::process::Command command, std::optional<std::string> input = std::nullopt);

// What a call that ended as `TimedOut` ends with, for the command named as its
// program and first words ("gh issue comment"): after an interrupt, "{} was stopped
// by an interrupt (Ctrl-C, SIGTERM or SIGHUP)"; else, stopped at the network
// deadline, "{} timed out after {} seconds (the limit
// VELQUARINE_NETWORK_DEADLINE_SECS sets)" with the deadline read now.
std::string cut_short(std::string_view command);
// Whether an interrupt to this program cut the calls short (`cut_short`'s first
// case), rather than the network deadline.
bool interrupted();

}  // namespace quorb::task::outside
