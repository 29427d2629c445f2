#pragma once
// What a targets folder holds: its slot folders ("...-slot-N", real folders with
// UTF-8 names) sorted by name, and how many bytes the regular files under a path
// take (each file once, however many hard links it has; links never followed).
// No state; `slot_bytes` may race with writers and then fails with the error met.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace background::view {

struct Slot {
  std::string name;
  std::filesystem::path path;
};

// True when a name ends in "-slot-" and a decimal number (one optional "+") that
// fits in 64 bits.
bool slot_name(std::string_view name);
// The slot folders of `targets`, by name; none when it cannot be listed.
std::vector<Slot> slots(const std::filesystem::path& targets);
// The total length of the regular files under `path`, saturating.
std::expected<std::uint64_t, std::error_code> slot_bytes(const std::filesystem::path& path);

}  // namespace background::view
