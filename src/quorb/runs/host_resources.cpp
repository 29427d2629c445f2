#include "quorb/runs/host_resources.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "quorb/runs/runner.h"
#include "quorb/runs/settings.h"
#include "quorb/task/local.h"

namespace quorb::task::local {

namespace {

// The record's hooks result, when it reads.
std::optional<worktree_hooks::Ran> retire_record_hooks(const Record& record) {
  if (!record.hooks) return std::nullopt;
  auto ran = worktree_hooks::Ran::from_json(**record.hooks);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

std::expected<retire::LocalRecord, std::string> retire_view(const Record& record) {
  retire::LocalRecord out{record.task, record.checkout, record.worktree, retire_record_hooks(record), std::nullopt};
  if (record.archived) {
    auto archived = retire::Archived::from_json(**record.archived);
    if (!archived) return std::unexpected(std::move(archived.error()));
    out.archived = std::move(*archived);
  }
  return out;
}

// Carries what retirement changes back into the whole record.
void retire_apply(const retire::LocalRecord& changed, Record& record) {
  if (changed.archived) {
    record.archived = platform::json::Box(changed.archived->to_json());
  } else {
    record.archived.reset();
  }
  if (changed.hooks) record.hooks = platform::json::Box(changed.hooks->to_json());
}

}  // namespace

retire::Seams retire_seams() {
  retire::Seams seams;
  // A record whose note does not read counts as retired: nothing is removed for it.
  seams.record = [](const std::filesystem::path& store, std::string_view task) -> std::optional<retire::LocalRecord> {
    auto found = record(store, task);
    if (!found) return std::nullopt;
    auto view = retire_view(*found);
    if (!view) return std::nullopt;
    return std::move(*view);
  };
  seams.save = [](const std::filesystem::path& store,
                  const retire::LocalRecord& changed) -> std::expected<void, std::string> {
    auto found = record(store, changed.task);
    if (!found) return std::unexpected("the task's local record cannot be read");
    retire_apply(changed, *found);
    return save(store, *found);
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

std::expected<void, std::string> restore_worktree(const std::filesystem::path& store, Record& record) {
  if (!record.archived) return {};
  auto view = retire_view(record);
  if (!view) {
    return std::unexpected(fmt::format("The note of this task's retired worktree cannot be read: {}", view.error()));
  }
  retire::Seams seams = retire_seams();
  seams.save = [&record](const std::filesystem::path& folder,
                         const retire::LocalRecord& changed) -> std::expected<void, std::string> {
    retire_apply(changed, record);
    return save(folder, record);
  };
  return retire::restore(store, *view, seams);
}

std::optional<targets::SlotSettings> slot_settings() {
  auto loaded = settings::Settings::load(settings::path());
  if (!loaded) return std::nullopt;
  return targets::SlotSettings{loaded->quorb.slot_cap_gb, loaded->quorb.slot_free_gb};
}

void use_host_settings() { targets::use_settings(slot_settings); }

}  // namespace quorb::task::local
