#pragma once
// Fast pseudo-random numbers for jitter and load spreading, never for secrets (keys,
// nonces and masks come from OpenSSL's RAND_bytes). Each thread has its own
// generator, seeded from the operating system's entropy source the first time the
// thread draws, so threads never share or lock a generator and two processes never
// repeat each other's sequence.
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::random {

// A uniform double in [0, 1).
double unit();

// A uniform index in [0, count); 0 when count is 0 or 1.
std::size_t index(std::size_t count);

// Fills `out` from the operating system's cryptographic generator (getrandom), for
// the keys, nonces and identifiers that must be unpredictable and never repeat.
// False, with `out` wiped, when the generator fails.
bool secure_bytes(std::span<std::uint8_t> out);

}  // namespace platform::random
