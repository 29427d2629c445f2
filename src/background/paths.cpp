/*
 * Delegates to the platform clock, keeping no state here.
 */
#include "background/paths.h"

namespace background::paths {

std::uint64_t now(const platform::clock::Clock& clock) { return platform::clock::unix_seconds(clock); }

}  // namespace background::paths
