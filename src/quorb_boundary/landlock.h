#pragma once
// Landlock, the kernel's own confinement of a process and what it starts: the
// version of its interface this kernel offers, and the restriction of this process
// to file-system writes beneath a list of folders and on a list of files, with
// abstract Unix sockets and signals kept within the process's own domain where the
// kernel can.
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
#include <span>

namespace quorb_boundary::landlock {

// The interface version: 0 when the kernel has no Landlock or it is turned off.
// Version 6 is the first that scopes abstract Unix sockets and signals.
int abi();
inline constexpr int scope_abi = 6;

// The file-system write rights of `version`: writing, truncating and the device
// ioctls of a file, and making, removing, linking and renaming entries of a folder
// (never reading or running anything).
std::uint64_t write_rights(int version);
// The rights of those that a rule on a file (not a folder) may grant.
std::uint64_t file_write_rights(int version);
// The scopes of `version`: abstract Unix sockets and signals (none before 6).
std::uint64_t scopes(int version);

// What stopped a restriction: the step and the system's error number.
struct Failure {
  const char* step;  // "landlock_create_ruleset", "open", "landlock_add_rule", ...
  int error;
  const char* path = nullptr;  // the rule's path, for "open" and "landlock_add_rule"
};

// Restricts this process, and every process it starts, to writes beneath each
// folder of `beneath` and on each file of `files` (paths this process sees; one
// that does not exist is left out), with the scopes of this kernel. Sets
// no-new-privileges first, as Landlock requires of a process without privilege.
// False with the failure in `failed` when the kernel refuses any step, or has no
// Landlock.
bool restrict_self(std::span<const char* const> beneath, std::span<const char* const> files, Failure& failed);

}  // namespace quorb_boundary::landlock
