#pragma once
// Helpers of the boundary tests: running a command to its end, real Git, and the
// check whether bubblewrap can confine a command on this machine.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "supervise/supervise.h"

namespace boundary_tests {

// Runs the command to its end (60-second bound) and gives its record.
supervise::Ended run(platform::process::Command command);

// Runs /usr/bin/git in `folder` with a private configuration; the test fails when
// Git does.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

// Empty when bubblewrap can confine a command here; otherwise why not.
std::string bwrap_unusable();

}  // namespace boundary_tests

// Skips a test that needs bubblewrap where it cannot run, with the reason; under
// CI the test fails instead.
#define REQUIRE_BWRAP()                                                      \
  do {                                                                       \
    const std::string why = boundary_tests::bwrap_unusable();                \
    if (!why.empty()) {                                                      \
      if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;     \
      GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why;   \
    }                                                                        \
  } while (false)
