// The task harness's hot reads: `find` of a task with a 20 KB instruction and a full
// task file, the close-name search over 10,000 task folders, and `verdict` over a
// 1 GiB test output (read piece by piece; only its two ends are kept).
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter=Tbench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "pellumbrix/tbench.h"

namespace {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;

fs::path bench_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Creates the parent folders first, so callers can name a file in a task folder that does not
// exist yet; an existing file is replaced.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `artifacts` stands before the first table header because in TOML a key after a header belongs to
// that table. The raw literal keeps the quotes and the `${HOME:-/root}` text exactly as written.
constexpr std::string_view kFullTaskFile = R"(artifacts = ["/app/out", { source = "/data/report.json", service = "db" }]

[environment]
workdir = "/app"
docker_image = "example/task:1"
build_timeout_sec = 900
allow_internet = true
env = { PORT = 8080, MODE = "test", HOME_COPY = "${HOME:-/root}", RATIO = 0.5 }

[agent]
user = "agent"
network_mode = "public"

[verifier]
environment_mode = "separate"
timeout_sec = 1200.5
user = "root"
env = { CHECK = "strict", LEVEL = 3 }
collect = [{ command = "tar czf /logs/artifacts/app.tgz /app", timeout_sec = 30 }, { command = "pg_dump", service = "db" }]

[verifier.environment]
docker_image = "example/verify:1"
workdir = "/tests"
network_mode = "no-network"

[solution]
env = { HINT = "none" }
)";

void BM_TbenchFind(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static makes the folder and its files only once.
  static const fs::path tasks = [] {
    const fs::path root = bench_folder("tbench-find");
    std::string instruction;
    while (instruction.size() < 20'000) instruction += "Fix the failing build and keep every test green. ";
    write_text(root / "task" / "instruction.md", "harbor-canary 1234\n" + instruction);
    write_text(root / "task" / "task.toml", kFullTaskFile);
    return root;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(tb::find(tasks, "task"));
}
BENCHMARK(BM_TbenchFind)->Unit(benchmark::kMicrosecond);

void BM_TbenchCloseNames(benchmark::State& state) {
  static const fs::path tasks = [] {
    const fs::path root = bench_folder("tbench-close");
    // The running number keeps the names distinct although `i % 97` repeats: 100 gives
    // `task-3-build-kernel-100`. All names start with `task-`, so the name looked up below is
    // never among them and the search has to go over the whole list.
    for (int i = 0; i < 10'000; ++i) fs::create_directory(root / fmt::format("task-{}-build-kernel-{}", i % 97, i));
    return root;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(tb::find(tasks, "kernel-build-fixer"));
}
BENCHMARK(BM_TbenchCloseNames)->Unit(benchmark::kMillisecond);

// The peak of the process so far, which never falls. A difference of two readings therefore shows
// only growth beyond the earlier peak, and is zero if later work stayed under it.
long max_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Points TMPDIR at a folder for as long as it lives and then puts back what was
// there, so that the benchmarks after it make their temporary files where they would
// have without it.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& folder) {
    // Copied into a string at once, because the pointer from `getenv` may no longer be valid after
    // `setenv` changes the variable.
    if (const char* old = std::getenv("TMPDIR")) saved_ = std::string(old);
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // An empty value and an unset variable are kept apart: the first is put back as an empty
    // string, the second is removed again.
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Not copyable, since a second object would restore the variable a second time, possibly too
  // early.
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

void BM_TbenchVerdictOneGiB(benchmark::State& state) {
  const fs::path tmp = bench_folder("tbench-verdict");
  // Set before `host_path` and `verdict` are called, so both run under the same temporary folder
  // setting.
  const ScopedTmpdir scoped_tmpdir(tmp);
  const fs::path file = tb::host_path("p", "/logs/verifier") / "test-stdout.txt";
  fs::create_directories(file.parent_path());
  {
    std::string block;
    while (block.size() < (1u << 20)) block += "test_case_42 ... ok (0.003 s) \xE2\x9C\x93\n";
    // The cut to 1 MiB could split the three-byte check mark, so the loop below turns trailing
    // non-ASCII bytes into line breaks and every copy of the block stays valid UTF-8. With this
    // 34-byte line the cut falls after 16 bytes, in plain ASCII, and nothing is replaced.
    block.resize(1u << 20);
    while ((block.back() & 0xC0) == 0x80 || (block.back() & 0x80)) block.back() = '\n';
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    write_text(file.parent_path() / "reward.txt", "1\n");
  }
  // Read after the file is written, so the memory used for preparing it does not count as growth.
  const long before = max_rss_kib();
  for (auto _ : state) benchmark::DoNotOptimize(tb::verdict("p", {}));
  state.counters["max_rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
  fs::remove_all(tmp);
}
BENCHMARK(BM_TbenchVerdictOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
