#pragma once
// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping:
// times and counts that must never come out smaller than they went in. Pure.
#include <cstdint>
#include <limits>

namespace platform::saturating {

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

}  // namespace platform::saturating
