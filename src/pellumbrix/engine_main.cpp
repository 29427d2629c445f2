// The engine's process entry (the program `pellumbrix-engine`, which the small
// front `pellumbrix` hands every mode but the hook program and --version): reads
// the command line once, picks the mode from the first arguments and turns the
// outcome into the exit status. It enables the lease shims once before any mode
// but those two, which answer as the front does.
//
// One start per command: the allocator is set up here, in this process, never by
// starting the program again with settings in its environment.
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "pellumbrix/entry.h"
#include "quorb/runs/host_resources.h"
#include "quorb/task/targets.h"

namespace {

// Loading a knowledge base of thousands of entries allocates tens of megabytes in
// small pieces. With the C library's allocator (the builds without mimalloc, whose
// arena keeps such memory already), a kb command grows the heap in 64 MiB steps
// rather than a page's worth at a time. Huge pages for mimalloc's arena were
// measured and did not pay: a 10,000-entry search took as long, with more
// processor time.
void tune_allocator_for_kb(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "kb") != 0) return;
  (void)::mallopt(M_TOP_PAD, 64 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator_for_kb(argc, argv);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!pellumbrix::answers_alone(args)) {
    // Heavy builds and screen captures of the agents this program starts go through
    // the lease shims; delegated sessions get their scratch folder.
    quorb::task::targets::enable_lease_shims();
    // Build slots read their sizes through the settings loader.
    quorb::task::local::use_host_settings();
  }
  return pellumbrix::run(args);
}
