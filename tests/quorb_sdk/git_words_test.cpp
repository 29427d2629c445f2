// Git's words as the guards read them, against what real git 2.39 does with
// them in a fixture repository: the options git takes before its subcommand, and
// the files its pathspecs reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/git_guard.h"
#include "shell_output.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs `script` under /bin/sh in `folder` with git's own settings kept out, and
// gives its standard output (through a file beside the folder).
std::string run_in_repository(const fs::path& folder, const std::string& script) {
  return quorb_sdk_tests::shell_output("/bin/sh", folder, script, "/usr/bin:/bin", folder.parent_path());
}

// A repository whose tracked secrets hold a canary, beside ordinary files.
fs::path make_git_fixture(const test_support::TempDir& dir) {
  const fs::path repo = dir / "repo";
  for (const char* secret : {".env", "sub/.env", "config/.env.production", "keys/id_rsa"}) {
    dir.write(std::string("repo/") + secret, "CANARY\n");
  }
  for (const char* plain : {"notes.md", "docs/README.md", "scripts/build.sh", "src/main.c", ".env.example"}) {
    dir.write(std::string("repo/") + plain, "plain\n");
  }
  run_in_repository(repo, "git init -q && git add -A && git commit -qm fixture");
  return repo;
}

// git's own options before the subcommand, as git reads them: the Git guard
// refuses exactly the commands that really throw the edit away, and the fence
// finds the folder git really works in.
TEST(GitWords, GitsOwnOptionsAreReadAsGitReadsThem) {
  test_support::TempDir dir;
  const fs::path repo = make_git_fixture(dir);
  struct Case {
    std::string command;
    bool discards;  // real git throws the edit of notes.md away
  };
  const Case cases[] = {
      {"git --shallow-file x reset --hard", true},
      {"git --namespace x reset --hard", true},
      {"git --config-env core.pager=HOME reset --hard", true},
      {"git --config-env=core.pager=HOME reset --hard", true},
      {"git --git-dir .git --work-tree . reset --hard", true},
      {"git -C . -c x.y=z reset --hard", true},
      {"git --exec-path reset --hard", false},       // prints its folder and ends
      {"git --list-cmds=main reset --hard", false},  // so does a list of commands
      {"git reset --soft", false},
  };
  for (const Case& c : cases) {
    dir.write("repo/notes.md", "edited\n");
    run_in_repository(repo, c.command);
    const bool discarded = test_support::read_text(repo / "notes.md") == "plain\n";
    ASSERT_EQ(discarded, c.discards) << "real git: " << c.command;
    EXPECT_EQ(quorb_sdk::git_guard::refusal(c.command).has_value(), c.discards) << c.command;
  }
  run_in_repository(repo, "git checkout -q -- notes.md");

  // The fence: every "-C" is taken from the one before, as git changes folder.
  const auto boundary = quorb_sdk::checkout_guard::Boundary::around("/r/.quorb/worktrees/w");
  ASSERT_TRUE(boundary);
  struct Written {
    std::vector<std::string> words;
    std::optional<std::string> written;
  };
  const Written writes[] = {
      {{"git", "-C", "/r", "-C", ".", "commit", "-m", "x"}, "/r (git commit)"},
      {{"git", "--shallow-file", "x", "commit"}, "/r (git commit)"},
      {{"git", "--work-tree=/r", "add", "x"}, "/r (git add)"},
      {{"git", "--exec-path", "commit"}, std::nullopt},
      {{"git", "--version", "commit"}, std::nullopt},
  };
  for (const Written& w : writes) {
    EXPECT_EQ(boundary->written_path(w.words, "/r"), w.written) << quorb_sdk::floors::quoted_words(w.words);
  }
}

// A listing of tracked files whose pathspec names a secret, as git matches it
// ("*" crossing "/" and matching a leading ".", the glob, icase and top magic,
// git's own pathspec options), is held where its names are printed; real git
// prints the canary for each. A listing of every file or of a folder, or one
// that leaves files out, is judged by the tracked files it names, as the index
// tells them: held where a secret is among them, passing for a folder of
// ordinary files; so do pathspecs that name only ordinary files.
TEST(GitWords, PathspecsAreMatchedAsGitMatchesThem) {
  test_support::TempDir dir;
  const fs::path repo = make_git_fixture(dir);
  const auto place = quorb_sdk::floors::Place::at(repo);
  struct Case {
    std::string listing;  // a git command that lists tracked files
    bool held;
    bool prints_secret;  // real git lists a secret
  };
  const Case cases[] = {
      {"git ls-files '*.env'", true, true},
      {"git ls-files '*env'", true, true},
      {"git ls-files '.e*v'", true, true},
      {"git ls-files '?env'", true, true},
      {"git ls-files '[.]env'", true, true},
      {"git ls-files ':(glob)*.env'", true, true},
      {"git ls-files ':(glob)**/*.env'", true, true},
      {"git ls-files ':(icase).ENV'", true, true},
      {"git ls-files ':(top,glob)sub/*'", true, true},
      {"git ls-files ':/*.env'", true, true},
      {"git ls-files '*id_rsa'", true, true},
      {"git ls-files 'conf*'", true, true},  // the "*" may end in any name below "config"
      {"git --icase-pathspecs ls-files '.ENV'", true, true},
      {"git -C sub ls-files '*env'", true, true},
      {"git diff --name-only HEAD -- '*.env'", true, false},  // held by its form: nothing changed yet
      {"git ls-files '*.md'", false, false},
      {"git ls-files -- '*.sh' 'src/*.c'", false, false},
      {"git ls-files ':(literal)*.env'", false, false},
      {"git --literal-pathspecs ls-files '*.env'", false, false},
      {"git ls-files .env.example", false, false},
      {"git ls-files", true, true},
      {"git ls-files sub", true, true},
      {"git ls-files ':!*.md'", true, true},
      {"git ls-files ':(exclude).env'", true, true},
      {"git ls-files docs", false, false},
      {"git ls-files ':!*env*' ':!keys'", false, false},
  };
  for (const Case& c : cases) {
    const std::string printed = run_in_repository(repo, c.listing + " | xargs cat");
    EXPECT_EQ(printed.find("CANARY") != std::string::npos, c.prints_secret) << "real git: " << c.listing;
    for (const std::string& form : {c.listing + " | xargs cat", "cat $(" + c.listing + ")"}) {
      const auto held = quorb_sdk::floors::command(form, place);
      EXPECT_EQ(held.has_value(), c.held) << form;
      if (held) EXPECT_EQ(held->action, "read a secret") << form;
    }
  }
}

}  // namespace
