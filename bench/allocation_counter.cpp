/*
 * Replaces the global operator new and delete for the whole binary, so that each allocation
 * through them adds one to a counter of the calling thread. Both forms of new share one malloc
 * path, and the deletes free without counting.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t allocations_on_thread = 0;

void* counted_allocation(std::size_t size) {
  ++allocations_on_thread;
  // malloc(0) may return null, which would pass for exhaustion; one byte is asked for instead, as
  // new must return a non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace bench_support {

std::uint64_t allocations() { return allocations_on_thread; }

}  // namespace bench_support

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
