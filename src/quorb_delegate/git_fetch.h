#pragma once
// The locked fetch: "git fetch -q origin ..." for a landing, run while holding an
// exclusive advisory lock on "velquarine-fetch.lock" in the repository's common git
// folder, so that fetches into one repository, from any of its worktrees, in any
// process, run one at a time. A fetch that loses a ref-lock race to another writer
// is tried again after a short pause, up to four times.
//
// `fetch` blocks the calling thread while it waits for the lock (without a
// time-out) and between tries; its pauses are read off and slept on the given
// clock. The git runner is the caller's. The lock file is never removed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace quorb_delegate::git_fetch {

// Runs git with the arguments in the repository: its trimmed standard output, or
// an error text carrying git's own error output.
using Git = std::function<std::expected<std::string, std::string>(const std::filesystem::path& repository,
                                                                  const std::vector<std::string>& arguments)>;

inline constexpr std::string_view lock_file_name = "velquarine-fetch.lock";

// Fetches origin (with `extra` after "fetch -q origin") under the repository's
// fetch lock. Errors: the runner's own for the common folder and the fetch;
// "cannot open the repository's fetch lock: {}", "cannot lock the repository for
// fetch: {}", "cannot release the repository's fetch lock: {}".
std::expected<void, std::string> fetch(const std::filesystem::path& repository, const Git& git,
                                       const std::vector<std::string>& extra,
                                       const platform::clock::Clock& clock = platform::clock::real());

// Whether git's error reports a lost race for a ref lock.
bool lost_a_ref_lock(std::string_view error);

// The pause before retry `retry` (0 to 3): 100 << retry milliseconds plus up to half
// that again, taken from the sub-second part of the clock's wall time.
std::chrono::milliseconds backoff(unsigned retry, const platform::clock::Clock& clock = platform::clock::real());

}  // namespace quorb_delegate::git_fetch
