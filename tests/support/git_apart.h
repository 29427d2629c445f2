#pragma once
// No test reads this computer's git configuration. Git reads a system file
// (/etc/gitconfig) whatever HOME says, and a package may write programs there
// (Debian's git-lfs writes a required filter), which would then run in every test
// that runs git; and a system attributes file (/etc/gitattributes) that marks files
// binary or names a filter. So every test program sets both aside from its start
// (GIT_CONFIG_NOSYSTEM and GIT_ATTR_NOSYSTEM in its own environment, inherited by
// what it starts), and a
// test that builds a child's environment from nothing adds the same through
// `git_apart`. A test that means to try a system configuration names a file of its
// own (`SystemGitConfig`), never the machine's.
//
// Any thread may read these; the guard changes the process's environment, as
// `EnvGuard` does.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/env.h"

namespace test_support {

// The variables that set the system's git configuration aside.
const std::vector<std::pair<std::string, std::string>>& git_apart_variables();
// `command` with them added to its environment.
platform::process::Command& git_apart(platform::process::Command& command);
// The same as words that lead a shell line ("GIT_CONFIG_NOSYSTEM=1 ").
std::string git_apart_words();

// The four lines Debian's git-lfs package writes into /etc/gitconfig: a system
// configuration of a test's own, as a computer set up with git-lfs has it.
inline constexpr std::string_view debian_lfs_filter =
    "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
    "\tprocess = git-lfs filter-process\n\trequired = true\n";

// For the guard's life, git reads `file` as the system's configuration.
class SystemGitConfig {
 public:
  explicit SystemGitConfig(const std::filesystem::path& file);

 private:
  EnvGuard env_;
};

}  // namespace test_support
