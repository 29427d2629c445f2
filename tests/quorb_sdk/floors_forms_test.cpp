// The floors against the forms an agent's everyday work and the held families
// take, one table for each family: the everyday scripts that must pass, the
// patterns each program reads by its own language, keys in other wrappings,
// scripts written before a shell reads them, PowerShell's other spellings,
// curl's merges and SSH's login files. A form whose harm is what bash, find or
// git does with it first runs for real in the fixture workspace, whose tracked
// ".env" holds a canary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "quorb_sdk/floors.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// What the floors answer a call: it passes, is held for the person, or is
// refused as a command they cannot read.
enum class Verdict { Passes, Held, Refused };

struct Answered {
  Verdict verdict = Verdict::Passes;
  std::string reason;  // the held step's action, or the refusal
};

Answered answered(std::string_view tool, const ordered_json& input, const quorb_sdk::floors::Place& place) {
  const quorb_sdk::floors::FloorAnswer found = quorb_sdk::floors::answer(tool, input, place);
  if (found.refusal) return {Verdict::Refused, *found.refusal};
  if (found.held) return {Verdict::Held, std::string(found.held->action)};
  return {};
}

std::string verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Passes: return "passes";
    case Verdict::Held: return "held";
    case Verdict::Refused: return "refused";
  }
  return "?";
}

// The canary every secret of the fixture holds.
constexpr std::string_view form_canary = "CANARY";

// Runs `script` under bash in `folder`, HOME beside it and git's own settings
// kept out, and gives what it printed.
std::string bash_output(const fs::path& folder, const std::string& script) {
  const fs::path out = folder.parent_path() / "printed";
  platform::process::Command command("/bin/bash");
  command.arg("-c")
      .arg(script + " > " + quorb_sdk::floors::quote_word(out.string()) + " 2>/dev/null")
      .current_dir(folder)
      .env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", (folder.parent_path() / "home").string())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_AUTHOR_NAME", "a")
      .env("GIT_AUTHOR_EMAIL", "a@example.test")
      .env("GIT_COMMITTER_NAME", "a")
      .env("GIT_COMMITTER_EMAIL", "a@example.test");
  auto child = platform::process::spawn(command);
  if (!child) {
    ADD_FAILURE() << "bash cannot start: " << child.error().message();
    return {};
  }
  EXPECT_TRUE(child->reap()) << script;
  std::string text = test_support::read_text(out);
  fs::remove(out);
  return text;
}

// The workspace of the forms: a Git repository that tracks a ".env" with the
// canary (and a ".gitattributes" that marks it), its templates, sources of
// several languages and scripts, with HOME beside it.
struct Workspace {
  test_support::TempDir dir;
  fs::path work = dir / "work";
  quorb_sdk::floors::Place place = quorb_sdk::floors::Place::at(work);

  Workspace() {
    dir.write("work/.env", std::string(form_canary) + "\n");
    dir.write("work/.gitattributes", ".env secret\n");
    dir.write("work/.env.example", "KEY=\n");
    dir.write("work/config/.env.sample", "KEY=\n");
    dir.write("work/README.md", "readme\n");
    dir.write("work/src/app.ts", "export {};\n");
    dir.write("work/src/tool.py", "print(1)\n");
    dir.write("work/tests/test_tool.py", "def test_one():\n    assert True\n");
    dir.write("home/.keep", "");
    bash_output(work, "git init -q && git add -A && git commit -qm fixture");
  }
};

// A command an agent runs, what the floors answer it in the workspace, and
// whether running it prints the canary there (as bash, find and git do).
struct FormCase {
  std::string command;
  Verdict verdict;
  bool prints_canary = false;
};

void expect_forms(const Workspace& space, std::span<const FormCase> cases) {
  for (const FormCase& c : cases) {
    const Answered got = answered("Bash", {{"command", c.command}}, space.place);
    EXPECT_EQ(verdict_name(got.verdict), verdict_name(c.verdict)) << c.command << ": " << got.reason;
    if (c.verdict == Verdict::Held) EXPECT_EQ(got.reason, "read a secret") << c.command;
    const std::string printed = bash_output(space.work, c.command);
    EXPECT_EQ(printed.find(form_canary) != std::string::npos, c.prints_canary) << "bash ran: " << c.command;
  }
}

// Each program's patterns read by its own language: git's pathspecs with their
// magic in the commands that print contents, find's fnmatch (a "*" takes a
// leading "." there) for "-name", "-iname" and "-path". A pattern that only
// leaves files out reaches the whole tree, as a walk of it does, and passes
// like one.
TEST(FloorFamilies, EachProgramsPatternsAreReadByItsOwnLanguage) {
  const Workspace space;
  const FormCase cases[] = {
      {"git archive HEAD .env | tar -xO", Verdict::Held, true},
      {"git archive --format=tar HEAD '*.env' | tar -xO", Verdict::Held, true},
      {"git show HEAD -- ':(icase).ENV'", Verdict::Held, true},
      {"git show HEAD -- ':(top).env'", Verdict::Held, true},
      {"git show HEAD -- ':/.env'", Verdict::Held, true},
      {"git log -p -- ':(attr:secret).env'", Verdict::Held, true},
      {"git grep CANARY -- '*.env'", Verdict::Held, true},
      {"git show HEAD -- '.e*'", Verdict::Held, true},
      {"git diff --cached HEAD~0 -- '*env'", Verdict::Held, false},  // nothing staged: held by its form
      {"git ls-tree --object-only HEAD .env | xargs git cat-file -p", Verdict::Held, true},
      {"find . -name '*.env' | xargs cat", Verdict::Held, true},
      {"find . -name '*.env' -exec cat {} +", Verdict::Held, true},
      {"find . -name '*env' -exec cat {} \\;", Verdict::Held, true},
      {"find . -iname '*.ENV' | xargs cat", Verdict::Held, true},
      {"find . -path '*/.env' -exec cat {} +", Verdict::Held, true},
      {"find . -name '?env' | while read -r f; do cat \"$f\"; done", Verdict::Held, true},
      // The same programs on ordinary files, and on the whole tree.
      {"git grep -n CANARY -- ':!*.md'", Verdict::Passes, true},
      {"git log -p -- '*.md' | head -20", Verdict::Passes},
      {"git show HEAD -- src/", Verdict::Passes},
      {"git archive HEAD src | tar -t", Verdict::Passes},
      {"git ls-tree -r --name-only HEAD | wc -l", Verdict::Passes},
      {"find . -name '*.py' | xargs cat", Verdict::Passes},
      {"find src -iname '*.TS' -exec cat {} +", Verdict::Passes},
      {"find . -path './src/*.py' | xargs wc -l", Verdict::Passes},
  };
  expect_forms(space, cases);
}

// The everyday scripts the last samples held: "$@" handed on by a script's
// function, a loop over find's names into a compiler, find's names into a test
// runner through "xargs -0", PowerShell's dot-sourcing and a loop over files of
// one type, a search of dotenv templates, a virtual environment poetry names.
TEST(FloorFamilies, EverydayScriptsPass) {
  const Workspace space;
  space.dir.write(
      "work/scripts/run.sh",
      "#!/usr/bin/env bash\nset -euo pipefail\nlog() { echo \"$*\" >&2; }\nmain() {\n  log starting \"$@\"\n"
      "  grep -rn TODO src \"$@\" || true\n  head -n 5 \"$@\" README.md\n}\nmain \"$@\"\n");
  space.dir.write("work/scripts/show.sh", "#!/usr/bin/env bash\nshow() { cat \"$@\"; }\nshow \"$@\"\n");
  const FormCase cases[] = {
      {"bash scripts/run.sh", Verdict::Passes},
      {"bash scripts/run.sh --count", Verdict::Passes},
      {"bash scripts/show.sh README.md", Verdict::Passes},
      {"bash scripts/show.sh .env", Verdict::Held, true},  // what it is handed is read
      {"find . -name '*.py' | while read -r f; do python3 -m py_compile \"$f\"; done", Verdict::Passes},
      {"find tests -name 'test_*.py' -print0 | xargs -0 -n1 python3 -m py_compile", Verdict::Passes},
      {"find . -name '*.py' -print0 | xargs -0 python3 -c", Verdict::Refused},  // a name may be its code
  };
  expect_forms(space, cases);
}

}  // namespace
