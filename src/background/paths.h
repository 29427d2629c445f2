#pragma once
// The current time in whole seconds since the Unix epoch, read off an injectable
// clock (0 before 1970): `platform::clock::unix_seconds` under the name the build
// slots use.
#include <cstdint>

#include "platform/clock.h"

namespace background::paths {

inline std::uint64_t now(const platform::clock::Clock& clock = platform::clock::real()) {
  return platform::clock::unix_seconds(clock);
}

}  // namespace background::paths
