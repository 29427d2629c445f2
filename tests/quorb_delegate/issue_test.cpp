// The Cargo packages a diff touches, over a small workspace on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quorb_delegate/issue.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(QuorbDelegateIssue, ChangedPackagesFollowTheNearestPackageManifest) {
  test_support::TempDir root;
  const fs::path repo = root.path();
  put(repo / "Cargo.toml", "[workspace]\nmembers = [\"crates/*\", \"tools/gen\"]\nexclude = [\"crates/vendored\"]\n");
  put(repo / "crates/app/Cargo.toml", "[package]\nname = \"app\"\n");
  put(repo / "crates/app/nested/Cargo.toml", "[workspace]\n");  // no package: the walk goes on up
  put(repo / "crates/core/Cargo.toml", "[package]\nname = 'core-lib'  # single quotes\n");
  put(repo / "crates/broken/Cargo.toml", "[package\nname = \"broken\"\n");
  put(repo / "crates/vendored/Cargo.toml", "[package]\nname = \"vendored\"\n");
  put(repo / "tools/gen/Cargo.toml", "[package]\nname = \"gen\"\n[workspace]\nexclude = [\"fixtures\"]\n");
  put(repo / "tools/gen/fixtures/Cargo.toml", "[package]\nname = \"fixture\"\n");

  struct Case {
    std::string diff;
    std::vector<std::string> packages;
  } cases[] = {
      {"+++ b/crates/core/src/lib.rs\n+++ b/crates/app/src/main.rs\n+++ b/crates/core/Cargo.toml\n",
       {"core-lib", "app"}},
      {"--- a/crates/app/src/main.rs\n+ +++ b/crates/core/x.rs\n@@ -1 +1 @@\n", {}},
      {"+++ b/crates/app/nested/deep/file.rs\r\n", {"app"}},
      {"+++ b/crates/broken/src/lib.rs\n+++ b/README.md\n", {}},
      {"+++ b/crates/vendored/src/lib.rs\n+++ b/tools/gen/fixtures/src/lib.rs\n", {}},
      {"+++ b/tools/gen/src/main.rs\n", {"gen"}},
      {"+++ b/../outside/src/lib.rs\n+++ b//etc/passwd\n+++ b/\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorb_delegate::issue::changed_packages(repo, c.diff), c.packages) << c.diff;
  }
}

}  // namespace
