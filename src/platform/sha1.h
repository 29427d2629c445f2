#pragma once
// SHA-1 over bytes, from OpenSSL: for the ids of a Git repository of the "sha1"
// object format, which name objects by it. Nothing here relies on SHA-1 as a
// signature. Pure and reentrant.
#include <array>
#include <cstdint>
#include <string_view>

namespace platform {

using Digest20 = std::array<std::uint8_t, 20>;

Digest20 sha1(std::string_view bytes);

}  // namespace platform
