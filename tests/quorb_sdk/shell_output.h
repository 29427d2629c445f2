#pragma once
// Runs a shell script in a fixture repository and gives what it printed: the
// differential tests of the floors see what a command really does under the shell.
#include <filesystem>
#include <string>

namespace quorb_sdk_tests {

// Runs `script` under `shell` ("/bin/sh", "/bin/bash") in `folder`, its standard
// output to a file beside the folder (named `printed`) and its standard error
// dropped, with `path` as PATH, `home` as HOME, no other variable of this process's
// and git's system settings and identity kept out; gives what it printed. The test
// fails where the shell cannot start or fails.
std::string shell_output(const std::filesystem::path& shell, const std::filesystem::path& folder,
                         const std::string& script, const std::string& path, const std::filesystem::path& home);

}  // namespace quorb_sdk_tests
