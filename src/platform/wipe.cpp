#include "platform/wipe.h"

#include <string.h>

namespace platform {

// explicit_bzero (memset_s on macOS) is a store the compiler may not remove.
void wipe_bytes(void* data, std::size_t size) noexcept {
#if defined(__APPLE__)
  (void)::memset_s(data, size, 0, size);
#else
  ::explicit_bzero(data, size);
#endif
}

}  // namespace platform
