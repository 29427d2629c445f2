#pragma once
// The run's sandbox entry: the first program bubblewrap starts inside the wall, run
// from the small front `pellumbrix` by its hidden first word (`plan::entry_word`).
// Landlock must be applied after bubblewrap's mounts (a process under Landlock can
// mount nothing), so the entry applies it and then becomes the agent's program:
//   0. it makes the device nodes that bubblewrap's /dev shares with this computer
//      (null, zero, full, random, urandom, tty) read-only mounts, so that root
//      inside cannot change their mode for every program outside; where the
//      Landlock version it uses (its `--landlock` word, else the kernel's, which
//      must have at least that) cannot keep the program from a path-named Unix
//      socket made outside (`landlock::resolve_unix_abi`), it covers each socket of
//      this computer's listing outside its `--connect` places, beneath its
//      `--write` places as well (where the program can neither remove nor replace
//      the cover), with a read-only null device, in a mount namespace of its own;
//      with its `--own-network` word it then gives the program a network
//      namespace of its own with loopback up (after that listing, which a
//      namespace of its own would not show: bubblewrap's would be made first);
//      then it gives up every capability (the plan grants it the two that this
//      takes, a step without network one more, and no others; nothing it runs can
//      have one again);
//   1. it joins a new anonymous session keyring, so that no key of the outside
//      session is found inside;
//   2. it restricts itself with Landlock to writes beneath the folders of its
//      `--write` words and on the files of its `--write-file` words, with abstract
//      Unix sockets and signals scoped to its own domain and connections to
//      path-named sockets made outside it only beneath its `--connect` folders,
//      where the kernel has them;
//   3. it loads the system-call filter that keeps set-id bits off every file the
//      program makes or changes (`seccomp.h`);
//   4. with its `--home` word, it sets HOME to that folder (the run's own, standing
//      for a home that is not there) where HOME is unset or names no folder there;
//      it tells that the sandbox is set up: one byte on the start-notice descriptor
//      (9), which it then closes (`platform::process::Command::confirm_start`);
//   5. it runs the program after "--", found on PATH when its name holds no "/".
// A failure of 0 to 3 ends it with status 125 before the notice, so that the start
// counts as one the sandbox could not make; a program that cannot run ends it with
// 127, as a shell's `exec` would. Each failure is one line on standard error.
//
// Raw system calls and the platform layer the small front already links;
// single-threaded by construction.

namespace quorb_boundary::entry {

// The entry with the words after the hidden first word; returns only on failure.
int main(int argc, char** argv);

}  // namespace quorb_boundary::entry
