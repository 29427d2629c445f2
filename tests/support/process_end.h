#pragma once
// The end of a process that a test did not start itself (a fake program's
// grandchild, say), noticed through a process descriptor rather than by polling.
// Open the watch while the process surely runs, so its id cannot have been reused.
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/process.h"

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

// The end of every process that holds a FIFO's writing end, noticed when the last of
// them closes it: for processes whose ids the test cannot know (those of a program
// run in a PID namespace of its own, which sees other ids than the test). Made before
// the program starts; a fake program holds it with `hold()`, whose descriptor its
// children inherit.
class HoldersEnd {
 public:
  explicit HoldersEnd(std::filesystem::path fifo);
  ~HoldersEnd();
  HoldersEnd(const HoldersEnd&) = delete;
  HoldersEnd& operator=(const HoldersEnd&) = delete;

  // The shell line that makes a fake program a holder (descriptor 9).
  std::string hold() const;
  // Waits until a holder came and every holder has closed it: true then; false when
  // one still holds it after `bound`.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
};

// How a child the test started ended, read after its standard error (a pipe) was
// read to its end: its status and all it wrote there.
struct Ending {
  platform::process::Status status;
  std::string err;
};
// None when the wait or the reap failed.
std::optional<Ending> error_and_end(platform::process::Child& child);

// The ids of the processes whose whole command line is `words`, NUL-separated as
// /proc keeps it (`std::string("sleep") + '\0' + "900123" + '\0'`): for a program
// that a run started somewhere the test cannot watch (inside a sandbox, behind
// several launches), so that it can look for what the run left running.
std::vector<pid_t> processes_running(const std::string& words);
// Whether every process of those `words` ended: waits until none runs, and kills
// those still running past the bound, so that a failing test leaves none behind.
bool none_left_running(const std::string& words);

}  // namespace test_support
