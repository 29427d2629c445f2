// Running typed operations: file heads and listings, programs through the
// supervisor with fake programs first on PATH, real Git repositories, and the
// quiet environment every child gets.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delegate_fixture.h"
#include "quorb_delegate/environment.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/ops.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace ops_run_test {

namespace ops = quorb_delegate::ops;
namespace env = quorb_delegate::environment;
namespace fs = std::filesystem;
using ops::GitQuery;
using ops::Operation;
using test_support::EnvGuard;
using test_support::TempDir;
using namespace std::chrono_literals;
using Argv = std::optional<std::vector<std::string>>;

// A clock nobody moves: no run here is cut short by a loaded machine.
const ops::ClockHandle& still_clock() {
  // Being static, the clock is shared by the tests that use it, so none of them may advance it. A
  // test that needs time to pass makes its own.
  static const ops::ClockHandle clock = std::make_shared<test_support::BlockingClock>();
  return clock;
}

ops::Capture run_argv(const std::vector<std::string>& argv, std::optional<std::uint64_t> max_lines = std::nullopt) {
  ops::Capture capture = ops::Capture::of("t", Operation::tool(ops::ToolQuery::python()));
  // The result is written into the capture passed in. The ten seconds are measured on the still
  // clock and so never run out.
  ops::run_program(max_lines, argv, 10s, capture, "/", still_clock());
  return capture;
}

// Fake programs in a folder that is the whole PATH (the scripts name the system's
// programs by absolute path), and a workspace.
struct FakePath {
  // The order of the members matters: bin and work are built from dir, so dir must come first. It
  // is also destroyed last, after the guards declared below it.
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path work = dir / "work";
  EnvGuard env;
  delegate_fixture::DirectSteps steps;
  FakePath() {
    fs::create_directories(bin);
    fs::create_directories(work);
    // This replaces PATH instead of adding to it, so a program the test did not write is not
    // found. The presence test relies on that for cargo.
    env.set("PATH", bin.string());
  }
  // The body is shell text, and a program it calls must be named by absolute path or be a shell
  // builtin.
  void program(std::string_view name, std::string_view body) { test_support::fake_program(bin, name, body); }
  ops::Scope scope() const { return ops::Scope::make(work, std::nullopt); }
};

TEST(OpsRunProgram, StreamsAreAssembledInOrder) {
  FakePath path;
  path.program("only-err", "printf 'boom\\n' >&2; exit 2");
  path.program("both-bare", "printf a; printf b >&2");
  path.program("both-lines", "printf 'a\\n'; printf 'b\\n' >&2");
  path.program("crlf", "printf 'one\\r\\ntwo\\r\\nthree\\r\\nfour\\r\\nfive\\r\\n'");
  path.program("big", "/usr/bin/head -c 102400 /dev/zero | /usr/bin/tr '\\0' x");
  // The script kills its own shell, which gives a child that ends by a signal and so has no exit
  // code.
  path.program("killed", "kill -9 $$");

  const ops::Capture err = run_argv({"only-err"});
  EXPECT_EQ(err.output, "boom");
  EXPECT_EQ(err.exit, std::optional<std::int32_t>(2));
  EXPECT_EQ(err.argv, Argv({"only-err"}));
  // Bytes are counted as the program wrote them: "boom" and its newline make 5, though the output
  // shown has 4 characters.
  EXPECT_EQ(err.bytes, 5u);
  // Standard output comes first and standard error after it, joined by a newline whether or not
  // the first ended with one. That gives one line break here and an empty line in the next case.
  EXPECT_EQ(run_argv({"both-bare"}).output, "a\nb");
  EXPECT_EQ(run_argv({"both-lines"}).output, "a\n\nb");

  // Two of five lines are kept and the mark counts the other 3. Carriage returns are removed from
  // the lines shown.
  const ops::Capture cut = run_argv({"crlf"}, 2);
  EXPECT_EQ(cut.output, "one\ntwo\n\xE2\x80\xA6"
                        "3 more lines");
  EXPECT_TRUE(cut.truncated);
  // Exactly as many lines as the bound is not a cut.
  EXPECT_FALSE(run_argv({"crlf"}, 5).truncated);

  const ops::Capture big = run_argv({"big"});
  // The byte count covers the whole stream although the text kept stops at 16384, so the note can
  // tell the reader how much there was.
  EXPECT_EQ(big.bytes, 102'400u);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.output, std::string(16'384, 'x') + "\n\xE2\x80\xA6truncated, 102400 bytes in all");

  EXPECT_EQ(run_argv({"killed"}).exit, std::nullopt);

  // A program that can't be found is told in the output and not thrown. The exit stays empty,
  // which sets it apart from a program that ran and failed.
  const ops::Capture missing = run_argv({"pbx-not-a-program-here"});
  EXPECT_EQ(missing.output, "[could not run: pbx-not-a-program-here: not on PATH]");
  EXPECT_EQ(missing.exit, std::nullopt);
  EXPECT_EQ(missing.argv, Argv({"pbx-not-a-program-here"}));
}

TEST(OpsRunProgram, ATimeOutIsNotedWithTheBoundsWholeSeconds) {
  FakePath path;
  // With exec, sleep takes the place of the shell, so the process started is the one that has to
  // be ended.
  path.program("python3", "exec /bin/sleep 300");
  // A clock of its own, because this test moves time.
  auto clock = std::make_shared<test_support::BlockingClock>();
  const auto start = clock->now();
  std::optional<ops::Capture> capture;
  // The call blocks until the bound passes, so it needs its own thread while this one moves the
  // clock.
  std::jthread runner([&] {
    capture = ops::run_within(3500ms, "op_0", Operation::tool(ops::ToolQuery::python()), path.scope(), clock);
  });
  // The run must have set its deadline before the clock moves. If time were advanced first, the
  // deadline would be counted from the later time and the run would go on waiting.
  ASSERT_TRUE(clock->await_deadline(start + 3500ms));  // the cap, shorter than the 10-second bound
  clock->advance(3500ms);
  // The capture is written by the other thread, so it may be read after the join and not before.
  runner.join();
  ASSERT_TRUE(capture.has_value());
  // 3500 ms is noted as 3 whole seconds, while the milliseconds field keeps the full 3500. The
  // leading newline is there although the program printed nothing.
  EXPECT_EQ(capture->output, "\n[ended: the 3s bound passed]");
  EXPECT_EQ(capture->exit, std::nullopt);
  EXPECT_EQ(capture->milliseconds, 3500u);
  EXPECT_EQ(capture->argv, Argv({"python3", "--version"}));
}

TEST(OpsRunProgram, ChildrenGetTheQuietEnvironment) {
  FakePath path;
  // The fake prints its own environment, so the capture's output is exactly what a child is given.
  path.program("python3", "/usr/bin/env");
  path.env.set("MY_SERVICE_TOKEN", "s3cret").set("XAI_API_KEY", "k").set("PBX_PLAIN_SETTING", "kept");
  // These stand for Git settings inherited from the caller. They must be dropped as a set: a pair
  // left behind with a count that covers it would be read by Git as configuration.
  path.env.set("GIT_CONFIG_COUNT", "2").set("GIT_CONFIG_KEY_1", "core.hooksPath").set("GIT_CONFIG_VALUE_1", "/evil");
  path.env.set("GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='/evil'").set("HOME", path.dir.path().c_str());
  const ops::Capture capture = ops::run_within(std::nullopt, "op_0", Operation::tool(ops::ToolQuery::python()),
                                               path.scope());
  // A newline at both ends lets "\nNAME=value\n" match a whole line, the first and last included,
  // and keeps PAGER from being found inside GIT_PAGER.
  const std::string out = "\n" + capture.output + "\n";
  for (const char* absent :
       {"MY_SERVICE_TOKEN=", "XAI_API_KEY=", "GIT_CONFIG_KEY_1=", "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_PARAMETERS="}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
  // The count is rebuilt, not passed on: the caller's 2 becomes 1, for the single pair that turns
  // core.fsmonitor off. For HOME and PATH just the presence of the name is checked.
  for (const char* present :
       {"\nPBX_PLAIN_SETTING=kept\n", "\nGIT_OPTIONAL_LOCKS=0\n", "\nGIT_TERMINAL_PROMPT=0\n", "\nGIT_PAGER=cat\n",
        "\nPAGER=cat\n", "\nPYTHONDONTWRITEBYTECODE=1\n", "\nPYTHONSAFEPATH=1\n", "\nGIT_CONFIG_COUNT=1\n",
        "\nGIT_CONFIG_KEY_0=core.fsmonitor\n", "\nGIT_CONFIG_VALUE_0=false\n", "\nHOME=", "\nPATH="}) {
    EXPECT_NE(out.find(present), std::string::npos) << present;
  }
}

TEST(OpsRunAll, ABatchReportsInItemOrderWhateverFinishesFirst) {
  // python3 waits until git has run: the two run side by side, the second first.
  FakePath path;
  // Opening a FIFO to read waits for a writer, and opening it to write waits for a reader, so
  // neither script gets on until both are running.
  const fs::path fifo = path.dir / "handoff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the batch ran one item after another, this first script would wait without end, as the
  // clock stands still and no bound would cut it short.
  path.program("python3", "read line < '" + fifo.string() + "'; echo \"Python 3.11.4 ($line)\"");
  path.program("git", "echo git-ran > '" + fifo.string() + "'; echo 'On branch main'");
  const std::vector<std::pair<std::string, Operation>> items = {
      {"op_0", Operation::tool(ops::ToolQuery::python())},
      {"op_1", Operation::git(".", GitQuery::status())},
      {"op_2", Operation::read("missing.txt", 5, 100)},
      {"op_3", Operation::list(".", 1, 10)},
  };
  const std::vector<ops::Capture> captures = ops::run_all(items, path.scope(), std::nullopt, still_clock());
  ASSERT_EQ(captures.size(), 4u);
  EXPECT_EQ(captures[0].id, "op_0");
  EXPECT_EQ(captures[0].output, "Python 3.11.4 (git-ran)");
  EXPECT_EQ(captures[1].output, "On branch main");
  // A refused item keeps its place in the results as a capture with a reason. The items after it
  // still run.
  EXPECT_EQ(captures[2].refused->reason, "not a regular file");
  EXPECT_EQ(captures[2].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(captures[2].exit, std::nullopt);
  EXPECT_EQ(captures[3].output, ".: no entries");
  // An empty batch gives an empty result.
  EXPECT_TRUE(ops::run_all({}, path.scope(), std::nullopt).empty());
}

TEST(OpsRunAll, PresenceRunsAndTheirReading) {
  FakePath path;
  path.program("git", "echo 'git version 2.39.2 (Apple Git-143)'");
  // The version goes to standard error, and there are four lines, one more than a presence probe
  // keeps.
  path.program("java", "printf 'openjdk version \"17.0.2\" 2022-01-18\\nOpenJDK Runtime\\nServer VM\\nfourth\\n' >&2");
  path.program("make", "echo 'GNU Make'");
  const std::vector<std::pair<std::string, Operation>> items = {
      {"op_0", Operation::presence("git")},  {"op_1", Operation::presence("java")},
      {"op_2", Operation::presence("make")}, {"op_3", Operation::presence("cargo")},
      {"op_4", Operation::presence("nmap")}, {"op_5", Operation::list(".", 1, 1)},
  };
  const std::vector<ops::Capture> captures = ops::run_all(items, path.scope(), std::nullopt, still_clock());
  // The first word is the full path found on PATH and not the bare name. Java is asked with a
  // single dash, git with two.
  EXPECT_EQ(captures[0].argv, Argv({(path.bin / "git").string(), "--version"}));
  EXPECT_EQ(captures[1].argv, Argv({(path.bin / "java").string(), "-version"}));
  EXPECT_EQ(captures[1].output, "openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime\nServer VM\n\xE2\x80\xA6"
                                "1 more lines");
  EXPECT_EQ(captures[3].output, "cargo: not on PATH");
  // A missing program is an answer and not a failure to answer: exit 127, as a shell gives, and no
  // argv because nothing was started.
  EXPECT_EQ(captures[3].exit, std::optional<std::int32_t>(127));
  EXPECT_EQ(captures[3].argv, std::nullopt);
  // The probe asks about a fixed set of names. One outside it is refused, which is different from
  // being reported absent.
  EXPECT_EQ(captures[4].refused->reason, "not a program the presence probe asks about");

  // Reading the captures passes over the refused nmap and the listing, so six captures give four
  // entries. A version is the dotted number found in the output, and make printed none, so it
  // counts as present without one.
  const std::vector<env::Presence> found = env::presence(captures);
  EXPECT_EQ(found, (std::vector<env::Presence>{{"git", true, "2.39.2"},
                                               {"java", true, "17.0.2"},
                                               {"make", true, std::nullopt},
                                               {"cargo", false, std::nullopt}}));
  EXPECT_EQ(env::line(found, env::Params{}), "Available: git 2.39.2, java 17.0.2, make. Absent: cargo.");
}

// The questions of this computer's tools start outside the workspace: there a
// `pip.py` would run as pip, and a `rust-toolchain.toml` would name rustup's program.
TEST(OpsRunAll, ToolQuestionsStartOutsideTheWorkspace) {
  FakePath path;
  // The fakes print the folder they start in, so the output is the thing under test. The pip
  // listing goes through python3 and needs no fake of its own.
  path.program("python3", "pwd");
  path.program("rustc", "pwd");
  const std::vector<std::pair<std::string, Operation>> items = {
      {"op_0", Operation::tool(ops::ToolQuery::pip_list(10))},
      {"op_1", Operation::tool(ops::ToolQuery::python())},
      {"op_2", Operation::presence("rustc")},
  };
  const std::vector<ops::Capture> captures = ops::run_all(items, path.scope(), std::nullopt, still_clock());
  // The scope's folder is the workspace, so "/" shows that these operations do not start there.
  for (const ops::Capture& capture : captures) EXPECT_EQ(capture.output, "/") << capture.label;
}

// `python3 -m pip` in the workspace imports pip from this computer's Python, never
// a `pip.py` the workspace holds (Python puts its working folder first otherwise).
TEST(OpsRunAll, APipInstallRunsThisComputersPipNotTheWorkspaces) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  TempDir dir;
  EnvGuard env;
  delegate_fixture::DirectSteps steps;
  env.set("PATH", "/usr/bin:/bin").set("HOME", dir.path().c_str());
  const fs::path marker = dir / "workspace-pip-ran";
  // This is the bait: if Python imports the workspace's pip.py, the file writes the marker.
  dir.write("work/pip.py", fmt::format("open('{}', 'w').write('ran')\n", marker.string()));
  // (Python 3.11 and later keep the working folder off the module path when asked.)
  if (std::system("/usr/bin/python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))'") != 0) {
    // sys.exit turns a true comparison into status 1, so an older Python lands here.
    // PYTHONSAFEPATH has no effect before 3.11, and the bait would then be imported.
    GTEST_SKIP() << "a Python before 3.11";
  }
  // The "." is the folder to install, taken from the scope's root, which is the folder that holds
  // the bait.
  const ops::Capture installed = ops::run_within(std::nullopt, "op_1",
                                                 Operation{ops::op::Install{{}, {}, std::string("."), std::nullopt}},
                                                 ops::Scope::make(fs::canonical(dir / "work"), std::nullopt));
  EXPECT_FALSE(fs::exists(marker)) << installed.output;
  // This computer's pip refused a folder that holds no project.
  EXPECT_NE(installed.exit, std::optional<std::int32_t>(0)) << installed.output;
}

// ---- heads ----

TEST(OpsHead, BoundsBinaryFilesAndLineEnds) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "line " + std::to_string(i) + "\n";
  // The resize cuts the last line short, to give a size of exactly 300000 to compare with.
  big.resize(300'000);
  // The line limit is far out of reach, so the byte limit is the one that cuts.
  const auto cut = ops::head(dir.write("big.txt", big), 1'000'000, 262'144);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->size, 300'000u);
  // The extra one is for the line the byte bound cuts through. Here 24841 lines end within the
  // first 262144 bytes and 3 bytes of the next are kept, so the note says 24842.
  const std::size_t kept = std::count(big.begin(), big.begin() + 262'144, '\n') + 1;
  EXPECT_TRUE(cut->text.ends_with("\n\xE2\x80\xA6[first " + std::to_string(kept) + " lines of a 300000-byte file]"))
      << cut->text.substr(cut->text.size() - 80);

  std::string nul_early(10'000, 'a');
  nul_early[100] = '\0';
  EXPECT_EQ(ops::head(dir.write("bin", nul_early), 10, 262'144)->text, "[binary file, 10000 bytes]");
  std::string nul_late(10'000, 'a');
  // The look for a NUL covers the first 8192 bytes, indexes 0 to 8191. This one lies just past
  // them, so the file is read as text.
  nul_late[8'192] = '\0';
  EXPECT_FALSE(ops::head(dir.write("late", nul_late), 10, 262'144)->text.starts_with("[binary"));

  const auto crlf = ops::head(dir.write("crlf.txt", "a\r\nb\r\nc\r\n"), 10, 100);
  // Line ends become plain newlines and the last one is dropped. Three lines are within the limit
  // of ten, so there is no note.
  EXPECT_EQ(crlf->text, "a\nb\nc");
  EXPECT_FALSE(crlf->truncated);
  const auto lines = ops::head(dir.write("five.txt", "1\n2\n3\n4\n5\n"), 2, 100);
  EXPECT_EQ(lines->text, "1\n2\n\xE2\x80\xA6[first 2 lines of a 10-byte file]");
  // A byte that is not valid UTF-8 is replaced and does not make the read fail, so the text can go
  // into JSON.
  EXPECT_EQ(ops::head(dir.write("bad.txt", "caf\xE9"), 2, 100)->text, "caf\xEF\xBF\xBD");

  // A file that can't be opened gives an error value with the system's words.
  EXPECT_EQ(ops::head(dir / "vanished.txt", 5, 100).error(), "No such file or directory (os error 2)");
  // Opening a FIFO to read would normally wait for a writer, and there is none here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ops::head(dir / "fifo", 5, 100).has_value());  // never blocks on a FIFO
}

// ---- listings ----

TEST(OpsList, TreesFiltersLinksAndBounds) {
  TempDir dir;
  const fs::path root = dir / "root";
  dir.write("root/b.txt", "12345");
  dir.write("root/a/inner.txt", "x");
  dir.write("root/a/deeper/deepest.txt", "x");
  dir.write("root/.git/HEAD", "ref");
  dir.write("root/node_modules/m/index.js", "x");
  dir.write("root/tests/test_a.py", "x");
  dir.write("root/tests/util.py", "x");
  dir.write("root/src/b.test.js", "x");
  dir.write("root/src/c_test.py", "x");
  // The link points at a folder that has contents, so following it would show up as extra entries
  // under link/.
  fs::create_symlink(root / "a", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const ops::Listing all = ops::list(root, "root", 2, 2000, ops::ListFilter::all);
  // The listing goes level by level, by name within a level, and not folder by folder. The .git
  // and node_modules folders are named but not entered, the link is shown with its target, and
  // deepest.txt lies at depth 3, below the bound of 2.
  EXPECT_EQ(all.text, "root:\n.git/\na/\nb.txt  5 B\nlink -> " + (root / "a").string() +
                          "\nnode_modules/\npipe  0 B\nsrc/\ntests/\na/deeper/\na/inner.txt  1 B\nsrc/b.test.js  1 B\n"
                          "src/c_test.py  1 B\ntests/test_a.py  1 B\ntests/util.py  1 B");
  // Eight entries at the first level and six at the second. The heading line is not counted.
  EXPECT_EQ(all.count, 14u);
  EXPECT_FALSE(all.truncated);

  const ops::Listing tests = ops::list(root, ".", 2, 2000, ops::ListFilter::tests);
  // A folder called tests matches by its own name, but that does not carry over to what it holds:
  // util.py is left out. Files match by a test_ prefix, a _test ending or a .test. part.
  EXPECT_EQ(tests.text, ".:\ntests/\nsrc/b.test.js  1 B\nsrc/c_test.py  1 B\ntests/test_a.py  1 B");
  // Three of the eight entries at depth 1 are shown, so the mark says 5.
  EXPECT_EQ(ops::list(root, "root", 1, 3, ops::ListFilter::all).text, "root:\n.git/\na/\nb.txt  5 B\n\xE2\x80\xA6"
                                                                      "5 more entries");

  fs::create_directories(dir / "empty");
  const ops::Listing empty = ops::list(dir / "empty", "empty", 1, 10, ops::ListFilter::all);
  EXPECT_EQ(empty.text, "empty: no entries");
  EXPECT_EQ(empty.count, 0u);
}

TEST(OpsList, AFolderOf2500EntriesShowsTheBound) {
  TempDir dir;
  fs::create_directories(dir / "many");
  // The zero-padded names make the order by name the same as the order by number, so the 2000th
  // entry is f1999. The temporary stream creates an empty file and closes it at once.
  for (int i = 0; i < 2'500; ++i) std::ofstream(dir / "many" / fmt::format("f{:04}", i));
  const ops::Scope scope = ops::Scope::make(dir.path(), std::nullopt);
  // 5000 entries are asked for, but an operation shows no more than 2000.
  const ops::Capture capture = ops::run_within(std::nullopt, "op_0", Operation::list("many", 1, 5'000), scope);
  // For a listing this field holds the number of entries found, not a size in bytes, and it counts
  // those left out as well.
  EXPECT_EQ(capture.bytes, 2'500u);
  EXPECT_TRUE(capture.truncated);
  EXPECT_EQ(capture.exit, std::optional<std::int32_t>(0));
  EXPECT_TRUE(capture.output.ends_with("f1999  0 B\n\xE2\x80\xA6"
                                       "500 more entries"));
  // The heading, 2000 entries and the closing mark make 2002 lines, so 2001 newlines lie between
  // them.
  EXPECT_EQ(std::count(capture.output.begin(), capture.output.end(), '\n'), 2'001);
}

// ---- real Git ----


struct OpsGitRepo : testing::Test {
  TempDir dir;
  // The path is resolved first because tests compare it as text with the folder that the operation
  // used, and a temp folder may be reached through a link.
  fs::path repo = fs::canonical(dir.path()) / "repo";
  EnvGuard env;
  delegate_fixture::DirectSteps steps;
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no git";
    fs::create_directories(repo);
    // HOME points into the temp folder, so Git does not pick up the global settings of whoever
    // runs the tests.
    env.set("PATH", "/usr/bin:/bin").set("HOME", dir.path().c_str());
    delegate_fixture::git(repo, {"init", "-q", "-b", "main"});
    dir.write("repo/a.txt", "one\n");
    delegate_fixture::git(repo, {"add", "a.txt"});
    delegate_fixture::git(repo, {"commit", "-q", "-m", "first"});
    // The edit is made in order to be stashed: afterwards a.txt is back at "one" and there is one
    // stash to list. It needs the commit before it, as Git can't stash without one.
    dir.write("repo/a.txt", "two\n");
    delegate_fixture::git(repo, {"stash", "-q"});
    delegate_fixture::git(repo, {"branch", "feature"});
    // Written after the stash and left uncommitted, so that status has something to report.
    dir.write("repo/untracked.txt", "u\n");
  }
};

TEST_F(OpsGitRepo, TheFiveQuestionsAnswerReadOnly) {
  const ops::Scope scope = ops::Scope::make(repo, std::nullopt);
  const std::vector<std::pair<std::string, Operation>> items = {
      {"op_0", Operation::git(".", GitQuery::status())},  {"op_1", Operation::git(".", GitQuery::branches())},
      {"op_2", Operation::git(".", GitQuery::log(40))},   {"op_3", Operation::git(".", GitQuery::reflog(40))},
      {"op_4", Operation::git(".", GitQuery::stashes())},
  };
  // A plain git status may refresh the index and write it back. The unchanged time shows that the
  // questions leave the repository as it was.
  const auto index_before = fs::last_write_time(repo / ".git" / "index");
  const std::vector<ops::Capture> captures = ops::run_all(items, scope, std::nullopt);
  for (const auto& capture : captures) EXPECT_EQ(capture.exit, std::optional<std::int32_t>(0)) << capture.output;
  EXPECT_NE(captures[0].output.find("untracked.txt"), std::string::npos);
  EXPECT_NE(captures[1].output.find("feature"), std::string::npos);
  EXPECT_NE(captures[2].output.find("first"), std::string::npos);
  EXPECT_NE(captures[3].output.find("HEAD@{0}"), std::string::npos);
  EXPECT_NE(captures[4].output.find("stash@{0}"), std::string::npos);
  // The folder is word 7, counting from 0 with the program's name. A word added or removed ahead
  // of it moves this index.
  EXPECT_EQ((*captures[0].argv)[7], repo.string());
  EXPECT_EQ(fs::last_write_time(repo / ".git" / "index"), index_before);
}

TEST_F(OpsGitRepo, StatusNeverStartsTheRepositorysFsmonitor) {
  const fs::path marker = dir / "fsmonitor-ran";
  const fs::path hook = test_support::fake_program(dir / "hooks", "monitor", "touch '" + marker.string() + "'");
  // The repository's own config names the hook, and the environment set further down names it
  // again, so the answer has to override both sources.
  delegate_fixture::git(repo, {"config", "core.fsmonitor", hook.string()});
  // The bait works: a plain git status starts it.
  delegate_fixture::git(repo, {"status"});
  ASSERT_TRUE(fs::exists(marker));
  // The plain status left the marker behind. It must go, or the last check would see the old one.
  fs::remove(marker);
  env.set("GIT_CONFIG_COUNT", "1").set("GIT_CONFIG_KEY_0", "core.fsmonitor").set("GIT_CONFIG_VALUE_0", hook.c_str());
  const ops::Capture status = ops::run_within(std::nullopt, "op_0", Operation::git(".", GitQuery::status()),
                                              ops::Scope::make(repo, std::nullopt));
  EXPECT_EQ(status.exit, std::optional<std::int32_t>(0)) << status.output;
  EXPECT_FALSE(fs::exists(marker));
}

// Where the engine installed its git runner (the pinned worktree's, which reads the
// person's filters inside the wall), it answers the questions, with the same words,
// within the question's bound: a filter of the person's that never ends holds it no longer.
TEST_F(OpsGitRepo, TheInstalledGitRunnerAnswersTheQuestions) {
  // The lambda writes to these two by reference, so they are declared before the runner and
  // outlive it.
  std::vector<std::pair<fs::path, std::vector<std::string>>> asked;
  std::vector<std::optional<std::chrono::milliseconds>> bounds;
  const quorb_delegate::host_git::Use runner([&](const fs::path& folder, const std::vector<std::string>& args,
                                                 std::optional<std::chrono::milliseconds> deadline)
                                                 -> std::expected<std::string, quorb_delegate::host_git::Failure> {
    asked.emplace_back(folder, args);
    bounds.push_back(deadline);
    // "list" is the last word of the stash question, so that question fails and the status
    // question succeeds.
    if (args.back() == "list") return std::unexpected(quorb_delegate::host_git::Failure{{}, "no stashes here"});
    return std::string("the runner's answer\n");
  });
  const ops::Scope scope = ops::Scope::make(repo, std::nullopt);
  const ops::Capture status = ops::run_within(std::nullopt, "op_0", Operation::git(".", GitQuery::status()), scope);
  EXPECT_EQ(status.exit, std::optional<std::int32_t>(0));
  // The runner's text becomes the output without its final newline, with exit 0. A failure becomes
  // exit 1 with its message as the output, so callers read both as they would a real git.
  EXPECT_EQ(status.output, "the runner's answer");
  const ops::Capture stashes = ops::run_within(std::nullopt, "op_1", Operation::git(".", GitQuery::stashes()), scope);
  EXPECT_EQ(stashes.exit, std::optional<std::int32_t>(1));
  EXPECT_EQ(stashes.output, "no stashes here");
  // The expected words are the shared read-only ones followed by the question. The folder is
  // handed over separately and is not among them.
  std::vector<std::string> words(std::begin(ops::read_only_git), std::end(ops::read_only_git));
  words.emplace_back("status");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, repo);
  EXPECT_EQ(asked[0].second, words);
  // No cap was given to run_within, so the runner is handed the question's own bound.
  EXPECT_EQ(bounds[0], std::optional<std::chrono::milliseconds>(ops::observe_bound));
}

TEST_F(OpsGitRepo, ALinkedWorktreeWhoseGitIsAFile) {
  const fs::path linked = fs::canonical(dir.path()) / "linked";
  // The repository is on main, which leaves feature free: Git refuses to check out one branch in
  // two worktrees.
  delegate_fixture::git(repo, {"worktree", "add", "-q", linked.string(), "feature"});
  // In a linked worktree .git is a small file that points to the repository's own folder, so code
  // that expects a folder there would not take this for a repository.
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  const ops::Capture status = ops::run_within(std::nullopt, "op_0", Operation::git(".", GitQuery::status()),
                                              ops::Scope::make(linked, std::nullopt));
  EXPECT_EQ(status.exit, std::optional<std::int32_t>(0)) << status.output;
  // The branch name shows that the answer is about the linked worktree, since the main one would
  // say main.
  EXPECT_NE(status.output.find("feature"), std::string::npos);
}

}  // namespace ops_run_test
