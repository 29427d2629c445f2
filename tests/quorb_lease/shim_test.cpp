#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/locked_file.h"
#include "quorb_lease/scratch.h"
#include "quorb_lease/shim.h"
#include "quorb_lease/table.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

quorb_lease::shim::Lookup lookup_in(const Vars& vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Runs `command` under the real /bin/sh with exactly `env`; the exit status.
int run_shell(const std::string& command, const std::string& env) {
  const std::string line = "/usr/bin/env -i " + env + " /bin/sh -c '" + command + "' >/dev/null 2>&1";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the shim folder holds after an install: the platform's scripts and nothing else.
std::vector<std::string> shim_names(const fs::path& shims) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(shims)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LeaseShims, InstallWritesTheScriptsOnceAndRemovesStaleOnes) {
  test_support::TempDir dir;
  const fs::path shims = dir / "shims";
  // A `screencapture` shim of an earlier version, on a platform without the real one.
  if (!quorb_lease::shim::screencapture_guarded) dir.write("shims/screencapture", "stale");
  ASSERT_TRUE(quorb_lease::shim::install(shims, true));
  EXPECT_EQ(test_support::read_text(shims / "cargo"), quorb_lease::shim::cargo_script());
  // `screencapture` is macOS's: elsewhere there is nothing to guard.
  const std::vector<std::string> written = quorb_lease::shim::screencapture_guarded
                                               ? std::vector<std::string>{"cargo", "screencapture"}
                                               : std::vector<std::string>{"cargo"};
  EXPECT_EQ(shim_names(shims), written);
  if (quorb_lease::shim::screencapture_guarded) {
    EXPECT_EQ(test_support::read_text(shims / "screencapture"), quorb_lease::shim::screencapture_script());
  }
  struct ::stat first {};
  ASSERT_EQ(::stat((shims / "cargo").c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0755u);
  // An old modification time shows whether the second install touched the file.
  struct ::timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shims / "cargo").c_str(), old_times, 0), 0);
  ASSERT_TRUE(quorb_lease::shim::install(shims, true));
  struct ::stat second {};
  ASSERT_EQ(::stat((shims / "cargo").c_str(), &second), 0);
  EXPECT_EQ(second.st_mtim.tv_sec, 1000);
  dir.write("shims/screencapture", "edited by hand");
  ASSERT_TRUE(quorb_lease::shim::install(shims, false));
  EXPECT_FALSE(fs::exists(shims / "cargo"));
  // With no script to hold, no folder is left, empty: the one emptied goes, and none is made.
  if (quorb_lease::shim::screencapture_guarded) {
    EXPECT_EQ(shim_names(shims), std::vector<std::string>{"screencapture"});
  } else {
    EXPECT_FALSE(fs::exists(shims));
    ASSERT_TRUE(quorb_lease::shim::install(dir / "unmade/shims", false));
    EXPECT_FALSE(fs::exists(dir / "unmade"));
  }
  if (quorb_lease::shim::screencapture_guarded) {
    EXPECT_EQ(test_support::read_text(shims / "screencapture"), quorb_lease::shim::screencapture_script());
  }
}

TEST(LeaseShims, DirFromAndPathWith) {
  EXPECT_EQ(*quorb_lease::shim::dir_from(lookup_in({{"VELQUARINE_LEASE_SHIMS", "/s"}, {"HOME", "/h"}})),
            fs::path("/s"));
  EXPECT_EQ(*quorb_lease::shim::dir_from(lookup_in({{"VELQUARINE_LEASE_SHIMS", ""}, {"USERPROFILE", "/u"}})),
            fs::path("/u/.velquarine/bin/lease-shims"));
  EXPECT_EQ(quorb_lease::shim::dir_from(lookup_in({})).error().kind(), quorb_lease::ErrorKind::Unavailable);
  EXPECT_EQ(quorb_lease::shim::dir_from(lookup_in({})).error().message(),
            "Quorb couldn't find your user folder. Set HOME to your user folder (on Windows, USERPROFILE, for example "
            "C:\\Users\\you) and try again. Or set VELQUARINE_LEASE_SHIMS.");
  using quorb_lease::shim::path_with;
  EXPECT_EQ(path_with("/s", "/usr/bin:/s:/bin:/s/"), "/s:/usr/bin:/bin");
  EXPECT_EQ(path_with("/s", "/a//s:/s//"), "/s:/a//s");
  EXPECT_EQ(path_with("/s", std::nullopt), "/s");
  EXPECT_EQ(path_with("/s", "/a::/b:"), "/s:/a::/b:");
  EXPECT_EQ(path_with("/s:t", "/a:/b"), "/a:/b");
  EXPECT_EQ(path_with("/s:t", std::nullopt), "");
}

// Fake programs that record their arguments and the shim marker.
struct ShimBench {
  test_support::TempDir dir;
  fs::path shims = dir / "shims";
  fs::path real = dir / "real";
  fs::path log = dir / "log";
  ShimBench() {
    EXPECT_TRUE(quorb_lease::shim::install(shims, true));
    // The script as macOS gets it, to run here too.
    if (!quorb_lease::shim::screencapture_guarded) {
      std::ofstream(shims / "screencapture") << quorb_lease::shim::screencapture_script();
      fs::permissions(shims / "screencapture", fs::perms(0755));
    }
    fs::create_directories(real);
    write_program(real / "cargo", "echo \"cargo $*\" >> " + log.string());
    write_program(real / "velquarine", "echo \"lease $* shim=$VELQUARINE_LEASE_SHIM\" >> " + log.string());
  }
  static void write_program(const fs::path& path, const std::string& body) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(("#!/bin/sh\n" + body + "\n").c_str(), file);
    std::fclose(file);
    fs::permissions(path, fs::perms(0755));
  }
  std::string env(const std::string& leases = "") const {
    std::string out = "PATH=" + shims.string() + ":" + real.string() + ":/usr/bin:/bin";
    if (!leases.empty()) out += " VELQUARINE_LEASES=" + leases;
    return out;
  }
  std::string take_log() {
    std::string text = test_support::read_text(log);
    fs::remove(log);
    return text;
  }
};

TEST(LeaseShims, CargoLeasesHeavySubcommandsOnly) {
  ShimBench bench;
  const std::string cargo = (bench.shims / "cargo").string();
  const std::string real_cargo = (bench.real / "cargo").string();
  struct Case {
    const char* args;
    const char* leases;
    bool leased;
  };
  const Case cases[] = {
      {"+nightly build", "", true},
      {"-C sub build", "", true},
      {"--color always test", "", true},
      {"-Z x nextest run", "", true},
      {"fmt", "", false},
      {"--version", "", false},
      {"", "", false},
      {"build", "screen,build", false},
      {"b", "screen", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run_shell(cargo + " " + c.args, bench.env(c.leases)), 0) << c.args;
    const std::string expected = c.leased ? "lease lease build --keep-target-dir -- " + real_cargo + " " +
                                                std::string(c.args) + " shim=1\n"
                                          : "cargo " + std::string(c.args) + "\n";
    EXPECT_EQ(bench.take_log(), expected) << c.args;
  }
  // Without a lease program anywhere, the build runs unleased after a warning.
  fs::remove(bench.real / "velquarine");
  ASSERT_EQ(run_shell(cargo + " build", bench.env() + " HOME=" + bench.dir.path().string()), 0);
  EXPECT_EQ(bench.take_log(), "cargo build\n");
  // No program beside the shim: 127, never the shim running itself over and over
  // (it knows its folder without any program on PATH).
  for (const char* name : {"cargo", "screencapture"}) {
    EXPECT_EQ(run_shell((bench.shims / name).string() + " build",
                        "PATH=" + bench.shims.string() + " VELQUARINE_LEASES=screen"),
              127)
        << name;
  }
}

TEST(LeaseShims, ScreencaptureNeedsAScreenLease) {
  ShimBench bench;
  const std::string capture = (bench.shims / "screencapture").string();
  EXPECT_EQ(run_shell(capture + " -x out.png", bench.env()), 1);
  EXPECT_EQ(run_shell(capture + " -x out.png", bench.env("build,screen")), 127);
  ShimBench::write_program(bench.real / "screencapture", "echo \"capture $*\" >> " + bench.log.string());
  EXPECT_EQ(run_shell(capture + " -x out.png", bench.env("screen")), 0);
  EXPECT_EQ(bench.take_log(), "capture -x out.png\n");
}

// The process-wide records: one test, since they cannot be cleared.
TEST(LeaseShims, DelegateVarsFollowTheRecords) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  env.unset("VELQUARINE_LEASE_CARGO").unset("VELQUARINE_SESSION").set("VELQUARINE_LEASE_PRIORITY", " push ");
  const bool beside = quorb_lease::shim::cli_dir_beside(fs::read_symlink("/proc/self/exe")).has_value();
  ASSERT_FALSE(beside) << "the test executable's folder holds a program named velquarine or pellumbrix";
  if (!quorb_lease::shim::enabled() && !quorb_lease::scratch::delegate_dir()) {
    EXPECT_TRUE(quorb_lease::shim::delegate_vars("/bin").empty());
  }
  const fs::path bin = dir.write("bin/velquarine", "");
  ASSERT_TRUE(quorb_lease::shim::enable(dir / "shims", bin));
  EXPECT_FALSE(fs::exists(dir / "shims" / "cargo"));
  ASSERT_TRUE(quorb_lease::scratch::enable(dir / "scratch"));
  const auto vars = quorb_lease::shim::delegate_vars("/bin");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(
      vars,
      (std::vector<Pair>{
          {"PATH", (dir / "shims").string() + ":/bin"},
          {"VELQUARINE_LEASE_BIN", bin.string()},
          {"VELQUARINE_LEASE_PRIORITY", "push"},
          {"VELQUARINE_SCRATCH",
           (dir / "scratch" / quorb_lease::scratch::dir_name(quorb_lease::scratch::delegate_session())).string()}}));
  // A lease program that is a folder is not recorded.
  ASSERT_TRUE(quorb_lease::shim::enable(dir / "shims", dir / "bin"));
  EXPECT_FALSE(quorb_lease::shim::enabled_bin().has_value());
  // A bad priority drops only its variable.
  env.set("VELQUARINE_LEASE_PRIORITY", "urgent");
  EXPECT_EQ(quorb_lease::shim::delegate_vars(std::nullopt).size(), 2u);
}

}  // namespace
