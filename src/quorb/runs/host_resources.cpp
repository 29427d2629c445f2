/*
 * Joins worktree retirement to the local records. Retirement sees a small view of a record; what
 * it changes is folded back into the whole record before saving, so the fields outside the view
 * survive. Retiring works from the store's copy, while restoring works on the record its caller
 * holds.
 */
#include "quorb/runs/host_resources.h"

#include "quorb/runs/runner.h"
#include "quorb/runs/settings.h"
#include "quorb/task/local.h"

namespace quorb::task::local {

namespace {

// Retirement's seams take the save's failure as an I/O failure of its sentence.
std::expected<void, Failure> host_saved(const std::expected<void, runs::Error>& saved) {
  if (!saved) return std::unexpected(Failure::io(saved.error().message()));
  return {};
}

// The braces fill the view by position, so the order here must follow the field order of
// `retire::LocalRecord`.
retire::LocalRecord retire_view(const Record& record) {
  return {record.task, record.checkout, record.worktree, record.hooks, record.archived};
}

// Carries what retirement changes back into the whole record.
void retire_apply(const retire::LocalRecord& changed, Record& record) {
  record.archived = changed.archived;
  // Absent hooks mean unchanged, so the record keeps the ones it has.
  if (changed.hooks) record.hooks = changed.hooks;
}

}  // namespace

retire::Seams retire_seams() {
  retire::Seams seams;
  seams.record = [](const std::filesystem::path& store, std::string_view task) -> std::optional<retire::LocalRecord> {
    auto found = record(store, task);
    if (!found) return std::nullopt;
    return retire_view(*found);
  };
  seams.save = [](const std::filesystem::path& store,
                  const retire::LocalRecord& changed) -> std::expected<void, Failure> {
    // The view lacks most of what `save` needs, so the full record is read again by its task; if
    // that fails, nothing is written.
    auto found = record(store, changed.task);
    if (!found) return std::unexpected(Failure::not_found("the task's local record cannot be read"));
    retire_apply(changed, *found);
    return host_saved(save(store, *found));
  };
  seams.hooks_log = [](const std::filesystem::path& store, std::string_view task, std::string_view phase) {
    return hooks_log(store, task, phase);
  };
  seams.hooks.git_out = [](const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    return git_out(folder, arguments);
  };
  return seams;
}

retire::Outcome retire_worktree(const std::filesystem::path& store, std::string_view task) {
  return retire::retire(store, task, retire_seams());
}

std::expected<void, runs::Error> restore_worktree(const std::filesystem::path& store, Record& record) {
  retire::LocalRecord view = retire_view(record);
  retire::Seams seams = retire_seams();
  // Replaces the stock writer, which would update a fresh copy from the store and leave the
  // caller's `record` out of date. The lambda holds `record` by reference, so these seams must
  // stay within this call.
  seams.save = [&record](const std::filesystem::path& folder,
                         const retire::LocalRecord& changed) -> std::expected<void, Failure> {
    retire_apply(changed, record);
    return host_saved(save(folder, record));
  };
  auto restored = retire::restore(store, view, seams);
  if (!restored) return std::unexpected(runs::Error::of_failure(restored.error()));
  return {};
}

std::optional<targets::SlotSettings> slot_settings() {
  auto loaded = settings::Settings::load(settings::path());
  if (!loaded) return std::nullopt;
  return targets::SlotSettings{loaded->quorb.slot_cap_gb, loaded->quorb.slot_free_gb};
}

// Hands over the function itself, not a result, so later edits of the settings are seen.
void use_host_settings() { targets::use_settings(slot_settings); }

}  // namespace quorb::task::local
