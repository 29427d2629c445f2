// An agent's start behind the run's sandbox on Linux: /bin/true wrapped as a
// Claude Code run with its workspace is started and run to its end, timed beside a
// plain start of /bin/true under the same load ("bin_true_ms"); "over_bin_true_ms"
// is what the sandbox adds to each start of an agent's program. Medians are the
// repetitions' medians. Needs bubblewrap that can make its namespaces here.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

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
  bench_support::time_beside_true(
      state, [] { return run_to_end(platform::process::Command("/bin/true")); },
      [&] {
        platform::process::Command command(wrapped->program.string());
        command.args(wrapped->leading);
        if (wrapped->guarded) command.new_session();
        if (wrapped->notice) command.confirm_start(*wrapped->notice);
        return run_to_end(std::move(command));
      });
}
BENCHMARK(BM_AgentStartInTheWall)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
