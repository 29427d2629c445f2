#pragma once
// Resident memory of the benchmark process, for benchmarks that promise a bound:
// how far the peak rises above the size the process had when the measurement
// started. Linux only (/proc/self/status and /proc/self/clear_refs); the caller's
// thread only, with no other work running in the process meanwhile.
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_support {

// A "VmRSS:"-style field of /proc/self/status in KiB, or 0 when it is missing.
inline std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

// Returns freed memory to the system and starts the peak again from the current
// size; gives that size in KiB.
inline std::uint64_t reset_peak_kib() {
  ::malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  return status_kib("VmRSS:");
}

// How far the peak rose, in KiB, above `before` (as `reset_peak_kib` gave it).
inline std::uint64_t peak_rise_kib(std::uint64_t before) {
  const std::uint64_t peak = status_kib("VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace bench_support
