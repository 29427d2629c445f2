// The evidence judge's hot paths:
//   requirements::split and decide of a 100 KB task text    under 10 ms
//   judge::keywords of the same text                        under 1 ms
//   the keyword search over 5,000 tracked 2 KiB files       under 150 ms (git's time excluded)
//   OrwickJudge::survey_pool of 100 candidates              under 250 ms
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Judge
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/requirements.h"
#include "quorb_delegate/say.h"

namespace {

namespace rq = quorb_delegate::requirements;
namespace judge = quorb_delegate::judge;

// About 100 KB of task text in every form the splitter knows.
std::string judge_bench_task() {
  std::string text;
  int n = 0;
  // Whole blocks are appended, so the text ends somewhat past 100,000 bytes and never in the
  // middle of a form.
  while (text.size() < 100'000) {
    // One block holds a heading, inline code, abbreviations whose full stops end no sentence, a
    // list led in by a colon, a checkbox, a numbered item, a fenced command and bare CSV rows. The
    // part number keeps the file names of different blocks distinct.
    text += fmt::format("## Part {}\nWrite the totals of `data/in_{}.csv` to out_{}.csv. Then run `pytest -q` on it. "
                        "Dr. Smith said e.g. Pandas works.\nThe output is as follows:\n- id,name\n- [ ] verify "
                        "parse_config_{}\n1. MAX_SIZE must not exceed 2024-05-01 limits\n```sh\n$ make test\n```\n"
                        "id,name,score\n1,a,{}\n\n",
                        n, n, n, n, n);
    ++n;
  }
  return text;
}

void JudgeRequirementsSplitAndDecide(benchmark::State& state) {
  const std::string text = judge_bench_task();
  for (auto _ : state) {
    // Splitting stays inside the loop because the target covers split and decide together.
    const std::vector<rq::Span> spans = rq::split(text);
    benchmark::DoNotOptimize(rq::decide(text, spans, nlohmann::ordered_json(), rq::Params{}));
  }
  // The label gives the real size, which is a little over the nominal 100 KB.
  state.SetLabel(fmt::format("{} bytes", text.size()));
}
BENCHMARK(JudgeRequirementsSplitAndDecide)->Unit(benchmark::kMillisecond);

void JudgeKeywords(benchmark::State& state) {
  const quorb_delegate::state::Issue issue{"Fix parse_config in ConfigLoader", judge_bench_task()};
  for (auto _ : state) benchmark::DoNotOptimize(judge::keywords(issue));
}
BENCHMARK(JudgeKeywords)->Unit(benchmark::kMicrosecond);

// A Git work tree of `files` tracked 2 KiB files in 50 folders.
struct JudgeBenchTree {
  bench_support::Folder folder{"judge-bench"};
  std::vector<std::string> paths;
  // An empty path list is how the constructor reports that git failed; callers must check it
  // before using the tree.
  explicit JudgeBenchTree(int files) {
    std::string line = "def handler(value):\n    return value + 1  # plain code line of some length\n";
    for (int i = 0; i < files; ++i) {
      // File 123 becomes pkg23/module_0123.py, so 5,000 files put 100 in each folder.
      const std::string path = fmt::format("pkg{:02}/module_{:04}.py", i % 50, i);
      std::filesystem::create_directories(folder.path() / fmt::format("pkg{:02}", i % 50));
      std::string body;
      while (body.size() < 2048) body += line;
      if (i % 97 == 0) body += "parse_config(settings)\n";
      std::ofstream(folder.path() / path, std::ios::binary) << body.substr(0, 2048);
      paths.push_back(path);
    }
    // Files are made in number order, which jumps from folder to folder; sorting groups them by
    // folder, with pkg00/module_0050.py right after pkg00/module_0000.py.
    std::sort(paths.begin(), paths.end());
    // The files are only added, not committed, since being in the index is enough for git to track
    // them. The add runs only if init succeeded, so one exit status covers both steps.
    const std::string command = fmt::format("git -C '{}' init -q && git -C '{}' add -A", folder.path().string(),
                                            folder.path().string());
    if (std::system(command.c_str()) != 0) paths.clear();
  }
};

void JudgeKeywordSearch(benchmark::State& state) {
  JudgeBenchTree tree(5000);
  // The return is needed as well as SkipWithError, which marks the run as failed but does not
  // leave the function.
  if (tree.paths.empty()) {
    state.SkipWithError("git could not make the work tree");
    return;
  }
  const judge::OrwickJudge j(std::nullopt, tree.folder.path(), {"Fix parse_config", "in `handler_config`"},
                             quorb_delegate::record::Recorder());
  // The search gets the path list ready made, so listing the tracked files through git is not part
  // of the time.
  for (auto _ : state) benchmark::DoNotOptimize(j.search_in(tree.paths));
}
BENCHMARK(JudgeKeywordSearch)->Unit(benchmark::kMillisecond);

void JudgeSurveyPool(benchmark::State& state) {
  JudgeBenchTree tree(5000);
  if (tree.paths.empty()) {
    state.SkipWithError("git could not make the work tree");
    return;
  }
  judge::OrwickJudge j(std::nullopt, tree.folder.path(), {"Fix parse_config", "in `handler_config`"},
                       quorb_delegate::record::Recorder());
  // Set before the first survey_pool call, so every timed round works with the same setting; this
  // is why the judge is not const here, unlike in the search above.
  j.survey_files = 100;
  // The handler drops the text it is given. Its result is held in a variable that outlives the
  // timed loop.
  auto quiet = quorb_delegate::say::capture([](std::string_view) {});
  std::size_t pool = 0;
  for (auto _ : state) {
    auto candidates = j.survey_pool({"Fix parse_config", "in `handler_config`"});
    // The count is kept from the last round so that the label can show how many candidates the
    // time really stands for.
    pool = candidates.size();
    benchmark::DoNotOptimize(candidates);
  }
  state.SetLabel(fmt::format("{} candidates", pool));
}
BENCHMARK(JudgeSurveyPool)->Unit(benchmark::kMillisecond);

}  // namespace
