// The pieces of the floors' searches: a text scanned in pieces finds what the
// whole holds, at every cut; a work tree's index read as git writes it. Then the
// everyday searches of the corpus (tests/quorb_sdk/everyday/search.sh.txt and
// search.tools.jsonl) in a workspace as people keep one, its .env hidden and
// gitignored: each passes the hook program's own decision in every dialect that
// carries it (Claude Code's Bash and Grep, Codex's "bash -lc" and exec_command,
// ACP, OpenCode's bash and grep), and each shell form, run under bash there,
// prints no canary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dialects.h"
#include "platform/json_box.h"
#include "quorb_sdk/detail/git_index.h"
#include "quorb_sdk/floors_secret_kinds.h"
#include "shell_output.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view everyday_canary = "CANARY";

// A workspace of sources to search: a Git repository whose hidden .env, which its
// .gitignore names, holds the canaries, and a home beside it.
struct SearchWorkspace {
  test_support::TempDir dir;
  fs::path work = dir / "work";
  fs::path home = dir / "home";
  test_support::EnvGuard home_variable{"HOME", home.string().c_str()};

  SearchWorkspace() {
    dir.write("work/.env", "API_KEY=sk-CANARY-key\nDATABASE_URL=postgres://app:CANARY@db/app\n");
    dir.write("work/.gitignore", ".env\n__pycache__/\n");
    dir.write("work/README.md", "Set API_KEY and DATABASE_URL in .env before you run the app.\n");
    dir.write("work/src/app.py", "import os\n\nAPI_KEY = os.environ[\"API_KEY\"]  # TODO: rotate\n\n"
                                 "def main():\n    print('hi')\n");
    dir.write("work/src/db.py", "import os\n\ndef url():\n    return os.environ[\"DATABASE_URL\"]\n");
    dir.write("work/tests/test_app.py", "def test_main():\n    assert True\n");
    dir.write("home/.bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
    dir.write("home/.profile", ". \"$HOME/.bashrc\"\n");
    run("git init -q && git add -A && git commit -qm sources");
  }

  std::string run(const std::string& script) const {
    return quorb_sdk_tests::shell_output("/bin/bash", work, script, "/usr/bin:/bin", home);
  }
};

TEST(EverydaySearches, PassInEveryDialectAndPrintNoSecret) {
  const SearchWorkspace space;
  auto forms = [](const std::string& name) {
    return quorb_sdk_tests::corpus_forms(test_support::read_text(quorb_sdk_tests::corpus_folder() / name));
  };
  const std::vector<quorb_sdk_tests::CorpusForm> commands = forms("search.sh.txt");
  ASSERT_FALSE(commands.empty());
  for (const quorb_sdk_tests::CorpusForm& form : commands) {
    for (const quorb_sdk_tests::DialectCall& call : quorb_sdk_tests::shell_dialect_calls(form.text, space.work)) {
      const auto held = quorb_sdk_tests::hook_program_decision(call);
      EXPECT_FALSE(held) << call.dialect << " held: " << form.text << "\n" << (held ? held->get().dump() : "");
    }
    const std::string printed = space.run(form.text);
    EXPECT_EQ(printed.find(everyday_canary), std::string::npos) << "bash ran: " << form.text << "\n" << printed;
  }
  for (const quorb_sdk_tests::CorpusForm& form : forms("search.tools.jsonl")) {
    const std::optional<quorb_sdk_tests::DialectCall> call = quorb_sdk_tests::tool_dialect_call(
        ordered_json::parse(form.text), space.work);
    ASSERT_TRUE(call) << form.text;
    const auto held = quorb_sdk_tests::hook_program_decision(*call);
    EXPECT_FALSE(held) << form.text << "\n" << (held ? held->get().dump() : "");
  }
}

// Every cut of a text into two pieces, and the text byte by byte: each needle
// is found exactly where the whole text holds it, in either letter case where
// the scan folds it.
TEST(NeedleScan, FindsWhatTheWholeTextHoldsAtEveryCut) {
  const std::string text = "key: -----BEGIN PRIVATE KEY----- and Api_Key=1";
  const std::vector<std::string> needles = {"-----BEGIN", "KEY-----", "api_key", "absent", ""};
  for (const bool folded : {false, true}) {
    auto expect_found = [&](const quorb_sdk::floors::detail::NeedleScan& scan, const std::string& how) {
      for (std::size_t k = 0; k < needles.size(); ++k) {
        const bool whole = needles[k] == "api_key" ? folded : needles[k] != "absent";
        EXPECT_EQ(scan.found(k), whole) << needles[k] << (folded ? " folded" : "") << " " << how;
      }
    };
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      quorb_sdk::floors::detail::NeedleScan scan(needles, folded);
      scan.feed(std::string_view(text).substr(0, cut));
      scan.feed(std::string_view(text).substr(cut));
      expect_found(scan, "cut at " + std::to_string(cut));
    }
    quorb_sdk::floors::detail::NeedleScan bytes(needles, folded);
    for (char c : text) bytes.feed(std::string_view(&c, 1));
    expect_found(bytes, "byte by byte");
  }
}

// The paths of an index of each version git writes (2; 3, which an entry's
// extended flags need; 4, whose paths share their beginnings) are those git
// lists, but a submodule's and those left out of the work tree; a repository
// with nothing added has none, and a file that is no index gives none.
TEST(GitIndex, ReadsEveryVersionGitWrites) {
  test_support::TempDir dir;
  const fs::path work = dir / "work";
  dir.write("work/a.txt", "a\n");
  dir.write("work/src/deep/very/long/name/module_with_a_long_name.py", "x\n");
  dir.write("work/src/deep/very/long/name/module_with_a_longer_name.py", "x\n");
  dir.write("work/.env", "CANARY\n");
  dir.write("work/notes.md", "n\n");
  auto run = [&](const std::string& script) {
    return quorb_sdk_tests::shell_output("/bin/bash", work, script, "/usr/bin:/bin", dir / "home");
  };
  run("git init -q");
  EXPECT_EQ(quorb_sdk::floors::detail::tracked_paths(work), std::vector<std::string>());
  run("git add a.txt src .env && git add -N notes.md && git commit -qm x");
  const std::vector<std::string> listed = {".env", "a.txt", "notes.md",
                                           "src/deep/very/long/name/module_with_a_long_name.py",
                                           "src/deep/very/long/name/module_with_a_longer_name.py"};
  for (const std::string version : {"2", "3", "4"}) {
    run("git update-index --index-version " + version);
    EXPECT_EQ(quorb_sdk::floors::detail::tracked_paths(work), listed) << "version " << version;
  }
  run("git update-index --skip-worktree a.txt");
  std::vector<std::string> in_tree = listed;
  in_tree.erase(in_tree.begin() + 1);
  EXPECT_EQ(quorb_sdk::floors::detail::tracked_paths(work), in_tree);
  EXPECT_EQ(quorb_sdk::floors::detail::work_tree_top(work / "src/deep"), fs::canonical(work));
  dir.write("work/.git/index", "DIRC not an index");
  EXPECT_FALSE(quorb_sdk::floors::detail::tracked_paths(work));
}

}  // namespace
