/*
 * Builds the receipt's JSON object for disk use, in a fixed member order, and gives up at the
 * first path that cannot be written as UTF-8 text, so no partial object is returned.
 */
#include "quorb_lease/usage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace quorb_lease::usage {

namespace {
std::expected<std::string, Error> disk_use_path_text(const std::filesystem::path& path) {
  if (auto text = platform::text::path_text_if_utf8(path)) return std::move(*text);
  return std::unexpected(Error::invalid(fmt::format("path {} is not valid UTF-8", platform::text::path_text(path))));
}
}  // namespace

std::expected<nlohmann::ordered_json, Error> DiskUse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (slot) {
    auto text = disk_use_path_text(*slot);
    if (!text) return std::unexpected(text.error());
    out["slot"] = *text;
  }
  // Tests presence, not value: a known size of 0 is written, an unknown one is left out.
  if (slot_bytes) out["slot_bytes"] = *slot_bytes;
  if (worktree) {
    auto text = disk_use_path_text(*worktree);
    if (!text) return std::unexpected(text.error());
    out["worktree"] = *text;
  }
  if (worktree_bytes) out["worktree_bytes"] = *worktree_bytes;
  out["allocated_bytes"] = allocated_bytes;
  return out;
}

}  // namespace quorb_lease::usage
