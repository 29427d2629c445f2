#pragma once
// Waiting for a condition that the system gives no notice of (a process's state in
// /proc, a waiter on a file lock, a process group emptying): the condition is
// looked at again every millisecond. Where a notice exists, wait on it instead (a
// pipe, `wait_for_lines` / `wait_for_file`, `BlockingClock::await_deadline`).
//
// The bound only turns a condition that never comes into a failure rather than a
// hung test; it is no guess at how long the machine takes.
#include <chrono>
#include <thread>

namespace test_support {

// Whether `holds()` came true within `bound`.
template <class Condition>
bool eventually(Condition&& holds, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
