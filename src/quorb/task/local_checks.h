#pragma once
// The checks of a local run that this computer writes and runs itself: the
// requirements a launch pins (`requirements`), which requirements are ours
// (`ours`: one "local-run" check whose lineage is the host's own, its scripts in
// "<manifest stem>.checks" beside the manifest), where a task's scripts are
// (`listed`), the Cargo packages a run touched (`touched_packages`), shell quoting
// (`quoted`) and the writing of the scripts themselves (`write`).
//
// Scripts are written into a private staging folder ("….checks.partial", 0700)
// that then takes the checks folder's place in one rename, so a reader finds the
// old scripts, none, or the complete new set. Any thread may call these.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/task/checks.h"
#include "quorb/task/failure.h"
#include "quorb/verification.h"

namespace quorb::task {
struct Task;
}

namespace quorb::task::local_checks {

// The text as one single-quoted word for /bin/sh; `''` for an empty text.
std::string quoted(std::string_view text);

// The checks folder of host-written local-run requirements, or none. Touches no file.
std::optional<std::filesystem::path> ours(const checks::Requirements& requirements);

// The checks folder of the requirements the task's current run was admitted with,
// when it exists as a folder.
std::optional<std::filesystem::path> listed(const Task& task);

// The names of the Cargo packages with changed or new files since `base`, each
// once, in the order found. Never fails: a Git that fails adds nothing.
std::vector<std::string> touched_packages(const std::filesystem::path& checkout, std::string_view base);

// Writes one script per command into `folder` (through its staging folder): the
// environment prelude (NAME='value' and export NAME, pairs whose value is not
// UTF-8 left out), the command and a line feed, named 001.sh, 002.sh, ... True
// only when the new set took the folder's place.
bool write(const std::filesystem::path& folder, const std::vector<std::string>& commands,
           const std::vector<std::pair<std::string, std::string>>& environment);

// The suite script that runs every check script of `checks_folder` in name order
// with /bin/sh on the candidate digest it is given, stops at the first failure
// (its output's last 2,000 bytes to standard error) and prints one suite evidence
// record naming its own SHA-256: "failed", "unverifiable" with no check script or
// when the failed check had to write in the workspace, which the run's sandbox keeps
// read-only (said on standard error), else "passed". Each check's output goes to a fresh private file under TMPDIR
// that is removed again.
std::string script(const std::filesystem::path& checks_folder);

// Writes a local run's suite script ("<task>-<turn>.suite.sh", 0700, naming its
// checks folder by its canonical path) and its capability manifest
// ("<task>-<turn>.suite.json", 0600) into `folder` (made private when missing) and
// gives the run's requirements: one "local-run" check pinned to both by digest.
// The failure of the first failing step otherwise, in its words: `Invalid` for a
// task id that names no file or a folder a plan cannot name, `Io` for a file or
// folder that cannot be made, written or digested, `Malformed` for a manifest or
// requirements that do not read back; files written before it stay.
std::expected<checks::Requirements, Failure> requirements(const std::filesystem::path& folder, std::string_view task_id,
                                                          std::uint64_t turn);

// Writes the checks folder of host-written requirements (`ours`): the recipe's
// commands that are not blank, then "cargo test -p <package>" for each package the
// run touched (`touched_packages`), each command once, every script with the
// environment prelude. None, writing nothing, for requirements not ours or an
// empty list; none when writing failed.
std::optional<std::filesystem::path> list(const checks::Requirements& requirements,
                                          const std::vector<std::string>& commands,
                                          const std::filesystem::path& checkout, std::string_view base,
                                          const std::vector<std::pair<std::string, std::string>>& environment);

// How `complete` waits for the owner lock another process holds.
inline constexpr int complete_lock_tries = 50;
inline constexpr std::chrono::milliseconds complete_lock_pause{100};

struct CompleteSettings {
  std::shared_ptr<platform::clock::Clock> clock;  // none: the system clock
  verification::RunSettings run;                  // its clock defaults to `clock`
};

// After a local run's engine: opens the task store as an execution owner, takes
// the task's owner lock (up to 50 tries 100 ms apart while another process holds
// it, then `Busy`), and when the task's checks are "running" and its checks folder
// is listed, runs its protected checks (`checks::execute` with `adapters`, which
// approve every capability) and records the report as "checked". Success without
// running anything otherwise. Blocking.
Result<void> complete(const std::filesystem::path& store_folder, std::string_view task_id,
                      const verification::Adapters& adapters, const CompleteSettings& settings = {});

// `complete` as the repository mode runs it: the capability registry finds each
// check's program and every capability counts as approved (the suite was written
// by this host for the run).
Result<void> complete(const std::filesystem::path& store_folder, std::string_view task_id,
                      const CompleteSettings& settings = {});

}  // namespace quorb::task::local_checks
