// Presence probes (programs, versions, the presence line) and the probe battery
// (facts, plan, scope), ending with the planned battery run in a real Git work
// tree with a fake python3.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "delegate_fixture.h"
#include "platform/sha256.h"
#include "quorb_delegate/environment.h"
#include "quorb_delegate/ops.h"
#include "quorb_delegate/probes.h"
#include "quorb_delegate/record.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace probes_test {

namespace env = quorb_delegate::environment;
namespace ops = quorb_delegate::ops;
namespace probes = quorb_delegate::probes;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::TempDir;

// Each row pairs a program's output with the version expected from it, nullopt where none is
// found. A version needs at least one dot, so 42 gives none. An opening parenthesis, a quote or a
// letter v before the number is passed over, and whatever follows the number is dropped.
TEST(PresenceProbes, VersionsAreTheFirstDottedNumber) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Python 3.11.4", "3.11.4"},
      {"git version 2.39.2 (Apple Git-143)", "2.39.2"},
      {"openjdk version \"17.0.2\" 2022-01-18", "17.0.2"},
      {"(17.0.2)", "17.0.2"},
      {"v18.19.0", "18.19.0"},
      {"1.2.3 is first", "1.2.3"},
      {"42", std::nullopt},
      {"version 7", std::nullopt},
      {"a.1.2", std::nullopt},  // glued to a dot: no boundary before it
      {"", std::nullopt},
  };
  // The rows share this one line, so the output streamed into the message is what tells a failing
  // row from the others.
  for (const auto& [output, version] : cases) EXPECT_EQ(env::version(output), version) << output;
}

TEST(PresenceProbes, KnownProgramsAndVersionArguments) {
  EXPECT_TRUE(env::known("python3"));
  EXPECT_TRUE(env::known("tsc"));
  EXPECT_TRUE(env::known("bundle"));
  // The lookup is exact in case, and an empty name is simply unknown.
  EXPECT_FALSE(env::known("Python3"));
  EXPECT_FALSE(env::known("nmap"));
  EXPECT_FALSE(env::known(""));
  // go wants a subcommand and lua a single-dash flag; neither accepts --version, so the arguments
  // have to be chosen per program.
  EXPECT_EQ(env::version_args("go"), Strings{"version"});
  EXPECT_EQ(env::version_args("lua"), Strings{"-v"});
  EXPECT_EQ(env::version_args("cargo"), Strings{"--version"});
  EXPECT_EQ(env::absent_output("cargo"), "cargo: not on PATH");
}

TEST(PresenceProbes, FindOnPassesOverWhatCannotRun) {
  TempDir dir;
  test_support::fake_program(dir / "a", "tool", "exit 0");
  // Without its execute bits a/tool is a regular file of the right name that can't be run, so a
  // search that checked mere existence would stop here.
  fs::permissions(dir / "a" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  test_support::fake_program(dir / "b", "tool", "exit 0");
  fs::create_directories(dir / "c" / "tool");  // a folder of the name
  // The order matters: the missing folder, the folder called tool and the file that can't run all
  // come before b, so b/tool is the answer only if each of the three is passed over.
  const std::string search = (dir / "missing").string() + ":" + (dir / "c").string() + ":" + (dir / "a").string() +
                             ":" + (dir / "b").string();
  EXPECT_EQ(env::find_on("tool", search), dir / "b" / "tool");
  // A name with a slash isn't joined to the search folder, although b/tool does exist under it. An
  // empty name and an empty search list find nothing either.
  EXPECT_EQ(env::find_on("b/tool", dir.path().string()), std::nullopt);
  EXPECT_EQ(env::find_on("", search), std::nullopt);
  EXPECT_EQ(env::find_on("tool", ""), std::nullopt);
}

TEST(PresenceProbes, ImpliedProgramsFromFilesAndText) {
  // Punctuation around a word is stripped: the comma after src/main.rs, the exclamation mark after
  // Gemfile, and round, square and angle brackets. Gemfile counts without an extension, while
  // `make` in backticks doesn't.
  EXPECT_EQ(env::named_files("Build src/main.rs, then `make`; see Gemfile! and (notes.txt) or [a.b] <x.y>"),
            (Strings{"src/main.rs", "Gemfile", "notes.txt", "a.b", "x.y"}));
  // b.py brings in no Python program here; python3 already stands in the fixed list that
  // programs() starts from, as the end of this test shows.
  EXPECT_EQ(env::implied_by({"x/.rs", "LIB.RS", "cargo.toml", "a.sh", "b.py"}), (Strings{"rustc", "bash"}));
  EXPECT_EQ(env::implied_by({"x.h", "y.c", "Gemfile"}), (Strings{"gcc", "cc", "ruby", "bundle"}));
  EXPECT_EQ(env::implied_by({"main.go", "pom.xml"}), (Strings{"go", "mvn"}));

  TempDir dir;
  dir.write("app/server.ts", "x");
  // The .rs file in venv and the .go file in .git would add rustc and go, so the result below also
  // shows that both folders are skipped. The walk reaches a/b, whose seen.java counts, but takes
  // nothing from a/b/c.
  dir.write("venv/lib/x.rs", "x");
  dir.write(".git/y.go", "x");
  dir.write("a/b/seen.java", "x");
  dir.write("a/b/c/unseen.lua", "x");
  // The task text counts besides the files on disk: schema.proto exists only in this sentence, yet
  // it adds protoc after the programs found through the folder.
  EXPECT_EQ(env::implied(dir.path(), "compile schema.proto"), (Strings{"npm", "tsc", "javac", "java", "protoc"}));

  // The extras go behind nine fixed names. python3 is already among them, nmap isn't a known
  // program and the second rustc is a repeat, so of the four extras one is added.
  const Strings listed = env::programs({"rustc", "python3", "nmap", "rustc"});
  EXPECT_EQ(listed, (Strings{"python", "python3", "pip", "git", "make", "node", "cargo", "pytest", "docker", "rustc"}));
}

TEST(PresenceProbes, TheLineAndItsParameters) {
  const std::vector<env::Presence> found = {
      {"python3", true, "3.11.4"}, {"git", true, "2.39.2"}, {"cargo", false, std::nullopt}};
  EXPECT_EQ(env::line(found, env::Params{}), "Available: python3 3.11.4, git 2.39.2. Absent: cargo.");
  // A program without a version is written without a trailing space, and a side of the line with
  // no programs reads as the word for none.
  EXPECT_EQ(env::line({{"git", true, std::nullopt}}, env::Params{}), "Available: git. Absent: none.");
  // The four strings replace, in order, the line, the form of a program with a version, the word
  // for an empty list and the separator. {available} stands twice in the line, and both places
  // must be filled.
  env::Params params{"{available} | {available} / {absent}", "{program}@{version}", "-", "; "};
  EXPECT_EQ(env::line(found, params), "python3@3.11.4; git@2.39.2 | python3@3.11.4; git@2.39.2 / cargo");
  EXPECT_EQ(env::line({}, params), "- | - / -");
  // A version that isn't known is left out of the JSON rather than written as null.
  EXPECT_EQ(found[2].to_json().dump(), R"({"program":"cargo","present":false})");

  EXPECT_EQ(env::Params::from_json(Json::object()), env::Params{});
  EXPECT_EQ(env::Params::from_json(Json::parse(R"({"none":"nothing"})"))->none, "nothing");
  // An unknown member is refused, not ignored; otherwise a misspelt name such as lines would
  // silently leave the default line in force.
  EXPECT_EQ(env::Params::from_json(Json::parse(R"({"lines":"x"})")).error(),
            "unknown field `lines`, expected one of `line`, `versioned`, `none`, `separator`");
  EXPECT_EQ(env::Params::from_json(Json::parse(R"({"line":3})")).error(),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(
      env::Params{}.to_json().dump(),
      R"({"line":"Available: {available}. Absent: {absent}.","versioned":"{program} {version}","none":"none","separator":", "})");

  const auto implementation = env::implementation(env::Params{});
  EXPECT_EQ(implementation.name, "presence probes v1");
  // The digest covers the parameters, so a different wording of the line gives a different digest.
  EXPECT_NE(implementation.digest, env::implementation(params).digest);
  // This pins both the position of the .ts row and, on the next line, the size of the table:
  // adding, removing or moving a row means changing these expectations too.
  EXPECT_EQ(env::implied_json()[7].dump(), R"([".ts",["npm","tsc"]])");
  EXPECT_EQ(env::implied_json().size(), 44u);
}

TEST(PresenceProbes, PresenceReadsOnlyPresenceCaptures) {
  // A refused question has no answer in either direction, so nmap must come out neither as present
  // nor as absent.
  ops::Capture refused = ops::Capture::of("op_0", ops::Operation::presence("nmap"));
  refused.refused = ops::Refusal::make("nmap", "not a program the presence probe asks about");
  // This is a tool query, not a presence question, so it is passed over even though its argv names
  // python3.
  ops::Capture other = ops::Capture::of("op_1", ops::Operation::tool(ops::ToolQuery::python()));
  other.argv = Strings{"python3"};
  // With exit 0 and no argv, cc counts as present. Its output is just a path, so there is no
  // version to report.
  ops::Capture found_no_args = ops::Capture::of("op_2", ops::Operation::presence("cc"));
  found_no_args.exit = 0;
  found_no_args.output = "/usr/bin/cc";
  // A version run that fails still shows that the program is there: node is present despite exit
  // 1, and 20.1.0 is read from the output as usual.
  ops::Capture failed_run = ops::Capture::of("op_3", ops::Operation::presence("node"));
  failed_run.argv = Strings{"/usr/bin/node", "--version"};
  failed_run.exit = 1;
  failed_run.output = "node: v20.1.0 broken";
  EXPECT_EQ(env::presence({refused, other, found_no_args, failed_run}),
            (std::vector<env::Presence>{{"cc", true, std::nullopt}, {"node", true, "20.1.0"}}));
}

// ---- the battery ----

TEST(ProbeBattery, AnEmptyFolderGetsFourOperations) {
  TempDir dir;
  // The temporary folder may lie behind a symbolic link, so its path is resolved first; the JSON
  // and the operations below are compared with it as exact text.
  const fs::path work = fs::canonical(dir.path());
  const probes::Facts facts = probes::facts(work, "no paths here");
  // No implied member is written here. It appears in the JSON once facts.implied is filled, as the
  // work tree test below shows.
  EXPECT_EQ(facts.to_json().dump(), R"({"workdir":")" + work.string() + R"(","is_git":false,"readmes":[],"named":[]})");
  // With no readme, no Git and no named path, the plan is down to its base: the layout listing,
  // the test file listing and the two Python questions.
  const auto battery = probes::plan(facts, probes::PlanParams{});
  ASSERT_EQ(battery.size(), 4u);
  EXPECT_EQ(battery[0].label, "op_0");
  EXPECT_EQ(battery[0].operation, ops::Operation::list(work.string(), 3, 150));
  EXPECT_EQ(battery[0].purpose, "the working directory's layout");
  EXPECT_EQ(battery[1].operation, ops::Operation::list(work.string(), 4, 40, ops::ListFilter::tests));
  EXPECT_EQ(battery[2].operation, ops::Operation::tool(ops::ToolQuery::python()));
  EXPECT_EQ(battery[3].operation, ops::Operation::tool(ops::ToolQuery::pip_list(60)));
  EXPECT_EQ(battery[3].label, "op_3");
  EXPECT_EQ(probes::PlanParams{}.to_json().dump(), R"({"v2":false,"shallow_listing":false})");
}

TEST(ProbeBattery, FactsReadmesNamedPathsAndTheirScope) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path work = root / "work";
  dir.write("work/README.md", "# hi");
  dir.write("work/readme.txt", "hi");
  dir.write("work/Readme.rst", "hi");
  dir.write("work/CONTRIBUTING.md", "x");
  fs::create_directories(work / "README");  // a folder is no readme
  // README.link isn't taken as a readme either, nor is CONTRIBUTING.md, so three names remain of
  // the six in the folder.
  fs::create_symlink(work / "README.md", work / "README.link");
  dir.write("data/input.csv", "a,b\n");
  // This .git folder makes other a repository. lib lies inside it and other-link points at it, so
  // both should be recognised as being in a work tree.
  dir.write("other/.git/HEAD", "ref");
  fs::create_directories(root / "other" / "lib");
  fs::create_symlink(root / "other", root / "other-link");

  // The paths are followed by commas, spaces or full stops, so trailing punctuation has to be
  // stripped before a path is looked up. The last path doesn't exist, which gives the missing
  // kind.
  const std::string text = "Use " + (root / "data/input.csv").string() + ", " + (root / "other/lib").string() +
                           " and " + (root / "other-link").string() + ". Not " + (root / "nope").string() + ".";
  probes::Facts facts = probes::facts(work, text);
  // The order is by byte value, capitals before small letters: README.md, then Readme.rst, then
  // readme.txt.
  EXPECT_EQ(facts.readmes, (Strings{"README.md", "Readme.rst", "readme.txt"}));
  EXPECT_FALSE(facts.is_git);
  ASSERT_EQ(facts.named.size(), 4u);
  EXPECT_EQ(facts.named[0], (probes::Named{(root / "data/input.csv").string(), probes::Kind::file, false}));
  EXPECT_EQ(facts.named[1], (probes::Named{(root / "other/lib").string(), probes::Kind::dir, true}));
  // The link keeps the name the text used instead of its target's, while its kind and the work
  // tree flag come from what it points at.
  EXPECT_EQ(facts.named[2], (probes::Named{(root / "other-link").string(), probes::Kind::dir, true}));
  EXPECT_EQ(facts.named[3], (probes::Named{(root / "nope").string(), probes::Kind::missing, false}));

  const auto v1 = probes::plan(facts, probes::PlanParams{});
  const auto v2 = probes::plan(facts, probes::PlanParams{true, false, false});
  EXPECT_EQ(v1.size(), 4u + 3 + 3);     // readmes, the two folders listed, the file read
  EXPECT_EQ(v2.size(), v1.size() + 8);  // two named repositories, four questions each
  // Index 0 is the layout, 1 to 3 are the readmes, 4 to 6 the rest of the base, and the named
  // paths start at 7 in the order of the text. In the v2 plan, 8 lists other/lib and 9 to 12 hold
  // its four Git questions.
  EXPECT_EQ(v1[7].operation, ops::Operation::read((root / "data/input.csv").string(), 200, 65'536));
  EXPECT_EQ(v1[7].purpose, "a file the task names");
  EXPECT_EQ(v2[8].operation, ops::Operation::list((root / "other/lib").string(), 1, 200));
  EXPECT_EQ(v2[9].operation, ops::Operation::git((root / "other/lib").string(), ops::GitQuery::status()));
  EXPECT_EQ(v2[9].purpose, "a repository the task names");
  EXPECT_EQ(v2[12].operation, ops::Operation::git((root / "other/lib").string(), ops::GitQuery::branches()));
  // The same repository is asked about twice, once through other/lib and once through other-link,
  // because the operations carry different paths and so aren't repeats of each other.
  EXPECT_EQ(v2.back().operation, ops::Operation::git((root / "other-link").string(), ops::GitQuery::branches()));
  // A readme is read by its name relative to the work folder and up to 120 lines; a file the task
  // names is read by its full path and up to 200.
  EXPECT_EQ(v1[1].operation, ops::Operation::read("README.md", 120, 32'768));

  const ops::Scope scope = probes::scope(facts, work);
  EXPECT_EQ(scope.read_roots().size(), 4u);  // the work folder, the file, the folder, the link's target (once)
  EXPECT_TRUE(scope.readable((root / "data/input.csv").string()).has_value());
  // The root is the named file itself and not its folder data, so a neighbour isn't covered. The
  // path that doesn't exist gives no root at all, though the text names it.
  EXPECT_FALSE(scope.readable((root / "data/other.csv").string()).has_value());
  EXPECT_FALSE(scope.readable((root / "nope").string()).has_value());
}

TEST(ProbeBattery, AGitWorkTreeAddsFiveQuestionsAndDropsRepeats) {
  TempDir dir;
  const fs::path work = fs::canonical(dir.path());
  dir.write(".git", "gitdir: /elsewhere\n");  // a linked worktree's .git is a file
  fs::create_directories(work / "sub" / "repo" / ".git");
  probes::Facts facts = probes::facts(work, "see " + work.string() + " and " + (work / "sub/repo").string());
  EXPECT_TRUE(facts.is_git);
  // sub has no .git of its own; the one in its parent is found by walking up. A folder that
  // doesn't exist is in no work tree, even under a parent that is.
  EXPECT_TRUE(probes::in_work_tree(work / "sub"));
  EXPECT_FALSE(probes::in_work_tree(work / "missing"));
  // Set by hand so that the plan has a program beyond the fixed nine to ask about; it comes out
  // below as the presence of rustc.
  facts.implied = {"rustc"};
  // The three switches turn on the v2 plan, the shallow listing of the top level and the presence
  // questions.
  const auto battery = probes::plan(facts, probes::PlanParams{true, true, true});
  Strings labels;
  // planned.label is the op_N identifier, whereas operation.label() gives the readable text
  // compared here.
  for (const auto& planned : battery) labels.push_back(planned.operation.label());
  const Strings expected = {
      "list " + work.string(),  // the top level; the named work folder's listing equals it and is dropped
      "list " + work.string() + " (depth 3)",
      "list test files under " + work.string() + " (depth 4)",
      "python3 --version",
      "pip list",
      "presence of python",
      "presence of python3",
      "presence of pip",
      "presence of git",
      "presence of make",
      "presence of node",
      "presence of cargo",
      "presence of pytest",
      "presence of docker",
      "presence of rustc",
      "git status",
      "git branch -a -vv",
      "git log --oneline --graph --all -n 40",
      "git reflog -n 40",
      "git stash list",
      "list " + (work / "sub/repo").string(),  // no Git questions: the work folder is a work tree
  };
  EXPECT_EQ(labels, expected);
  // The plan holds 21 operations, so the last is op_20: the dropped repeat leaves no gap in the
  // numbering.
  EXPECT_EQ(battery.back().label, "op_20");
  EXPECT_EQ(facts.to_json()["implied"], Json::array({"rustc"}));

  const auto planner = probes::implementation(probes::PlanParams{true, true, true});
  EXPECT_EQ(planner.name, "typed battery v2");
  EXPECT_NE(planner.digest, probes::implementation(probes::PlanParams{true, true, false}).digest);
}


TEST(ProbeBattery, ThePlannedBatteryRunsInARealWorkTree) {
  // The PATH built below links to exactly this file, so a git installed elsewhere wouldn't help.
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no git";
  TempDir dir;
  const fs::path work = fs::canonical(dir.path()) / "work";
  fs::create_directories(work);
  dir.write("work/README.md", "# Demo\n\nRun the tests.\n");
  dir.write("work/tests/test_demo.py", "def test_x(): pass\n");
  dir.write("work/demo.py", "print('demo')\n");
  // The script answers --version with one line and any other arguments with a package table, so
  // the pip question gets fixed output whatever Python the machine has.
  test_support::fake_program(
      dir / "bin", "python3",
      "if [ \"$1\" = --version ]; then echo 'Python 3.11.4'; exit 0; fi\n"
      "printf 'Package Version\\n------- -------\\nnumpy 1.26.4\\npandas 2.2.1\\npip 23.2.1\\n'");
  fs::create_symlink("/usr/bin/git", dir / "bin" / "git");
  test_support::EnvGuard guard;
  // PATH holds just this bin folder, so of the programs asked about only python3 and git can be
  // found, whatever else is installed. HOME moves too, which keeps a .gitconfig in the real home
  // from being read.
  guard.set("PATH", (dir / "bin").string()).set("HOME", dir.path().c_str());
  const delegate_fixture::DirectSteps steps;
  // Naming the branch keeps the status text below independent of the default branch name set on
  // the machine.
  delegate_fixture::git(work, {"init", "-q", "-b", "main"});
  delegate_fixture::git(work, {"add", "."});
  delegate_fixture::git(work, {"commit", "-q", "-m", "the first commit"});

  const probes::PlanParams params{false, false, true};
  const probes::Facts facts = probes::facts(work, "Make " + (work / "demo.py").string() + " print twice.");
  const auto battery = probes::plan(facts, params);
  std::vector<std::pair<std::string, ops::Operation>> items;
  for (const auto& planned : battery) items.emplace_back(planned.label, planned.operation);
  const std::vector<ops::Capture> captures = ops::run_all(items, probes::scope(facts, work), std::chrono::seconds(10));
  ASSERT_EQ(captures.size(), battery.size());

  // Finds a capture by its readable label, not by op_N. An unknown label records a failure and
  // returns the first capture so the test can go on; that needs a capture to exist, which the size
  // check above ensures, since the plan isn't empty.
  auto capture_of = [&](std::string_view label) -> const ops::Capture& {
    for (const auto& capture : captures) {
      if (capture.label == label) return capture;
    }
    ADD_FAILURE() << "no capture " << label;
    return captures.front();
  };
  // The listing names .git/ but doesn't go into it. Sizes are in bytes and count the final
  // newline: demo.py is 13 characters and a newline, so 14.
  EXPECT_EQ(capture_of("list " + work.string() + " (depth 3)").output,
            work.string() + ":\n.git/\nREADME.md  23 B\ndemo.py  14 B\ntests/\ntests/test_demo.py  19 B");
  // The newline at the end of the file isn't part of the captured output.
  EXPECT_EQ(capture_of("read README.md (first 120 lines)").output, "# Demo\n\nRun the tests.");
  EXPECT_EQ(capture_of("list test files under " + work.string() + " (depth 4)").output,
            work.string() + ":\ntests/\ntests/test_demo.py  19 B");
  EXPECT_EQ(capture_of("python3 --version").output, "Python 3.11.4");
  const ops::Capture& pip = capture_of("pip list");
  // argv keeps the bare name python3, which PATH resolves to the script. The last flag stops pip
  // from checking for a newer release of itself.
  EXPECT_EQ(pip.argv, (std::optional<Strings>({"python3", "-m", "pip", "list", "--disable-pip-version-check"})));
  EXPECT_FALSE(pip.truncated);
  EXPECT_NE(capture_of("git log --oneline --graph --all -n 40").output.find("the first commit"), std::string::npos);
  EXPECT_NE(capture_of("git status").output.find("On branch main"), std::string::npos);
  EXPECT_EQ(capture_of("read " + (work / "demo.py").string() + " (first 200 lines)").output, "print('demo')");

  const ops::Capture& layout = capture_of("list " + work.string() + " (depth 3)");
  const Json record = layout.record();
  EXPECT_EQ(record["id"], "op_0");
  EXPECT_EQ(record["effects"].dump(), R"({"class":"observe","network":false})");
  EXPECT_EQ(record["exit"], 0);
  EXPECT_EQ(record["bytes"], 5);
  // A listing has no command line to show, so argv is null although exit is 0.
  EXPECT_EQ(record["argv"], nullptr);
  EXPECT_EQ(record["refused"], nullptr);
  const platform::Digest32 digest = platform::sha256(layout.output);
  // ops::hex takes a string, so the digest's bytes are copied into one. The recorded hash is that
  // of the output text exactly as the capture holds it.
  EXPECT_EQ(record["sha256"], ops::hex(std::string(digest.begin(), digest.end())));

  const std::vector<env::Presence> presences = env::presence(captures);
  // git's version depends on the machine, so the expected line takes it from the capture. python3
  // comes from the script and is fixed, and the absent programs keep the order of the plan.
  EXPECT_EQ(env::line(presences, env::Params{}), "Available: python3 3.11.4, git " +
                                                     *env::version(capture_of("presence of git").output) +
                                                     ". Absent: python, pip, make, node, cargo, pytest, docker.");
}

}  // namespace probes_test
