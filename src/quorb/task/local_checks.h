#pragma once
// The checks of a local run that this computer writes and runs itself: which
// requirements are ours (`ours`: one "local-run" check whose lineage is the host's
// own, its scripts in "<manifest stem>.checks" beside the manifest), where a task's
// scripts are (`listed`), the Cargo packages a run touched (`touched_packages`),
// shell quoting (`quoted`) and the writing of the scripts themselves (`write`).
//
// Scripts are written into a private staging folder ("….checks.partial", 0700)
// that then takes the checks folder's place in one rename, so a reader finds the
// old scripts, none, or the complete new set. Any thread may call these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/task/checks.h"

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

}  // namespace quorb::task::local_checks
