// The sanitized engine's own defaults for AddressSanitizer and LeakSanitizer.
//
// The engine loads libcurl (and the libraries under it) with its first request, so
// their thread-local blocks are made at run time and reached through
// __tls_get_addr. This sanitizer runtime records each such block's bounds by a
// guess that, for some block addresses, reads a header glibc no longer writes, and
// the leak scan at exit then reads that made-up range and crashes ("Tracer caught
// signal 11"), failing a run that passed. Not recording those blocks keeps the scan
// to the stacks, the static thread-local blocks and the heap; nothing of the
// engine's own lives in a dynamically loaded library. The test processes load
// libcurl when they start and keep the default.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
