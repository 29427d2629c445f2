#pragma once
// Mode dispatch of the pellumbrix executable. `run` takes the arguments after the
// program name and returns the process exit status (0..255); it writes to the
// standard streams. One call per process.
#include <span>
#include <string>

namespace pellumbrix {

inline constexpr std::string_view program_name = "pellumbrix";
inline constexpr std::string_view program_version = "1.0.0";

int run(std::span<const std::string> args);

}  // namespace pellumbrix
