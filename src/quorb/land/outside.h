#pragma once
// How the landing side runs the outside programs it speaks to (`gh`, `gcloud`,
// `hostname`): as a supervised job in a process group of its own, standard input
// from the given bytes (written whole, then closed) or the null device, both output
// streams captured up to a cap far above any answer they give, no memory cap and
// no time-out, since these programs wait on the network for as long as it takes.
// Runs on the caller's thread; any thread may call it.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/process.h"
#include "supervise/supervise.h"

namespace quorb::task::outside {

inline constexpr std::size_t output_cap = 256 * 1024 * 1024;

supervise::Ended run(platform::process::Command command, std::optional<std::string> input = std::nullopt);

}  // namespace quorb::task::outside
