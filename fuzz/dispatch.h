#pragma once
// The fuzz targets' common entry: the first input byte picks a reader from the
// target's table and the rest of the input is that reader's bytes. Add readers at
// the end of a table so that existing corpora keep their meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz {

using Target = void (*)(std::string_view);

template <std::size_t N>
int dispatch(const Target (&targets)[N], const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  targets[data[0] % N](bytes);
  return 0;
}

// Stops the run at a broken invariant, so the fuzzer saves the input.
inline void trap(bool ok) {
  if (!ok) __builtin_trap();
}

// With PELLUMBRIX_FUZZ_SEEDS set to a folder, writes the target's seed inputs there
// as seed-0, seed-1, ... and ends the process; otherwise does nothing.
template <class Seeds>
void write_seeds_if_asked(Seeds&& seed_inputs) {
  const char* folder = std::getenv("PELLUMBRIX_FUZZ_SEEDS");
  if (folder == nullptr) return;
  std::size_t n = 0;
  for (const auto& seed : seed_inputs()) {
    std::ofstream(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
  }
  std::exit(0);
}

}  // namespace fuzz
