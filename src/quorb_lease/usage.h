#pragma once
// How much disk a leased command used: its build slot and worktree, when known, and
// the bytes allocated. Written into a lease receipt as a JSON object with `slot`,
// `slot_bytes`, `worktree`, `worktree_bytes` (each only when present) and
// `allocated_bytes`, in that order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "quorb_lease/error.h"

namespace quorb_lease::usage {

struct DiskUse {
  std::optional<std::filesystem::path> slot;
  std::optional<std::uint64_t> slot_bytes;
  std::optional<std::filesystem::path> worktree;
  std::optional<std::uint64_t> worktree_bytes;
  std::uint64_t allocated_bytes = 0;

  // Fails (`Invalid`) "path {} is not valid UTF-8" when a path is not.
  std::expected<nlohmann::ordered_json, Error> to_json() const;
};

}  // namespace quorb_lease::usage
