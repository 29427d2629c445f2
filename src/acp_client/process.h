#pragma once
// How the outside agents' programs are found and how their commands are built.
//
// `command_async` (and `command`) build a process command for a program through the
// shared program launcher, so that a package manager's launcher script is run
// through its interpreter; nothing else is set, and the caller adds arguments,
// folder, environment and streams before starting it through the supervisor. The
// program searches take an environment lookup (a variable's name to its value, or
// none), so that callers and tests decide what the environment is.
//
// Pure functions over the file system and the given values; any thread may call
// them.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace acp_client::process {

// A variable's value, or none when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment as a lookup.
Lookup environment();

// The command for `program` (a path or a name): the launcher's resolved program
// followed by its fixed leading arguments; no other arguments, environment
// changes or streams.
platform::process::Command command(std::string_view program);
platform::process::Command command_async(std::string_view program);

// One candidate per entry of the PATH value, in order: the entry joined with
// `name` (an empty entry gives the bare name); none for an unset PATH.
std::vector<std::filesystem::path> on_path(const std::optional<std::string>& path, std::string_view name);

// The first candidate that is, after following symbolic links, a regular file with
// an execute permission bit; returned as given, not resolved.
std::optional<std::filesystem::path> first_executable(std::span<const std::filesystem::path> candidates);

// The common search of the agents' programs: the variable `variable` alone when it
// is set and not empty; otherwise `name` on PATH, then each of `home_relative`
// under the home folder (HOME, else USERPROFILE, each only when not empty).
std::optional<std::filesystem::path> find_program(const Lookup& lookup, std::string_view variable,
                                                  std::string_view name,
                                                  std::span<const std::string_view> home_relative);

// The home folder as the lookup sees it: HOME, else USERPROFILE, each only when
// not empty.
std::optional<std::filesystem::path> home_folder(const Lookup& lookup);

// Whether the path is, after following symbolic links, a regular file that is not
// empty; false when it cannot be examined.
bool non_empty_file(const std::filesystem::path& path);

}  // namespace acp_client::process
