#pragma once
// Fake executables for tests: a script written into a test's temporary folder with
// mode 0755, standing in for an outside program (docker, claude, busctl, ...).
// Put its folder first on a command's PATH, or name it by path.
//
// `body` is the script after its first line; a body that starts with "#!" is
// written as it is, so another interpreter can be named. The file is written to a
// temporary name and renamed into place, so a program is never run half-written.
#include <filesystem>
#include <string_view>

namespace test_support {

std::filesystem::path fake_program(const std::filesystem::path& folder, std::string_view name, std::string_view body);

}  // namespace test_support
