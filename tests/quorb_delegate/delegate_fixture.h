#pragma once
// Helpers shared by the delegate's tests.
#include <filesystem>
#include <string>
#include <vector>

namespace delegate_fixture {

// Runs /usr/bin/git in `repo` with `arguments`, with no user or system
// configuration and a fixed author; fails the test when git fails. Its standard
// output.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& arguments);

}  // namespace delegate_fixture
