// A local run's suite script, the listing of its check scripts, and the owner's
// completion of its protected checks.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "capability/trust.h"
#include "fmt/format.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "quorb/task/local_checks.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/record.h"
#include "quorb/task/store.h"

namespace quorb::task::local_checks {

namespace fs = std::filesystem;

// The text depends on the folder name alone, with no time or random part, so writing the script
// again for the same folder gives the same bytes and the same digest.
std::string script(const fs::path& checks_folder) {
  const std::string folder = local_checks::quoted(platform::text::utf8_lossy(checks_folder.string()));
  std::string out;
  out += "#!/bin/sh\n";
  out += "# A local Quorb run's independent check (#10232), written by the host\n";
  out += "# before the run: the commands listed for the turn, run on the candidate.\n";
  // With -u an unset variable ends the script, which is why the first pass of the loop reads the
  // log name as ${log:-}.
  out += "set -u\n";
  out += "dir=" + folder + "\n";
  // sha256sum is tried first, and shasum covers systems such as macOS that may lack it. The space
  // in "$( (" keeps the shell from reading the start of an arithmetic expansion.
  out += "suite=$( (sha256sum \"$0\" 2>/dev/null || shasum -a 256 \"$0\") | cut -d ' ' -f 1)\n";
  // Inherited limits are dropped here, but each check script starts with its own prelude, which
  // can set them again for that check.
  out += "unset CARGO_BUILD_JOBS RUST_TEST_THREADS\n";
  // emit ends the whole suite, so the first verdict is the only one. The exit status is 0 even for
  // "failed": the verdict is carried by the record, not by the status.
  out +=
      "emit() { printf '{\"schema\":\"velquarine.verification.v1\",\"suite_digest\":\"sha256:%s\",\"input_digest\":\"%s\","
      "\"verdict\":\"%s\"}' \"$suite\" \"$1\" \"$2\"; exit 0; }\n";
  out += "ran=0\n";
  out += "for check in \"$dir\"/*.sh; do\n";
  // When nothing matches, the shell leaves the pattern itself as the one loop value. It names no
  // file, so it is skipped, ran stays 0 and the suite ends as unverifiable.
  out += "[ -f \"$check\" ] || continue\n";
  out += "ran=1\n";
  // Each check's log is a fresh private file, removed once the next check starts
  // or the suite ends: never a fixed name in a shared folder.
  out += "rm -f \"${log:-}\"; log=$(mktemp \"${TMPDIR:-/tmp}/check.XXXXXX\") || emit \"$1\" unverifiable; "
         "trap 'rm -f \"$log\"' EXIT; if ! /bin/sh \"$check\" >\"$log\" 2>&1; then\n";
  // The excerpt goes to standard error because standard output has to hold nothing but the
  // evidence record.
  out += "tail -c 2000 \"$log\" >&2\n";
  // A check that failed because it had to write in the workspace, which the run's
  // sandbox keeps read-only, says so: its verdict is unverifiable, not failed.
  out += "if grep -q 'Read-only file system' \"$log\"; then echo \"the check ${check##*/} had to write in the "
         "workspace, which the run's sandbox keeps read-only\" >&2; emit \"$1\" unverifiable; fi\n";
  out += "emit \"$1\" failed\n";
  out += "fi\n";
  out += "done\n";
  out += "[ \"$ran\" = 1 ] || emit \"$1\" unverifiable\n";
  out += "emit \"$1\" passed\n";
  return out;
}

std::optional<fs::path> list(const checks::Requirements& requirements, const std::vector<std::string>& commands,
                             const fs::path& checkout, std::string_view base,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
  auto folder = ours(requirements);
  if (!folder) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& command : commands) {
    // Trimming only decides whether a command is blank; the command is kept exactly as given.
    if (!platform::text::trim_white_space(command).empty()) kept.push_back(command);
  }
  for (const auto& package : touched_packages(checkout, base)) {
    std::string command = "cargo test -p " + local_checks::quoted(package);
    // The comparison is by exact text, quotes included: package core adds nothing when the list
    // already holds cargo test -p 'core'.
    if (std::find(kept.begin(), kept.end(), command) == kept.end()) kept.push_back(std::move(command));
  }
  if (kept.empty()) return std::nullopt;
  if (!write(*folder, kept, environment)) return std::nullopt;
  return folder;
}

Result<void> complete(const fs::path& store_folder, std::string_view task_id, const verification::Adapters& adapters,
                      const CompleteSettings& settings) {
  auto store = Store::open_for_owner(store_folder);
  if (!store) return std::unexpected(std::move(store.error()));
  const std::shared_ptr<platform::clock::Clock> clock = settings.clock ? settings.clock : platform::clock::system();
  // Declared outside the loop so that the ownership taken there lasts through the checks and the
  // recording of their report.
  std::optional<owner::Owner> held;
  for (int attempt = 1;; ++attempt) {
    auto taken = owner::Owner::acquire(*store, task_id);
    if (taken) {
      held.emplace(std::move(*taken));
      break;
    }
    // Only Busy is worth another try. The fiftieth attempt returns before sleeping, so there are
    // at most 49 pauses of 100 ms, about 4.9 seconds.
    if (taken.error().kind() != Error::Kind::Busy || attempt >= complete_lock_tries) {
      return std::unexpected(std::move(taken.error()));
    }
    clock->sleep_for(complete_lock_pause);
  }
  // The task is read only once the lock is held, so it shows what the previous owner recorded
  // before letting go.
  auto task = store->show(task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (task->checks != Checks::running || !listed(*task)) return {};
  // A copy, since `settings` is const and gaps are filled in below without replacing what the
  // caller set. The record's file number is the earlier runs plus one: two earlier runs give 3.
  verification::RunSettings run_settings = settings.run;
  if (!run_settings.clock) run_settings.clock = clock;
  // The checks' plans go to the run's record of its sandboxes, beside its trace.
  if (task->run && !run_settings.record) run_settings.record = store_folder / task->wall_file(task->earlier.size() + 1);
  auto report = checks::execute(*task, adapters, run_settings);
  // When the checks cannot be executed, the error returns before any Checked event is recorded.
  if (!report) return std::unexpected(std::move(report.error()));
  auto recorded = held->record(owner::Event{owner::Event::Checked{std::move(*report)}});
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

Result<void> complete(const fs::path& store_folder, std::string_view task_id, const CompleteSettings& settings) {
  return complete(store_folder, task_id, verification::capability_adapters(capability::trust::Trust::everything()),
                  settings);
}

}  // namespace quorb::task::local_checks
