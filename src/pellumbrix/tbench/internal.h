#pragma once
// Small helpers shared by the harness's sources; not part of its interface.
#include <chrono>
#include <cstdint>
#include <expected>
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

// The start of the name of a process's own folder of scratch folders in the
// temporary folder (`scratch`), and that folder of this process's.
inline constexpr std::string_view kScratchRootPrefix = "pellumbrix-compose-";
std::filesystem::path own_scratch_root();

// `build_mark` of the project whose scratch folder is `folder`.
std::string build_mark_at(const std::filesystem::path& folder);

// Prepares the project's files as `bring_up` does, the task's Compose file checked
// (`host_reach`), and removes them again: the refusal of a file that reaches the
// host, before anything is built. Nothing when the task's folder has no Compose file
// or it stays in.
std::expected<void, Error> vet_compose(const ComposeSpec& spec, const Context& context);

// The separate verifier's environment of the agent's project `name`: its image (a
// kept one, the verifier environment's own, or one the harness builds) and settings.
ComposeSpec verifier_spec(const Task& task, std::string_view name, const Context& context);

}  // namespace pellumbrix::tbench::detail
