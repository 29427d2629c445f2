// The hook program as agents run it, once per tool call: a process start to its
// answer, through the command floors and through a hook bridge, against a trivial
// C program (/bin/true) and against the same mode in the full engine; calls that
// reach the bridge from a shell loop, as they are and inside an agent's sandbox,
// against the same loop of /bin/true. Then the
// snapshot walk: 100,000 files of 4 KiB with remembered digests, and a first walk
// of 1 GiB of files in the page cache. Medians are the repetitions' medians.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "beside_true.h"
#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/snapshot.h"
#include "quorb_boundary/snapshot/observe.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/floors.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view hook_payload =
    R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}})";

// Starts `program` with the payload on standard input and reads its answer to the end.
bool answer_once(const std::string& program, bool hook_mode, const std::string& socket) {
  platform::process::Command command(program);
  if (hook_mode) command.arg("quorb-hook");
  if (!socket.empty()) command.env("QUORB_HOOK_SOCKET", socket);
  command.standard_input(platform::process::Stdio::Pipe).standard_output(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  if (!child) return false;
  std::string_view input = hook_payload;
  std::string answer;
  platform::process::Wait how;
  how.stdout_end = true;
  how.input = &input;
  how.on_stdout = [&answer](std::string_view chunk) { answer.append(chunk); };
  if (!child->wait(how)) return false;
  auto status = child->reap();
  return status && status->success() && (!hook_mode || answer.find("deny") != std::string::npos);
}

void run_answers(benchmark::State& state, const std::string& program, bool hook_mode, const std::string& socket) {
  for (auto _ : state) {
    if (!answer_once(program, hook_mode, socket)) {
      state.SkipWithError("the program gave no answer");
      break;
    }
  }
}

// The hook program's answers timed beside /bin/true: what it adds to a process
// start ("over_bin_true_ms").
void run_answers_beside_true(benchmark::State& state, const std::string& program, const std::string& socket) {
  bench_support::time_beside_true(
      state, [] { return answer_once("/bin/true", false, ""); }, [&] { return answer_once(program, true, socket); });
}

std::string engine_program() { return (fs::path(PELLUMBRIX_BIN).parent_path() / "pellumbrix-engine").string(); }

void BM_TrivialProgram(benchmark::State& state) { run_answers(state, "/bin/true", false, ""); }
BENCHMARK(BM_TrivialProgram)->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HookProgramFloors(benchmark::State& state) { run_answers_beside_true(state, PELLUMBRIX_BIN, ""); }
BENCHMARK(BM_HookProgramFloors)->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_HookProgramBridge(benchmark::State& state) {
  auto runner =
      quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::floors::held_registry(std::nullopt), 4000, 32000).runner();
  auto host = quorb_sdk::bridge::Host::start(runner);
  if (!host) {
    state.SkipWithError(host.error().message().c_str());
    return;
  }
  run_answers_beside_true(state, PELLUMBRIX_BIN, host->path().string());
}
BENCHMARK(BM_HookProgramBridge)->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// The bridge's own share: one request from this process to a host in it.
void BM_BridgeAskInProcess(benchmark::State& state) {
  auto runner =
      quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::floors::held_registry(std::nullopt), 4000, 32000).runner();
  auto host = quorb_sdk::bridge::Host::start(runner);
  if (!host) {
    state.SkipWithError(host.error().message().c_str());
    return;
  }
  const auto payload = nlohmann::ordered_json::parse(hook_payload);
  for (auto _ : state) {
    auto asked = quorb_sdk::bridge::ask(host->path().string(), quorb_sdk::bridge::HookFormat::Claude, payload,
                                        std::chrono::seconds(60));
    if (!asked || !asked->has_value()) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_BridgeAskInProcess)->Iterations(200)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A harmless call: the floors let it through to the bridge, whose floors answer null.
constexpr std::string_view passing_payload =
    R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status"}})";

// Runs a shell loop of `count` calls of `program` with the harmless call on standard
// input, as it is or (`sandboxed`) under bubblewrap as an agent's sandbox wraps it:
// no capability, PID and IPC namespaces of its own, the root as it is and the
// bridge's socket folder read-only. Gives the processor time of the loop's calls
// in milliseconds (user and system, as the shell's `times` counts its children),
// or none unless every call ended well and printed nothing (a call the bridge could
// not answer prints its reason).
std::optional<double> loop_of_calls(const std::string& program, const fs::path& socket, bool sandboxed, int count) {
  const std::string script = "for i in $(seq " + std::to_string(count) +
                             "); do printf '%s' \"$PAYLOAD\" | \"$PROGRAM\" quorb-hook || exit 1; done; times";
  const fs::path bwrap = quorb_boundary::boundary::default_program();
  platform::process::Command command(sandboxed ? bwrap.string() : "/bin/sh");
  if (sandboxed) {
    quorb_boundary::plan::Plan plan;
    plan.user_namespace = quorb_boundary::boundary::in_user_namespace(bwrap);
    plan.root = quorb_boundary::plan::Root::writable;
    plan.mounts = {{quorb_boundary::plan::Mount::How::keep_read_only, socket.parent_path()}};
    command.args(quorb_boundary::plan::arguments(plan)).arg("/bin/sh");
  }
  command.arg("-c").arg(script);
  command.env("PATH", "/usr/bin:/bin")
      .env("PAYLOAD", std::string(passing_payload))
      .env("PROGRAM", program)
      .env("QUORB_HOOK_SOCKET", socket.string());
  command.standard_output(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  if (!child) return std::nullopt;
  std::string printed;
  platform::process::Wait how;
  how.stdout_end = true;
  how.on_stdout = [&printed](std::string_view chunk) { printed.append(chunk); };
  if (!child->wait(how)) return std::nullopt;
  auto status = child->reap();
  if (!status || !status->success()) return std::nullopt;
  // Only `times` printed: the shell's own times, then its children's.
  int shell_user_m = 0, shell_system_m = 0, user_m = 0, system_m = 0;
  double shell_user_s = 0, shell_system_s = 0, user_s = 0, system_s = 0;
  int read_end = 0;
  if (std::sscanf(printed.c_str(), "%dm%lfs %dm%lfs\n%dm%lfs %dm%lfs\n%n", &shell_user_m, &shell_user_s,
                  &shell_system_m, &shell_system_s, &user_m, &user_s, &system_m, &system_s, &read_end) != 8 ||
      static_cast<std::size_t>(read_end) != printed.size()) {
    return std::nullopt;
  }
  return (user_m * 60 + user_s + system_m * 60 + system_s) * 1e3;
}

// The hook program's calls that reach the bridge, 50 to a shell loop, beside the
// same loop of /bin/true: argument 0 runs the loop here (the bridge's server is an
// ancestor of each call), 1 in an agent's sandbox (the server is not visible from
// the sandbox's PID namespace, so each call checks the socket's folder and connects
// again through it). The iteration time is the program's per call; "bin_true_ms"
// the trivial program's and "over_bin_true_ms" what the hook program adds;
// "over_bin_true_cpu_ms" the processor time it adds per call (the host's thread not
// counted), which a loaded machine moves far less.
void BM_HookProgramBridgeCalls(benchmark::State& state) {
  const bool sandboxed = state.range(0) == 1;
  if (sandboxed) {
    const fs::path bwrap = quorb_boundary::boundary::default_program();
    if (auto usable = quorb_boundary::boundary::probe(bwrap); !usable) {
      state.SkipWithError(("bubblewrap cannot make the sandbox here: " + usable.error()).c_str());
      return;
    }
  }
  auto runner =
      quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::floors::held_registry(std::nullopt), 4000, 32000).runner();
  auto host = quorb_sdk::bridge::Host::start(runner);
  if (!host) {
    state.SkipWithError(host.error().message().c_str());
    return;
  }
  constexpr int calls = 50;
  using Clock = std::chrono::steady_clock;
  Clock::duration trivial{};
  Clock::duration own{};
  double trivial_cpu_ms = 0;
  double own_cpu_ms = 0;
  for (auto _ : state) {
    const auto before = Clock::now();
    const std::optional<double> ran_true = loop_of_calls("/bin/true", host->path(), sandboxed, calls);
    const auto between = Clock::now();
    const std::optional<double> answered = loop_of_calls(PELLUMBRIX_BIN, host->path(), sandboxed, calls);
    const auto after = Clock::now();
    if (!ran_true || !answered) {
      state.SkipWithError("a call was not answered by the bridge");
      break;
    }
    trivial += between - before;
    own += after - between;
    trivial_cpu_ms += *ran_true;
    own_cpu_ms += *answered;
    state.SetIterationTime(std::chrono::duration<double>(after - between).count() / calls);
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * calls;
  const double trivial_ms = std::chrono::duration<double, std::milli>(trivial).count() / n;
  state.counters["bin_true_ms"] = trivial_ms;
  state.counters["over_bin_true_ms"] = std::chrono::duration<double, std::milli>(own).count() / n - trivial_ms;
  state.counters["over_bin_true_cpu_ms"] = (own_cpu_ms - trivial_cpu_ms) / n;
}
BENCHMARK(BM_HookProgramBridgeCalls)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_HookProgramInTheEngine(benchmark::State& state) { run_answers_beside_true(state, engine_program(), ""); }
BENCHMARK(BM_HookProgramInTheEngine)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// A folder of `count` files of `size` bytes, removed at the end of the process.
class Files {
 public:
  Files(std::size_t count, std::size_t size) {
    std::string pattern = (fs::temp_directory_path() / "pellumbrix-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    const std::string content(size, 'q');
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path folder = root_ / std::to_string(i / 1000);
      if (i % 1000 == 0) fs::create_directories(folder);
      const int fd = ::open((folder / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      std::string numbered = content;
      numbered.replace(0, std::min(size, std::to_string(i).size()), std::to_string(i));
      (void)!::write(fd, numbered.data(), numbered.size());
      ::close(fd);
    }
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_SnapshotRememberedDigests(benchmark::State& state) {
  static const Files files(100'000, 4096);
  quorb_boundary::snapshot::observe::Seams later;  // the files are settled: remember their digests
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::minutes(1); };
  quorb_boundary::snapshot::observe::walk(files.root(), quorb_boundary::snapshot::entry_limit,
                                          quorb_boundary::snapshot::byte_limit, later);
  for (auto _ : state) {
    auto snapshot = quorb_boundary::snapshot::Snapshot::observe(files.root());
    if (!snapshot.faults.empty()) state.SkipWithError(snapshot.faults.front().display().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000);
}
BENCHMARK(BM_SnapshotRememberedDigests)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotFirstWalk(benchmark::State& state) {
  static const Files files(256, 4u << 20);                                                            // 1 GiB
  quorb_boundary::snapshot::observe::walk(files.root(), 1000, quorb_boundary::snapshot::byte_limit);  // into the cache
  for (auto _ : state) {
    quorb_boundary::snapshot::observe::forget();
    auto snapshot = quorb_boundary::snapshot::Snapshot::observe(files.root());
    if (!snapshot.faults.empty()) state.SkipWithError(snapshot.faults.front().display().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256ll << 22));
}
BENCHMARK(BM_SnapshotFirstWalk)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
