#pragma once
// Starting a supervised job's process: the memory cap is armed and placed around
// the spawn, the child leads its own group, and its standard output and error are
// pipes. Used by run-to-end and live jobs alike; one call per job, on the calling
// thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "supervise/error.h"
#include "supervise/group.h"
#include "supervise/memory/unix.h"

namespace supervise::spawn {

struct Spawned {
  platform::process::Child child;
  std::optional<memory::unix::Placed> placed;  // with a memory cap
  group::Tree group;
};

// A spawn that failed: the failure (its message is the job's ending's text), and
// the placement to settle.
struct Refused {
  Error failure;
  std::optional<memory::unix::Placed> placed;
  // The operating system's error when the spawn itself failed (ETXTBSY for a
  // program file still open for writing, for one); empty otherwise.
  std::error_code error = {};
};

// Spawns `command` with the cap (if any) and the given standard input; standard
// output and error are always piped.
std::expected<Spawned, Refused> spawn(platform::process::Command command, std::optional<std::uint64_t> cap,
                                      platform::process::Stdio input);

}  // namespace supervise::spawn
