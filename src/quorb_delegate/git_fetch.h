#pragma once
// The locked fetch: `git fetch -q origin` with the caller's extra arguments, run
// while this process holds an exclusive lock on "velquarine-fetch.lock" in the
// repository's common Git folder, so that fetches into one repository, from any of
// its worktrees and any process, run one at a time. A fetch that loses a reference
// lock race with a Git that is not under this lock is tried again, up to four more
// times after a short growing pause.
//
// The git runner is the caller's (the landing passes `quorb::task::landing::git`):
// it runs git with the arguments in the folder and gives the trimmed standard
// output, or git's own error text. Errors: the runner's text unchanged, "cannot
// open the repository's fetch lock: {}", "cannot lock the repository for fetch: {}"
// and "cannot release the repository's fetch lock: {}". The lock file (mode 0666
// before the file-creation mask) stays; only its lock matters.
//
// `fetch` blocks the calling thread while it waits for the lock (without a
// time-out) and between retries; its pauses are read off the given clock, so tests
// never sleep. Any thread may call these.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace quorb_delegate::git_fetch {

using Runner = std::function<std::expected<std::string, std::string>(const std::filesystem::path& folder,
                                                                     const std::vector<std::string>& arguments)>;

std::expected<void, std::string> fetch(const std::filesystem::path& repository, const Runner& git,
                                       const std::vector<std::string>& extra,
                                       const platform::clock::Clock& clock = platform::clock::real());

// Whether git's error text reports a lost reference-lock race.
bool lost_a_ref_lock(std::string_view error);

// The pause before retry `retry` (0 first): 100 << retry milliseconds, plus the
// clock's sub-second nanoseconds modulo half of that plus one, as milliseconds.
platform::clock::Duration backoff(std::uint32_t retry, const platform::clock::Clock& clock = platform::clock::real());

}  // namespace quorb_delegate::git_fetch
