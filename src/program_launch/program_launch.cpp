/*
 * Works out what to start in place of a launcher script. launch takes PATH and PATHEXT from the
 * environment and hands them through launch_with to resolve, which reads the script's text and
 * collects its quoted paths once. From that one list shim_target picks the script and
 * interpreter_name the interpreter, which is then looked for beside the launcher and after that
 * through on_path. A target that is itself a batch file is resolved again, up to a fixed depth,
 * and each step that fails falls back to the program as given. The functions share no changing
 * state; the caller has to ask refusal about its arguments separately, because launch does not see
 * them.
 */
#include "program_launch/program_launch.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/program_search.h"
#include "platform/text.h"

namespace program_launch {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kBatch = {"cmd", "bat"};
constexpr std::array<std::string_view, 2> kNative = {"exe", "com"};
constexpr std::array<std::string_view, 3> kLaunchers = {"cmd", "bat", "ps1"};
constexpr std::array<std::string_view, 2> kBatchMarkers = {"%dp0%", "%~dp0"};
constexpr std::array<std::string_view, 1> kPowerShellMarkers = {"$basedir"};
// A launcher that starts a launcher is followed this deep at most, so that one
// naming itself cannot recurse without end.
constexpr int kMaxDepth = 8;

// The span points at constants of this file, so it stays valid after the call.
std::span<const std::string_view> markers(Kind kind) {
  if (kind == Kind::Batch) return kBatchMarkers;
  return kPowerShellMarkers;
}

using platform::text::ascii_lower;

// The marker `text` begins with, in the kind's order.
std::optional<std::string_view> leading_marker(std::string_view text, Kind kind) {
  for (std::string_view marker : markers(kind)) {
    if (text.starts_with(marker)) return marker;
  }
  return std::nullopt;
}

// Takes the overload with an error code, so a missing or unreadable path is simply no file instead
// of an exception. Links are followed.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The architecture word of OpenCode's package names.
constexpr std::string_view architecture() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

// Climbs from the script's folder towards the root and looks into each node_modules on the way.
// The nearest folder wins over the order of the packages, since the packages are tried within each
// folder.
std::optional<fs::path> opencode_native(const fs::path& script) {
  const std::string name = script.filename().string();
  if (name != "opencode" && name != "opencode.cjs") return std::nullopt;
  const std::string arch(architecture());
  // Tried in this order: within one folder the plain build is preferred to the baseline one.
  const std::string packages[] = {
      fmt::format("opencode-windows-{}", arch),
      fmt::format("opencode-windows-{}-baseline", arch),
      fmt::format("@opencode/cli-windows-{}", arch),
      fmt::format("@opencode/cli-windows-{}-baseline", arch),
  };
  fs::path folder = script.parent_path();
  while (true) {
    const fs::path modules = folder / "node_modules";
    std::error_code error;
    if (fs::is_directory(modules, error)) {
      for (const auto& package : packages) {
        // The package name can hold a slash, which join_shim_path turns into a folder of its own.
        const fs::path candidate = join_shim_path(modules, package) / "bin" / "opencode.exe";
        if (is_file(candidate)) return candidate;
      }
    }
    // Tested after the folder was searched, so the root gets its turn. For a relative path such as
    // "a/b" the climb goes through "a" and the empty path and ends there.
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

// The interpreter a batch launcher sets with `SET "_prog=...`.
std::optional<std::string> batch_prog(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::text::trim_white_space(line);
    // Just these two spellings are recognised, and only at the start of the trimmed line.
    for (std::string_view prefix : {std::string_view("SET \"_prog="), std::string_view("set \"_prog=")}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view value = line.substr(prefix.size());
      while (value.ends_with('"')) value.remove_suffix(1);
      // A value with a percent sign still depends on a batch variable and is no usable name, so
      // the search goes on to later lines. SET "_prog=node" gives node.
      if (value.empty() || value.find('%') != std::string_view::npos) continue;
      while (value.ends_with(".exe")) value.remove_suffix(4);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Launch unchanged(std::string_view program) { return Launch{fs::path(std::string(program)), {}}; }

Launch resolve(std::string_view program, std::optional<std::string_view> path, std::optional<std::string_view> pathext,
               int depth) {
  const fs::path launcher{std::string(program)};
  // Decided by the extension alone, before anything is read: a program that is no launcher is
  // never opened.
  if (!has_extension(launcher, kLaunchers)) return unchanged(program);
  const Kind kind = has_extension(launcher, kBatch) ? Kind::Batch : Kind::PowerShell;

  // Launchers found on PATH are often links; anything but a regular file (a FIFO
  // would block a plain read) is left as it is.
  auto read = platform::files::read_file(launcher, SIZE_MAX, platform::files::Links::follow,
                                         platform::files::Wipe::never);
  if (!read) return unchanged(program);
  const std::string text = std::move(*read);
  if (!platform::text::is_utf8(text)) return unchanged(program);
  if (launcher.empty() || (!launcher.has_relative_path())) return unchanged(program);
  const fs::path folder = launcher.parent_path();

  // The same list serves twice, for the script here and for the interpreter further down.
  const std::vector<std::string> quoted = quoted_shim_paths(text, kind);
  const auto target = shim_target(quoted, kind);
  if (!target) return unchanged(program);
  const fs::path script = join_shim_path(folder, *target);
  if (!is_file(script)) return unchanged(program);

  // Has to come before the interpreter is worked out: the native program runs by itself and needs
  // neither interpreter nor script.
  if (auto native = opencode_native(script)) return Launch{*native, {}};
  // A native target is started directly; handing it to an interpreter as a script would fail.
  if (has_extension(script, kNative)) return Launch{script, {}};
  if (has_extension(script, kBatch)) {
    // The first call has depth 0, so at most eight further launchers are followed. At the limit
    // the answer is the launcher reached by then, not the one first asked for.
    if (depth >= kMaxDepth) return unchanged(program);
    return resolve(script.string(), path, pathext, depth + 1);
  }

  std::optional<std::string> name;
  // The first quoted path that names an interpreter decides; the script, by contrast, is the last
  // one that names none.
  for (const auto& q : quoted) {
    name = interpreter_name(q, kind);
    if (name) break;
  }
  // Only a batch file has such a line, and it is asked only when the quoted paths named nothing.
  // node is the last resort for both kinds.
  if (!name && kind == Kind::Batch) name = batch_prog(text);
  if (!name) name = "node";

  fs::path interpreter;
  // A copy beside the launcher comes before PATH, with .exe before the bare name. interpreter_name
  // has already taken off a closing .exe, so the ending is not doubled.
  if (const fs::path beside = folder / (*name + ".exe"); is_file(beside)) {
    interpreter = beside;
  } else if (const fs::path bare = folder / *name; is_file(bare)) {
    interpreter = bare;
  } else if (auto found = on_path(*name, path, pathext)) {
    interpreter = *found;
  } else {
    // Nothing was found, so the bare name is left for the start of the process to resolve or to
    // report.
    interpreter = *name;
  }
  return Launch{interpreter, {script}};
}

}  // namespace

platform::process::Command Launch::command() const {
  platform::process::Command command(program.string());
  // The leading arguments go in first, so whatever the caller adds lands after the script's path.
  for (const auto& argument : leading) command.arg(argument.string());
  return command;
}

bool Launch::is_batch() const { return has_extension(program, kBatch); }

Launch launch(std::string_view program) {
  // An unset variable becomes no value, which is kept apart from one set to an empty text. The
  // views point into the environment's own storage, so it must not change while this call runs.
  const char* path = std::getenv("PATH");
  const char* pathext = std::getenv("PATHEXT");
  return launch_with(program, path ? std::optional<std::string_view>(path) : std::nullopt,
                     pathext ? std::optional<std::string_view>(pathext) : std::nullopt);
}

Launch launch_with(std::string_view program, std::optional<std::string_view> path,
                   std::optional<std::string_view> pathext) {
  return resolve(program, path, pathext, 0);
}

std::optional<std::string> refusal(const Launch& launch, std::span<const std::string> args) {
  // Applies when the resolved program is still a batch file, as when the launcher's text held no
  // usable target. A launcher that led to an interpreter takes any argument.
  if (!launch.is_batch()) return std::nullopt;
  for (const auto& argument : args) {
    const std::string text = platform::text::utf8_lossy(argument);
    if (text.find_first_of("\r\n") != std::string::npos) {
      return fmt::format(
          // clang-format off
          "{} is a batch file, and Windows can't pass it an argument with a line break; install the program's own .exe or reinstall it with npm",
          // clang-format on
          platform::text::utf8_lossy(launch.program.string()));
    }
  }
  return std::nullopt;
}

bool has_extension(const fs::path& path, std::span<const std::string_view> extensions) {
  const std::string dotted = path.extension().string();
  // Turns away a name without an extension and one that ends in a bare dot, whose extension is
  // just ".". A name such as ".cmd" has no extension either.
  if (dotted.size() < 2) return false;
  const std::string_view extension = std::string_view(dotted).substr(1);
  if (!platform::text::is_utf8(extension)) return false;
  const std::string lower = ascii_lower(extension);
  for (std::string_view candidate : extensions) {
    if (lower == ascii_lower(candidate)) return true;
  }
  return false;
}

std::vector<std::string> path_extensions(std::optional<std::string_view> pathext) {
  std::vector<std::string> out;
  if (pathext) {
    const std::string text = platform::text::utf8_lossy(*pathext);
    std::string_view rest = text;
    // Splits at semicolons and drops empty pieces: ".COM; .EXE;;" gives com and exe.
    while (true) {
      const auto end = rest.find(';');
      std::string_view piece = platform::text::trim_white_space(rest.substr(0, end));
      while (piece.starts_with('.')) piece.remove_prefix(1);
      if (!piece.empty()) out.push_back(ascii_lower(piece));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // Also reached when PATHEXT is set but holds only dots, blanks and semicolons.
  if (out.empty()) out = {"com", "exe", "bat", "cmd"};
  return out;
}

std::vector<std::string> quoted_shim_paths(std::string_view text, Kind kind) {
  std::vector<std::string> out;
  std::size_t index = 0;
  while (true) {
    const auto end = text.find('"');
    const std::string_view piece = text.substr(0, end);
    // Cutting the text at each quote puts the quoted parts at the odd indexes. In "%dp0%\node.exe"
    // "%dp0%\lib\cli.js" the pieces 1 and 3 are the two paths and piece 2 is the blank between
    // them. A last quote left open runs to the end of the text.
    if (index % 2 == 1 && leading_marker(piece, kind)) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    ++index;
  }
  return out;
}

std::optional<std::string> interpreter_name(std::string_view quoted, Kind kind) {
  const auto marker = leading_marker(quoted, kind);
  if (!marker) return std::nullopt;
  std::string_view rest = quoted.substr(marker->size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // This is what tells the two kinds of path apart: one that goes on through a folder is a script,
  // one that names a file right beside the launcher is taken as an interpreter.
  if (rest.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  while (rest.ends_with("$exe")) rest.remove_suffix(4);
  // "$basedir/node$exe" has lost its variable by now and "%dp0%\node.exe" loses its ending here;
  // both give node.
  if (rest.ends_with(".exe") || rest.ends_with(".EXE")) rest.remove_suffix(4);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> shim_target(std::span<const std::string> quoted, Kind kind) {
  std::optional<std::string> target;
  for (const auto& q : quoted) {
    if (interpreter_name(q, kind)) continue;
    const auto marker = leading_marker(q, kind);
    // Each later match replaces the earlier one. The separator after the marker stays on, and
    // join_shim_path ignores it as an empty part.
    target = marker ? q.substr(marker->size()) : q;
  }
  return target;
}

fs::path join_shim_path(const fs::path& folder, std::string_view relative) {
  fs::path out = folder;
  while (true) {
    const auto end = relative.find_first_of("/\\");
    const std::string_view part = relative.substr(0, end);
    // "\..\lib\cli.js" under "/a/bin" splits into an empty part, "..", "lib" and "cli.js" and
    // gives "/a/lib/cli.js". The step up works on the text of the path and follows no links; at
    // the root it does nothing.
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
    } else if (!part.empty() && part != ".") {
      // Added part by part, so no part holds a slash; a relative path with a slash in front would
      // otherwise replace the folder altogether.
      out /= std::string(part);
    }
    if (end == std::string_view::npos) break;
    relative.remove_prefix(end + 1);
  }
  return out;
}

std::optional<fs::path> on_path(std::string_view name, std::optional<std::string_view> path,
                                std::optional<std::string_view> pathext) {
  // Without a PATH there is nothing to search, and resolve falls back to the bare name.
  if (!path) return std::nullopt;
  const std::vector<std::string> extensions = path_extensions(pathext);
  // (The product's one search, `platform::program_search`: absolute folders alone,
  // and nothing a wall of the run lets anyone write.)
  return platform::program_search::find(
      name, {.path = *path, .extensions = extensions, .fits = [](const fs::path& candidate) {
               // Batch files are passed over because the result is started with a script as its
               // argument, and a batch file would bring back the limits that refusal checks for.
               return is_file(candidate) && !has_extension(candidate, kBatch);
             }});
}

namespace search {

std::optional<fs::path> first_executable(std::span<const fs::path> candidates) {
  for (const auto& candidate : candidates) {
    if (platform::program_search::executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace search

}  // namespace program_launch
