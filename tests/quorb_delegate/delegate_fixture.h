#pragma once
// Helpers shared by the delegate's tests.
#include <filesystem>
#include <string>
#include <vector>

#include "quorb_delegate/host_step.h"

namespace delegate_fixture {

// Runs /usr/bin/git in `repo` with `arguments`, with no user or system
// configuration and a fixed author; fails the test when git fails. Its standard
// output.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& arguments);

// While it lives, the delegate's steps (`quorb_delegate::host_step`) start their
// programs as they are, outside any sandbox: for the tests of what the operations
// make of a run (its output, bounds and environment), not of where it runs.
class DirectSteps {
 public:
  DirectSteps();

 private:
  quorb_delegate::host_step::Use use_;
};

}  // namespace delegate_fixture
