// Quorb on this computer at its bounds: a pending-book rule that changes nothing on
// a book of 32 entries near 1 MB (read, checked, compared, not written), the same
// right after another writer changed the book (read and checked afresh), and the
// launch diagnostics over 500 launch files of which one is 200 MB (sparse; its
// lines are read from the end), and the saved native session looked up in a 64 MiB
// trajectory log.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=QuorbLocal
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "bench_folder.h"
#include "quorb/runs/runner.h"
#include "quorb/task/pending.h"

namespace {

namespace fs = std::filesystem;
namespace local_pending = quorb::task::pending;

struct LocalBenchFolder : bench_support::Folder {
  LocalBenchFolder() : Folder("quorb-local-bench") {}
};

const route_contract::pending::Scope kBenchScope{"local", "t1", 1, 1};
const route_contract::pending::Authority kBenchAuthority{"intent", "grant", "/work/checkout", "target"};

// A started book of 32 open approvals of 30 kB inputs each, near 1 MB.
fs::path local_bench_book(const LocalBenchFolder& folder) {
  auto dir = *local_pending::directory(folder.path(), "t1");
  (void)local_pending::update<void>(dir,
                                    [](auto& b) { return local_pending::start_rule(b, kBenchScope, kBenchAuthority); });
  const std::uint64_t now = 1'700'000'000;
  for (int i = 0; i < 32; ++i) {
    route_contract::pending::Request r;
    r.schema = std::string(local_pending::request_schema);
    r.scope = kBenchScope;
    r.authority = kBenchAuthority;
    r.native_call = "call-" + std::to_string(i);
    r.tool = "Bash";
    r.input = nlohmann::ordered_json{{"command", std::string(30'000, 'c')}};
    r.prompt = route_contract::pending::Prompt{"build", "", route_contract::pending::Risk::Low};
    r.form = route_contract::pending::Form{route_contract::pending::Form::Approval{}};
    r.expires_at = now + 120;
    r.seal();
    (void)local_pending::update<route_contract::pending::Request>(
        dir, [&](auto& b) { return local_pending::admit_rule(b, kBenchScope, kBenchAuthority, r, now); });
  }
  return dir;
}

void QuorbLocalPendingRuleNoChange(benchmark::State& state) {
  LocalBenchFolder folder;
  const fs::path dir = local_bench_book(folder);
  state.counters["book_bytes"] = static_cast<double>(fs::file_size(dir / "book.json"));
  for (auto _ : state) {
    auto active = local_pending::update<bool>(
        dir, [](auto& b) { return local_pending::active_rule(b, kBenchScope, kBenchAuthority); });
    if (!active || !*active) state.SkipWithError("the rule failed");
  }
}
BENCHMARK(QuorbLocalPendingRuleNoChange)->Unit(benchmark::kMillisecond);

// The same rule on a book another writer has just changed: read, parsed and every
// request's seal checked afresh.
void QuorbLocalPendingRuleAfterAChange(benchmark::State& state) {
  LocalBenchFolder folder;
  const fs::path dir = local_bench_book(folder);
  auto bump = [](auto& b) -> quorb::task::Result<void> {
    ++b->snapshot.revision;
    return {};
  };
  for (auto _ : state) {
    state.PauseTiming();
    (void)local_pending::update<void>(dir, bump);
    state.ResumeTiming();
    auto active = local_pending::update<bool>(
        dir, [](auto& b) { return local_pending::active_rule(b, kBenchScope, kBenchAuthority); });
    if (!active || !*active) state.SkipWithError("the rule failed");
  }
}
BENCHMARK(QuorbLocalPendingRuleAfterAChange)->Unit(benchmark::kMillisecond);

void QuorbLocalUnadmitted(benchmark::State& state) {
  LocalBenchFolder folder;
  const std::string progress = "{\"progress\":\"admitting\"}\n";
  for (int i = 0; i < 499; ++i) {
    const fs::path file = folder.path() / ("repository-launch-t1-" + std::to_string(i) + ".jsonl");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::write(fd, progress.data(), progress.size());
    ::close(fd);
  }
  const fs::path big = folder.path() / "repository-launch-t1-big.jsonl";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)!::ftruncate(fd, 200LL * 1024 * 1024);
  const std::string tail = "\n" + progress + "{\"error\":\"the store is locked\"}\n" + progress;
  (void)!::pwrite(fd, tail.data(), tail.size(), 200LL * 1024 * 1024);
  ::close(fd);
  for (auto _ : state) {
    auto why = quorb::task::local::unadmitted(folder.path(), "t1", 1, 2);
    if (!why) state.SkipWithError("no reason found");
  }
}
BENCHMARK(QuorbLocalUnadmitted)->Unit(benchmark::kMillisecond);

void QuorbLocalNativeSession(benchmark::State& state) {
  LocalBenchFolder folder;
  const fs::path log = folder.path() / "t1.1.atif.jsonl";
  {
    std::string step = R"({"record":"step","step":{"source":"agent","message":")" + std::string(4000, 'x') + "\"}}\n";
    std::string native_line =
        R"({"record":"step","step":{"source":"system","extensions":{"quorb_native_session":{"schema":"x"}}}})"
        "\n";
    std::string text;
    text.reserve(64 * 1024 * 1024);
    std::size_t n = 0;
    while (text.size() + step.size() + native_line.size() < 64 * 1024 * 1024) {
      text += step;
      if (++n % 1000 == 0) text += native_line;
    }
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  quorb::task::Task task;
  task.task_id = "t1";
  task.run.emplace();
  task.run->admission.trace_file = "t1.1.atif.jsonl";
  state.counters["log_bytes"] = static_cast<double>(fs::file_size(log));
  for (auto _ : state) {
    auto native = quorb::task::local::Local::native_session(folder.path(), "t1", task);
    benchmark::DoNotOptimize(native);
  }
}
BENCHMARK(QuorbLocalNativeSession)->Unit(benchmark::kMillisecond);

}  // namespace
