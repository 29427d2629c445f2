#include "support/killed_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "support/eventually.h"

namespace test_support {

namespace {

// Whether every thread of this process but the calling one sleeps (or waits on a
// lock, a pipe or a child): none is running, so none is in the middle of an
// allocation.
bool killed_child_others_asleep() {
  const std::string own = std::to_string(::gettid());
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    const std::string tid = task->path().filename().string();
    if (tid == own) continue;
    std::ifstream stat(task->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // "TID (NAME) STATE ...": the name may hold anything but ends with the last ")".
    const std::size_t name_end = line.rfind(") ");
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;
    const char state = line[name_end + 2];
    if (state != 'S' && state != 'Z' && state != 'X') return false;
  }
  return !error;
}

}  // namespace

bool killed_after(const std::function<bool()>& work) {
  // The copy fork makes has only this thread, and keeps every lock another thread
  // held at that moment held for good; the sanitizers' allocator (before LLVM 18)
  // takes one in each allocation without a fork handler, so a thread ending or
  // allocating meanwhile (a job's memory watch, which ends on its own after its job)
  // leaves the child hung in its first allocation. The fork waits until the others
  // sleep; the bound is no guess, and forking after it is what the test did before.
  (void)eventually(killed_child_others_asleep);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!work()) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::filesystem::path> entries_named(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().native().starts_with(prefix)) out.push_back(entry->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace test_support
