/*
 * Picks the lease root from the caller's lookup in order of preference, building the path without
 * touching the disk, and fails when neither source gives one.
 */
#include "quorb_lease/root.h"

#include <fmt/format.h>

#include "user_home/user_home.h"

namespace quorb_lease::root {

namespace {
constexpr std::string_view lease_root_user_folder_message =
    "Quorb couldn't find your user folder. Set HOME to your user folder (on Windows, USERPROFILE, for example "
    "C:\\Users\\you) and try again.";
}  // namespace

std::expected<std::filesystem::path, Error> root_from(const Lookup& lookup) {
  // An empty string from the lookup still counts as set here; a caller that wants it passed over
  // filters it in `lookup`.
  if (auto explicit_root = lookup("VELQUARINE_LEASE_ROOT")) return std::filesystem::path(*explicit_root);
  if (auto home = user_home::home_in(lookup)) return std::filesystem::path(*home) / ".velquarine/leases";
  return std::unexpected(Error::unavailable(
      fmt::format("{} Or set {} to choose the lease root.", lease_root_user_folder_message, "VELQUARINE_LEASE_ROOT")));
}

}  // namespace quorb_lease::root
