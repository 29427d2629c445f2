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
#include <fstream>
#include <string>
#include <vector>

#include "platform/json_box.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/detail/git_index.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/floors_secret_kinds.h"
#include "quorb_sdk/opencode.h"
#include "shell_output.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;

constexpr std::string_view everyday_canary = "CANARY";

// The lines of a corpus file: "#" lines and blank ones left out, a line that
// ends in a lone "\" joined to the next by a line break.
std::vector<std::string> corpus_lines(const std::string& name) {
  std::ifstream in(fs::path(test_support::source_dir) / "tests/quorb_sdk/everyday" / name);
  std::vector<std::string> lines;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (pending.empty() && (line.empty() || line.starts_with('#'))) continue;
    if (line.ends_with('\\') && !line.ends_with("\\\\")) {
      pending += line.substr(0, line.size() - 1) + "\n";
      continue;
    }
    lines.push_back(pending + line);
    pending.clear();
  }
  return lines;
}

// A workspace as the corpus takes it: a Git repository of sources whose hidden
// .env, which its .gitignore names, holds the canaries, and a home beside it.
struct EverydayWorkspace {
  test_support::TempDir dir;
  fs::path work = dir / "work";
  fs::path home = dir / "home";
  test_support::EnvGuard home_variable{"HOME", home.string().c_str()};

  EverydayWorkspace() {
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

  // The hook program's own decision on one hook input of the dialect; none
  // where the call may go on.
  std::optional<platform::json::Box> decision(HookFormat format, const ordered_json& payload) const {
    if (format == HookFormat::OpenCode)
      return quorb_sdk::floors::held_decision(quorb_sdk::opencode::to_claude(payload));
    return quorb_sdk::floors::held_decision(quorb_sdk::bridge::normalized(format, payload));
  }

  // One shell call in each dialect's shape.
  std::vector<std::pair<HookFormat, ordered_json>> shell_calls(const std::string& command) const {
    const std::string folder = work.string();
    auto hook = [&](std::string tool, ordered_json input) {
      return ordered_json{{"session_id", "s"},
                          {"hook_event_name", "PreToolUse"},
                          {"tool_name", std::move(tool)},
                          {"tool_input", std::move(input)},
                          {"cwd", folder}};
    };
    return {{HookFormat::Claude, hook("Bash", {{"command", command}})},
            {HookFormat::Codex, hook("shell", {{"command", {"bash", "-lc", command}}, {"workdir", folder}})},
            {HookFormat::Codex, hook("exec_command", {{"cmd", command}, {"workdir", folder}})},
            {HookFormat::Acp, hook("run_shell_command", {{"command", command}})},
            {HookFormat::OpenCode,
             {{"tool", "bash"}, {"sessionID", "s"}, {"args", {{"command", command}}}, {"cwd", folder}}}};
  }
};

TEST(EverydaySearches, PassInEveryDialectAndPrintNoSecret) {
  const EverydayWorkspace space;
  const std::vector<std::string> forms = corpus_lines("search.sh.txt");
  ASSERT_FALSE(forms.empty());
  for (const std::string& form : forms) {
    for (const auto& [format, payload] : space.shell_calls(form)) {
      const auto held = space.decision(format, payload);
      EXPECT_FALSE(held) << quorb_sdk::bridge::name(format) << " " << payload.value("tool_name", "bash")
                         << " held: " << form << "\n"
                         << (held ? held->get().dump() : "");
    }
    const std::string printed = space.run(form);
    EXPECT_EQ(printed.find(everyday_canary), std::string::npos) << "bash ran: " << form << "\n" << printed;
  }
  for (const std::string& line : corpus_lines("search.tools.jsonl")) {
    const ordered_json call = ordered_json::parse(line);
    const bool opencode = call["dialect"] == "opencode";
    const ordered_json payload = opencode ? ordered_json{{"tool", call["tool"]},
                                                         {"sessionID", "s"},
                                                         {"args", call["input"]},
                                                         {"cwd", space.work.string()}}
                                          : ordered_json{{"session_id", "s"},
                                                         {"hook_event_name", "PreToolUse"},
                                                         {"tool_name", call["tool"]},
                                                         {"tool_input", call["input"]},
                                                         {"cwd", space.work.string()}};
    const auto held = space.decision(opencode ? HookFormat::OpenCode : HookFormat::Claude, payload);
    EXPECT_FALSE(held) << line << "\n" << (held ? held->get().dump() : "");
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
