// The engine's process entry (the program `pellumbrix-engine`, which the small
// front `pellumbrix` hands every mode but the hook program and --version): reads
// the command line once, picks the mode from the first arguments and turns the
// outcome into the exit status. It enables the lease shims once before any mode.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pellumbrix/entry.h"
#include "platform/process.h"
#include "quorb/runs/host_resources.h"
#include "quorb/task/targets.h"

namespace {

// Loading a knowledge base of thousands of entries allocates tens of megabytes in
// small pieces, and with 4 KiB pages most of the load goes to page faults. glibc
// reads its allocator settings from the environment only when a program starts, so
// a `kb` command starts itself once more with huge pages for the heap and a large
// top pad. The second start removes both variables again, so that nothing it runs
// inherits them. A user's own GLIBC_TUNABLES is left alone, and when the program
// cannot start itself again it simply goes on as it is.
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kRestarted = "PELLUMBRIX_ALLOCATOR_RESTARTED";

void tune_allocator_for_kb(int argc, char** argv) {
  if (std::getenv(kRestarted) != nullptr) {
    ::unsetenv(kRestarted);
    ::unsetenv(kTunables);
    return;
  }
  if (argc < 2 || std::strcmp(argv[1], "kb") != 0 || std::getenv(kTunables) != nullptr) return;
  if (::setenv(kTunables, "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864", 1) != 0) return;
  if (::setenv(kRestarted, "1", 1) != 0) {
    ::unsetenv(kTunables);
    return;
  }
  (void)platform::process::restart_self(argv);
  ::unsetenv(kRestarted);
  ::unsetenv(kTunables);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator_for_kb(argc, argv);
  // Heavy builds and screen captures of the agents this program starts go through
  // the lease shims; delegated sessions get their scratch folder.
  quorb::task::targets::enable_lease_shims();
  // Build slots read their sizes through the settings loader.
  quorb::task::local::use_host_settings();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pellumbrix::run(args);
}
