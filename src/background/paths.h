#pragma once
// The current time in whole seconds since the Unix epoch, read off an injectable
// clock (0 before 1970).
#include <cstdint>

#include "platform/clock.h"

namespace background::paths {

std::uint64_t now(const platform::clock::Clock& clock = platform::clock::real());

}  // namespace background::paths
