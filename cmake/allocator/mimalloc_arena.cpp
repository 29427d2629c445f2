// Compiled into each program that allocates through mimalloc (pellumbrix_use_allocator
// in cmake/Pellumbrix.cmake).
//
// mimalloc gives a large block back to the system when it is freed, so a program
// that reads large files one after another faulted every page of each new buffer in
// afresh: reading a 16 MiB task file took several times as long as with glibc's
// allocator. An arena mapped when the program starts (address space: a page becomes
// resident only when it is first written) keeps such blocks in mimalloc's hands,
// where the next one reuses them.
#include <mimalloc.h>

#include <cstddef>

namespace {

constexpr std::size_t pellumbrix_mimalloc_arena_bytes = std::size_t{256} << 20;

// Without the arena mimalloc still works, as before: the result is not needed.
[[maybe_unused]] const int pellumbrix_mimalloc_arena =
    mi_reserve_os_memory(pellumbrix_mimalloc_arena_bytes, /*commit=*/true, /*allow_large=*/false);

}  // namespace
