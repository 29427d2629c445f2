// The wall's front for git's configured programs: its sheet reads back what was
// written and refuses anything cut or added; the placeholders are filled in and
// quoted as git does; and the front itself runs nothing it cannot trust (a sheet that
// is a link, another account's or open to others, one made where the wall could not
// be, a working folder that is not the sheet's worktree), while a filter's missing
// half passes its input through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "quorb_boundary/git_wall.h"
#include "supervise/job.h"
#include "support/temp_dir.h"

namespace quorb_boundary_git_wall_test {
namespace {

namespace fs = std::filesystem;
namespace git_wall = quorb_boundary::git_wall;
using quorb_boundary::git_programs::Use;

git_wall::Sheet git_wall_sample(const fs::path& folder) {
  git_wall::Sheet sheet;
  sheet.folder = folder;
  sheet.sandbox = "/usr/bin/bwrap";
  sheet.leading = {"--ro-bind", "/", "/", "--", "/front", "--enter-wall", "--", "/bin/sh"};
  sheet.notice = 9;
  sheet.outside = "/tmp/wall/tmp";
  sheet.inside = "/tmp";
  sheet.unset = {"TMPDIR", "API_KEY"};
  sheet.set = {{"GIT_DIR", "/tmp/sheets/git"}, {"GIT_WORK_TREE", "/w/task"}};
  sheet.programs = {{"filter.a b.clean", Use::filter, "tr a-z A-Z < %f", "~/.gitconfig"},
                    {"filter.a b.smudge", Use::filter, "", ""},
                    {"merge.m.driver", Use::merge_driver, "merge-it %O %A %B", "the repository's .git/config"}};
  return sheet;
}

TEST(GitWallSheet, ReadsBackWhatItWroteAndRefusesAnythingCutOrAdded) {
  const git_wall::Sheet sheet = git_wall_sample("/w/task");
  const std::string text = git_wall::to_text(sheet);
  ASSERT_EQ(git_wall::from_text(text), sheet);
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(git_wall::from_text(text.substr(0, cut))) << "cut at " << cut;
  }
  EXPECT_EQ(git_wall::from_text(text + "more").error(), "holds more than a sheet");
  EXPECT_EQ(git_wall::from_text(std::string("pellumbrix.other\0", 17)).error(), "is not a sheet this program wrote");
  git_wall::Sheet relative = sheet;
  relative.folder = "task";
  EXPECT_EQ(git_wall::from_text(git_wall::to_text(relative)).error(), "names no wall");
  // A sheet made where the wall could not be names no wall, and needs none.
  git_wall::Sheet refused;
  refused.folder = "/w/task";
  refused.refused = "bubblewrap is not installed";
  refused.programs = sheet.programs;
  EXPECT_EQ(git_wall::from_text(git_wall::to_text(refused)), refused);
}

TEST(GitWallSheet, FillsInAndQuotesPlaceholdersAsGitDoes) {
  EXPECT_EQ(git_wall::git_quoted("a b"), "'a b'");
  EXPECT_EQ(git_wall::git_quoted("it's!"), "'it'\\''s'\\!''");
  const std::vector<std::pair<char, std::string>> values = {{'f', "'x y'"}, {'A', ".merge_file_1"}};
  struct Case {
    std::string command;
    std::string expanded;
  };
  const std::vector<Case> cases = {
      {"tr a-z A-Z < %f", "tr a-z A-Z < 'x y'"},
      {"echo %%f %f", "echo %f 'x y'"},
      {"merge %A %Z 100%", "merge .merge_file_1 %Z 100%"},
      {"%f%f", "'x y''x y'"},
  };
  for (const Case& c : cases) EXPECT_EQ(git_wall::expand(c.command, values), c.expanded) << c.command;
  // The front is given exactly the placeholders the person's command uses: git fills
  // in a filter's and a merge driver's, and appends the rest's arguments.
  EXPECT_EQ(git_wall::value("/bin/p b", "/s/0.sheet", 3, Use::filter, "f --path %f %%f"),
            "exec '/bin/p b' --git-wall '/s/0.sheet' 3 f%f");
  EXPECT_EQ(git_wall::value("/p", "/s", 0, Use::filter, "cat"), "exec '/p' --git-wall '/s' 0");
  EXPECT_EQ(git_wall::value("/p", "/s", 1, Use::merge_driver, "npx d merge %A %O %B %P"),
            "exec '/p' --git-wall '/s' 1 O%O A%A B%B P%P");
  EXPECT_EQ(git_wall::value("/p", "/s", 2, Use::filter_process, "lfs %f"), "exec '/p' --git-wall '/s' 2");
  EXPECT_EQ(git_wall::value("/p", "/s", 2, Use::textconv, "conv %f"), "exec '/p' --git-wall '/s' 2");
}

// The front as git starts it, in `folder`, given `input`.
supervise::Ended git_wall_front(const fs::path& folder, const std::vector<std::string>& words,
                                const std::string& input = "") {
  platform::process::Command command(PELLUMBRIX_FRONT);
  command.arg(std::string(git_wall::word)).args(words).current_dir(folder).inherit_env();
  supervise::job::Job job(std::move(command));
  job.input = input;
  return job.run();
}

// A program that failed inside names what it could not read of what this computer
// has, where the person set it and the setting that gives more; a path the wall
// gives, one that is not there, or one its words name for another reason (the shell
// that ran it) is not named. A program the shell could not find is named where this
// computer's PATH finds it, and said not to be installed where it does not.
TEST(GitWallFront, AFailureNamesWhatWasNotGivenWhereItIsSetAndTheSetting) {
  const git_wall::Program program{"filter.up.clean", Use::filter, "upperfilt --strict", "~/.gitconfig"};
  const auto there = [](const fs::path& path) {
    return path == "/home/pat/.config/upperfilt/conf" || path == "/bin/sh" || path == "/opt/tool/bin/tool" ||
           path == "/opt/up/bin/upperfilt";
  };
  struct Case {
    std::string said;
    std::vector<std::string> named;
    std::vector<std::string> unnamed;
    std::string search = "/usr/local/bin:/usr/bin";  // this computer's PATH
  };
  const Case cases[] = {
      {"upperfilt: cannot open '/home/pat/.config/upperfilt/conf': No such file or directory\n",
       {"It could not read /home/pat/.config/upperfilt/conf, which is on this computer but not given there",
        "quorb.agent_reads", "leave filter.up.clean out of ~/.gitconfig, where it is set."},
       {"There it reads"}},
      {"cat: /w/task/x.bak: Read-only file system\ncat: /nowhere: No such file or directory\n",
       {"There it reads the worktree read-only", "quorb.agent_reads",
        "leave filter.up.clean out of ~/.gitconfig, where it is set."},
       {"It could not read", "/w/task"}},
      {"/bin/sh: 1: Syntax error: Unterminated quoted string\n",
       {"There it reads the worktree read-only", "quorb.agent_reads"},
       {"It could not read", "/bin/sh"}},
      {"sh: 1: /opt/tool/bin/tool: not found\n", {"It could not read /opt/tool/bin/tool"}, {"There it reads"}},
      {"/bin/sh: 1: upperfilt: not found\n",
       {"It could not read /opt/up/bin/upperfilt, which is on this computer but not given there", "quorb.agent_reads"},
       {"/bin/sh", "There it reads"},
       "/usr/local/bin:/opt/up/bin"},
      {"bash: line 1: upperfilt: command not found\n",
       {"It could not find upperfilt, which is not installed on this computer (no folder of PATH holds it): install "
        "it, or leave filter.up.clean out of ~/.gitconfig, where it is set."},
       {"quorb.agent_reads", "There it reads"}},
  };
  for (const Case& c : cases) {
    const std::string words = git_wall::failed_inside(program, "it ended with status 1", c.said, there, c.search);
    EXPECT_TRUE(words.starts_with("filter.up.clean ran inside the run's sandbox, and it ended with status 1. "))
        << words;
    for (const std::string& part : c.named) EXPECT_NE(words.find(part), std::string::npos) << words;
    for (const std::string& part : c.unnamed) EXPECT_EQ(words.find(part), std::string::npos) << words;
  }
}

TEST(GitWallFront, RunsNothingItCannotTrust) {
  test_support::TempDir dir;
  const fs::path task = dir / "task";
  fs::create_directories(task);
  const fs::path ran = dir / "ran";
  git_wall::Sheet sheet;
  sheet.folder = fs::canonical(task);
  sheet.refused = "";
  sheet.sandbox = "/bin/sh";
  // No wall here: the "sandbox" is a shell that runs the program's script, which
  // says that it ran.
  sheet.leading = {"-c", ": > '" + ran.string() + "'; exec /bin/sh \"$@\"", "sh"};
  sheet.outside = dir / "tmp";
  sheet.inside = dir / "tmp";
  sheet.programs = {{"filter.f.clean", Use::filter, "cat", ""}, {"filter.f.smudge", Use::filter, "", ""}};
  const auto write = [&](const std::string& name, const git_wall::Sheet& what, mode_t mode) {
    const fs::path path = dir / name;
    EXPECT_TRUE(platform::files::write_atomic(path, git_wall::to_text(what), mode));
    return path.string();
  };
  const std::string good = write("good.sheet", sheet, 0600);
  ASSERT_TRUE(git_wall_front(task, {good, "0"}, "x\n").ending.success());
  ASSERT_TRUE(fs::exists(ran)) << "the front did not run a program it may";
  fs::remove(ran);

  git_wall::Sheet refused = sheet;
  refused.refused = "bubblewrap is not installed";
  fs::create_symlink(good, dir / "link.sheet");
  const std::string text = git_wall::to_text(sheet);
  ASSERT_TRUE(platform::files::write_atomic(dir / "cut.sheet", text.substr(0, text.size() / 2), 0600));
  struct Case {
    std::string name;
    fs::path folder;
    std::vector<std::string> words;
    std::string said;
  };
  std::vector<Case> cases = {
      {"a link", task, {(dir / "link.sheet").string(), "0"}, "is a link"},
      {"open to others", task, {write("open.sheet", sheet, 0640), "0"}, "may be read or written by other accounts"},
      {"not there", task, {(dir / "none.sheet").string(), "0"}, "cannot be opened"},
      {"cut short", task, {(dir / "cut.sheet").string(), "0"}, "is cut short"},
      {"no such program", task, {good, "7"}, "names no program 7"},
      {"made without a wall",
       task,
       {write("refused.sheet", refused, 0600), "0"},
       "filter.f.clean did not run: it runs only inside the run's sandbox, and bubblewrap is not installed"},
      {"another folder", dir.path(), {good, "0"}, "not in the worktree the run's sandbox was made for"},
  };
  if (::geteuid() == 0) {
    const std::string theirs = write("theirs.sheet", sheet, 0600);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another account's", task, {theirs, "0"}, "belongs to another account"});
  }
  for (const Case& c : cases) {
    const supervise::Ended ended = git_wall_front(c.folder, c.words, "x\n");
    EXPECT_EQ(ended.ending.code(), 1) << c.name;
    EXPECT_NE(ended.err.text.find(c.said), std::string::npos) << c.name << ": " << ended.err.text;
    EXPECT_FALSE(fs::exists(ran)) << c.name << ": it ran";
  }
  // A filter's missing half passes its content through, running nothing.
  const supervise::Ended through = git_wall_front(task, {good, "1"}, "as it is\n");
  EXPECT_TRUE(through.ending.success());
  EXPECT_EQ(through.out.text, "as it is\n");
  EXPECT_FALSE(fs::exists(ran));
}

// A checkout that needs an LFS object the repository lacks fails inside, where there
// is no network: the front says which file's object to fetch first, in place of the
// sandbox's words on what it gives, and passes on git-lfs's words but its pointers to
// the log it kept in the walls' own Git folder, which goes with the run.
TEST(GitWallFront, AnLfsObjectTheRepositoryLacksIsSaidWithoutGitLfssLog) {
  test_support::TempDir dir;
  const fs::path task = dir / "task";
  fs::create_directories(task);
  git_wall::Sheet sheet;
  sheet.folder = fs::canonical(task);
  sheet.sandbox = "/bin/sh";
  sheet.leading = {"-c", "exec /bin/sh \"$@\"", "sh"};
  sheet.outside = dir / "tmp";
  sheet.inside = dir / "tmp";
  const std::string oid(64, 'e');
  // git-lfs's words as it says them, its log's pointer written in two pieces.
  const std::string smudge =
      "printf '%s\\n' 'Downloading big.bin (7 B)' 'Error downloading object: big.bin (eeeeeee): Smudge error: Error "
      "downloading big.bin (" +
      oid +
      "): batch request: missing protocol' '' >&2; printf 'Errors lo' >&2; printf '%s\\n' \"gged to "
      "'/tmp/gone/lfs/logs/1.log'.\" 'Use `git lfs logs last` to view the log.' 'its last line' >&2; "
      "printf 'unended' >&2; exit 2";
  sheet.programs = {{"filter.lfs.smudge", Use::filter, smudge, "the system's /etc/gitconfig"}};
  const fs::path path = dir / "lfs.sheet";
  ASSERT_TRUE(platform::files::write_atomic(path, git_wall::to_text(sheet), 0600));
  const supervise::Ended ended = git_wall_front(task, {path.string(), "0"}, "pointer\n");
  EXPECT_EQ(ended.ending.code(), 2);
  for (const std::string& part :
       {std::string("Downloading big.bin (7 B)\n"),
        std::string("batch request: missing protocol\n\nits last line\nunended"),
        std::string("filter.lfs.smudge ran inside the run's sandbox, and it ended with status 2. big.bin is an LFS "
                    "file whose object is not in the repository's LFS store, and the run's sandbox has no network to "
                    "download it: `git lfs fetch` it into the repository first")}) {
    EXPECT_NE(ended.err.text.find(part), std::string::npos) << part << "\n" << ended.err.text;
  }
  for (const std::string& part : {"Errors lo", "gged to", "git lfs logs last", "quorb.agent_reads", "leave filter"}) {
    EXPECT_EQ(ended.err.text.find(part), std::string::npos) << part << "\n" << ended.err.text;
  }
}

}  // namespace
}  // namespace quorb_boundary_git_wall_test
