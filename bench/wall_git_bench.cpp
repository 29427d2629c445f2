// What an agent's start in a linked worktree pays for its Git: the run's sandbox
// wrapped for a program whose workspace is a linked worktree of a repository of
// 5,000 files, 300 branches with their reflogs and packed refs, timed from a run's
// fresh folder to the wrapped command (the wall's own folder made, its Git places
// laid out, the mounts planned), the folder dropped again after each. Run on main
// and on a change to compare what the sandbox's part for the workspace's Git costs.
//
//   scripts/build bench && HOME=$(mktemp -d) build-bench/bench/pellumbrix_bench --benchmark_filter=WallGit
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "platform/process.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"

namespace {

namespace fs = std::filesystem;
namespace wall = quorb_boundary::wall;

// Runs a shell line in `folder` to its end; whether it succeeded.
bool wall_git_bench_sh(const fs::path& folder, const std::string& line) {
  platform::process::Command command("/bin/sh");
  command.args(std::vector<std::string>{"-c", line})
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", folder.string())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_AUTHOR_NAME", "B")
      .env("GIT_AUTHOR_EMAIL", "b@example.invalid")
      .env("GIT_COMMITTER_NAME", "B")
      .env("GIT_COMMITTER_EMAIL", "b@example.invalid")
      .current_dir(folder);
  auto child = platform::process::spawn(command);
  if (!child) return false;
  platform::process::Wait how;
  if (!child->wait(how)) return false;
  auto status = child->reap();
  return status && status->success();
}

void BM_WallGitOfALinkedWorktree(benchmark::State& state) {
  quorb_boundary::source::use_entry(PELLUMBRIX_BIN);
  const bench_support::Folder folder("wall-git-bench");
  const fs::path repository = folder.path() / "repository";
  fs::create_directories(repository);
  const bool made = wall_git_bench_sh(
      repository,
      "git init -q -b main && mkdir -p src && i=0; while [ $i -lt 5000 ]; do echo $i > src/f$i; i=$((i+1)); done; "
      "git add -A && git commit -q -m first && i=0; while [ $i -lt 300 ]; do git branch b$i; i=$((i+1)); done; "
      "git pack-refs --all && git worktree add -q -b task ../task");
  if (!made) {
    state.SkipWithError("the repository could not be made");
    return;
  }
  auto guard = quorb_boundary::source::Guard::for_worktree(folder.path() / "task");
  if (!guard || !*guard) {
    state.SkipWithError("the worktree has no guard");
    return;
  }
  wall::Reach reach;
  reach.allowed.push_back({folder.path() / "task", true});
  reach.workspace = folder.path() / "task";
  reach.agent = quorb_boundary::privacy::Agent::codex;
  std::size_t words = 0;
  for (auto _ : state) {
    auto own = wall::Folder::make(folder.path());
    if (!own) {
      state.SkipWithError("the run's own folder could not be made");
      return;
    }
    reach.own = own->path();
    auto wrapped = wall::wrap("/bin/true", reach, &**guard);
    if (!wrapped) {
      state.SkipWithError("bubblewrap cannot confine a program here");
      return;
    }
    words = wrapped->leading.size();
    benchmark::DoNotOptimize(words);
  }
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_WallGitOfALinkedWorktree)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
