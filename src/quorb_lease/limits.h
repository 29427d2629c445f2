#pragma once
// How much of this computer leases may take: build leases at once, the memory
// budget, the free disk a build slot needs and the disk a build may use. Each comes
// from its environment variable, else (two of them) the `quorb` object of the
// user's settings file, else a default from the machine. `read` takes every input
// as a parameter; `from_env` gathers them from the process. Pure apart from the
// settings file it reads; any thread may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_lease/error.h"

namespace quorb_lease::limits {

struct Limits {
  std::uint64_t build_leases = 1;
  std::uint64_t memory_gib = 1;
  std::uint64_t slot_free_gb = 10;
  std::uint64_t build_disk_gb = 10;

  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  // A value that is not a whole number, or a count of 0 where at least 1 is needed,
  // fails (`Invalid`) with the sentence that names it.
  static std::expected<Limits, Error> from_env();
  static std::expected<Limits, Error> read(const Lookup& lookup, const std::optional<std::filesystem::path>& settings,
                                           std::uint64_t processors, std::uint64_t memory_bytes);
  bool operator==(const Limits&) const = default;
};

// The settings file: VELQUARINE_SETTINGS when set, else ".velquarine/settings.json"
// under the user folder; none without a user folder.
std::optional<std::filesystem::path> settings_path();
// A whole number of the settings file's `quorb` object: none when the file, the
// object or the key is missing, or the value is not an integer from 0 to 2^64-1.
std::optional<std::uint64_t> settings_number(const std::optional<std::filesystem::path>& settings,
                                             std::string_view key);
// Hardware threads available to this process (1 when unknown), and the physical
// memory in bytes (32 GiB when unknown).
std::uint64_t processor_count();
std::uint64_t physical_memory();

}  // namespace quorb_lease::limits
