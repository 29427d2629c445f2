#pragma once
// The repositories of the landing tests: a bare `origin` whose `main` holds a small
// Cargo workspace (a -> b -> c, d with a development dependency on c, a lock file
// with two outside packages), the task worktree `work` cloned from it, and a second
// clone `other` that moves the target. Git runs with no user or system
// configuration and a fixed identity, set in the environment for the test's life.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_land_tests {

// The workspace's files at the first commit.
std::map<std::string, std::string> workspace_files();
// The lock file with `ext_checksum` for the package b depends on and
// `zzz_checksum` for the one only d uses.
std::string lock_file(const std::string& ext_checksum, const std::string& zzz_checksum);

class Repositories {
 public:
  Repositories();

  // git -C folder ...: the trimmed output; the test fails when git does.
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) const;
  // Writes the files (an empty text removes the file), stages everything and commits.
  void commit(const std::filesystem::path& folder, const std::map<std::string, std::string>& files,
              const std::string& message) const;
  // Commits in `other` on top of origin's main and pushes it there.
  void move_target(const std::map<std::string, std::string>& files, const std::string& message) const;
  // Makes origin refuse the next `count` pushes (the hook's words on standard error).
  void refuse_pushes(int count) const;
  std::string origin_main() const;

  test_support::TempDir dir;
  std::filesystem::path origin;
  std::filesystem::path work;
  std::filesystem::path other;

 private:
  test_support::EnvGuard env_;
};

// Skips a test that needs cargo where none is on PATH; under CI it fails.
bool cargo_missing(std::string& why);

}  // namespace quorb_land_tests

#define REQUIRE_CARGO()                                \
  do {                                                 \
    std::string why;                                   \
    if (quorb_land_tests::cargo_missing(why)) {        \
      if (std::getenv("CI") != nullptr) FAIL() << why; \
      GTEST_SKIP() << why;                             \
    }                                                  \
  } while (false)
