#pragma once
// Jobs that run a shell script, for the supervisor's tests: no memory cap unless a
// test sets one, the given time-out, and the given clock (the system's by default).
#include <chrono>
#include <memory>
#include <string>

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


}  // namespace supervise_test
