// The tests' own temporary folder (tests/support) goes whole when it is dropped,
// whatever a test did to the modes inside it (tests make folders unreadable or
// read-only to see how the code copes), and also when a death test's child made it:
// their folders must not pile up in the system's temporary folder.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace temp_dir_test {

namespace fs = std::filesystem;

// Drops the rights that let a superuser past the modes (reading, entering and
// changing any folder) from the calling process's effective set, so that the modes
// bind here as they do for an ordinary user. False when the system refuses.
bool temp_dir_test_bound_by_modes() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[capability / 32].effective &= ~(1u << (capability % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// What a test leaves: a folder no one may read or enter with more inside, a
// read-only folder holding a read-only file and a link out of the folder, and the
// folder itself read-only. Removed all of it, the link's target left alone.
int temp_dir_test_left_behind() {
  const test_support::TempDir outside;
  outside.write("kept", "x");
  fs::path made;
  {
    const test_support::TempDir dir;
    made = dir.path();
    dir.write("locked/deep/file", "x");
    dir.write("read-only/file", "x");
    fs::create_directory_symlink(outside.path(), dir / "read-only/link");
    const bool changed = ::chmod((dir / "read-only/file").c_str(), 0400) == 0 &&
                         ::chmod((dir / "read-only").c_str(), 0500) == 0 &&
                         ::chmod((dir / "locked/deep").c_str(), 0) == 0 && ::chmod((dir / "locked").c_str(), 0) == 0 &&
                         ::chmod(dir.path().c_str(), 0500) == 0;
    if (!changed) return 4;
  }
  std::error_code error;
  if (fs::exists(fs::symlink_status(made, error))) return 5;
  return fs::exists(outside / "kept") ? 0 : 6;
}

TEST(TestTempDirDeathTest, GoesWholeWhateverTheModesInside) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!temp_dir_test_bound_by_modes()) std::_Exit(3);
        std::_Exit(temp_dir_test_left_behind());
      },
      testing::ExitedWithCode(0), "");
}

// A death test's child ends at once, so its folders are made inside one named after
// the test process, which removes that folder as it ends.
TEST(TestTempDirDeathTest, AChildsFoldersGoWithTheTestProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const test_support::TempDir dir;
        const fs::path expected = fs::temp_directory_path() /
                                  ("pellumbrix-test-children-" + std::to_string(::getppid()));
        std::_Exit(dir.path().parent_path() == expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace temp_dir_test
