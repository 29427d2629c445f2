#pragma once
// What the host resources take from the local runner.
//
// Worktree retirement over this computer's local task records: the seams that
// `quorb::task::retire` takes the local record, its writer and the hooks log
// through, and the calls the issue flow, the repository-mode runner and the local
// runner make with them. Everything runs on the caller's thread.
//
// The build slots' sizes come from this computer's settings, loaded with
// `settings::Settings::load` each time a slot policy is read.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorb/runs/error.h"
#include "quorb/runs/record.h"
#include "quorb/task/retire.h"
#include "quorb/task/targets.h"

namespace quorb::task::local {

// The record reader and writer of the local records, `hooks_log`, the shared git
// runner and the real clock. The writer reads the record afresh and changes only
// "archived" and, when given, "hooks".
retire::Seams retire_seams();
// Retires the task's worktree with `retire_seams`.
retire::Outcome retire_worktree(const std::filesystem::path& store, std::string_view task);
// Recreates the retired worktree of `record`, changing and saving it in place; the
// caller holds the task's retire lock.
std::expected<void, quorb::runs::Error> restore_worktree(const std::filesystem::path& store, Record& record);

// `slot_cap_gb` and `slot_free_gb` of the settings file; none when it does not load.
std::optional<targets::SlotSettings> slot_settings();
// Installs `slot_settings` as the build slots' settings loader; once, at program start.
void use_host_settings();

}  // namespace quorb::task::local
