#pragma once
// Cargo build slots: per-repository target folders in "targets" beside a task
// store, at most four per repository ("{name}-{key}-slot-{n}"), each guarded by an
// exclusive `flock` on "{slot}.lock", which also keeps the slot's build history (a
// compact JSON array of acquisition times in seconds, oldest first). A run holds a
// slot through a `Lease`; dropping the lease trims the slot, releases it and cleans
// up the targets folder.
//
// Every lock here is only tried, never waited for: a slot held elsewhere is
// skipped, a folder whose ".cargo-lock" a running Cargo holds is left alone, and
// callers that must wait poll on `Busy` and `BuildDiskLow`. Nothing is shared in
// memory; the shim and scratch records enabled at start are process-wide.
//
// Also the lease environment of a run's commands (`RunLeases`), the run's lease
// priority and the start-up enabling of the lease shims.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background/volume.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb/task/error.h"
#include "quorb_lease/table.h"

namespace quorb::task::targets {

// Everything a slot of 64 GiB and more is measured against in `cleanup`.
inline constexpr std::uint64_t total_cap_bytes = 68'719'476'736;

struct Policy {
  std::uint64_t keep_builds = 3;
  std::uint64_t cap_bytes = 25'000'000'000;
  std::uint64_t free_bytes = 10'000'000'000;

  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  // The environment, else the settings' `slot_cap_gb` and `slot_free_gb` (from the
  // settings loader `use_settings` installed; settings that do not load give none).
  static Result<Policy> from_env();
  static Result<Policy> read(const Lookup& lookup);
};

// The slot sizes of this computer's settings file, in gigabytes.
struct SlotSettings {
  std::optional<std::uint64_t> cap_gb;
  std::optional<std::uint64_t> free_gb;
};
// None when the settings do not load.
using SettingsLoader = std::function<std::optional<SlotSettings>()>;
// Installs the settings loader of the local runner for the whole process; the
// program does it once at start. Until then `from_env` reads the two numbers from
// the settings file as plain JSON, as the lease limits do.
void use_settings(SettingsLoader loader);

// The slot folder of number `n` for a canonical project path, in `targets`.
std::filesystem::path slot_folder(const std::filesystem::path& targets, const std::filesystem::path& project,
                                  unsigned n);
std::filesystem::path lock_path(const std::filesystem::path& slot);
// The locked lock file; none when another holder has it.
Result<std::optional<platform::Fd>> lock(const std::filesystem::path& slot);
Result<std::vector<std::uint64_t>> history(int lock_file);
// Appends now, keeps the last `keep_builds`, rewrites; the oldest kept, in seconds.
Result<std::uint64_t> remember_build(int lock_file, std::uint64_t keep_builds,
                                     const platform::clock::Clock& clock = platform::clock::real());

// Trims one slot over its cap or below the free-space floor: "incremental" folders
// go, and "deps" files older than `since` (seconds since the epoch).
Result<void> prune(const std::filesystem::path& slot, std::uint64_t cap_bytes, std::uint64_t free_bytes,
                   std::uint64_t since, const background::volume::Volumes& volumes);
// Prunes every free slot of a targets folder.
Result<void> maintain(const std::filesystem::path& targets, std::uint64_t cap_bytes, std::uint64_t free_bytes,
                      const background::volume::Volumes& volumes,
                      const platform::clock::Clock& clock = platform::clock::real());
// The per-workspace target folder of the older layout.
std::filesystem::path legacy(const std::filesystem::path& store, const std::filesystem::path& workspace);
// Removes finished tasks' legacy folders, maintains the slots, and trims then
// removes least recently used free slots while all together exceed 64 GiB.
Result<void> cleanup(const std::filesystem::path& store, const background::volume::Volumes& volumes,
                     const platform::clock::Clock& clock = platform::clock::real());

struct Seams {
  const background::volume::Volumes* volumes = nullptr;  // the system's when null
  const platform::clock::Clock* clock = nullptr;         // the real one when null
};

class Lease {
 public:
  // Takes the first free slot of the project's four; never waits.
  static Result<Lease> acquire(const std::filesystem::path& store, const std::filesystem::path& project,
                               Seams seams = {});
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  const std::filesystem::path& slot() const { return slot_; }
  const std::filesystem::path& store() const { return store_; }
  std::uint64_t oldest() const { return oldest_; }
  const Policy& policy() const { return policy_; }

 private:
  Lease(std::filesystem::path slot, std::filesystem::path store, platform::Fd lock_file, std::uint64_t oldest,
        Policy policy, Seams seams)
      : slot_(std::move(slot)),
        store_(std::move(store)),
        lock_file_(std::move(lock_file)),
        oldest_(oldest),
        policy_(policy),
        seams_(seams) {}
  std::filesystem::path slot_;
  std::filesystem::path store_;
  platform::Fd lock_file_;
  std::uint64_t oldest_ = 0;
  Policy policy_;
  Seams seams_;
};

// VELQUARINE_LEASE_PRIORITY, else `owner`.
quorb_lease::table::Priority task_priority();

struct RunLeases {
  std::filesystem::path shims;
  std::filesystem::path root;
  std::optional<std::filesystem::path> bin;

  // None when the lease shims are not enabled.
  static std::optional<RunLeases> for_store(const std::filesystem::path& store);
  // PATH, VELQUARINE_LEASE_BIN, VELQUARINE_LEASE_ROOT, VELQUARINE_BUILD_LEASES,
  // VELQUARINE_LEASE_PRIORITY, each where it applies, in that order.
  std::vector<std::pair<std::string, std::string>> environment(std::optional<std::string_view> path,
                                                               quorb_lease::table::Priority priority) const;
};

// Replaces the lease variables in `env` (kept in order otherwise) and appends them.
void apply_run_leases(std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::pair<std::string, std::string>>& leases);

// Enables the lease shims and chooses the delegate scratch folder once at start;
// neither is written before a delegated session first asks for it, so a command
// that starts none (a help text) writes nothing.
void enable_lease_shims();

}  // namespace quorb::task::targets
