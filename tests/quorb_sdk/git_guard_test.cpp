#include <gtest/gtest.h>

#include "quorb_sdk/floors.h"
#include "quorb_sdk/git_guard.h"

namespace {

std::string git_refusal(const std::string& subcommand) {
  return "Refused: `git " + subcommand +
         "` would move or discard uncommitted work in this checkout, which may belong to another agent or the user. "
         "Make your change in a fresh worktree instead (git worktree add --detach <dir> origin/main), test and push "
         "from there, and leave this checkout's changes alone.";
}

TEST(GitGuard, RefusedByTheFormOfTheCommand) {
  struct Case {
    std::string script;
    std::optional<std::string> subcommand;  // none: allowed
  };
  const std::optional<std::string> allowed;
  const Case cases[] = {
      {"git stash", "stash"},
      {"git stash pop", "stash"},
      {"git stash list", allowed},
      {"git stash show -p", allowed},
      {"git reset --hard HEAD~1", "reset"},
      {"git -C ../other reset --keep", "reset"},
      {"git reset HEAD file", allowed},
      {"git reset --soft HEAD~1", allowed},
      {"git clean -fdx", "clean"},
      {"git clean -xdf", "clean"},
      {"git clean --force", "clean"},
      {"git clean -n", allowed},
      {"git clean", allowed},
      {"git restore src/a.rs", "restore"},
      {"git restore", "restore"},
      {"git restore --staged src/a.rs", allowed},
      {"git restore --staged --worktree src/a.rs", "restore"},
      {"git restore -W --staged src/a.rs", "restore"},
      {"git checkout -- src/a.rs", "checkout"},
      {"git checkout .", "checkout"},
      {"git checkout -f main", "checkout"},
      {"git checkout -b topic", allowed},
      {"git checkout main", allowed},
      // Git reads a beginning of a long option's name as the option, and short
      // options clustered.
      {"git reset --har", "reset"},
      {"git reset --k HEAD~1", "reset"},
      {"git reset --so HEAD~1", allowed},
      {"git clean --forc", "clean"},
      {"git checkout --forc main", "checkout"},
      {"git checkout -qf main", "checkout"},
      {"git checkout -qb fix", allowed},
      {"git restore --staged -qW src/a.rs", "restore"},
      {"git restore --staged --work src/a.rs", "restore"},
      // An alias defined on the line runs its value.
      {"git -c alias.x=reset x --hard", "reset"},
      {"git -c 'alias.x=reset --hard' x", "reset"},
      {"git -c 'alias.x=!git reset --hard' x", "reset"},
      {"git -c alias.x=stash -c alias.y=log y", allowed},
      {"/usr/bin/GIT reset --hard", "reset"},
      {"git --git-dir=/x reset --hard", "reset"},
      {"git status && git reset --hard", "reset"},
      {"echo 'never run git stash'", "stash"},
      {"git commit -m 'reset --hard'", allowed},
      {"git '' stash", allowed},
      {"git -C", allowed},
      {"{ git stash; }", "stash"},
      {"git log | git stash", "stash"},
      {"git rese\\\nt --hard", "reset"},  // a continued line is one line
      {"git reset \\\n--hard", "reset"},
      {"git reset\\\\\n--hard", allowed},  // an escaped backslash ends the line
      // Quotes are removed before a word is compared.
      {"git re''set --hard", "reset"},
      {"g''it stash", "stash"},
      {"\"git\" st\\ash", "stash"},
      {"git \"\" stash", allowed},
      // The program behind a word that cannot be read.
      {"$(command -v git) stash", "stash"},
      {"G=git; $G stash", "stash"},
      {"X=stash; git $X", "stash"},
      // Quoted phrases and here-documents are read by their words, as before.
      {"git commit -m 'wip; git stash later'", "stash"},
      {"cat <<'E'\ngit stash\nE", "stash"},
      {"if git diff --quiet; then git stash; fi", "stash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::git_guard::refusal(c.script),
              c.subcommand ? std::optional<std::string>(git_refusal(*c.subcommand)) : std::nullopt)
        << c.script;
  }
}

TEST(GitGuard, UnreadableCommandsComeFirst) {
  EXPECT_EQ(quorb_sdk::git_guard::refusal("bash -c 'powershell -EncodedCommand AAAA'; git stash"),
            std::string(quorb_sdk::floors::unreadable_refusal_text));
}

}  // namespace
