#pragma once
// Mode dispatch of the pellumbrix executable. `run` takes the arguments after the
// program name and returns the process exit status (0..255); it writes to the
// standard streams. One call per process.
#include <span>
#include <string>
#include <string_view>

namespace pellumbrix {

inline constexpr std::string_view program_name = "pellumbrix";
inline constexpr std::string_view program_version = "1.0.0";
// The engine program beside the front (main.cpp), which runs every mode but the
// hook program and --version.
inline constexpr std::string_view engine_program_name = "pellumbrix-engine";

int run(std::span<const std::string> args);

// Whether `run` answers these arguments with nothing of the host prepared first:
// the version line and the hook program. Every other mode starts after the lease
// shims and the build slots' settings.
bool answers_alone(std::span<const std::string> args);

// Whether the arguments ask for the version line: --version or the word version,
// alone. Inline, as the program's small front answers them too.
inline bool asks_for_version(std::span<const std::string> args) {
  return args.size() == 1 && (args[0] == "--version" || args[0] == "version");
}

}  // namespace pellumbrix
