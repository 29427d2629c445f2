// The issue gate's readers at scale:
//   changed_packages, 20,000 files over 500 packages    under 100 ms (each manifest read once)
//   failure, failing_names, ran_test over 1 MiB of output under 10 ms
//   the diff readers over a 10 MB zero-context diff       under 150 ms (no figure or link)
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=IssueGate
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_folder.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/issue/confined.h"

namespace {

namespace fs = std::filesystem;
namespace issue = quorb_delegate::issue;

// An output stream does not create missing folders, so the parents are made first. The temporary
// stream closes at the end of its statement, which leaves the text written out before a benchmark
// reads the file.
void gate_bench_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void IssueGateChangedPackages(benchmark::State& state) {
  const bench_support::Folder folder("issue-gate-packages");
  const fs::path root = folder.path();
  // The members pattern covers all 500 crates while the exclude entry names one of them, so the
  // input holds both rules.
  gate_bench_write(root / "Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\nexclude = [\"crates/p7\"]\n");
  std::string diff;
  for (int p = 0; p < 500; ++p) {
    const std::string crate = "crates/p" + std::to_string(p);
    gate_bench_write(root / crate / "Cargo.toml",
                     "[package]\nname = \"p" + std::to_string(p) + "\"\nversion = \"0.1.0\"\n");
    // 500 crates of 40 files give the 20,000 paths. The remainder by 8 spreads each crate's files
    // over m0 to m7, five in each: file 39 becomes src/m7/f39.rs. Only the manifests exist on
    // disk; the sources are just named in the diff.
    for (int f = 0; f < 40; ++f)
      diff += "+++ b/" + crate + "/src/m" + std::to_string(f % 8) + "/f" + std::to_string(f) + ".rs\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(issue::changed_packages(root, diff));
}
BENCHMARK(IssueGateChangedPackages)->Unit(benchmark::kMillisecond);

void IssueGateCargoOutput(benchmark::State& state) {
  supervise::Ended ended;
  ended.ending = supervise::Ending::exited(101);
  while (ended.out.text.size() < (1u << 20)) {
    // The size before the append numbers the case, and as the text only grows, no case name
    // repeats.
    ended.out.text += "test module::case_" + std::to_string(ended.out.text.size()) + " ... ok\n";
    // Failures fall where the length divides by 7. The text grows through 27, 55, 83 and 111 bytes
    // to 140, so the first failure follows the fifth passing line. The failing name is the same
    // each time, which gives the readers repeats.
    if (ended.out.text.size() % 7 == 0) ended.out.text += "test broken ... FAILED\nthread 'broken' panicked\n";
  }
  ended.out.text += "test result: FAILED. 9 passed; 1 failed\n";
  // The three readers share one iteration, so the reported time is their sum.
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorb_delegate::issue::confined::failure("p", ended));
    benchmark::DoNotOptimize(quorb_delegate::issue::confined::failing_names(ended));
    benchmark::DoNotOptimize(quorb_delegate::issue::confined::ran_test(ended));
  }
}
BENCHMARK(IssueGateCargoOutput)->Unit(benchmark::kMillisecond);

void IssueGateDiffReaders(benchmark::State& state) {
  const bench_support::Folder folder("issue-gate-diff");
  std::string diff;
  for (int h = 0; diff.size() < 10'000'000; ++h) {
    // Each round adds a file header and one hunk of three added lines. Round 51 writes page1.md
    // with "@@ -51 +51,3 @@", so digits stand in the headers while the added prose has none.
    diff += "+++ b/docs/page" + std::to_string(h % 50) + ".md\n@@ -" + std::to_string(h) + " +" + std::to_string(h) +
            ",3 @@\n+Plain prose without any number in it at all, line one\n+and `code spans` kept apart\n"
            "+and a third line of words\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(issue::unsourced_figures(folder.path(), diff));
    benchmark::DoNotOptimize(issue::broken_links(folder.path(), diff));
    benchmark::DoNotOptimize(issue::edited_lines(diff));
    benchmark::DoNotOptimize(issue::grown_lists(folder.path(), diff));
  }
}
BENCHMARK(IssueGateDiffReaders)->Unit(benchmark::kMillisecond);

}  // namespace
