#pragma once
// The end of a process that a test did not start itself (a fake program's
// grandchild, say), noticed through a process descriptor rather than by polling.
// Open the watch while the process surely runs, so its id cannot have been reused.
#include <chrono>
#include <sys/types.h>

namespace test_support {

class ProcessEnd {
 public:
  explicit ProcessEnd(pid_t pid);
  ~ProcessEnd();
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

  // Whether the watch could be opened (the process was there to watch).
  bool watching() const { return fd_ >= 0; }
  // Waits until the process has ended: true then; false when it still runs after
  // `bound`, or when nothing is watched.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

 private:
  int fd_ = -1;
};

}  // namespace test_support
