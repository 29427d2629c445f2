// An agent's start behind the run's sandbox on Linux: /bin/true wrapped as a
// Claude Code run with its workspace is started and run to its end, timed beside a
// plain start of /bin/true under the same load ("bin_true_ms"); "over_bin_true_ms"
// is what the sandbox adds to each start of an agent's program. Medians are the
// repetitions' medians. Needs bubblewrap that can make its namespaces here.
//
// The same with the wall laid out and prepared at each start, in a home like a
// person's who works with Claude Code ("BM_AgentWrapAndStartInTheWall").
//
// And what an agent's start in a linked worktree pays for the workspace's Git, and
// the laying out of a run's sandbox for a large home: a private folder of 20,000
// files inside the home given whole, 2,000 more places the run gives, the agent's
// caches and toolchains; and for a home whose `~/.kube` holds 20,000 cached files,
// which the walk of a private folder for its links lists. The target: milliseconds,
// never seconds (it is done once per agent start, before bubblewrap runs).
//
//   scripts/build bench && HOME=$(mktemp -d) build-bench/bench/pellumbrix_bench --benchmark_filter=Wall
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_folder.h"
#include "beside_true.h"
#include "platform/process.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"

namespace {

namespace fs = std::filesystem;
namespace wall = quorb_boundary::wall;

bool run_to_end(platform::process::Command command) {
  auto child = platform::process::spawn(command);
  if (!child) return false;
  platform::process::Wait how;
  if (!child->wait(how)) return false;
  auto status = child->reap();
  return status && status->success();
}

// Runs a program the wall wrapped to its end, started as the run starts it.
bool run_wrapped(const quorb_boundary::source::Wrapped& wrapped) {
  platform::process::Command command(wrapped.program.string());
  command.args(wrapped.leading);
  if (wrapped.guarded) command.new_session();
  if (wrapped.notice) command.confirm_start(*wrapped.notice);
  return run_to_end(std::move(command));
}

void BM_AgentStartInTheWall(benchmark::State& state) {
  quorb_boundary::source::use_entry(PELLUMBRIX_BIN);
  const bench_support::Folder workspace("wall-bench");
  auto own = wall::Folder::make(fs::temp_directory_path());
  if (!own) {
    state.SkipWithError("the run's own folder could not be made");
    return;
  }
  wall::Reach reach;
  reach.allowed.push_back({workspace.path(), true});
  reach.workspace = workspace.path();
  reach.agent = quorb_boundary::privacy::Agent::claude;
  reach.own = own->path();
  auto wrapped = wall::wrap("/bin/true", reach, nullptr);
  if (!wrapped) {
    state.SkipWithError("bubblewrap cannot confine a program here");
    return;
  }
  state.counters["mounts"] = wrapped->plan ? static_cast<double>(wrapped->plan->mounts.size()) : 0.0;
  bench_support::time_beside_true(
      state, [] { return run_to_end(platform::process::Command("/bin/true")); }, [&] { return run_wrapped(*wrapped); });
}
BENCHMARK(BM_AgentStartInTheWall)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// A home as a person who works with Claude Code has it: its login and settings, a
// memory file and commands, session state, Claude Code's configuration file, tools
// installed with pipx in `~/.local/bin` and the caches of npm and Cargo.
void wall_bench_person_home(const fs::path& home) {
  const auto write = [](const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  write(home / ".claude/.credentials.json", R"({"claudeAiOauth": {"accessToken": "a", "subscriptionType": "max"}})");
  write(home / ".claude/settings.json", R"({"theme": "dark"})");
  write(home / ".claude/CLAUDE.md", "Be brief.\n");
  for (const char* command : {"fix.md", "review.md", "ship.md"}) write(home / ".claude/commands" / command, "Do it.\n");
  for (const char* state : {"projects/p/s.jsonl", "todos/t.json", "statsig/s.json"})
    write(home / ".claude" / state, "{}");
  write(home / ".claude.json", R"({"numStartups": 3, "projects": {}})");
  for (const char* tool : {"black", "ruff", "poetry"}) {
    const fs::path venv = home / ".local/share/pipx/venvs" / tool;
    write(venv / "bin" / tool, "#!/bin/sh\n");
    write(venv / "pyvenv.cfg", "home = /usr/bin\n");
    std::error_code ignored;
    fs::create_symlink(venv / "bin" / tool, home / ".local/bin" / tool, ignored);
  }
  write(home / ".npm/_cacache/index", "x");
  write(home / ".cargo/bin/cargo", "#!/bin/sh\n");
}

// An agent's start as the run makes it: the wall laid out and prepared (the copies
// of its configuration and login made from what it kept, its plan written) and the
// program started, for Claude Code in the home above, as each start of an agent's
// program pays it.
void BM_AgentWrapAndStartInTheWall(benchmark::State& state) {
  quorb_boundary::source::use_entry(PELLUMBRIX_BIN);
  const bench_support::Folder folder("wall-start");
  const fs::path home = folder.path() / "home";
  const fs::path workspace = home / "project";
  fs::create_directories(workspace);
  wall_bench_person_home(home);
  auto own = wall::Folder::make(folder.path());
  if (!own) {
    state.SkipWithError("the run's own folder could not be made");
    return;
  }
  wall::Scene scene;
  scene.homes = {home};
  scene.caches = home / ".velquarine/agent-caches";
  scene.logins = home / ".velquarine/agent-logins";
  wall::Reach reach;
  reach.allowed.push_back({workspace, true});
  reach.workspace = workspace;
  reach.agent = quorb_boundary::privacy::Agent::claude;
  reach.environment = {{"PATH", (home / ".local/bin").string() + ":/usr/bin:/bin"}};
  reach.own = own->path();
  const auto& system = quorb_boundary::source::this_computer();
  if (!wall::wrap_in(scene, "/bin/true", reach, nullptr, system)) {
    state.SkipWithError("bubblewrap cannot confine a program here");
    return;
  }
  bench_support::time_beside_true(
      state, [] { return run_to_end(platform::process::Command("/bin/true")); },
      [&] {
        auto wrapped = wall::wrap_in(scene, "/bin/true", reach, nullptr, system);
        return wrapped && run_wrapped(*wrapped);
      });
}
BENCHMARK(BM_AgentWrapAndStartInTheWall)
    ->Iterations(50)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_WallLayoutOfALargeHome(benchmark::State& state) {
  const bench_support::Folder folder("wall-layout");
  const fs::path home = folder.path() / "home";
  fs::create_directories(home / ".docker");
  for (int i = 0; i < 20'000; ++i) {
    const int fd = ::open((home / ".docker" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  wall::Scene scene;
  scene.homes = {home};
  scene.temporary = {};
  scene.caches = folder.path() / "caches";
  wall::Reach reach;
  reach.agent = quorb_boundary::privacy::Agent::codex;
  reach.allowed.push_back({home, true});
  for (int i = 0; i < 2'000; ++i) {
    const fs::path place = folder.path() / "places" / std::to_string(i);
    fs::create_directories(place);
    reach.allowed.push_back({place, false});
  }
  reach.environment = {{"PATH", (home / ".local/bin").string() + ":/usr/bin:/bin"}};
  reach.layers = {folder.path() / "layer"};
  reach.own = folder.path() / "own";
  std::size_t mounts = 0;
  for (auto _ : state) {
    const wall::Layout placed = wall::layout(scene, reach);
    mounts = placed.mounts.size();
    benchmark::DoNotOptimize(mounts);
  }
  state.counters["mounts"] = static_cast<double>(mounts);
}
BENCHMARK(BM_WallLayoutOfALargeHome)->Unit(benchmark::kMillisecond);

// The laying out for a home whose `~/.kube` holds 20,000 cached files beside its links:
// the private folder's walk for its links lists them all, counting only its links
// and folders.
void BM_WallLayoutOfAFullPrivateFolder(benchmark::State& state) {
  const bench_support::Folder folder("wall-private");
  const fs::path home = folder.path() / "home";
  fs::create_directories(home / ".kube/http-cache");
  fs::create_directories(home / ".kube/clusters/prod");
  for (int i = 0; i < 20'000; ++i) {
    const int fd = ::open((home / ".kube/http-cache" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                          0600);
    if (fd >= 0) ::close(fd);
  }
  std::error_code ignored;
  fs::create_symlink(folder.path() / "kubeconfig", home / ".kube/clusters/prod/config", ignored);
  wall::Scene scene;
  scene.homes = {home};
  scene.temporary = {};
  wall::Reach reach;
  reach.agent = quorb_boundary::privacy::Agent::codex;
  reach.environment = {{"PATH", "/usr/bin:/bin"}};
  reach.layers = {folder.path() / "layer"};
  reach.own = folder.path() / "own";
  std::size_t mounts = 0;
  for (auto _ : state) {
    const wall::Layout placed = wall::layout(scene, reach);
    mounts = placed.mounts.size();
    benchmark::DoNotOptimize(mounts);
  }
  state.counters["mounts"] = static_cast<double>(mounts);
}
BENCHMARK(BM_WallLayoutOfAFullPrivateFolder)->Unit(benchmark::kMillisecond);


// A shell line in `folder`, with git's identity and no configuration of this
// computer's.
platform::process::Command shell_in(const fs::path& folder, const std::string& line) {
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
  return command;
}

// What an agent's start in a linked worktree pays for its Git: the wall wrapped for
// a program whose workspace is a linked worktree of a repository of 5,000 files and
// 300 branches with their reflogs and packed refs, from a run's fresh folder to the
// wrapped command (the wall's own folder made, its Git places laid out, the mounts
// planned), the folder dropped again after each.
void BM_WallGitOfALinkedWorktree(benchmark::State& state) {
  quorb_boundary::source::use_entry(PELLUMBRIX_BIN);
  const bench_support::Folder folder("wall-git-bench");
  const fs::path repository = folder.path() / "repository";
  fs::create_directories(repository);
  const bool made = run_to_end(shell_in(
      repository,
      "git init -q -b main && mkdir -p src && i=0; while [ $i -lt 5000 ]; do echo $i > src/f$i; i=$((i+1)); done; "
      "git add -A && git commit -q -m first && i=0; while [ $i -lt 300 ]; do git branch b$i; i=$((i+1)); done; "
      "git pack-refs --all && git worktree add -q -b task ../task"));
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
