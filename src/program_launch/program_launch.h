#pragma once
// What to spawn for an outside agent's program.
//
// A package manager often installs a coding agent as a small launcher script (a
// shim): a batch file (cmd, bat) or a PowerShell script (ps1) that starts the
// agent's JavaScript entry point with a script interpreter. `launch` reads such a
// launcher, finds the script it starts and the interpreter it names, and answers
// with the interpreter and the script as its first argument (for OpenCode, the
// agent's native executable when one is installed beside it). Any other program
// comes back unchanged: the program itself is never searched in PATH, only a
// launcher's interpreter is.
//
// Resolution never fails: an unreadable launcher, one without a recognisable
// target, or a target that does not exist gives the program unchanged; a missing
// interpreter gives its bare name. `refusal` tells a caller when arguments must not
// be passed (a batch launcher cannot take a line break).
//
// The check of a program path an agent's variable names (`search::first_executable`)
// is here too; the agents' programs are found by name by the product's one search
// (`platform::program_search::find`).
//
// Pure functions over the file system and the given PATH and PATHEXT values; any
// thread may call them.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace program_launch {

// A resolved program.
struct Launch {
  std::filesystem::path program;
  std::vector<std::filesystem::path> leading;  // placed before the caller's arguments

  // A process command for the program with the leading arguments appended; nothing
  // else is set (the caller sets environment, folder and streams).
  platform::process::Command command() const;
  // Whether the program's extension is cmd or bat (any case).
  bool is_batch() const;
  bool operator==(const Launch&) const = default;
};

// The kinds of launcher, by the program's extension.
enum class Kind { Batch, PowerShell };

// `launch_with` with this process's PATH and PATHEXT.
Launch launch(std::string_view program);
Launch launch_with(std::string_view program, std::optional<std::string_view> path,
                   std::optional<std::string_view> pathext);

// The message when the launch must not be started with `args`: a batch program
// and an argument holding a carriage return or a line feed.
std::optional<std::string> refusal(const Launch& launch, std::span<const std::string> args);

// Whether the path's extension (after the file name's last dot; valid UTF-8) is
// one of `extensions`, compared without regard to ASCII case.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> extensions);

// The executable extensions to try, from PATHEXT: lower-cased, without dots; the
// default com, exe, bat, cmd when it is unset or gives none.
std::vector<std::string> path_extensions(std::optional<std::string_view> pathext);

// The insides of the launcher's double quotes that begin with one of the kind's
// location markers ("%dp0%" and "%~dp0" for batch, "$basedir" for PowerShell).
std::vector<std::string> quoted_shim_paths(std::string_view text, Kind kind);

// The interpreter a quoted path names ("%dp0%\node.exe" names node), if any.
std::optional<std::string> interpreter_name(std::string_view quoted, Kind kind);

// The launcher's script: the last quoted path that names no interpreter, without
// its marker.
std::optional<std::string> shim_target(std::span<const std::string> quoted, Kind kind);

// `relative` in launcher syntax ("/" or "\" separated, "." and ".." allowed) under
// `folder`.
std::filesystem::path join_shim_path(const std::filesystem::path& folder, std::string_view relative);

// The first file in PATH's absolute folders named `name` with one of PATHEXT's
// extensions, or `name` itself, that is not a batch file, by the product's one
// search (`platform::program_search::find`).
std::optional<std::filesystem::path> on_path(std::string_view name, std::optional<std::string_view> path,
                                             std::optional<std::string_view> pathext);

namespace search {

// The first candidate that is, after following symbolic links, a regular file with
// an execute permission bit; returned as given, not resolved. A candidate that does
// not exist or cannot be examined is skipped.
std::optional<std::filesystem::path> first_executable(std::span<const std::filesystem::path> candidates);

}  // namespace search

}  // namespace program_launch
