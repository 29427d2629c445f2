#pragma once
// A run killed with SIGKILL, for the tests of what killed runs leave behind: the
// work runs in a forked child, which then kills itself, so that everything it made
// stays as it was (no destructor runs; its locks go only as the kernel lets them go).
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace test_support {

// Whether `work` gave true in the child and the child then died of SIGKILL.
bool killed_after(const std::function<bool()>& work);

// The entries of `folder` whose names start with `prefix`, sorted.
std::vector<std::filesystem::path> entries_named(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace test_support
