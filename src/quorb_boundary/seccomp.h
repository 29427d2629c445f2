#pragma once
// The system-call filter the run's sandbox entry loads after Landlock, so that no
// file the agent makes or changes carries a set-user-ID or set-group-ID bit out of
// the wall (a set-uid-root program left in the workspace runs as root for whoever
// starts it later, outside):
//   - `chmod`, `fchmod`, `fchmodat` and `fchmodat2` whose mode has either bit fail
//     with EPERM, and so do the calls that make a file with a mode (`open`, `openat`
//     and `creat` with O_CREAT or O_TMPFILE, `mkdir`, `mkdirat`, `mknod`,
//     `mknodat`) when it has one;
//   - `openat2`, whose mode lies in a structure a filter cannot read, fails with
//     ENOSYS, as on a kernel without it, so that callers fall back to `openat`; so
//     does `io_uring_setup`, since a ring's operations make files without passing
//     through the filter;
//   - a call of any other system-call interface the process could use (i386 or x32
//     on x86_64, 32-bit ARM on arm64) ends the process, so that none of the above
//     is reached by another number.
// Everything else passes, ordinary modes included (`chmod 755`, `chmod +x`).
//
// Classic BPF written here by hand, so that the small front `pellumbrix` carries it
// without another library. `load` filters the calling thread and what it starts,
// and needs no-new-privileges (Landlock's restriction sets it).

namespace quorb_boundary::seccomp {

// Loads the filter; false with the system's error number in `error` when the kernel
// refuses it.
bool load(int& error);

}  // namespace quorb_boundary::seccomp
