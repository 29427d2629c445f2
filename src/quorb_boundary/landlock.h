#pragma once
// Landlock, the kernel's own confinement of a process and what it starts: the
// version of its interface this kernel offers, and the restriction of this process
// to file-system writes beneath a list of folders and on a list of files, with
// abstract Unix sockets and signals kept within the process's own domain and, where
// the kernel can, no connection to a path-named Unix socket made outside that domain
// but beneath a list of folders.
//
// A Landlock restriction binds root as well, needs no privilege, and cannot be
// lifted; a restricted process can still make its own restrictions tighter. It is
// made by raw system calls, so that the small front `pellumbrix` can carry it without
// more than the platform layer it already links. The structures and numbers are the
// kernel's interface, written out here because the system's header may predate
// them.
//
// Any thread may call `abi`; `restrict_self` restricts the calling thread, and is
// meant for a single-threaded process about to exec.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorb_boundary::landlock {

// The interface version: 0 when the kernel has no Landlock or it is turned off.
// Version 6 is the first that scopes abstract Unix sockets and signals (Linux 6.12),
// version 9 the first that keeps path-named Unix sockets made outside the domain
// (Linux 7.1).
int abi();
inline constexpr int scope_abi = 6;
inline constexpr int resolve_unix_abi = 9;

// The setting that has the run's sandbox use a lower Landlock version than the
// kernel's (a whole number), and the version used with it: the lower of the two.
inline constexpr std::string_view version_variable = "VELQUARINE_LANDLOCK_VERSION";
struct Version {
  int used = 0;
  int kernel = 0;
  // The setting chose `used`, below the kernel's.
  bool lowered = false;

  friend bool operator==(const Version&, const Version&) = default;
};
// The version used on a kernel of `kernel` with the setting's value (unset or empty:
// the kernel's); the error text "VELQUARINE_LANDLOCK_VERSION is \"{}\", not a whole
// number: ..." for a value that is not one.
std::expected<Version, std::string> version_with(int kernel, const std::optional<std::string_view>& setting);

// The file-system write rights of `version`: writing, truncating and the device
// ioctls of a file, and making, removing, linking and renaming entries of a folder
// (never reading or running anything).
std::uint64_t write_rights(int version);
// The rights of those that a rule on a file (not a folder) may grant.
std::uint64_t file_write_rights(int version);
// The right to connect or send to a path-named Unix socket made outside the domain
// (none before 9).
std::uint64_t connect_rights(int version);
// The scopes of `version`: abstract Unix sockets and signals (none before 6).
std::uint64_t scopes(int version);

// What stopped a restriction: the step and the system's error number.
struct Failure {
  const char* step;  // "landlock_create_ruleset", "open", "landlock_add_rule", ...
  int error;
  const char* path = nullptr;  // the rule's path, for "open" and "landlock_add_rule"
};

// The rules of a restriction: paths this process sees (one that does not exist is
// left out) and the interface version whose rights it uses.
struct Rules {
  std::span<const char* const> beneath;  // writes beneath each folder
  std::span<const char* const> files;    // writes on each file
  std::span<const char* const> connect;  // connections to sockets beneath each folder
  int version = 0;                       // at most this kernel's
};

// Restricts this process, and every process it starts, to `rules`, with the scopes
// of their version. Sets no-new-privileges first, as Landlock requires of a process
// without privilege. False with the failure in `failed` when the kernel refuses any
// step, or has no Landlock.
bool restrict_self(const Rules& rules, Failure& failed);

}  // namespace quorb_boundary::landlock
