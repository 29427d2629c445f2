#pragma once
// Privacy rules: sandbox-profile lines that keep an unattended command away from
// the user's private folders (documents, mail, photos, cloud storage and the like),
// Apple events, the camera and the microphone, so that macOS never stops to ask the
// person, while the paths the command is meant to use stay usable. They end the
// command boundary's profile, make the privacy-only wrapper of a command, and are
// part of the source guard's profile. They take effect on macOS only; the texts are
// built, and the same, everywhere.
//
// Pure text building, apart from the home lookup, the canonicalisation of the home
// folder, the test for the sandbox program and the sandbox check, which go through
// `System` so that tests can stand in for them. Any thread may call these.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_boundary::privacy {

// A path the command is meant to use: read only, or read and write.
struct Allowed {
  std::filesystem::path path;
  bool write = false;
};

// What the wrapper asks of the computer.
struct System {
  // Whether this process already runs inside a sandbox.
  std::function<bool()> sandboxed;
  // The sandbox program the wrapper names.
  std::filesystem::path sandbox_program = "/usr/bin/sandbox-exec";
  // The home folder (`home` on this computer).
  std::function<std::optional<std::filesystem::path>()> home;
  // The home folder HOME names, which the run's sandbox on Linux hides as well where
  // it differs (`user_home::home_dir` on this computer); none: only `home`.
  std::function<std::optional<std::filesystem::path>()> variable_home = {};
  // The run's sandbox entry on Linux: the front `pellumbrix` (`wall`).
  std::filesystem::path entry = {};
  // The version of the kernel's Landlock (`landlock::abi` on this computer).
  std::function<int()> landlock_abi = {};
  // The value of `landlock::version_variable`, which may lower the version the run's
  // sandbox uses (the environment's on this computer); none: unset.
  std::function<std::optional<std::string>()> landlock_setting = {};

  static const System& this_computer();
};

// Whether this process already runs inside a macOS sandbox (false elsewhere).
bool sandboxed();

// The account's home folder from the user database (16 KiB buffer), else the
// user's folder; none when not absolute. Canonical when that works, else as found.
std::optional<std::filesystem::path> home();

// The 46 private folders under `home`, then /Volumes.
std::vector<std::filesystem::path> protected_folders(const std::filesystem::path& home);

// Whether `path` is one of those folders or lies inside one.
bool is_protected(const std::filesystem::path& path, const std::filesystem::path& home);

// The path as a profile string literal (the boundary's quoting); none when it
// cannot be quoted.
std::optional<std::string> quoted(const std::filesystem::path& path);

// The privacy section: the comment line, a deny and a metadata line per protected
// folder, a read (and write) line per allowed path inside one, then the Apple-event,
// camera and microphone lines.
std::string rules(const std::filesystem::path& home, std::span<const Allowed> allowed);

// "(version 1)\n(allow default)\n", the extra text, the privacy section (with a
// home folder), and the lines that let the unsandboxed system programs run.
std::string profile_with(const std::optional<std::filesystem::path>& home,
                         std::span<const std::filesystem::path> allowed, std::string_view extra);

// "-p" and the privacy-only profile; none inside a sandbox, without the sandbox
// program or without a home folder.
std::optional<std::pair<std::string, std::string>> wrapper(std::span<const std::filesystem::path> allowed,
                                                           const System& system = System::this_computer());

// The program and arguments that run `program` under the privacy-only profile, or
// unchanged when the program is the sandbox program itself or there is no wrapper.
std::pair<std::filesystem::path, std::vector<std::string>> argv(const std::filesystem::path& program,
                                                                std::vector<std::string> arguments,
                                                                std::span<const std::filesystem::path> allowed,
                                                                const System& system = System::this_computer());

}  // namespace quorb_boundary::privacy
