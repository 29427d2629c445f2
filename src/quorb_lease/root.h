#pragma once
// Where this computer's lease root is: `VELQUARINE_LEASE_ROOT` whenever it is set,
// else ".velquarine/leases" under the user folder (HOME, then USERPROFILE). The
// lookup is a parameter so callers pass the process environment or fixed values.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_lease/error.h"

namespace quorb_lease::root {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The lease root, or (`Unavailable`) the message that names the user-folder problem.
std::expected<std::filesystem::path, Error> root_from(const Lookup& lookup);

}  // namespace quorb_lease::root
