#include "platform/random.h"

#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace platform::random {
namespace {

// 256 bits from the operating system; should that ever fail, the time and the
// thread's address still give every thread a different sequence.
std::mt19937_64 seeded_generator() {
  std::array<std::uint32_t, 8> words{};
  if (::getentropy(words.data(), sizeof(words)) != 0) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    static thread_local int anchor;
    const auto where = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor));
    words = {static_cast<std::uint32_t>(now),
             static_cast<std::uint32_t>(now >> 32),
             static_cast<std::uint32_t>(where),
             static_cast<std::uint32_t>(where >> 32),
             static_cast<std::uint32_t>(::getpid()),
             0,
             0,
             0};
  }
  std::seed_seq seed(words.begin(), words.end());
  return std::mt19937_64(seed);
}

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = seeded_generator();
  return generator;
}

}  // namespace

double unit() {
  // The top 53 bits as a fraction of 2^53: exactly uniform over the doubles k / 2^53.
  return static_cast<double>(thread_generator()() >> 11) * 0x1.0p-53;
}

std::size_t index(std::size_t count) {
  if (count <= 1) return 0;
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  return pick(thread_generator());
}

bool secure_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::memset(out.data(), 0, out.size());
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace platform::random
