#pragma once
// Build constants recorded when the program was compiled: the source repository's
// name and the full commit id ("unknown" outside a git checkout). Generated at
// build time; both are plain static texts, safe from any thread.
#include <string_view>

namespace platform::build_info {
std::string_view repository();
std::string_view commit();
}  // namespace platform::build_info
