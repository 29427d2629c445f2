#pragma once
// Small helpers shared by the harness's sources; not part of its interface.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pellumbrix/tbench.h"

namespace pellumbrix::tbench::detail {

// Hands a line to the caller's progress callback, when there is one.
void tell(const Progress& progress, std::string_view line);

// A time-out of whole seconds; one too long for the clock is no time-out at all.
std::chrono::nanoseconds seconds_limit(std::uint64_t seconds);

// The host file in a project's scratch folder that holds the moment its environment
// was ready, in the container's clock ticks (see `bring_up`); out of the
// containers' reach, since only the scratch folder's "mounts" are mounted.
std::filesystem::path ready_mark(std::string_view name);

}  // namespace pellumbrix::tbench::detail
