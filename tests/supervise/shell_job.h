#pragma once
// Jobs that run a shell script, for the supervisor's tests: no memory cap unless a
// test sets one, the given time-out, and the given clock (the system's by default).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "supervise/job.h"
#include "supervise/supervise.h"

namespace supervise_test {

inline supervise::job::Job shell_job(const std::string& script,
                                     std::chrono::nanoseconds timeout = std::chrono::seconds(15),
                                     std::shared_ptr<platform::clock::Clock> clock = platform::clock::system()) {
  supervise::job::Job job(platform::process::Command("/bin/sh").arg("-c").arg(script));
  job.limits = supervise::Limits::within(timeout);
  job.limits.memory = std::nullopt;
  job.clock = std::move(clock);
  return job;
}

// Waits (for a child to get there, bounded at 10 seconds) until a file exists.
inline bool file_appears(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace supervise_test
