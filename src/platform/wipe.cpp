#include "platform/wipe.h"

#include <openssl/crypto.h>

namespace platform {

void wipe_bytes(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace platform
