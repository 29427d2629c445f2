// Output paths copied out after a run: where each lands, what a failed copy does,
// and that a path or service name cannot lead the copy outside the run's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pellumbrix/tbench.h"
#include "support/temp_dir.h"
#include "tbench_fake_docker.h"

namespace tbench_artifacts_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;

// Every service runs as "c-{service}"; copying a path with "missing" in it fails.
constexpr std::string_view kEngine = R"(args="$*"
case "$args" in
  "ps --filter "*"service="*) svc=${args##*service=}; svc=${svc%% *}; echo "c-$svc" ;;
  "cp "*missing*) echo "no such path"; exit 1 ;;
esac
)";

TEST(TbenchArtifacts, CopiesIntoTheRunFolderAndLeavesOutEscapes) {
  tbench_test::FakeDocker fake{kEngine};
  test_support::TempDir run;
  // The folder does not exist yet: the copy has to make it, which the last check of this test
  // confirms.
  const fs::path destination = run / "artifacts";
  tb::Task task;
  task.name = "t";
  // Of these eight, three are copied, "/missing" is tried and fails, and four are never tried: the
  // path that climbs with "..", and the services "../up", ".." and "". Hence "saved 3 of 8", with
  // the left-out ones in the total.
  task.artifacts = {{"/app/out/", "main"}, {"/data", "web"}, {"/missing", "main"}, {"/app/../../escape", "main"},
                    {"/x", "../up"},       {"/x", ".."},     {"/x", ""},           {"/./ok/.//file", "main"}};
  std::vector<std::string> said;
  const auto saved = tb::save_artifacts(task, "run-1", destination,
                                        [&](std::string_view line) { said.emplace_back(line); });
  EXPECT_EQ(saved, (std::vector<std::string>{"/app/out", "/data", "/./ok/.//file"}));
  EXPECT_EQ(said, std::vector<std::string>{"saved 3 of 8 output paths to " + destination.string()});
  std::vector<std::string> copies;
  for (const auto& line : tbench_test::joined(fake.calls())) {
    // The engine is also asked for each service's container with `ps`, so the copies are picked
    // out of the recorded calls.
    if (line.starts_with("cp ")) copies.push_back(line);
  }
  // Paths of `main` land directly in the folder, those of another service below its name, as in
  // "web/data". The source keeps its "." and doubled slash as written, while the target is tidied
  // to "ok/file".
  EXPECT_EQ(copies, (std::vector<std::string>{
                        "cp c-main:/app/out " + (destination / "app/out").string(),
                        "cp c-web:/data " + (destination / "web/data").string(),
                        "cp c-main:/missing " + (destination / "missing").string(),
                        "cp c-main:/./ok/.//file " + (destination / "ok/file").string(),
                    }));
  EXPECT_TRUE(fs::is_directory(destination));
}

TEST(TbenchArtifacts, NoArtifactsStillSaysSo) {
  tbench_test::FakeDocker fake{kEngine};
  test_support::TempDir run;
  std::vector<std::string> said;
  // The summary line is said even with nothing to copy, so a reader can tell an empty list from a
  // step that did not run.
  const auto saved = tb::save_artifacts(tb::Task{}, "run-1", run / "a",
                                        [&](std::string_view line) { said.emplace_back(line); });
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(said, std::vector<std::string>{"saved 0 of 0 output paths to " + (run / "a").string()});
}

}  // namespace tbench_artifacts_test
