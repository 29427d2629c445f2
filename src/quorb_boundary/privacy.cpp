/*
 * Builds macOS sandbox profile text and, from it, the command line that runs a program under that
 * profile. A call to argv asks wrapper for the profile, wrapper checks through System whether one
 * can be used, and profile_with joins the general lines with the section that rules writes for the
 * home folder. The order of the text carries meaning, because in a sandbox profile the last rule
 * that matches an operation wins. The functions share only constant tables and the System object
 * made on first use.
 */
#include "quorb_boundary/privacy.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "platform/text.h"
#include "quorb_boundary/boundary.h"
#include "user_home/user_home.h"

#if defined(__APPLE__)
extern "C" int sandbox_check(pid_t pid, const char* operation, int type, ...);
#endif

namespace quorb_boundary::privacy {

namespace {

// Entries are relative, since joining an absolute one to the home would discard the home. The
// array size must equal the number of entries: a larger one would leave empty names, and an empty
// name joined to the home denies the whole home folder.
constexpr std::array<std::string_view, 46> home_private_folders = {
    "Desktop",
    "Documents",
    "Downloads",
    "Music",
    "Movies",
    "Pictures",
    "Library/Mail",
    "Library/Messages",
    "Library/Safari",
    "Library/Calendars",
    "Library/Reminders",
    "Library/HomeKit",
    "Library/Photos",
    "Library/Cookies",
    "Library/Accounts",
    "Library/Suggestions",
    "Library/IdentityServices",
    "Library/PersonalizationPortrait",
    "Library/Biome",
    "Library/Sharing",
    "Library/Metadata/CoreSpotlight",
    "Library/Application Support/AddressBook",
    "Library/Application Support/CallHistoryDB",
    "Library/Application Support/CallHistoryTransactions",
    "Library/Application Support/com.apple.TCC",
    "Library/Application Support/FaceTime",
    "Library/Application Support/Knowledge",
    "Library/Application Support/MobileSync",
    "Library/Containers",
    "Library/Group Containers",
    "Library/Mobile Documents",
    "Library/CloudStorage",
    "Library/Caches/CloudKit",
    "Library/Caches/com.apple.AMPLibraryAgent",
    "Library/Caches/com.apple.AppleMediaServices",
    "Library/Caches/com.apple.HomeKit",
    "Library/Caches/com.apple.Messages",
    "Library/Caches/com.apple.Music",
    "Library/Caches/com.apple.Photos",
    "Library/Caches/com.apple.Safari",
    "Library/Caches/com.apple.TV",
    "Library/Caches/com.apple.iTunes",
    "Library/Caches/com.apple.iTunesCloud",
    "Library/Caches/com.apple.itunescloudd",
    "Library/Caches/com.apple.mail",
    "Library/Caches/com.apple.podcasts",
};

// Full paths, matched literally. They go into the profile between plain quotes without passing
// through quoted, so an entry must hold no quote or backslash. A program listed here runs outside
// the profile, so the privacy rules do not bind it.
constexpr std::array<std::string_view, 17> unsandboxed_programs = {
    "/usr/bin/sandbox-exec",
    "/bin/ps",
    "/usr/bin/top",
    "/usr/bin/at",
    "/usr/bin/atq",
    "/usr/bin/atrm",
    "/usr/bin/batch",
    "/usr/bin/crontab",
    "/usr/bin/login",
    "/usr/bin/newgrp",
    "/usr/bin/quota",
    "/usr/bin/su",
    "/usr/bin/sudo",
    "/usr/sbin/traceroute",
    "/usr/sbin/traceroute6",
    "/usr/libexec/authopen",
    "/usr/libexec/security_authtrampoline",
};

}  // namespace

bool sandboxed() {
#if defined(__APPLE__)
  // A null operation asks whether the process is sandboxed at all, not whether one action is
  // allowed; any non-zero answer counts as yes.
  return ::sandbox_check(::getpid(), nullptr, 0) != 0;
#else
  return false;
#endif
}

const System& System::this_computer() {
  // Built once, on the first call, and shared by reference afterwards. Only the first three
  // members are set; the others keep their empty defaults.
  static const System system{[] { return privacy::sandboxed(); }, "/usr/bin/sandbox-exec",
                             [] { return privacy::home(); }};
  return system;
}

std::optional<std::filesystem::path> home() {
  std::optional<std::filesystem::path> found = user_home::account_home();
  if (!found) found = user_home::home_dir();
  if (!found || !found->is_absolute()) return std::nullopt;
  // The error_code form keeps a missing or unreadable folder from throwing. Links are resolved
  // because the sandbox compares rules with resolved paths.
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(*found, error);
  if (error) return found;
  return canonical;
}

std::vector<std::filesystem::path> protected_folders(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> folders;
  folders.reserve(home_private_folders.size() + 1);
  for (std::string_view folder : home_private_folders) folders.push_back(home / folder);
  // Mounted disks lie outside the home, hence the absolute path and the extra place reserved
  // above.
  folders.emplace_back("/Volumes");
  return folders;
}

bool is_protected(const std::filesystem::path& path, const std::filesystem::path& home) {
  for (const std::filesystem::path& folder : protected_folders(home)) {
    if (boundary::within(path, folder)) return true;
  }
  return false;
}

std::optional<std::string> quoted(const std::filesystem::path& path) {
  auto text = boundary::quoted(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string rules(const std::filesystem::path& home, std::span<const Allowed> allowed) {
  std::string section = ";; macOS privacy: never prompt (crates/quorb-boundary/src/privacy)\n";
  for (const std::filesystem::path& folder : protected_folders(home)) {
    if (auto text = quoted(folder)) {
      // The deny covers the whole subtree, while the metadata line that follows reopens the folder
      // itself alone: a program can stat Documents but neither list it nor stat what is inside.
      section += fmt::format("(deny file-read* file-write* (subpath {}))\n(allow file-read-metadata (literal {}))\n",
                             *text, *text);
    }
  }
  for (const Allowed& path : allowed) {
    // A path outside the private folders gets no line, because an allow this late would override
    // stricter rules placed before the section.
    if (!is_protected(path.path, home)) continue;
    if (auto text = quoted(path.path)) {
      // These lines must follow the denies to win over them. With Documents denied and
      // Documents/work allowed without write, reads in work succeed and writes there still meet
      // the earlier deny.
      section += path.write ? fmt::format("(allow file-read* file-write* (subpath {}))\n", *text)
                            : fmt::format("(allow file-read* (subpath {}))\n", *text);
    }
  }
  section += "(deny appleevent-send)\n(deny device-camera)\n(deny device-microphone)\n";
  return section;
}

std::string profile_with(const std::optional<std::filesystem::path>& home,
                         std::span<const std::filesystem::path> allowed, std::string_view extra) {
  std::string profile = "(version 1)\n(allow default)\n";
  // The extra text comes before the privacy section, so the section prevails where both match.
  profile += extra;
  if (home) {
    std::vector<Allowed> all;
    // Each path is passed as writable; a caller that needs a read-only one has to use rules
    // directly.
    for (const auto& path : allowed) all.push_back({path, true});
    profile += rules(*home, all);
  }
  for (std::string_view program : unsandboxed_programs) {
    profile += fmt::format("(allow process-exec (literal \"{}\") (with no-sandbox))\n", program);
  }
  return profile;
}

std::optional<std::pair<std::string, std::string>> wrapper(std::span<const std::filesystem::path> allowed,
                                                           const System& system) {
  // An empty function is taken as "not sandboxed" here, and as "no home" below, so a partly filled
  // System does not throw.
  if (system.sandboxed && system.sandboxed()) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(system.sandbox_program, error)) return std::nullopt;
  const std::optional<std::filesystem::path> found = system.home ? system.home() : std::nullopt;
  if (!found) return std::nullopt;
  return std::pair<std::string, std::string>("-p", profile_with(found, allowed, ""));
}

std::pair<std::filesystem::path, std::vector<std::string>> argv(const std::filesystem::path& program,
                                                                std::vector<std::string> arguments,
                                                                std::span<const std::filesystem::path> allowed,
                                                                const System& system) {
  // Keeps a command that already starts the sandbox program from being wrapped twice; the paths
  // must be spelled alike to match.
  if (program == system.sandbox_program) return {program, std::move(arguments)};
  auto wrapped = wrapper(allowed, system);
  if (!wrapped) return {program, std::move(arguments)};
  // For /bin/ls with -l the result is the sandbox program with the arguments -p, the profile,
  // /bin/ls, -l.
  std::vector<std::string> all = {wrapped->first, std::move(wrapped->second), platform::text::path_text(program)};
  for (std::string& argument : arguments) all.push_back(std::move(argument));
  return {system.sandbox_program, std::move(all)};
}

}  // namespace quorb_boundary::privacy
