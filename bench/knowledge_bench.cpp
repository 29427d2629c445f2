// A knowledge base of 10,000 entries of realistic length (the seed entries, each
// copied under new ids, about 3 KB apiece): reading and loading it, word ranking
// over it with the index built once, cosine ranking of 10,000 cached vectors of
// 1,536 floats, and `pellumbrix kb search --lexical` over it as a process, end to
// end.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Knowledge
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "knowledge/knowledge.h"
#include "knowledge/search.h"
#include "platform/process.h"
#include "xp_ledger/entry.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t base_size = 10'000;

// The generated base, made once for every benchmark and removed at exit.
struct GeneratedBase {
  fs::path dir;
  std::size_t bytes = 0;

  // Writes base_size files by cycling through the seeds. A setup failure in mkdtemp aborts the
  // program, since no benchmark could use a missing folder.
  GeneratedBase() {
    std::string pattern = (fs::temp_directory_path() / "pellumbrix-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    const auto seeds = knowledge::seeds();
    for (std::size_t i = 0; i < base_size; ++i) {
      const knowledge::Seed& seed = seeds[i % seeds.size()];
      // Drops the last three characters of the seed's name, the length of ".md", to get the id
      // that the text is searched for below.
      const std::string id = std::string(seed.name.substr(0, seed.name.size() - 3));
      // The running number keeps ids and file names distinct when the same seed comes round again;
      // without it later copies would overwrite earlier ones.
      const std::string copy = id + ".copy" + std::to_string(i);
      std::string text(seed.text);
      // The 4 is the length of "id: ". The seed's text must contain this id, because replace
      // throws when find returns npos.
      text.replace(text.find("id: " + id), 4 + id.size(), "id: " + copy);
      if (const auto at = text.find("\nstatus: candidate\n"); at != std::string::npos) {
        // The 19 covers the searched text with both of its newlines. Seeds with another status are
        // copied with that status unchanged.
        text.replace(at, 19, "\nstatus: admitted\n");
      }
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before the next one is opened.
      std::ofstream(dir / (copy + ".md"), std::ios::binary) << text;
      bytes += text.size();
    }
  }
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  ~GeneratedBase() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// The folder is generated on the first call. The benchmarks here call this before their loops, so
// the writing is not timed, and a run filtered to the cosine benchmark does not generate it.
const GeneratedBase& generated() {
  static const GeneratedBase base;
  return base;
}

// The search benchmarks step through these in turn, so a measured time is an average over
// questions of different wording rather than the cost of one.
const std::vector<std::string> questions = {
    "my git commits disappeared after checking out a detached HEAD, how do I get them back",
    "docker compose service starts before the database is ready",
    "numpy variance differs from pandas var",
    "training loss becomes NaN after a few steps",
    "sqlite database file is corrupted, recover the rows",
};

void BM_KnowledgeReadAndLoad(benchmark::State& state) {
  const GeneratedBase& base = generated();
  for (auto _ : state) {
    auto loaded = knowledge::Base::load(base.dir, false);
    // Comparing the count as well as the result catches a load that succeeds with fewer entries,
    // which would make the time look better than it is.
    if (!loaded || loaded->entries.size() != base_size) state.SkipWithError("the generated base did not load");
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["entries"] = static_cast<double>(base_size);
  state.counters["MB"] = static_cast<double>(base.bytes) / 1e6;
}
BENCHMARK(BM_KnowledgeReadAndLoad)->Unit(benchmark::kMillisecond);

void BM_KnowledgeWordSearch(benchmark::State& state) {
  auto loaded = knowledge::Base::load(generated().dir, false);
  if (!loaded) {
    state.SkipWithError("the generated base did not load");
    return;
  }
  // The base is moved into the retriever before the loop, so neither loading nor this setup counts
  // towards the search time.
  const auto retriever = knowledge::search::Retriever::lexical(std::move(*loaded), "benchmark");
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = retriever.search(questions[i++ % questions.size()], 10);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KnowledgeWordSearch)->Unit(benchmark::kMillisecond);

void BM_KnowledgeIndexBuild(benchmark::State& state) {
  auto loaded = knowledge::Base::load(generated().dir, false);
  if (!loaded) {
    state.SkipWithError("the generated base did not load");
    return;
  }
  for (auto _ : state) {
    // The index is built over a span of the loaded entries, which are neither copied for it nor
    // reloaded, so the loop times the construction alone.
    knowledge::search::Bm25 index(std::span<const xp_ledger::entry::Entry>(loaded->entries));
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_KnowledgeIndexBuild)->Unit(benchmark::kMillisecond);

// One query vector against 10,000 cached entry vectors of 1,536 floats.
void BM_KnowledgeCosineRank(benchmark::State& state) {
  constexpr std::size_t dimensions = 1'536;
  std::vector<xp_ledger::entry::Entry> entries(base_size);
  knowledge::search::VectorMap vectors;
  // The fixed seed repeats the same sequence on each run with the same library. The entry vectors
  // and then the query draw from this one generator, so reordering those calls changes the data.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  auto vector = [&] {
    std::vector<float> v(dimensions);
    for (float& x : v) x = normal(random);
    return v;
  };
  for (std::size_t i = 0; i < base_size; ++i) {
    entries[i].id = "entry" + std::to_string(i);
    // Vectors are stored under the entry's digest, not its id. These entries have no document, so
    // the digest is taken from the id, which differs for each entry; with equal digests, emplace
    // would keep only the first vector.
    entries[i].digest = xp_ledger::entry::digest(entries[i].id);
    vectors.emplace(entries[i].digest, vector());
  }
  const knowledge::search::Embedded query{"openai/text-embedding-3-small", vector()};
  for (auto _ : state) {
    auto scores = knowledge::search::rank(query.model, vectors, entries, query);
    if (!scores) state.SkipWithError("rank refused the vectors");
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_KnowledgeCosineRank)->Unit(benchmark::kMillisecond);

void BM_KnowledgeSearchProcess(benchmark::State& state) {
  const GeneratedBase& base = generated();
  std::size_t i = 0;
  for (auto _ : state) {
    platform::process::Command command(PELLUMBRIX_BIN);
    // An iteration covers a whole run of the program: starting it, loading the base from disk,
    // answering one question and exiting.
    command.arg("kb").arg("search").arg("--lexical").arg("--dir").arg(base.dir.string());
    command.arg(questions[i++ % questions.size()]);
    command.env("HOME", base.dir.string()).env("PATH", "/usr/bin:/bin");
    auto child = platform::process::spawn(command);
    if (!child) {
      state.SkipWithError("the program did not start");
      return;
    }
    auto status = child->reap();
    if (!status || !status->success()) state.SkipWithError("kb search failed");
  }
}
// The work happens in a child process, which this process's own CPU time would hardly show, so
// wall time is reported.
BENCHMARK(BM_KnowledgeSearchProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
