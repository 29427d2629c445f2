#include "support/git_apart.h"

#include <stdlib.h>

namespace test_support {

namespace {

// Set once, before any test runs: the program's own environment never names the
// system's git configuration.
const bool git_apart_from_the_start = [] {
  for (const auto& [name, value] : git_apart_variables()) ::setenv(name.c_str(), value.c_str(), 1);
  return true;
}();

}  // namespace

const std::vector<std::pair<std::string, std::string>>& git_apart_variables() {
  static const std::vector<std::pair<std::string, std::string>> variables = {{"GIT_CONFIG_NOSYSTEM", "1"},
                                                                             {"GIT_ATTR_NOSYSTEM", "1"}};
  return variables;
}

platform::process::Command& git_apart(platform::process::Command& command) {
  for (const auto& [name, value] : git_apart_variables()) command.env(name, value);
  return command;
}

std::string git_apart_words() {
  std::string out;
  for (const auto& [name, value] : git_apart_variables()) out += name + "=" + value + " ";
  return out;
}

SystemGitConfig::SystemGitConfig(const std::filesystem::path& file) {
  // The system's attributes file stays aside.
  env_.unset("GIT_CONFIG_NOSYSTEM");
  env_.set("GIT_CONFIG_SYSTEM", file.string());
}

}  // namespace test_support

// What keeps this source in every test program, though no test calls it: each
// links the test support with this name undefined.
extern "C" const bool* pellumbrix_test_git_apart() { return &test_support::git_apart_from_the_start; }
