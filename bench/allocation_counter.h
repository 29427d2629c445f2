#pragma once
// Counts the allocations made through the global operator new on the calling
// thread, for benchmarks that promise none. The allocation functions of the
// benchmark binary are replaced in allocation_counter.cpp (a source of its own, so
// that no caller sees them inlined).
#include <cstdint>

namespace bench_support {

// Allocations made on this thread so far.
std::uint64_t allocations();

}  // namespace bench_support
