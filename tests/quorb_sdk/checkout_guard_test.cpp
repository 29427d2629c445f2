#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorb_sdk::checkout_guard::Boundary;
using quorb_sdk::checkout_guard::Lookup;
using Words = std::vector<std::string>;

const fs::path checkout = "/r";
const fs::path worktree = "/r/.quorb/worktrees/w";

Lookup lookup_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

Boundary boundary_with(std::map<std::string, std::string, std::less<>> env = {}) {
  auto boundary = Boundary::around(worktree, lookup_of(std::move(env)));
  EXPECT_TRUE(boundary);
  return *boundary;
}

std::string writes(const std::string& path) {
  return "Refused: this command writes to " + path +
         ", which is in the shared checkout that other sessions and the user may be editing. Run it in your own "
         "worktree (/r/.quorb/worktrees/w) instead.";
}

std::string cannot_tell(const std::string& path) {
  return "Refused: this command writes to " + path +
         ", and Quorb can't tell where that is before it runs. The shared checkout (/r) is read-only for this "
         "session, so write to a plain path in your own worktree (/r/.quorb/worktrees/w) instead.";
}

std::string runs_in_shared(const std::string& program, const std::string& folder) {
  return "Refused: `" + program + "` would run in the shared checkout (" + folder +
         "), which other sessions and the user may be editing, and it may write there. Run it in your own worktree "
         "(/r/.quorb/worktrees/w) instead; reading there with ls, cat, rg, or git status and log is fine.";
}

std::string script_names(const std::string& path) {
  return "Refused: this runs a script that names " + path +
         ", which is in the shared checkout that other sessions and the user may be editing. Write in your own "
         "worktree (/r/.quorb/worktrees/w) instead; read the shared file with Read or cat if you need its contents.";
}

std::string shared_file(const std::string& path) {
  return "Refused: " + path +
         " is in the shared checkout, which other sessions and the user may be editing. Work in your own worktree "
         "(/r/.quorb/worktrees/w); read the shared file if you need its contents.";
}

TEST(CheckoutBoundary, FoundFromTheSessionFolder) {
  struct Case {
    std::string folder;
    std::optional<std::pair<std::string, std::string>> found;  // checkout, worktree
  };
  const Case cases[] = {
      {"/r/.quorb/worktrees/w/sub/x", std::pair{"/r", "/r/.quorb/worktrees/w"}},
      {"/r/.quorb/worktrees/w", std::pair{"/r", "/r/.quorb/worktrees/w"}},
      {"/.quorb/worktrees/w", std::pair{"/", "/.quorb/worktrees/w"}},
      {"/a//b/./.quorb/worktrees/w/", std::pair{"/a/b", "/a/b/.quorb/worktrees/w"}},
      {".quorb/worktrees/w", std::nullopt},
      {"/r/.quorb/worktrees", std::nullopt},
      {"/r/.quorb/worktrees/..", std::nullopt},
      {"/r/src", std::nullopt},
  };
  for (const Case& c : cases) {
    auto boundary = Boundary::around(c.folder);
    ASSERT_EQ(boundary.has_value(), c.found.has_value()) << c.folder;
    if (!boundary) continue;
    EXPECT_EQ(boundary->checkout, fs::path(c.found->first)) << c.folder;
    EXPECT_EQ(boundary->worktree, fs::path(c.found->second)) << c.folder;
  }
}

TEST(CheckoutBoundary, ProtectedPaths) {
  struct Case {
    std::string base;
    std::string path;
    bool is_protected;
  };
  const Case cases[] = {
      {"/r/.quorb/worktrees/w", "/r/src/a.rs", true},
      {"/r/.quorb/worktrees/w", "src/a.rs", false},
      {"/r/.quorb/worktrees/w", "../../../src/a.rs", true},
      {"/r/.quorb/worktrees/w", "'\"/r/x\"'", true},
      {"/r/.quorb/worktrees/w", "/r2/file", false},
      {"/r/.quorb/worktrees/w", "/r", true},
      {"/r/.quorb/worktrees/w", "/r/.quorb/worktrees/w2/x", true},
      {"/r/.quorb/worktrees/w", "''", false},
      {"/r/.quorb/worktrees/w/../../..", ".", true},
      {"/r/.quorb/worktrees/w", "~/notes.txt", true},  // HOME lies in the shared checkout
  };
  const Boundary boundary = boundary_with({{"HOME", "/r/home"}});
  for (const Case& c : cases) EXPECT_EQ(boundary.protects(c.base, c.path), c.is_protected) << c.path;
  EXPECT_FALSE(boundary_with({{"HOME", "/home/u"}}).protects(worktree, "~/notes.txt"));

  auto root = Boundary::around("/.quorb/worktrees/w");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->protects("/", "/etc/x"));
  EXPECT_FALSE(root->protects("/", "/.quorb/worktrees/w/x"));
  EXPECT_EQ(quorb_sdk::checkout_guard::normalize("/a/./b/../../../c"), fs::path("/c"));
}

TEST(CheckoutFence, ShellScripts) {
  struct Case {
    std::string script;
    std::optional<std::string> refusal;
    std::string folder = worktree.string();
  };
  const std::optional<std::string> allowed;
  const Case cases[] = {
      {"OUT=/r/log.txt; echo hi > $OUT", writes("/r/log.txt")},
      {"OUT=a; OUT=b; echo hi > $OUT", cannot_tell("$OUT")},
      {"OUT=a; OUT=a; echo hi > ${OUT}", allowed},
      {"X=$(pwd)/f; touch $X", cannot_tell("$X")},
      {"echo hi > \"$TMPDIR/x\"", allowed},
      {"echo hi > $HOME/x", writes("/r/h/x")},
      {"echo hi >$env:TEMP/x", writes("/r/t/x")},
      {"echo hi >$env:Temp/x", cannot_tell("$env:Temp/x")},  // names match exactly
      {"echo hi >> %TEMP%/x", writes("/r/t/x")},
      {"echo hi > %NOPE%/x", cannot_tell("%NOPE%/x")},
      {"cd /r && make", runs_in_shared("make", "/r")},
      {"cd /r && ls", allowed},
      {"cd /r && git status", allowed},
      {"cd /r && git commit -m x", writes("/r (git commit)")},
      {"cd /r && find . -name x", allowed},
      {"cd /r && find . -delete", writes(".")},
      {"DIR=$(pwd); cd $DIR && rm x", writes("x")},
      {"echo done > nul", allowed},
      {"echo > /dev/null", allowed},
      {"make 2>&1", allowed},
      {"echo x > '/r/y'", writes("'/r/y'")},
      {"echo x 1>/r/y", writes("/r/y")},
      {"echo x &>>/r/y", writes("/r/y")},
      {"python3 analyze.py /r/data.csv", script_names("/r/data.csv")},
      {"cat /r/data.csv", allowed},
      {"node build.js ./out", allowed},
      {"bash -c 'cat /r/x'", allowed},  // a wrapped script is read as a script of its own
      {"for f in a b; do echo; done", runs_in_shared("for", "/r"), "/r"},
      {"if true; then rm x; fi", writes("x"), "/r/.quorb/worktrees/w/../../.."},
      {"", allowed},
      {"# rm /r/x", allowed},
      {"pwsh -e AAAA", std::string(quorb_sdk::floors::unreadable_refusal_text)},
      {"cp a /\\\nr/b", writes("/r/b")},  // a continued line is one line
      {"OUT=/r/\\\nlog; echo > $OUT", writes("/r/log")},
      {"rm /r/x & ls", writes("/r/x")},
      {"ls && sudo rm /r/x", writes("/r/x")},  // the program behind sudo is rm
      // Assignments, redirections and wrappers before the program are not the program.
      {"LC_ALL=C rm -rf /r/src", writes("/r/src")},
      {">/dev/null rm -rf /r/src", writes("/r/src")},
      {"2>&1 rm -rf /r/src", writes("/r/src")},
      {"nice -n 5 timeout 60 rm -rf /r/src", writes("/r/src")},
      {"$(command -v rm) -rf /r/src", writes("/r/src")},
      {"{ echo x; } > /r/y", writes("/r/y")},
      {"mv /r/src /tmp/x", writes("/r/src")},  // a move removes its source
      {"find /r/src -delete", writes("/r/src")},
      {"find . -name '*.o' -delete", allowed},
      {"echo 'cat /r/x' | sh", script_names("/r/x")},  // sh is an interpreter whose text names a shared file
      {"cd /r && [[ -f x ]] && ls", runs_in_shared("[[", "/r")},
      // Writes the table's rows say: an output file, a checkout, a script host's
      // script, a folder the PowerShell way, a copy on Windows.
      {"sort -o /r/sorted.txt words.txt", writes("/r/sorted.txt")},
      {"find . -name x -fprint /r/found", writes("/r/found")},
      {"cd /r && gh pr checkout 3", writes("/r (gh pr checkout)")},
      {"cd /r && gh pr view 3", allowed},
      {"cscript //nologo /r/tool.vbs", script_names("/r/tool.vbs")},
      {"gawk -f x.awk /r/data.csv", script_names("/r/data.csv")},
      {"Set-Location /r; Remove-Item -Path x", writes("x")},
      {"copy a.txt /r/b.txt", writes("/r/b.txt")},
  };
  const Boundary boundary = boundary_with({{"HOME", "/r/h"}, {"TEMP", "/r/t"}, {"TMPDIR", "/tmp"}});
  for (const Case& c : cases) {
    EXPECT_EQ(boundary.run_refusal(c.script, c.folder), c.refusal) << c.script;
  }
  // HOME outside the checkout, inside the worktree, or unset.
  EXPECT_FALSE(boundary_with({{"HOME", "/home/u"}}).run_refusal("echo hi > $HOME/x", worktree));
  EXPECT_FALSE(boundary_with({{"HOME", "/r/.quorb/worktrees/w/h"}}).run_refusal("echo hi > $HOME/x", worktree));
  EXPECT_EQ(boundary_with().run_refusal("echo hi > $HOME/x", worktree), cannot_tell("$HOME/x"));
}

TEST(CheckoutFence, WrittenPaths) {
  struct Case {
    Words words;
    std::optional<std::string> written;
    std::string folder = worktree.string();
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {{"cp", "a.txt", "/r/b.txt"}, "/r/b.txt"},
      {{"cp", "/r/a.txt", "b.txt"}, none},
      {{"rm", "-rf", "build", "/r/target"}, "/r/target"},
      {{"rm", "-rf", "build"}, none},
      {{"touch", "$X"}, "$X"},
      {{"rustfmt", "/r/a.rs", "/r/b.rs"}, "/r/a.rs"},
      {{"robocopy", "a", "/r/b"}, "/r/b"},
      {{"robocopy", "/r/b"}, none},
      {{"dd", "if=x", "of=/r/disk.img"}, "/r/disk.img"},
      {{"dd", "of=out.img"}, none},
      {{"sed", "-i", "s/a/b/", "/r/f.txt"}, "/r/f.txt"},
      {{"sed", "s/a/b/", "/r/f.txt"}, none},
      {{"perl", "-i.bak", "-pe", "x", "/r/f"}, "/r/f"},
      {{"Set-Content", "-Path", "/r/x.txt", "-Value", "1"}, "/r/x.txt"},
      {{"Set-Content", "/r/x.txt", "1"}, "/r/x.txt"},
      {{"Copy-Item", "/r/a", "-Destination", "./b"}, none},
      {{"Copy-Item", "a", "/r/b"}, "/r/b"},
      {{"cpi", "a", "-DESTINATION", "/r/b"}, "/r/b"},
      {{"tar", "xzf", "a.tgz"}, "/r (tar)", "/r"},
      {{"tar", "czf", "a.tgz", "."}, none, "/r"},
      {{"tar", "--extract", "-f", "a.tgz"}, none},
      {{"unzip", "a.zip"}, "/r (unzip)", "/r"},
      {{"unzip", "-l", "a.zip"}, none, "/r"},
      {{"unrar", "x", "a.rar"}, "/r (unrar)", "/r"},
      {{"cargo", "fmt"}, "/r (cargo fmt)", "/r"},
      {{"cargo", "fmt", "--manifest-path", "/r/x/Cargo.toml"}, "/r/x (cargo fmt)"},
      {{"cargo", "fmt", "--manifest-path", "$M/Cargo.toml"}, "/r (cargo fmt)"},
      {{"cargo", "build"}, none, "/r"},
      {{"git", "commit", "-m", "x"}, "/r (git commit)", "/r"},
      {{"git", "status"}, none, "/r"},
      {{"git", "log"}, none, "/r"},
      {{"git", "diff"}, none, "/r"},
      {{"sudo", "git", "push"}, "/r (git push)", "/r"},
      {{"git", "commit"}, none},
      {{"git", "-C", "/r", "commit", "-m", "x"}, "/r (git commit)"},
      {{"git", "--work-tree", "../../..", "add", "."}, "/r/.quorb/worktrees/w/../../.. (git add)"},
      {{"git", "-C", "$D", "status"}, none},
      {{"git", "-C", "$D", "commit"}, "/r (git commit)"},
      {{"git", "branch"}, none, "/r"},
      {{"git", "branch", "topic"}, "/r (git branch)", "/r"},
      {{"git", "branch", "-D", "topic"}, "/r (git branch)", "/r"},
      {{"git", "tag", "-a"}, "/r (git tag)", "/r"},
      {{"git", "branch", "-a"}, none, "/r"},
      {{"git", "stash", "list"}, none, "/r"},
      {{"git", "stash"}, "/r (git stash)", "/r"},
      {{"git", "worktree", "list"}, none, "/r"},
      {{"git", "worktree", "add", "../x"}, "/r (git worktree)", "/r"},
      {{"git", "config", "user.name"}, none, "/r"},
      {{"git", "config", "user.name", "x"}, "/r (git config)", "/r"},
      {{"git", "config", "--unset", "user.name"}, "/r (git config)", "/r"},
      {{"sudo", "rm", "/r/x"}, none},
      {{"mv", "/r/a", "b"}, "/r/a"},  // a move removes its sources
      {{"mv", "a", "/r/b"}, "/r/b"},
      {{"Move-Item", "-Path", "/r/a", "-Destination", "b"}, "/r/a"},
      {{"rsync", "--remove-source-files", "/r/a", "b"}, "/r/a"},
      {{"rsync", "/r/a", "b"}, none},
  };
  const Boundary boundary = boundary_with();
  for (const Case& c : cases) {
    EXPECT_EQ(boundary.written_path(c.words, c.folder), c.written) << c.words[0] << " " << c.words.size();
  }
  EXPECT_EQ(quorb_sdk::checkout_guard::cargo_dir({"cargo", "--manifest-path"}), std::nullopt);
  EXPECT_EQ(quorb_sdk::checkout_guard::cargo_dir({"cargo", "--manifest-path=x/Cargo.toml"}), std::nullopt);
  EXPECT_EQ(quorb_sdk::checkout_guard::cargo_dir({"cargo", "--manifest-path", "Cargo.toml"}), fs::path("."));
}

TEST(CheckoutFence, SegmentsProgramsAndNamedPaths) {
  using Segments = std::vector<Words>;
  EXPECT_EQ(quorb_sdk::checkout_guard::segments("if a; then 'b' \"c\"&& d & e # f\n{ g|h }"),
            (Segments{{"a"}, {"b", "c"}, {"d"}, {"e"}, {"g"}, {"h", "}"}}));
  EXPECT_EQ(quorb_sdk::checkout_guard::segments("echo 'a;b'; for f in a b; do :; done"),
            (Segments{{"echo", "a;b"}, {"for", "f", "in", "a", "b"}, {":"}}));
  EXPECT_EQ(quorb_sdk::checkout_guard::program({"A=1", "sudo", "-u", "x", "/usr/bin/Make.EXE"}), "make");
  EXPECT_EQ(quorb_sdk::checkout_guard::program({"A=1"}), std::nullopt);
  // The table's programs that run code: shells, interpreters by any of their
  // names, script hosts. "eval" is none: the script it runs is read as a script
  // of its own, whose writes the fence judges.
  for (const char* name :
       {"python", "python3.12", "sh", "osascript", "powershell", "pypy3", "rscript", "gawk", "cscript", "source"}) {
    EXPECT_TRUE(quorb_sdk::checkout_guard::interpreter(name)) << name;
  }
  EXPECT_FALSE(quorb_sdk::checkout_guard::interpreter("eval"));
  EXPECT_FALSE(quorb_sdk::checkout_guard::interpreter("sed"));
  for (const char* name : {"pytho", "py", "make", "pythonw"}) {
    EXPECT_EQ(quorb_sdk::checkout_guard::interpreter(name), std::string(name) == "pythonw") << name;
  }
  EXPECT_EQ(quorb_sdk::checkout_guard::named_paths("run(\"/r/x\", './y', ../z ~/w a/b C:\\x\\y see:D:/a/b é/x ~\\q"),
            (std::vector<std::string_view>{"/r/x", "./y", "../z", "~/w", "C:\\x\\y", "/a/b", "D:/a/b", "~\\q"}));
  EXPECT_EQ(quorb_sdk::checkout_guard::process_folder("HOME", lookup_of({{"HOME", "/h"}})), "/h");
  EXPECT_EQ(quorb_sdk::checkout_guard::process_folder("home", lookup_of({{"home", "/h"}})), std::nullopt);
  EXPECT_EQ(quorb_sdk::checkout_guard::process_folder("TMP", lookup_of({{"TMP", "\xff"}})), std::nullopt);
  EXPECT_EQ(quorb_sdk::checkout_guard::process_folder("PATH", lookup_of({{"PATH", "/bin"}})), std::nullopt);
}

TEST(CheckoutFence, ToolCalls) {
  const fs::path session = "/r/.quorb/worktrees/w/sub/x";
  const auto boundary = Boundary::around(session, lookup_of({}));
  struct Case {
    std::string tool;
    ordered_json input;
    std::optional<std::string> refusal;
    fs::path folder = "/r/.quorb/worktrees/w/sub/x";
  };
  const std::optional<std::string> allowed;
  const Case cases[] = {
      {"Edit", {{"file_path", "/r/src/a.rs"}}, shared_file("/r/src/a.rs")},
      {"Edit", {{"file_path", "/r/.quorb/worktrees/w/src/a.rs"}}, allowed},
      {"Edit", {{"file_path", "src/a.rs"}}, allowed},
      {"Edit", {{"file_path", "../../../src/a.rs"}}, shared_file("../../../src/a.rs"), worktree},
      {"Write", {{"file_path", "\"/r/README.md\""}}, shared_file("\"/r/README.md\"")},
      {"NotebookEdit", {{"notebook_path", "/r/n.ipynb"}}, shared_file("/r/n.ipynb")},
      {"Write", {{"file_path", 7}, {"path", "/r/x"}}, allowed},
      {"Read", {{"file_path", "/r/x"}}, allowed},
      {"apply_patch",
       {{"input", "*** Begin Patch\r\n*** Update File: src/a.rs\r\n*** Move to: ../../../src/b.rs\n*** End Patch"}},
       shared_file("../../../src/b.rs"),
       worktree},
      {"apply_patch", {{"patch", "*** Add File: src/new.rs\n+x"}}, allowed},
      {"apply_patch", {{"input", 5}, {"patch", "*** Add File: /r/x"}}, allowed},
      {"exec_command",
       {{"cmd", "make"}, {"workdir", "../../.."}},
       runs_in_shared("make", "/r/.quorb/worktrees/w/../../.."),
       worktree},
      {"Bash", {{"command", "git stash"}}, "git"},
      {"Bash", {{"command", "bash -lc 'cp a /r/b'"}}, writes("/r/b")},
      {"Monitor", {{"command", "tail -f log > /r/out"}}, writes("/r/out")},
      {"Bash", {{"other", "rm /r/x"}}, allowed},
      // The commands xargs and find -exec run are scripts of their own.
      {"Bash", {{"command", "echo /r/x | xargs rm"}}, writes("/r/x")},
      {"Bash", {{"command", "find /r/src -name x | xargs rm"}}, writes("/r/src/x")},
      {"Bash", {{"command", "find . -name '*.o' | xargs rm -f"}}, allowed},
      {"Bash", {{"command", "ls | xargs rm"}}, cannot_tell("$(ls)")},
      {"Bash", {{"command", "find /r/src -exec rm {} +"}}, writes("/r/src")},
      {"Bash", {{"command", "T=/r/x; trap 'rm -f $T' EXIT"}}, writes("/r/x")},
  };
  for (const Case& c : cases) {
    auto refusal = quorb_sdk::checkout_guard::tool_refusal(boundary, c.tool, c.input, c.folder);
    if (c.refusal == std::optional<std::string>("git")) {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with("Refused: `git stash`")) << *refusal;
      continue;
    }
    EXPECT_EQ(refusal, c.refusal) << c.tool << " " << c.input.dump();
  }
  // A session without a worktree: the Git guard only.
  EXPECT_TRUE(quorb_sdk::checkout_guard::tool_refusal(std::nullopt, "Bash", {{"command", "git reset --hard"}}, "/tmp"));
  EXPECT_FALSE(quorb_sdk::checkout_guard::tool_refusal(std::nullopt, "Bash", {{"command", "rm /r/x"}}, "/tmp"));
  EXPECT_FALSE(quorb_sdk::checkout_guard::tool_refusal(std::nullopt, "Edit", {{"file_path", "/r/x"}}, "/tmp"));
}

TEST(CheckoutFence, Hook) {
  quorb_sdk::registry::Hook hook = quorb_sdk::checkout_guard::hook(worktree, lookup_of({}));
  EXPECT_EQ(hook.name, "worktree-fence");
  EXPECT_TRUE(hook.floor);
  EXPECT_EQ(
      hook.failure_answer,
      quorb_sdk::outcome::Permission::deny(
          "Refused: Quorb could not check whether this writes to the shared checkout. Work in your own worktree."));
  auto decide = [&](std::string tool, ordered_json input) {
    return (*hook.decide)(quorb_sdk::events::Call::of_tool(quorb_sdk::events::Event::PreToolUse, tool, input));
  };
  EXPECT_EQ(decide("Edit", {{"file_path", "/r/a"}})->permission,
            quorb_sdk::outcome::Permission::deny(shared_file("/r/a")));
  EXPECT_EQ(decide("Edit", {{"file_path", "a"}})->permission, quorb_sdk::outcome::Permission::allow());
}

}  // namespace
