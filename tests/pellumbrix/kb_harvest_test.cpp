// `pellumbrix kb harvest`, `harvest-trace` and `harvest-contrast` as processes on
// temporary folders: every refusal before the model call, on the error stream
// with exit 2 and nothing on standard output, and no file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kb_process.h"
#include "support/temp_dir.h"

namespace kb_harvest_tests {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(KbHarvestProcess, RefusalsBeforeTheModelCall) {
  TempDir home;
  const fs::path dir = home / "kb";
  const fs::path runs = home / "runs";
  home.write("runs/fix-1/summary.json", R"({"task":"fix","reward":0})");
  home.write("runs/fix-1/events.jsonl", "");
  home.write("trace.json", R"({"steps":[{"source":"agent","message":"ran the tests first"}]})");
  home.write("kb/.keep", "");
  const std::string trace = (home / "trace.json").string();
  const std::string codex_login = (home / ".codex/auth.json").string();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"harvest"}, "kb harvest needs one entry ID"},
      {{"harvest", "a", "b"}, "kb harvest needs one entry ID"},
      {{"harvest", "nope"}, "no run nope: pass a run directory or its name"},
      {{"harvest", "fix-1", "--provider", "claude"}, "--provider wants codex or openrouter, not claude"},
      {{"harvest", "fix-1"},
       "the Codex login can't be used: no Codex login at " + codex_login +
           "; sign in with Codex first; run `codex login`"},
      {{"harvest", "fix-1", "--provider", "openrouter"},
       "no OpenRouter key: set OPENROUTER_API_KEY or write {\"api_key\": \"...\"} to ~/.velquarine/openrouter.json"},
      {{"harvest-trace", trace}, "kb harvest-trace needs --task NAME: the task the trajectory solved"},
      {{"harvest-trace", "--task", "fix"}, "kb harvest-trace needs one entry ID"},
      {{"harvest-trace", (home / "none.json").string(), "--task", "fix", "--provider", "claude"},
       "--provider wants codex or openrouter, not claude"},
      {{"harvest-trace", (home / "none.json").string(), "--task", "fix"},
       "can't read " + (home / "none.json").string() + ": No such file or directory (os error 2)"},
      {{"harvest-contrast", "fix-1"}, "kb harvest-contrast needs a run and a trajectory"},
      {{"harvest-contrast", "fix-1", trace}, "kb harvest-contrast needs --task NAME: the task both records are on"},
      {{"harvest-contrast", "gone", trace, "--task", "fix"},
       "can't read " + (runs / "gone").string() + "/summary.json: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--dir", dir.string(), "--runs", runs.string()});
    const kb_process::Ran ran = kb_process::run(home.path(), words);
    std::string shown;
    for (const auto& word : c.words) shown += word + " ";
    EXPECT_EQ(ran.status, 2) << shown;
    EXPECT_EQ(ran.out, "") << shown;
    EXPECT_EQ(ran.err, c.err + "\n") << shown;
  }
  // Nothing was written into the knowledge folder.
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) files.push_back(item.path());
  EXPECT_EQ(files, std::vector<fs::path>{dir / ".keep"});
}

}  // namespace kb_harvest_tests
