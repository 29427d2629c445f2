#pragma once
// The benchmark run's directory: the start time it is named by and the one new
// folder a run writes into. Nothing here removes what it made. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellumbrix/error.h"
#include "platform/clock.h"

namespace pellumbrix {

// Whole milliseconds since the Unix epoch by the clock's wall time; 0 before it.
std::uint64_t start_millis(const platform::clock::Clock& clock);

// With `run_dir`: its parent made with every missing ancestor, then the path itself
// as one new folder ("can't make run parent: {}", "can't create new run {}: {}").
// Without: "~/.velquarine/pellumbrix/runs" (relative to the current folder without a
// user folder) made as needed ("can't make {}: {}"), then the first free
// "{task}-{n}" counting up from `start`. Folders it makes are private (0700): a
// run's record holds the task's output and the model's words. Every failure is `Io`.
Result<std::filesystem::path> make_run_dir(std::string_view task, const std::optional<std::string>& run_dir,
                                           std::uint64_t start);

}  // namespace pellumbrix
