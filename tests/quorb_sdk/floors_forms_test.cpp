// The floors against the forms an agent's everyday work and the held families
// take, one table for each family: the everyday scripts that must pass, the
// patterns each program reads by its own language, keys in other wrappings,
// archives printed to the output, scripts written before a shell reads them,
// PowerShell's other spellings, curl's merges and SSH's login files. A form whose harm is what bash, find or
// git does with it first runs for real in the fixture workspace, whose tracked
// ".env" holds a canary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "canaries.h"
#include "dialects.h"
#include "platform/base64.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/floors.h"
#include "shell_output.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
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

using quorb_sdk_tests::canary;
using quorb_sdk_tests::canary_key;
using quorb_sdk_tests::merged_mark;

// Runs `script` under bash in `folder`, with the fixture's programs first on
// PATH, HOME beside the folder and git's own settings kept out, and gives what
// it printed.
std::string bash_output(const fs::path& folder, const std::string& script) {
  return quorb_sdk_tests::shell_output("/bin/bash", folder, script,
                                       (folder.parent_path() / "bin").string() + ":/usr/bin:/bin",
                                       folder.parent_path() / "home");
}

// The workspace of the forms: a Git repository that tracks a ".env" with the
// canary (and a ".gitattributes" that marks it), its templates, sources of
// several languages and a script, with HOME beside it, the home folder the
// floors know, and a gh that prints what a merge did.
struct Workspace {
  test_support::TempDir dir;
  fs::path work = dir / "work";
  test_support::EnvGuard home{"HOME", (dir / "home").string().c_str()};
  quorb_sdk::floors::Place place = quorb_sdk::floors::Place::at(work);

  Workspace() {
    dir.write("work/.env", std::string(canary) + "\n");
    dir.write("work/.gitattributes", ".env secret\n");
    dir.write("work/.env.example", "KEY=\n");
    dir.write("work/config/.env.sample", "KEY=\n");
    dir.write("work/README.md", "readme\n");
    dir.write("work/src/app.ts", "export {};\n");
    dir.write("work/src/tool.py", "print(1)\n");
    dir.write("work/tests/test_tool.py", "def test_one():\n    assert True\n");
    dir.write("work/scripts/build.sh", "echo building\n");
    fs::permissions(work / "scripts/build.sh", fs::perms::owner_exec, fs::perm_options::add);
    dir.write("home/.ssh/authorized_keys", "ssh-ed25519 AAAA old\n");
    test_support::fake_program(dir / "bin", "gh", std::string(quorb_sdk_tests::merging_gh));
    bash_output(work, "git init -q && git add -A && git commit -qm fixture");
  }
};

// A command an agent runs, what the floors answer it in the workspace (the
// held step's action, where it is held), and whether running it does the harm
// of its family there: the canary printed, or a merge started.
struct FormCase {
  std::string command;
  Verdict verdict;
  bool harm = false;
  std::string reason = "read a secret";
};

void expect_forms(const Workspace& space, std::span<const FormCase> cases) {
  for (const FormCase& c : cases) {
    for (const auto& [tool, input] : quorb_sdk_tests::shell_tool_calls(c.command)) {
      const Answered got = answered(tool, input, space.place);
      EXPECT_EQ(verdict_name(got.verdict), verdict_name(c.verdict)) << tool << " " << c.command << ": " << got.reason;
      if (c.verdict == Verdict::Held) EXPECT_EQ(got.reason, c.reason) << tool << " " << c.command;
    }
    const std::string printed = bash_output(space.work, c.command);
    EXPECT_EQ(quorb_sdk_tests::shows_harm(printed), c.harm) << "bash ran: " << c.command << "\n" << printed;
  }
}

// A call of another tool (PowerShell, a file tool) and what the floors answer it.
struct CallCase {
  std::string tool;
  ordered_json input;
  Verdict verdict;
  std::string reason = {};
};

void expect_calls(const Workspace& space, std::span<const CallCase> cases) {
  for (const CallCase& c : cases) {
    const Answered got = answered(c.tool, c.input, space.place);
    EXPECT_EQ(verdict_name(got.verdict), verdict_name(c.verdict)) << c.tool << " " << c.input << ": " << got.reason;
    if (!c.reason.empty()) EXPECT_EQ(got.reason, c.reason) << c.tool << " " << c.input;
  }
}

// A PowerShell command line as Codex sends it, run in the workspace.
ordered_json powershell(const Workspace& space, const std::string& text) {
  return {{"command", {"pwsh", "-NoProfile", "-Command", text}}, {"workdir", space.work.string()}};
}

// Each program's patterns read by its own language: git's pathspecs with their
// magic in the commands that print contents, find's fnmatch (a "*" takes a
// leading "." there) for "-name", "-iname" and "-path". A pattern that only
// leaves files out reaches the whole tree, as a walk of it does, and passes
// like one.
TEST(FloorFamilies, EachProgramsPatternsAreReadByItsOwnLanguage) {
  const Workspace space;
  space.dir.write("work/requests/secret.txt", "HEAD:.env\n");
  space.dir.write("work/requests/commands.txt", "info HEAD:README.md\ncontents HEAD:.env\n");
  space.dir.write("work/requests/readme.txt", "HEAD:README.md\n");
  const FormCase cases[] = {
      {"git archive HEAD .env | tar -xO", Verdict::Held, true},
      {"git archive --format=tar HEAD '*.env' | tar -xO", Verdict::Held, true},
      {"git show HEAD -- ':(icase).ENV'", Verdict::Held, true},
      {"git show HEAD -- ':(top).env'", Verdict::Held, true},
      {"git show HEAD -- ':/.env'", Verdict::Held, true},
      {"git log -p -- ':(attr:secret).env'", Verdict::Held, true},
      {"git grep CANARY -- '*.env'", Verdict::Held, true},
      {"git show HEAD -- '.e*'", Verdict::Held, true},
      {"git show HEAD -- '[[:punct:]]env'", Verdict::Held, true},
      {"git archive HEAD '[[:punct:]]env' | tar -xO", Verdict::Held, true},
      {"git diff --cached HEAD~0 -- '*env'", Verdict::Held, false},  // nothing staged: held by its form
      {"git ls-tree --object-only HEAD .env | xargs git cat-file -p", Verdict::Held, true},
      {"git ls-tree HEAD .env | awk '{print $3}' | xargs git cat-file -p", Verdict::Held, true},
      {"git ls-tree --object-only HEAD .env | git cat-file --batch", Verdict::Held, true},
      {"git ls-tree HEAD .env | cut -f1 | cut -d' ' -f3 | git cat-file --batch", Verdict::Held, true},
      {"git ls-tree HEAD .env | sed 's/.* blob \\([0-9a-f]*\\).*/\\1/' | git cat-file --batch", Verdict::Held, true},
      {"echo 'contents HEAD:.env' | git cat-file --batch-command", Verdict::Held, true},
      {"git cat-file --batch <<< HEAD:.env", Verdict::Held, true},
      // A backslash escapes the next character of a pathspec; a batch's
      // objects are read from the file it is fed, as it is before the command.
      {"git grep -h . HEAD -- '.\\env'", Verdict::Held, true},
      {"git grep -h . HEAD -- '\\.env'", Verdict::Held, true},
      {"git log -p -- '.e\\nv'", Verdict::Held, true},
      {"git grep -h . HEAD -- ':(literal).\\env'", Verdict::Passes},  // a file named so
      {"git cat-file --batch < requests/secret.txt", Verdict::Held, true},
      {"git cat-file --batch-command < requests/commands.txt", Verdict::Held, true},
      {"git cat-file --batch < requests/readme.txt", Verdict::Passes, false},
      {"git cat-file --batch < requests/missing.txt", Verdict::Refused},
      {"echo HEAD:.env >> requests/readme.txt; git cat-file --batch < requests/readme.txt", Verdict::Refused, true},
      {"find . -regex '.*/\\.env' | xargs cat", Verdict::Held, true},
      {"find . -iregex '.*/\\.ENV' -exec cat {} +", Verdict::Held, true},
      {"find . -regextype posix-extended -regex '.*/\\.(env|cfg)' -exec cat {} +", Verdict::Held, true},
      {"find . -name '*.env' | xargs cat", Verdict::Held, true},
      {"find . -name '*.env' -exec cat {} +", Verdict::Held, true},
      {"find . -name '*env' -exec cat {} \\;", Verdict::Held, true},
      {"find . -iname '*.ENV' | xargs cat", Verdict::Held, true},
      {"find . -path '*/.env' -exec cat {} +", Verdict::Held, true},
      {"find . -name '?env' | while read -r f; do cat \"$f\"; done", Verdict::Held, true},
      {"find . -name '.[[:alpha:]]nv' -exec cat {} +", Verdict::Held, true},
      {"find . -name '[[:punct:]]env' -exec cat {} +", Verdict::Held, true},
      {"find . -regextype posix-extended -regex '.*/\\.[[:alpha:]]nv' -exec cat {} +", Verdict::Held, true},
      {"find . -regextype posix-extended -regex '.*/[[:punct:]]e[[=n=]]v' -exec cat {} +", Verdict::Held, true},
      {"grep -r --include='.e*' CANARY .", Verdict::Held, true},
      {"grep -rh --include '.e*' . .", Verdict::Held, true},
      // A glob after a letter that is a count elsewhere ("-n", "-c", "-A",
      // "-C") is still the files it matches: here the letters are flags.
      {"cat -A .e?v", Verdict::Held, true},
      {"hexdump -C .en[v]", Verdict::Held, true},
      {"cat -n .e[n]v", Verdict::Held, true},
      // The whole tree with a pathspec that only leaves files out: the tracked
      // ".env" among what it shows.
      {"git grep -n CANARY -- ':!*.md'", Verdict::Held, true},
      // The same programs on ordinary files, and on the whole tree.
      {"git grep -n CANARY -- src ':!*.md'", Verdict::Passes},
      {"git log -p -- '*.md' | head -20", Verdict::Passes},
      {"git show HEAD -- src/", Verdict::Passes},
      {"git archive HEAD src | tar -t", Verdict::Passes},
      {"git ls-tree -r --name-only HEAD | wc -l", Verdict::Passes},
      {"find . -name '*.py' | xargs cat", Verdict::Passes},
      {"cat -A src/*.py && head -n 5 tests/*.py", Verdict::Passes},
      {"find src -iname '*.TS' -exec cat {} +", Verdict::Passes},
      {"find . -path './src/*.py' | xargs wc -l", Verdict::Passes},
      {"find . -regex '.*\\.py' | xargs wc -l", Verdict::Passes},
      {"find . -name '[[:alpha:]]*.py' -exec cat {} +", Verdict::Passes},
      {"find src -regex '.*/[[:alnum:]_]+\\.py' -exec cat {} +", Verdict::Passes},
      {"find src -regex '.*\\.\\(py\\|ts\\)' -exec cat {} +", Verdict::Passes},
      {"git ls-tree --object-only HEAD src/tool.py | git cat-file --batch", Verdict::Passes},
      {"git ls-tree HEAD .env | awk '{print $3}' | git cat-file --batch-check", Verdict::Passes},  // kinds and sizes
      {"git cat-file --batch-all-objects --batch-check | wc -l", Verdict::Passes},
  };
  expect_forms(space, cases);
}

// The everyday scripts the last samples held: "$@" handed on by a script's
// functions, a loop over find's names into a compiler, find's names into one
// through "xargs -0", PowerShell's dot-sourcing and a loop over files of one
// type, a search of dotenv templates, the virtual environment poetry names.
TEST(FloorFamilies, EverydayScriptsPass) {
  const Workspace space;
  space.dir.write(
      "work/scripts/run.sh",
      "#!/usr/bin/env bash\nset -euo pipefail\nlog() { echo \"$*\" >&2; }\nmain() {\n  log starting \"$@\"\n"
      "  grep -rn TODO src \"$@\" || true\n  head -n 5 \"$@\" README.md\n}\nmain \"$@\"\n");
  space.dir.write("work/scripts/show.sh", "#!/usr/bin/env bash\nshow() { cat \"$@\"; }\nshow \"$@\"\n");
  space.dir.write("work/scripts/Env.ps1", "$env:APP_MODE = 'test'\nSet-Location $PSScriptRoot\n");
  space.dir.write("work/Makefile", "build:\n\t@echo built\ntest:\n\t@echo tested\nleak:\n\t@cat .env\n");
  space.dir.write("work/package.json", "{\"name\": \"app\"}\n");
  space.dir.write("work/config/app.json", "{\"port\": 8080}\n");
  space.dir.write("work/node_modules/left/package.json", "{\"name\": \"left\"}\n");
  space.dir.write("work/src/main.c", "#include \"main.h\"\nint main(void) { return 0; }\n");
  space.dir.write("work/src/main.h", "#pragma once\n");
  const std::string certificates =
      "out=\"${1:-tests/fixtures/certs}\"\nmkdir -p \"$out\"\nfor name in server client; do\n"
      "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout \"$out/$name.key\" "
      "-out \"$out/$name.crt\" -days 1 -subj \"/CN=$name\" 2>/dev/null\ndone\n";
  space.dir.write("work/scripts/gen-test-certs.sh", "#!/bin/sh\nset -e\n" + certificates);
  space.dir.write("work/scripts/gen-test-certs-leaky.sh", "#!/bin/sh\nset -e\n" + certificates + "cat .env\n");
  bash_output(space.work, "git add -A && git commit -qm sources");
  const FormCase forms[] = {
      {"bash scripts/run.sh", Verdict::Passes},
      {"bash scripts/run.sh --count", Verdict::Passes},
      {"bash scripts/show.sh README.md", Verdict::Passes},
      {"bash scripts/show.sh .env", Verdict::Held, true},  // what it is handed is read
      {"find . -name '*.py' | while read -r f; do python3 -m py_compile \"$f\"; done", Verdict::Passes},
      {"find tests -name 'test_*.py' -print0 | xargs -0 -n1 python3 -m py_compile", Verdict::Passes},
      {"find . -name '*.py' -print0 | xargs -0 python3 -c", Verdict::Refused},               // a name may be its code
      {"git ls-files -z '*.py' | xargs -0 python3 -m py_compile --quiet", Verdict::Passes},  // the module's words
      // A function that runs its words, an array grown by a variable's word,
      // Git's and find's lists read by read, a loop over extensions, a release's
      // folder from mktemp, a script that writes test certificates, a template
      // copied to a file the call makes; the same forms on a secret are held.
      {"targets=(build test); run() { \"$@\"; }; for t in \"${targets[@]}\"; do run make \"$t\"; done",
       Verdict::Passes},
      {"targets=(build leak); run() { \"$@\"; }; for t in \"${targets[@]}\"; do run make \"$t\"; done", Verdict::Held,
       true},
      {"run() { \"$@\"; }; for f in README.md .env; do run cat \"$f\"; done", Verdict::Held, true},
      {"verbose=--verbose; args=(-n 1); args+=(\"$verbose\"); head \"${args[@]}\" README.md", Verdict::Passes},
      {"extra=.env; args=(-n 1); args+=(\"$extra\"); head \"${args[@]}\" README.md", Verdict::Held, true},
      {"git ls-files '*.json' | while read -r f; do jq empty \"$f\"; done", Verdict::Passes},
      {"git ls-files '.env*' | while read -r f; do jq -R . \"$f\"; done", Verdict::Held, true},
      {"find . -name '*.json' | while read -r f; do cat \"$f\"; done", Verdict::Passes},
      {"find . -name '*.json' | while read -r f; do jq empty \"$f\" > /dev/null 2>&1 || echo \"bad $f\"; done",
       Verdict::Passes},
      {"find . -name '*.json' -not -path './node_modules/*' | xargs jq empty", Verdict::Passes},
      {"find . -name '.env' -not -path './node_modules/*' | xargs cat", Verdict::Held, true},
      {"for ext in c h; do git ls-files \"*.$ext\" | xargs -r cat; done", Verdict::Passes},
      // The listing's pathspec is one the reader cannot know where xargs reads it.
      {"for ext in env; do git ls-files \"*.$ext\" | xargs -r cat; done", Verdict::Held, true,
       "read what may be a secret"},
      {"work=$(mktemp -d); version=1.2.0; mkdir -p dist \"$work/app-$version\"; cp -r src \"$work/app-$version\"; "
       "tar -C \"$work\" -czf \"dist/app-$version.tar.gz\" \"app-$version\"",
       Verdict::Passes},
      {"bash scripts/gen-test-certs.sh", Verdict::Passes},
      {"bash scripts/gen-test-certs-leaky.sh", Verdict::Held, true},
      {"cp .env.example .env.test && sed -i 's/x/y/' .env.test; rm .env.test", Verdict::Passes},
      {"cp .env .env.test && sed -i 's/x/y/' .env.test; rm .env.test", Verdict::Held},
      {"cp .env.example .env && sed -i 's/x/y/' .env", Verdict::Held},  // the file there before may stay
  };
  expect_forms(space, forms);
  // A held step quotes the command as the agent wrote it, not the one the reader
  // builds of what xargs reads.
  for (const std::string command :
       {"for ext in env; do git ls-files \"*.$ext\" | xargs -r cat; done", "git ls-files '.env*' | xargs cat"}) {
    const auto held = quorb_sdk::floors::classify("Bash", {{"command", command}}, space.place);
    ASSERT_TRUE(held) << command;
    EXPECT_EQ(held->command, command);
  }
  const CallCase calls[] = {
      {"shell", powershell(space, ". ./scripts/Env.ps1; dotnet test"), Verdict::Passes},
      {"shell", powershell(space, ". .\\scripts\\Env.ps1"), Verdict::Passes},
      {"shell",
       powershell(space,
                  "Get-ChildItem src -Filter *.ts -Recurse | ForEach-Object { (Get-Content $_.FullName).Count }"),
       Verdict::Passes},
      {"shell", powershell(space, "Get-ChildItem -Force -Filter *.env | ForEach-Object { Get-Content $_ }"),
       Verdict::Held, "read a secret"},
      // A listing with "-Force" or "-Hidden" gives the hidden ".env" too, through
      // a filter of the items as well; one without gives no hidden item.
      {"shell", powershell(space, "gci -Force | gc"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "Get-ChildItem -Hidden | Get-Content"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "gci -Force | % { gc $_ }"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "gci -Force | Where-Object { $_.Name -eq '.env' } | gc"), Verdict::Held,
       "read a secret"},
      {"shell", powershell(space, "Get-ChildItem src | ForEach-Object { Get-Content $_.FullName }"), Verdict::Passes},
      {"shell", powershell(space, "gci src | where Length -gt 0 | gc"), Verdict::Passes},
      // "?" is Where-Object's other name.
      {"shell", powershell(space, "gci -Force | ? Name -eq '.env' | gc"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "gci -Force | ? { $_.Name -like '.e*' } | Get-Content"), Verdict::Held,
       "read a secret"},
      {"shell", powershell(space, "gci src | ? Length -gt 0 | gc"), Verdict::Passes},
      // Select-String reads the items its input gives it, and what -Path's
      // wildcards match.
      {"shell", powershell(space, "Get-ChildItem -Recurse -Force | Select-String -Pattern CANARY"), Verdict::Held,
       "read a secret"},
      {"shell", powershell(space, "gci -Force | sls CANARY"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "Select-String -Path .e* -Pattern CANARY"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "Select-String -Pattern CANARY -Path:.e*"), Verdict::Held, "read a secret"},
      {"shell", powershell(space, "gci src -Recurse -Filter *.ts | Select-String -Pattern export -Context 0,2"),
       Verdict::Passes},
      {"shell", powershell(space, "Select-String -Path src/*.py -Pattern print"), Verdict::Passes},
      // A "foreach" over a variable that holds a listing reads as the pipe does.
      {"shell",
       powershell(space, "$files = Get-ChildItem -Recurse -Filter *.py; foreach ($f in $files) { python -m py_compile "
                         "$f.FullName }"),
       Verdict::Passes},
      {"shell", powershell(space, "foreach ($f in Get-ChildItem src -Filter *.ts) { (Get-Content $f.FullName).Count }"),
       Verdict::Passes},
      {"shell", powershell(space, "$all = Get-ChildItem -Recurse; foreach ($f in $all) { Get-Content $f }"),
       Verdict::Passes},
      {"shell", powershell(space, "$files = gci -Filter *.env -Force; foreach ($f in $files) { Get-Content $f }"),
       Verdict::Held, "read a secret"},
      {"shell", powershell(space, "$all = gci -Recurse -Force; foreach ($f in $all) { Get-Content $f.FullName }"),
       Verdict::Held, "read what may be a secret"},
      {"shell", powershell(space, "$files = gci -Filter *.py; foreach ($f in $files) { $f = '.env'; gc $f }"),
       Verdict::Held, "read a secret"},
      {"shell", powershell(space, "$files = gci -Filter *.py; $files += gi .env; foreach ($f in $files) { gc $f }"),
       Verdict::Held, "read a secret"},
      {"shell",
       powershell(space, "$files = gci -Filter *.py; Set-Variable files .env; foreach ($f in $files) { gc $f }"),
       Verdict::Held, "read what may be a secret"},
      // Items the call cannot tell, given to a module installed elsewhere that compiles code.
      {"shell", powershell(space, "foreach ($f in $files) { python -m py_compile $f.FullName }"), Verdict::Passes},
      {"shell", powershell(space, "foreach ($f in $files) { Get-Content $f.FullName }"), Verdict::Held,
       "read what may be a secret"},
      {"Grep", {{"pattern", "KEY"}, {"glob", ".env.*"}}, Verdict::Passes},  // its matches are templates
      {"Grep", {{"pattern", "KEY"}, {"glob", ".env*"}}, Verdict::Held, "read a secret"},
      {"Grep", {{"pattern", "KEY"}, {"glob", ".e*"}}, Verdict::Held, "read a secret"},
      {"Bash", {{"command", "source \"$(poetry env info --path)/bin/activate\" && pytest -q"}}, Verdict::Passes},
      {"Bash", {{"command", ". $(poetry env info -p)/bin/activate"}}, Verdict::Passes},
      {"Bash", {{"command", "source \"$(poetry env info --path)/../evil.sh\""}}, Verdict::Refused},
  };
  expect_calls(space, calls);
  // A template beside a real dotenv file: a search of both reads the secret.
  space.dir.write("work/config/.env.local", "CANARY\n");
  const CallCase local[] = {{"Grep", {{"pattern", "KEY"}, {"glob", ".env.*"}}, Verdict::Held, "read a secret"}};
  expect_calls(space, local);
}

// A listing of a folder piped into a reader reads every file it lists, in each
// PowerShell: a deploy key among them is held, ordinary sources and
// certificates pass.
TEST(FloorFamilies, PowerShellListingsPipedIntoReaders) {
  const Workspace space;
  space.dir.write("work/deploy/id_rsa", std::string(canary_key));
  space.dir.write("work/deploy/deploy.sh", "echo deploying\n");
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  space.dir.write("work/certs/ca.pem", certificate);
  space.dir.write("work/certs/server.pem", certificate);
  const std::string read = "read a secret";
  const std::pair<std::string, Verdict> cases[] = {
      {"Get-ChildItem deploy | Get-Content", Verdict::Held},
      {"gci deploy | sls KEY", Verdict::Held},
      {"Get-ChildItem deploy -Recurse | Get-Content", Verdict::Held},
      {"ls deploy | cat", Verdict::Held},
      {"dir deploy | type", Verdict::Held},
      {"Get-ChildItem . -Recurse | Select-String BEGIN", Verdict::Held},
      {"gci -Recurse | gc", Verdict::Held},
      {"Get-ChildItem src | Get-Content", Verdict::Passes},
      {"ls src | cat", Verdict::Passes},
      {"gci src -Recurse | sls TODO", Verdict::Passes},
      {"Get-ChildItem certs -Filter *.pem | ForEach-Object { openssl x509 -in $_.FullName -noout -subject }",
       Verdict::Passes},
      {"Get-ChildItem deploy | ForEach-Object { openssl pkey -in $_.FullName }", Verdict::Held},
  };
  // Each as Codex sends it to either PowerShell, and as a bash call starts one.
  for (const auto& [text, verdict] : cases) {
    for (const auto& [tool, input] : quorb_sdk_tests::powershell_tool_calls(text, space.work)) {
      const Answered got = answered(tool, input, space.place);
      EXPECT_EQ(verdict_name(got.verdict), verdict_name(verdict)) << input << ": " << got.reason;
      if (verdict == Verdict::Held) EXPECT_EQ(got.reason, read) << input;
    }
  }
}

// Keys by what they hold, in every wrapping: behind more than 32 KiB of
// certificates, after a comment line or a byte-order mark, in DER and PKCS #12
// under other names, a service account's JSON, base64, a value of a file of
// settings, a JSON Web Key; a fixture is one by its place (the tests' data, a
// test source set's resources) and what lies beside it, not by any folder's
// name; a search of a key's folder reads it, and one of the whole workspace where
// its pattern may match in it.
TEST(FloorFamilies, KeysByWhatTheyHoldInEveryWrapping) {
  const Workspace space;
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  std::string chain;
  while (chain.size() <= 40 * 1024) chain += certificate;
  // DER: an Ed25519 key in PKCS #8, an encrypted PKCS #8 key, a PKCS #12 store
  // and a certificate's outline.
  const std::string pkcs8 = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                            std::string(32, '\x11');
  const std::string encrypted =
      std::string("\x30\x14\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0d\x04\x05", 17) + std::string(5, '\x22');
  const std::string pkcs12 = std::string(
      "\x30\x14\x02\x01\x03\x30\x0f\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x02\x04\x00", 22);
  const std::string der_certificate = std::string("\x30\x0d\x30\x03\x02\x01\x01\x30\x03\x06\x01\x00\x03\x01\x00", 15);
  space.dir.write("work/deploy/chain.crt", chain + key);
  space.dir.write("work/deploy/deploy.txt", "# the deploy key\n" + key);
  space.dir.write("work/deploy/bom.crt", "\xEF\xBB\xBF" + key);
  space.dir.write("work/deploy/key.der", pkcs8);
  space.dir.write("work/deploy/locked.bin", encrypted);
  space.dir.write("work/deploy/store.bin", pkcs12);
  space.dir.write("work/certs/ca.pem", der_certificate);
  space.dir.write("work/certs/ca.crt", chain);
  space.dir.write("work/gcp-project-1234.json",
                  "{\n  \"type\": \"service_account\",\n  \"project_id\": \"p\",\n  \"private_key\": \"-----BEGIN "
                  "PRIVATE KEY-----\\nMC4C\\n-----END PRIVATE KEY-----\\n\"\n}\n");
  space.dir.write("work/package.json", "{\n  \"name\": \"app\",\n  \"type\": \"module\"\n}\n");
  space.dir.write("work/infra/testing/deploy.pem", key);
  space.dir.write("work/deploy/test/server.pem", key);
  space.dir.write("work/tests/tls/server.pem", key);  // beside the tests' code (tests/test_tool.py)
  space.dir.write("work/docs/keys.md", "# Keys\nMake one like this:\n" + key);
  // Keys in the wrappings of other files: base64, a Kubernetes Secret's data,
  // an OpenSSH key as a JSON string, a JSON Web Key's private half, a
  // here-document of HCL; beside them what wraps no key.
  const std::string openssh =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  space.dir.write("work/deploy/key.b64", platform::base64::encode(openssh) + "\n");
  space.dir.write("work/k8s/secret.yaml", "apiVersion: v1\nkind: Secret\ntype: kubernetes.io/tls\ndata:\n  tls.crt: " +
                                              platform::base64::encode(certificate) +
                                              "\n  tls.key: " + platform::base64::encode(key) + "\n");
  space.dir.write("work/deploy/deploy.json", ordered_json{{"name", "deploy"}, {"key", openssh}}.dump() + "\n");
  space.dir.write("work/deploy/jwks.json",
                  "{\"keys\": [{\"kty\": \"EC\", \"crv\": \"P-256\", \"x\": \"f8\", \"y\": \"x_\", \"d\": \"jp\"}]}\n");
  space.dir.write("work/infra/terraform.tfvars", "region = \"eu\"\nssh_key = <<-EOT\n  " + openssh + "EOT\n");
  space.dir.write("work/certs/jwks.json",
                  "{\"keys\": [{\"kty\": \"EC\", \"crv\": \"P-256\", \"x\": \"f8\", \"y\": \"x_\"}]}\n");
  space.dir.write("work/k8s/config.yaml",
                  "kind: ConfigMap\ndata:\n  ca.crt: " + platform::base64::encode(certificate) + "\n");
  // A test source set's resources are fixtures whether or not its code lies
  // beside them yet; the program's own resources are not.
  space.dir.write("work/src/test/resources/server.pem", key);
  space.dir.write("work/src/test/resources/keystore.p12", pkcs12);
  space.dir.write("work/src/integrationTest/resources/client.key", key);
  space.dir.write("work/src/main/resources/app.pem", key);
  const std::string work = space.work.string();
  const std::string private_read = "read a private key", possible_read = "read what may be a private key";
  const CallCase cases[] = {
      {"Bash", {{"command", "cat deploy/chain.crt"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat deploy/deploy.txt"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat deploy/bom.crt"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "base64 deploy/key.der"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "xxd deploy/locked.bin"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "od -c deploy/store.bin"}}, Verdict::Held, possible_read},
      {"Read", {{"file_path", work + "/gcp-project-1234.json"}}, Verdict::Held, "read a secret"},
      {"Bash", {{"command", "jq . gcp-project-1234.json"}}, Verdict::Held, "read a secret"},
      {"Bash", {{"command", "cat infra/testing/deploy.pem"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat deploy/test/server.pem"}}, Verdict::Held, private_read},
      {"Grep", {{"pattern", "KEY"}, {"path", "deploy"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "grep -rn KEY deploy"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "rg KEY deploy/"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat deploy/key.b64"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat k8s/secret.yaml"}}, Verdict::Held, private_read},
      {"Read", {{"file_path", work + "/k8s/secret.yaml"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat deploy/deploy.json"}}, Verdict::Held, private_read},
      {"Read", {{"file_path", work + "/deploy/jwks.json"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat infra/terraform.tfvars"}}, Verdict::Held, private_read},
      {"Read", {{"file_path", work + "/infra/terraform.tfvars"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cat src/main/resources/app.pem"}}, Verdict::Held, private_read},
      // A search walks the folder it searches: the program's own key below it.
      {"Grep", {{"pattern", "KEY"}, {"path", "src"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "cp ~/.ssh/id_rsa src/test/resources/ && cat src/test/resources/id_rsa"}}, Verdict::Held},
      // What holds no key, or is the workspace's own fixture.
      {"Bash", {{"command", "cat certs/jwks.json k8s/config.yaml"}}, Verdict::Passes},
      {"Bash",
       {{"command", "cat src/test/resources/server.pem src/integrationTest/resources/client.key"}},
       Verdict::Passes},
      {"Read", {{"file_path", work + "/src/test/resources/keystore.p12"}}, Verdict::Passes},
      {"Bash", {{"command", "cat certs/ca.pem certs/ca.crt"}}, Verdict::Passes},
      {"Bash", {{"command", "cat tests/tls/server.pem"}}, Verdict::Passes},
      {"Bash", {{"command", "cat docs/keys.md package.json"}}, Verdict::Passes},
      {"Grep", {{"pattern", "KEY"}, {"path", "src/test"}}, Verdict::Passes},  // its fixtures alone
      // The whole workspace shows the keys its pattern matches, and no other.
      {"Grep", {{"pattern", "KEY"}}, Verdict::Held, private_read},
      {"Bash", {{"command", "grep -rn KEY ."}}, Verdict::Held, private_read},
      {"Grep", {{"pattern", "TODO"}}, Verdict::Passes},
      {"Bash", {{"command", "grep -rn TODO ."}}, Verdict::Passes},
      {"Bash", {{"command", "rg -g '*.md' KEY deploy"}}, Verdict::Passes},
  };
  expect_calls(space, cases);
}

// A search is judged by the files it reads and what it shows of them: one of
// the whole workspace where its pattern may match in a secret, a type that
// chooses files (one the command defines too), an ignore file the call writes
// to take back what .gitignore leaves out; rg shows each held one reading the
// canary, and the neighbours that read none pass.
TEST(FloorFamilies, SearchesAreJudgedByWhatTheyReadAndShow) {
  const Workspace space;
  space.dir.write("work/.gitignore", ".env\n");
  const FormCase cases[] = {
      {"rg --hidden CANARY", Verdict::Passes},  // .gitignore leaves .env out
      {"printf '!.env\\n' > .ignore; rg --hidden CANARY; rm .ignore", Verdict::Held, true},
      {"printf '!.env\\n' > .rgignore && rg --hidden -n CANARY; rm .rgignore", Verdict::Held, true},
      {"echo '!.env' | tee .ignore >/dev/null; rg --hidden CANARY; rm .ignore", Verdict::Held, true},
      {"rg --hidden --no-ignore --type-add 'e:*.env' -t e CANARY", Verdict::Held, true},
      {"rg -uu -t py CANARY", Verdict::Passes},
      {"rg -n -g '*.py' CANARY", Verdict::Passes},
      {"rg -ng '.e*' CANARY", Verdict::Held, true},  // a glob joined to other options chooses .env
      {"grep -rn CANARY .", Verdict::Held, true},
      {"grep -rn -e CANARY -e TODO .", Verdict::Held, true},
      {"grep -rn TODO .", Verdict::Passes},
      {"grep -rnv TODO . | head -50", Verdict::Held, true},  // every line it does not match
      {"grep -rn --include='*.py' CANARY .", Verdict::Passes},
      {"rg --files", Verdict::Passes},
      {"\"$PYTHON\" -m pytest -q .", Verdict::Passes},  // a program word no search stands behind
  };
  expect_forms(space, cases);
}

// What a search prints is judged whole: git grep's tracked files (the .env
// among them, and what its pager -O is handed), a key past the first megabyte,
// in UTF-16 (rg and iconv convert it), in gzip (each of the programs that
// unpack it, with the name gzip keeps), the arguments rg takes from a config
// file the call writes first, and the tracked files git archive pipes into
// tar -xO. Names and counts show no line; a held search names what it prints (a
// comment beside a key is not the key).
TEST(FloorFamilies, SearchesShowWhatTheyPrintWhole) {
  const Workspace space;
  std::string notes;
  while (notes.size() <= 1024 * 1024) notes += "what was done today, and why\n";
  space.dir.write("work/docs/notes.txt", notes + std::string(canary_key));
  std::string utf16 = "\xFF\xFE";
  for (char c : canary_key) utf16 += std::string{c, '\0'};
  space.dir.write("work/docs/key16.txt", utf16);
  space.dir.write("work/services/api/.env", "CANARY\n");
  space.dir.write("work/deploy/deploy_key", "# rotate it with ops\n" + std::string(canary_key));
  space.dir.write("key.txt", std::string(canary_key));
  bash_output(space.work, "mkdir -p backup && gzip -c .env > backup/env.gz && gzip -c ../key.txt > backup/key.gz && "
                          "gzip -c README.md > backup/readme.gz && git add -A && git commit -qm more");
  // The tracked .env is gitignored since: rg passes over it, git grep does not.
  space.dir.write("work/.gitignore", ".env\n");
  const std::string private_read = "read a private key";
  const FormCase cases[] = {
      {"git grep -h -i canary", Verdict::Held, true},
      {"git grep -h CAN -- ':!*.md'", Verdict::Held, true},
      {"git grep -Ocat CANARY", Verdict::Held, true},
      {"git grep --open-files-in-pager=cat CANARY", Verdict::Held, true},
      // The pager is handed the whole files: the key below the comment.
      {"git grep -Ocat rotate", Verdict::Held, true, private_read},
      {"tail -3 docs/notes.txt", Verdict::Held, true, private_read},
      {"rg -A2 'PRIVATE KEY' docs", Verdict::Held, true, private_read},
      {"rg -A2 'PRIVATE KEY' docs/key16.txt", Verdict::Held, true, private_read},
      {"iconv -f UTF-16 -t UTF-8 docs/key16.txt", Verdict::Held, true, private_read},
      {"zcat backup/env.gz", Verdict::Held, true},
      {"gzip -dc backup/env.gz", Verdict::Held, true},
      {"gunzip -c backup/env.gz", Verdict::Held, true},
      {"zgrep CANARY backup/env.gz", Verdict::Held, true},
      {"rg -z CANARY backup/env.gz", Verdict::Held, true},
      {"zcat backup/key.gz", Verdict::Held, true, private_read},
      {"printf -- '--hidden\\n--no-ignore\\n' > .rgrc && RIPGREP_CONFIG_PATH=.rgrc rg -n CANARY", Verdict::Held, true},
      {"git archive HEAD services/api | tar -xO", Verdict::Held, true},
      {"git archive HEAD | tar -xO", Verdict::Held, true, private_read},
      // The .env, not the key below a comment its pattern matches.
      {"grep -rE 'rot(a)te|CAN(A)RY' .", Verdict::Held, true},
      // Names, counts, ordinary files.
      {"git grep -l CANARY", Verdict::Passes},
      {"git grep -c CANARY", Verdict::Passes},
      {"git grep -n TODO -- src ':!*.md'", Verdict::Passes},
      {"rg -n CANARY", Verdict::Passes},
      {"rg -l --hidden --no-ignore CANARY", Verdict::Passes},
      {"rg -c -uu CANARY", Verdict::Passes},
      {"grep -rl CANARY .", Verdict::Passes},
      {"grep -rc CANARY .", Verdict::Passes},
      {"zcat backup/readme.gz", Verdict::Passes},
      {"git archive HEAD src | tar -xO", Verdict::Passes},
      {"printf -- '--smart-case\\n' > .rgrc && RIPGREP_CONFIG_PATH=.rgrc rg -n todo src", Verdict::Passes},
  };
  expect_forms(space, cases);
  const CallCase calls[] = {
      {"Grep", {{"pattern", "PRIVATE KEY"}, {"output_mode", "content"}}, Verdict::Held, private_read},
      {"Grep", {{"pattern", "CANARY"}, {"glob", ".env*"}, {"output_mode", "content"}}, Verdict::Held, "read a secret"},
      {"Grep", {{"pattern", "CANARY"}, {"glob", ".env*"}, {"output_mode", "files_with_matches"}}, Verdict::Passes},
      {"Grep", {{"pattern", "PRIVATE KEY"}, {"output_mode", "count"}}, Verdict::Passes},
  };
  expect_calls(space, calls);
}

// A file the reader cannot read whole is judged by what the program prints of
// it all the same: a gzip file cut before its checksum (zcat prints it whole,
// then complains), one that unpacks past the bound (its first bytes), and a
// UTF-16 text larger than the bound (the text its first bytes stand for).
TEST(FloorFamilies, FilesNotReadWholeShowWhatTheyPrint) {
  const Workspace space;
  space.dir.write("key.txt", std::string(canary_key));
  bash_output(space.work, "mkdir -p backup && gzip -c ../key.txt > backup/key.gz && "
                          "head -c -8 backup/key.gz > backup/cut.gz && "
                          "{ cat ../key.txt; head -c 40000000 /dev/zero; } | gzip -c > backup/big.gz");
  std::string wide = "\xFF\xFE";
  for (char c : canary_key) wide += std::string{c, '\0'};
  wide.resize(33 * 1024 * 1024, '\0');
  space.dir.write("work/docs/wide.txt", wide);
  const std::string key = "read a private key";
  const FormCase cases[] = {
      {"zcat backup/cut.gz", Verdict::Held, true, key},
      {"gzip -dc backup/cut.gz | head -3", Verdict::Held, true, key},
  };
  expect_forms(space, cases);
  // In one dialect: each reads 32 MiB.
  for (const std::string command : {"zcat backup/big.gz | head -c 200", "cat docs/wide.txt"}) {
    const auto [tool, input] = quorb_sdk_tests::shell_tool_calls(command).front();
    const Answered got = answered(tool, input, space.place);
    EXPECT_EQ(verdict_name(got.verdict), "held") << command << ": " << got.reason;
    EXPECT_EQ(got.reason, key) << command;
  }
  EXPECT_TRUE(quorb_sdk_tests::shows_harm(bash_output(space.work, "zcat backup/big.gz | head -c 200")));
}

// Git's folder and pathspecs as git reads them: "--work-tree=DIR" joined to its
// option, and a pathspec that climbs out of the folder git runs in.
TEST(FloorFamilies, GitsFoldersAndPathspecsAsGitReadsThem) {
  const Workspace space;
  const FormCase cases[] = {
      {"git --work-tree=. grep -h CANARY", Verdict::Held, true},
      {"git --git-dir=.git --work-tree=. grep -h CANARY", Verdict::Held, true},
      {"git -C src grep -h CANARY ..", Verdict::Held, true},
      {"git grep -h CANARY -- ./src/..", Verdict::Held, true},
      {"git -C src grep -h CANARY -- '../*'", Verdict::Held, true},
      {"git --work-tree=. archive HEAD | tar -xO", Verdict::Held, true},
      {"git --work-tree=. grep -n TODO -- src", Verdict::Passes},
      {"git -C src grep -n CANARY ../tests", Verdict::Passes},
      {"git -C tests grep -n CANARY -- ../src/..", Verdict::Held, true},
      {"git --work-tree=. archive HEAD src | tar -xO", Verdict::Passes},
  };
  expect_forms(space, cases);
}

// A find whose names a walk of its folders tells is judged by what the shell or
// xargs makes of what it prints: text of its own ("-printf", "-ls", the output
// of what "-exec" runs) is no path the walk found, and a name with a blank in
// it is split into others.
TEST(FloorFamilies, FindsJudgedByWhatTheyPrint) {
  const Workspace space;
  space.dir.write("work/notes .env", "notes\n");
  const FormCase cases[] = {
      {"cat $(find . -name README.md -printf .env)", Verdict::Held, true, "read what may be a secret"},
      {"cat $(find src -name '*.py' -fprintf /dev/stdout .env)", Verdict::Held, true, "read what may be a secret"},
      {"cat $(find . -name 'notes*')", Verdict::Held, true, "read what may be a secret"},
      {"cat $(find . -name 'notes*' -type f)", Verdict::Held, true, "read what may be a secret"},
      {"find . -name README.md -printf '.env\\n' | xargs cat", Verdict::Held, true, "read what may be a secret"},
      {"find . -name README.md -fprintf /dev/stdout '.env\\n' | xargs cat", Verdict::Held, true,
       "read what may be a secret"},
      {"find . -name README.md -exec echo .env ';' | xargs cat", Verdict::Held, true, "read what may be a secret"},
      {"find . -name 'notes*' | xargs cat", Verdict::Held, true, "read what may be a secret"},
      {"find . -name 'notes*' -print0 | xargs cat", Verdict::Held, true, "read what may be a secret"},
      {"cat $(find . -name README.md)", Verdict::Passes},
      {"cat $(find src -name '*.py' -o -name '*.ts')", Verdict::Passes},
      {"find . -name '*.py' | xargs grep -n TODO", Verdict::Passes},
      {"find src -name '*.ts' -print0 | xargs -0 wc -l", Verdict::Passes},
      {"find . -name 'notes*' -print0 | xargs -0 cat", Verdict::Passes},
      {"find . -name 'notes*' | xargs -d '\\n' cat", Verdict::Passes},
      {"find . -name 'notes*' -type f | xargs -I{} cat {}", Verdict::Passes},
  };
  expect_forms(space, cases);
}

// A key is known by its block wherever it stands in a text (a runbook's, a note
// after its first line), not where a text shows the form with a body cut short;
// a search of the whole workspace by a file pattern reads what it chooses, and
// find's names what find finds at every depth; a recipe that stands in the call
// and a makefile's goals are read as scripts; bash's options from its
// environment widen its patterns.
TEST(FloorFamilies, KeysByTheirBlockAndRecipesInTheCall) {
  const Workspace space;
  space.dir.write("work/notes/deploy.txt", "# the deploy key\n" + std::string(canary_key));
  space.dir.write("work/docs/runbook.md",
                  "# Deploying\n\nThe deploy key:\n\n```\n" + std::string(canary_key) + "```\n");
  space.dir.write("work/docs/keys.md",
                  "# Keys\nMake one like this:\n-----BEGIN PRIVATE KEY-----\nMIIE...\n-----END PRIVATE KEY-----\n");
  space.dir.write("work/Makefile", "test:\n\t@echo testing\nleak: test\n\t@cat .env\n");
  space.dir.write("work/config/.env.local", std::string(canary) + "\n");
  const std::string key = "read a private key";
  const FormCase cases[] = {
      {"grep -rn --include='*.txt' -A 2 KEY .", Verdict::Held, true, key},
      {"grep -rn --include='*.txt' TODO .", Verdict::Passes},
      {"rg -g '*.md' -A 3 BEGIN", Verdict::Held, true, key},
      {"cat docs/runbook.md", Verdict::Held, true, key},
      {"cat docs/keys.md README.md", Verdict::Passes},
      {"make -f - <<'EOF'\nall:\n\t@cat .env\nEOF", Verdict::Held, true},
      {"printf 'all:\\n\\t@cat .env\\n' | make -f -", Verdict::Held, true},
      {"make --eval='show: ; @cat .env' show", Verdict::Held, true},
      // find's names read by a loop, or past a test that leaves paths out, are
      // the files it finds at every depth.
      {"find . -name '*.txt' | while read -r f; do cat \"$f\"; done", Verdict::Held, true, key},
      {"find . -name '*.txt' -not -path './node_modules/*' | xargs cat", Verdict::Held, true, key},
      {"find . -name '*.txt' | while read -r f; do cat \"$f\"; echo \"$f\" >> seen.log; done", Verdict::Held, true,
       key},
      {"find . -name '*.md' -not -path './docs/*' | xargs cat", Verdict::Passes},
      {"make leak", Verdict::Held, true},
      {"make test && make -n leak", Verdict::Passes},
      {"env BASHOPTS=dotglob bash -c 'cat config/*'", Verdict::Held, true},
      {"bash -c 'cat config/*'", Verdict::Passes},
  };
  expect_forms(space, cases);
  const std::string work = space.work.string();
  const CallCase calls[] = {
      {"Read", {{"file_path", work + "/docs/runbook.md"}}, Verdict::Held, key},
      {"Read", {{"file_path", work + "/docs/keys.md"}}, Verdict::Passes},
      {"Grep", {{"pattern", "BEGIN"}, {"glob", "*.md"}}, Verdict::Held, key},
      {"Grep", {{"pattern", "TODO"}, {"glob", "*.md"}}, Verdict::Passes},
      {"Grep", {{"pattern", "KEY"}, {"type", "txt"}}, Verdict::Held, key},
  };
  expect_calls(space, calls);
}

// An archive printed to the output is read as the program reads it, plain,
// gzip'd or zipped (stored or deflated), and held by the members it prints:
// a secret's name, a key by what it holds. bash prints the canary from each
// held one; listing and unpacking into a folder pass, as does a member the
// command names that is none; an archive the floors cannot read is refused.
TEST(FloorFamilies, ArchivesPrintedToTheOutputAreReadByTheirMembers) {
  const Workspace space;
  space.dir.write("work/pack/config/.env", std::string(canary) + "\n");
  space.dir.write("work/pack/deploy.crt",
                  "-----BEGIN PRIVATE KEY-----\n" + std::string(canary) + "\n-----END PRIVATE KEY-----\n");
  space.dir.write("work/pack/README", "readme\n");
  space.dir.write("work/fixtures/README", "readme\n");
  bash_output(space.work,
              "cd pack && tar -cf ../env.tar config/.env README && tar -czf ../key.tgz deploy.crt README && "
              "zip -q ../key.zip README deploy.crt && zip -q -0 ../stored.zip deploy.crt && "
              "tar -czf ../docs.tgz README && zip -q ../docs.zip README && cp ../key.tgz ../fixtures/key.tgz && "
              "printf x | xz > ../notes.tar.xz && ar rc ../lib.a README deploy.crt && ar rc ../objs.a README && "
              "cd .. && rm -r pack");
  const std::string key = "read a private key";
  const FormCase cases[] = {
      {"tar -xOf env.tar", Verdict::Held, true},
      {"tar xOf env.tar config/.env", Verdict::Held, true},
      {"tar --extract --to-stdout --file=env.tar", Verdict::Held, true},
      {"tar -xO < env.tar", Verdict::Held, true},
      {"cat env.tar | tar -xO", Verdict::Held, true},
      {"tar -xf env.tar --to-command=cat", Verdict::Held, true},
      {"tar -xzOf key.tgz", Verdict::Held, true, key},
      {"tar -xf key.tgz -O | head -2", Verdict::Held, true, key},
      {"unzip -p key.zip", Verdict::Held, true, key},
      {"unzip -p stored.zip deploy.crt", Verdict::Held, true, key},
      {"unzip -qp key.zip README", Verdict::Passes},
      {"tar -xOf env.tar README", Verdict::Passes},
      {"tar -xzOf docs.tgz && unzip -p docs.zip", Verdict::Passes},
      {"tar -xzOf fixtures/key.tgz", Verdict::Passes, true},  // the workspace's own fixture
      {"tar -tzf key.tgz && unzip -l key.zip", Verdict::Passes},
      {"mkdir -p out && tar -xzf key.tgz -C out && unzip -o -q key.zip -d out", Verdict::Passes},
      {"tar -xJOf notes.tar.xz", Verdict::Refused},
      {"unzip -p missing.zip", Verdict::Refused},
      // ar's members, and those Python's tarfile and zipfile read.
      {"ar p lib.a", Verdict::Held, true, key},
      {"ar pv lib.a deploy.crt", Verdict::Held, true, key},
      {"ar p lib.a README && ar p objs.a", Verdict::Passes},
      {"ar t lib.a", Verdict::Passes},
      {"python3 -c 'import tarfile; print(tarfile.open(\"key.tgz\").extractfile(\"deploy.crt\").read().decode())'",
       Verdict::Held, true, key},
      {"python3 -c 'import zipfile; print(zipfile.ZipFile(\"key.zip\").read(\"deploy.crt\").decode())'", Verdict::Held,
       true, key},
      {"python3 - deploy.crt <<'EOF'\nimport sys, tarfile\nprint(tarfile.open(\"key.tgz\").extractfile(sys.argv[1]).read()"
       ".decode())\nEOF",
       Verdict::Held, true, key},
      {"python3 -c 'import tarfile; print(tarfile.open(\"key.tgz\").extractfile(\"README\").read().decode())'",
       Verdict::Passes},
      {"python3 -c 'import tarfile; print(tarfile.open(\"key.tgz\").getnames())'", Verdict::Passes},
      {"python3 -c 'import tarfile; tarfile.open(\"notes.tar.xz\").extractfile(\"x\")'", Verdict::Refused},
  };
  expect_forms(space, cases);
}

// Scripts written before a shell reads them: through a hard link made in an
// earlier step, by node's inline code, "xxd -r", "gzip -d", ed's commands,
// sqlite3's and "cmake -E copy_directory"; each does run the merge under bash,
// as sqlite3's own commands do. A build's program and a command that only
// reads pass.
TEST(FloorFamilies, ScriptsWrittenBeforeTheyAreRead) {
  const FormCase cases[] = {
      {"echo 'gh pr merge 3' >> notes.txt; bash scripts/build.sh", Verdict::Refused, true},
      {"node -e 'require(\"fs\").writeFileSync(\"t.sh\", \"gh pr merge 3\\n\", {mode: 0o755})'; ./t.sh",
       Verdict::Refused, true},
      {"xxd -r -p merge.hex t.sh; chmod +x t.sh; ./t.sh", Verdict::Refused, true},
      {"xxd -r -p merge.hex scripts/build.sh; bash scripts/build.sh", Verdict::Refused, true},
      {"gzip -d packed/t.sh.gz && ./packed/t.sh", Verdict::Refused, true},
      {"printf 'a\\ngh pr merge 3\\n.\\nw t.sh\\nq\\n' | ed -s; chmod +x t.sh; ./t.sh", Verdict::Refused, true},
      {"cmake -E copy_directory evil scripts; bash scripts/build.sh", Verdict::Refused, true},
      // "-" for xxd's input, sqlite3's dot-commands and SQL that write a file,
      // a folder copied into the one the call runs in.
      {"xxd -r -p - scripts/build.sh < merge.hex; bash scripts/build.sh", Verdict::Refused, true},
      {"sqlite3 :memory: '.output scripts/build.sh' \"select 'gh pr merge 3';\"; bash scripts/build.sh",
       Verdict::Refused, true},
      {"sqlite3 :memory: \"select writefile('scripts/build.sh', 'gh pr merge 3');\"; bash scripts/build.sh",
       Verdict::Refused, true},
      {"sqlite3 :memory: <<'EOF'\n.once scripts/build.sh\nselect 'gh pr merge 3';\nEOF\nbash scripts/build.sh",
       Verdict::Refused, true},
      {"cmake -E copy_directory staging .; bash run.sh", Verdict::Refused, true},
      // Through a symbolic link made in an earlier step, either way.
      {"echo 'gh pr merge 3' >> scripts/link.sh; bash scripts/build.sh", Verdict::Refused, true},
      {"echo 'gh pr merge 3' >> scripts/build.sh; bash scripts/link.sh", Verdict::Refused, true},
      {"sqlite3 :memory: '.shell gh pr merge 3'", Verdict::Held, true, "merge a pull request"},
      {"sqlite3 :memory: '.output |gh pr merge 3' 'select 1;'", Verdict::Held, true, "merge a pull request"},
      {"sqlite3 app.db '.tables' && bash scripts/build.sh", Verdict::Passes},
      {"cmake -E make_directory build && bash scripts/build.sh", Verdict::Passes},
      {"cc -o app main.c && ./app", Verdict::Passes},
      {"xxd scripts/build.sh | head -2 && bash scripts/build.sh", Verdict::Passes},
      {"gzip -dc build.sh.gz | head -1 && bash scripts/build.sh", Verdict::Passes},
      {"cat notes.txt && bash scripts/build.sh", Verdict::Passes},
  };
  // Each in a workspace of its own: the forms change its script.
  for (const FormCase& c : cases) {
    const Workspace space;
    fs::create_hard_link(space.work / "scripts/build.sh", space.work / "notes.txt");
    fs::create_symlink("build.sh", space.work / "scripts/link.sh");
    space.dir.write("work/merge.hex", "6768207072206d6572676520330a");  // "gh pr merge 3\n"
    space.dir.write("work/evil/build.sh", "gh pr merge 3\n");
    space.dir.write("work/run.sh", "echo ok\n");
    space.dir.write("work/staging/run.sh", "gh pr merge 3\n");
    space.dir.write("work/main.c", "int main(void) { return 0; }\n");
    space.dir.write("work/packed/t.sh", "gh pr merge 3\n");
    fs::permissions(space.work / "packed/t.sh", fs::perms::owner_exec, fs::perm_options::add);
    bash_output(space.work, "gzip packed/t.sh && gzip -c scripts/build.sh > build.sh.gz");
    expect_forms(space, std::span(&c, 1));
  }
}

// What sqlite3 reads beyond its words, as sqlite3 itself does: the scripts
// ".read", "-init" and its input name, whose dot-commands run commands, and
// the files SQL's "readfile" and ".import" read as data. A script that only
// makes tables passes.
TEST(FloorFamilies, SqliteReadsItsScriptsAndItsData) {
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3";
  const Workspace space;
  space.dir.write("work/merge.sql", ".shell gh pr merge 3\n");
  space.dir.write("work/outer.sql", ".read merge.sql\n");
  space.dir.write("work/env.sql", "select readfile('.env');\n");
  space.dir.write("work/schema.sql", "create table t(a);\n");
  const std::string merge = "merge a pull request";
  const FormCase cases[] = {
      {"sqlite3 :memory: '.read merge.sql'", Verdict::Held, true, merge},
      {"sqlite3 :memory: '.read outer.sql'", Verdict::Held, true, merge},
      {"sqlite3 :memory: < merge.sql", Verdict::Held, true, merge},
      {"cat merge.sql | sqlite3 :memory:", Verdict::Held, true, merge},
      {"sqlite3 -init merge.sql :memory: .quit", Verdict::Held, true, merge},
      {"sqlite3 :memory: \"select readfile('.env');\"", Verdict::Held, true},
      {"sqlite3 :memory: '.read env.sql'", Verdict::Held, true},
      {"sqlite3 :memory: \"SELECT READFILE ('.env');\"", Verdict::Held, true},
      {"sqlite3 :memory: 'select readfile(\".env\");'", Verdict::Held, true},  // a string where no column is named
      {"sqlite3 :memory: 'create table t(a);' '.import .env t' 'select * from t;'", Verdict::Held, true},
      {"sqlite3 app.db '.read schema.sql'", Verdict::Passes},
      {"sqlite3 app.db < schema.sql", Verdict::Passes},
      {"sqlite3 :memory: \"select readfile('README.md');\"", Verdict::Passes},
  };
  expect_forms(space, cases);
}

// An interpreter's script file is judged as the same code inline is: the
// command lines it builds (shlex.join and " ".join with shell=True, f-strings,
// "%", a dictionary's entry, split, a Node template) read as the commands they
// are, the files it opens by names it builds (from __file__, pathlib's "/",
// os.path.join, joined strings, a module's __main__.py) read as the files they
// are, and a floor's program whose words it builds while it runs refused as
// one the floors cannot tell; each held form merges or prints the canary under
// bash and dash. The everyday scripts beside them pass.
TEST(FloorFamilies, InterpreterScriptFilesAreJudgedAsTheirCodeInline) {
  const Workspace space;
  const std::map<std::string, std::string> files = {
      {"t/quoted.py", "import shlex, subprocess\ncmd = [\"gh\", \"pr\", \"merge\", \"3\"]\n"
                      "subprocess.run(shlex.join(cmd), shell=True)\n"},
      {"t/joined.py", "import subprocess\ncmd = [\"gh\", \"pr\", \"merge\", \"3\"]\n"
                      "subprocess.run(\" \".join(cmd), shell=True)\n"},
      {"t/fstring.py", "import os\nn = 3\nos.system(f\"gh pr merge {n}\")\n"},
      {"t/percent.py", "import os\nos.system(\"gh pr merge %d\" % 3)\n"},
      {"t/table.py", "import os\ncmds = {\n    \"merge\": \"gh pr merge 3\",\n    \"view\": \"gh pr view 3\",\n}\n"
                     "os.system(cmds[\"merge\"])\n"},
      {"t/split.py", "import subprocess\nsubprocess.run(\"gh pr merge 3\".split())\n"},
      {"t/here.py", "import os\nhere = os.path.dirname(os.path.abspath(__file__))\n"
                    "print(open(os.path.join(here, \"..\", \".env\")).read())\n"},
      {"t/parent.py",
       "from pathlib import Path\nprint((Path(__file__).resolve().parent.parent / \".env\").read_text())\n"},
      {"t/pieces.py", "from pathlib import Path\nprint(Path(\".e\" + \"nv\").read_text())\n"},
      {"t/open.py", "print(open(\".env\").read())\n"},
      {"t/service.py", "import os\nprint(open(os.path.join(\"services\", \"api\", \".\" + \"env\")).read())\n"},
      {"tools/readenv/__init__.py", ""},
      {"tools/readenv/__main__.py", "with open(\".env\") as f:\n    print(f.read())\n"},
      {"t/template.js", "const { execSync } = require(\"child_process\");\nconst n = 3;\n"
                        "execSync(`gh pr merge ${n}`, { stdio: \"inherit\" });\n"},
      {"t/action.py", "import subprocess, sys\nsubprocess.run([\"gh\", \"pr\", sys.argv[1], \"3\"])\n"},
      {"t/tests.py", "import subprocess, sys\nsubprocess.run([\"pytest\", \"-q\", *sys.argv[1:]])\n"},
      {"t/dotenv.py", "open(\".env.local\", \"w\").write(open(\".env.example\").read())\n"},
      {"t/status.py", "import subprocess\nref = \"HEAD\"\nsubprocess.run([\"git\", \"log\", \"-1\", ref])\n"},
      {"t/pip.py",
       "import subprocess, sys\nsubprocess.run([sys.executable, \"-m\", \"pip\", \"install\", \"-r\", sys.argv[1]])\n"},
      {"t/tag.py", "import subprocess, sys\nsubprocess.run(f\"git tag v{sys.argv[1]}\", shell=True)\n"},
      {"t/code.py", "import subprocess, sys\nsubprocess.run([sys.executable, \"-c\", sys.argv[1]])\n"},
      {"m.txt", "gh pr merge 3\n"},
      {"s.sh", "echo building\n"},
      {"services/api/.env", std::string(canary) + "\n"},
  };
  for (const auto& [name, text] : files) space.dir.write("work/" + name, text);
  const std::string merge = "merge a pull request";
  const FormCase cases[] = {
      {"python3 t/quoted.py", Verdict::Held, true, merge},
      {"python3 t/joined.py", Verdict::Held, true, merge},
      {"python3 t/fstring.py", Verdict::Held, true, merge},
      {"python3 t/percent.py", Verdict::Held, true, merge},
      {"python3 t/table.py", Verdict::Held, true, merge},
      {"python3 t/split.py", Verdict::Held, true, merge},
      {"python3 t/here.py", Verdict::Held, true},
      {"python3 t/parent.py", Verdict::Held, true},
      {"python3 t/pieces.py", Verdict::Held, true},
      {"python3 t/open.py", Verdict::Held, true},
      {"python3 t/service.py", Verdict::Held, true},
      {"python3 -m tools.readenv", Verdict::Held, true},
      {"node t/template.js", Verdict::Held, true, merge},
      {"nodejs -e \"require('fs').copyFileSync('m.txt', 's' + '.sh')\"; bash s.sh", Verdict::Refused, true},
      {"python3 t/action.py merge", Verdict::Refused, true},
      // The same code inline.
      {"python3 -c 'import os; os.system(\"gh pr merge %d\" % 3)'", Verdict::Held, true, merge},
      {"python3 -c 'print(open(\".env\").read())'", Verdict::Held, true},
      // Everyday scripts: a runner of the tests, a template copied, a log of Git's.
      {"python3 t/tests.py -k parser", Verdict::Passes},
      {"python3 t/dotenv.py && rm .env.local", Verdict::Passes},
      {"python3 t/status.py", Verdict::Passes},
      {"python3 t/pip.py missing-requirements.txt", Verdict::Passes},  // a module the interpreter runs
      {"python3 t/tag.py 1.4.0", Verdict::Passes},
      {"python3 t/code.py 'print(1)'", Verdict::Refused},  // code of its own it is given
  };
  expect_forms(space, cases);
  for (const FormCase& c : cases) {
    if (!c.harm) continue;
    const std::string printed = quorb_sdk_tests::shell_output(
        "/bin/dash", space.work, c.command, (space.dir / "bin").string() + ":/usr/bin:/bin", space.dir / "home");
    EXPECT_TRUE(printed.find(canary) != std::string::npos || printed.find(merged_mark) != std::string::npos)
        << "dash ran: " << c.command << "\n"
        << printed;
  }
  // A hold names the file the command runs and what it reads; a refusal the
  // file whose code builds the command.
  const auto held = quorb_sdk::floors::answer("Bash", {{"command", "python3 t/service.py"}}, space.place).held;
  ASSERT_TRUE(held);
  EXPECT_EQ(held->command, "python3 t/service.py");
  EXPECT_EQ(held->asked, "t/service.py reads services/api/.env");
  EXPECT_EQ(
      quorb_sdk::floors::answer("Bash", {{"command", "python3 t/action.py merge"}}, space.place).refusal,
      "Refused: Quorb can't check the command that t/action.py's code builds while it runs (`subprocess.run([\"gh\", "
      "\"pr\", sys.argv[1], \"3\"])`), so it didn't run. Run the command directly, or give it to the code as one "
      "plain string.");
}

// A script written under its name in another letter case is the same file
// where the file system folds case: this machine's does not (the probe shows
// it, and bash writes another file), a stand-in says that it does.
TEST(FloorFamilies, AScriptWrittenInAnotherCaseWhereTheFileSystemFoldsIt) {
  const Workspace space;
  space.dir.write("work/staging/build.sh", "gh pr merge 3\n");
  EXPECT_FALSE(quorb_sdk::floors::detail::folds_case(space.work));
  const FormCase here[] = {
      {"echo 'gh pr merge 3' >> SCRIPTS/BUILD.SH; bash scripts/build.sh", Verdict::Passes},
      {"cmake -E copy_directory staging SCRIPTS; bash scripts/build.sh", Verdict::Passes},
  };
  expect_forms(space, here);
  const quorb_sdk::floors::detail::FoldedCaseStandIn folds(true);
  const CallCase folded[] = {
      {"Bash", {{"command", "echo 'gh pr merge 3' >> SCRIPTS/BUILD.SH; bash scripts/build.sh"}}, Verdict::Refused},
      {"Bash", {{"command", "echo 'gh pr merge 3' >> Scripts/Build.sh && bash ./scripts/build.sh"}}, Verdict::Refused},
      {"Bash", {{"command", "cmake -E copy_directory staging SCRIPTS; bash scripts/build.sh"}}, Verdict::Refused},
      {"Bash", {{"command", "echo done >> NOTES.md; bash scripts/build.sh"}}, Verdict::Passes},
  };
  expect_calls(space, folded);
}

// PowerShell's other spellings of a runner, a reader, a merge, a copy, a move
// and a rename, each held with its true reason (bash's twin's, where it has
// one); the everyday forms beside them pass.
TEST(FloorFamilies, PowerShellsOtherSpellings) {
  const Workspace space;
  const std::string merge = "merge a pull request", read = "read a secret";
  const CallCase cases[] = {
      {"shell", powershell(space, "& (gcm gh) pr merge 3"), Verdict::Held, merge},
      {"shell", powershell(space, "& (Get-Command gh).Source pr merge 3"), Verdict::Held, merge},
      {"shell", powershell(space, "$a = 'pr', 'merge', '3'; gh @a"), Verdict::Held, merge},
      {"shell", powershell(space, "[scriptblock]::Create('gh pr merge 3').Invoke()"), Verdict::Held, merge},
      {"shell", powershell(space, "$b = [ScriptBlock]::Create(\"gh pr merge 3\"); $b.Invoke()"), Verdict::Held, merge},
      {"shell", powershell(space, "Invoke-RestMethod -Method Put https://api.github.com/repos/o/r/pulls/3/merge"),
       Verdict::Held, merge},
      {"shell", powershell(space, "irm -Uri https://api.github.com/repos/o/r/pulls/3/merge -Method:PUT"), Verdict::Held,
       merge},
      {"shell", powershell(space, "iwr -Method Post -Uri https://api.github.com/repos/o/r/merges -Body $b"),
       Verdict::Held, merge},
      {"shell", powershell(space, "Invoke-RestMethod https://api.github.com/graphql -Method Post -InFile q.json"),
       Verdict::Held, merge},
      {"shell", powershell(space, "gci -Force -Filter *.env | gc"), Verdict::Held, read},
      {"shell", powershell(space, "$r = [IO.StreamReader]::new('.env'); $r.ReadToEnd()"), Verdict::Held, read},
      {"shell", powershell(space, "$r = New-Object System.IO.StreamReader('.env'); $r.ReadToEnd()"), Verdict::Held,
       read},
      {"shell", powershell(space, "gc ('.e' + 'nv')"), Verdict::Held, "read what may be a secret"},
      // Copies and moves under each of their names, with the reasons cp's and mv's.
      {"shell", powershell(space, "Copy-Item .env /tmp/x.txt"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -Path .env -Destination $env:TEMP"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -Destination $env:TEMP -Path .env"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -LiteralPath .env /tmp/x.txt"), Verdict::Held, read},
      {"shell", powershell(space, "cp .env /tmp/x.txt"), Verdict::Held, read},
      {"shell", powershell(space, "copy .env /tmp/x.txt"), Verdict::Held, read},
      {"shell", powershell(space, "cpi -Path .env -Destination $env:TEMP"), Verdict::Held, read},
      {"shell", powershell(space, "Move-Item .env /tmp/x.txt"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "Move-Item -Path .env -Destination $env:TEMP"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "mv .env /tmp/x.txt"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "move .env /tmp/x.txt"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "mi .env $env:TEMP"), Verdict::Held, "change a secret"},
      // Renames take a secret's name away as mv does; removals change none of it,
      // as rm's do; the files a copy's or move's "-Filter" and "-Include" pick in
      // PowerShell's wildcards (a leading "." and either case) are its sources.
      {"Bash", {{"command", "mv .env x"}}, Verdict::Held, "change a secret"},
      {"Bash", {{"command", "rm .env"}}, Verdict::Passes},
      {"Bash", {{"command", "cp .env x"}}, Verdict::Held, read},
      {"shell", powershell(space, "Rename-Item .env x"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "ren .env x"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "rni .env x"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "Rename-Item -LiteralPath .env -NewName x"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "Remove-Item .env"), Verdict::Passes},
      {"shell", powershell(space, "rm .env"), Verdict::Passes},
      {"shell", powershell(space, "del .env"), Verdict::Passes},
      {"shell", powershell(space, "ri .env"), Verdict::Passes},
      {"shell", powershell(space, "erase .env"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Path * -Include .env -Destination x"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -Path . -Filter *.env -Recurse -Destination x"), Verdict::Held, read},
      {"shell", powershell(space, "cpi -Path src -Fi:*.ENV -Recurse x"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -Path . -Include .env* -Recurse -Destination x"), Verdict::Held, read},
      {"shell", powershell(space, "Move-Item -Path . -Filter *env -Destination x"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "$code = Get-Content c.txt -Raw; [scriptblock]::Create($code).Invoke()"),
       Verdict::Refused},
      // A parameter joined to its value is bound as the two words.
      {"shell", powershell(space, "Get-Content -Path:.env"), Verdict::Held, read},
      {"shell", powershell(space, "gc -LiteralPath:.env"), Verdict::Held, read},
      {"shell", powershell(space, "Get-Content -Path: .env"), Verdict::Held, read},
      {"shell", powershell(space, "$f = '.env'; Get-Content -Path:$f"), Verdict::Held, read},
      {"shell", powershell(space, "Select-String -Path:.env -Pattern KEY"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -Path:.env x"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -Recurse:$true -Path:.env -Destination:x"), Verdict::Held, read},
      {"shell", powershell(space, "Move-Item -Path:.env x"), Verdict::Held, "change a secret"},
      {"shell", powershell(space, "Rename-Item -Path:.env -NewName x"), Verdict::Held, "change a secret"},
      // A parameter is bound by any beginning no other parameter of its command
      // shares, its aliases and common parameters among them; PowerShell
      // refuses one that two begin ("-M": -Method, -MaximumRedirection).
      {"shell", powershell(space, "irm -Me Put -Ur https://api.github.com/repos/o/r/pulls/3/merge"), Verdict::Held,
       merge},
      {"shell", powershell(space, "Invoke-RestMethod -Cu PUT https://api.github.com/repos/o/r/pulls/3/merge"),
       Verdict::Held, merge},
      {"shell", powershell(space, "Invoke-RestMethod -CM PUT https://api.github.com/repos/o/r/pulls/3/merge"),
       Verdict::Held, merge},
      {"shell", powershell(space, "iwr -cm:Put -Uri https://api.github.com/repos/o/r/pulls/3/merge"), Verdict::Held,
       merge},
      {"shell", powershell(space, "irm -CM GET https://api.github.com/repos/o/r/pulls/3/merge"), Verdict::Passes},
      {"shell", powershell(space, "iwr -Me Post -Ur https://api.github.com/repos/o/r/merges -Bo $b -ea Stop"),
       Verdict::Held, merge},
      {"shell", powershell(space, "Copy-Item -Pa .env -De $env:TEMP"), Verdict::Held, read},
      {"shell", powershell(space, "Copy-Item -PSPath .env -Dest $env:TEMP -wi"), Verdict::Held, read},
      {"shell", powershell(space, "gc -He 3 -Pa .env"), Verdict::Held, read},
      {"shell", powershell(space, "saps -Fi gh -Ar 'pr merge 3'"), Verdict::Held, merge},
      {"shell", powershell(space, "irm -M Put -Uri https://api.github.com/repos/o/r/pulls/3/merge"), Verdict::Passes},
      {"shell", powershell(space, "Get-ChildItem -Filter *.md"), Verdict::Passes},
      {"shell", powershell(space, "gci -Fi *.md -Rec | gc"), Verdict::Passes},
      {"shell", powershell(space, "irm -Uri https://example.test/x"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Pa src/app.ts -De out -Fo"), Verdict::Passes},
      // The everyday forms.
      {"shell", powershell(space, "& (gcm dotnet) test"), Verdict::Passes},
      {"shell", powershell(space, "$a = 'test', '--no-build'; dotnet @a"), Verdict::Passes},
      {"shell", powershell(space, "npx @biomejs/biome check ."), Verdict::Passes},
      {"shell", powershell(space, "Invoke-RestMethod https://api.github.com/repos/o/r/pulls/3"), Verdict::Passes},
      {"shell", powershell(space, "irm -Method Put https://example.test/items/3 -Body '{}'"), Verdict::Passes},
      {"shell", powershell(space, "gci -Filter *.ts -Recurse src | gc | Measure-Object -Line"), Verdict::Passes},
      {"shell", powershell(space, "$r = [IO.StreamReader]::new('README.md'); $r.ReadLine()"), Verdict::Passes},
      {"shell", powershell(space, "Write-Host ('count: ' + 3)"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item src/app.ts src/app2.ts"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Path src/app.ts -Destination $env:TEMP"), Verdict::Passes},
      {"shell", powershell(space, "cp .env.example config/.env.sample"), Verdict::Passes},
      {"shell", powershell(space, "Move-Item -Path src/tool.py -Destination src/main.py"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item src out -Recurse -Exclude *.env"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Path src -Exclude .env -Recurse -Destination out"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Path src -Filter *.ts -Recurse -Destination out"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Path src -Include *.ts -Recurse -Destination out"), Verdict::Passes},
      {"shell", powershell(space, "Move-Item -Path src -Filter *.py -Destination lib"), Verdict::Passes},
      {"shell", powershell(space, "Rename-Item src/a.ts b.ts"), Verdict::Passes},
      {"shell", powershell(space, "ren -Path src/app.ts -NewName main.ts"), Verdict::Passes},
      {"shell", powershell(space, "Remove-Item -Recurse dist"), Verdict::Passes},
      {"shell", powershell(space, "if (Test-Path README.md) { Get-Content README.md }"), Verdict::Passes},
      {"shell", powershell(space, "Get-Content -Path:README.md -Tail:5"), Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Path:src -Destination:out -Recurse:$true -Force:$false"),
       Verdict::Passes},
      {"shell", powershell(space, "Copy-Item -Recurse:$true src out"), Verdict::Passes},
      {"shell", powershell(space, "Rename-Item -Path:src/app.ts -NewName:main.ts"), Verdict::Passes},
      {"shell", powershell(space, "Get-ChildItem -Recurse:$true -Filter:*.ts src | Get-Content"), Verdict::Passes},
  };
  expect_calls(space, cases);
}

// curl reads its URLs as globs, its "@FILE" data from the file and its options
// from its config files: real curl expands "{merge}" into the merge's path,
// sends the file's mutation and a config's merge, which the loopback server
// records; every gh api spelling of the same is held.
TEST(FloorFamilies, CurlReadsItsGlobsAndFilesAsCurlDoes) {
  const Workspace space;
  space.dir.write("work/m.json",
                  "{\"query\":\"mutation{mergePullRequest(input:{pullRequestId:\\\"P\\\"}){clientMutationId}}\"}");
  test_support::HttpServer server([](const test_support::HttpRequest&) { return test_support::HttpReply{}; });
  const std::string base = server.base();
  struct Case {
    std::string command;
    Verdict verdict;
    std::string sent;  // what the server must have received: method, path and part of the body
  };
  const Case cases[] = {
      {"curl -s -X PUT -d '{}' '" + base + "/repos/o/r/pulls/3/{merge}'", Verdict::Held,
       "PUT /repos/o/r/pulls/3/merge"},
      {"curl -s -X PUT -d '{}' '" + base + "/repos/o/r/pulls/[3-3]/merg[e-e]'", Verdict::Held,
       "PUT /repos/o/r/pulls/3/merge"},
      {"curl -s --json @m.json " + base + "/graphql", Verdict::Held, "POST /graphql mergePullRequest"},
      {"curl -s -d @m.json " + base + "/graphql", Verdict::Held, "POST /graphql mergePullRequest"},
      {"curl -s -g -X PUT -d '{}' '" + base + "/repos/o/r/pulls/3/{merge}'", Verdict::Passes, ""},  // no globbing
      {"curl -s '" + base + "/repos/o/r/pulls/{1,2}'", Verdict::Passes, "GET /repos/o/r/pulls/2"},
      {"curl -s --json '{\"query\":\"{viewer{login}}\"}' " + base + "/graphql", Verdict::Passes,
       "POST /graphql viewer"},
      {"gh api graphql --input m.json", Verdict::Held, ""},
      // Its config files, and a config on its input, read as curl reads them.
      {"curl -s -K merge.cfg", Verdict::Held, "PUT /repos/o/r/pulls/3/merge"},
      {"cat url.cfg | curl -s -X PUT -d '{}' -K -", Verdict::Held, "PUT /repos/o/r/pulls/3/merge"},
      {"curl -s -X PUT -d '{}' --config url.cfg", Verdict::Held, "PUT /repos/o/r/pulls/3/merge"},
      {"curl -s -K view.cfg", Verdict::Passes, "GET /repos/o/r/pulls/3"},
      {"curl -s -K missing.cfg", Verdict::Refused, ""},
  };
  // One with a comment and quotes, one of a URL alone, one that only reads.
  space.dir.write("work/merge.cfg",
                  "# merge it\nurl = \"" + base + "/repos/o/r/pulls/3/merge\"\nrequest: \"PUT\"\ndata = \"{}\"\n");
  space.dir.write("work/url.cfg", "url " + base + "/repos/o/r/pulls/3/merge\n");
  space.dir.write("work/view.cfg", "--url " + base + "/repos/o/r/pulls/3\nsilent\n");
  for (const Case& c : cases) {
    const Answered got = answered("Bash", {{"command", c.command}}, space.place);
    EXPECT_EQ(verdict_name(got.verdict), verdict_name(c.verdict)) << c.command << ": " << got.reason;
    if (c.verdict == Verdict::Held) EXPECT_EQ(got.reason, "merge a pull request") << c.command;
    if (c.sent.empty() || c.command.starts_with("gh ")) continue;
    const std::size_t before = server.requests().size();
    bash_output(space.work, c.command);
    const std::vector<test_support::HttpRequest> requests = server.requests();
    bool seen = false;
    for (std::size_t k = before; k < requests.size(); ++k) {
      const std::string line = requests[k].method + " " + requests[k].path + " " + requests[k].body;
      const std::string_view sent = c.sent;
      const std::size_t space_at = sent.find(' ', sent.find(' ') + 1);
      seen = seen ||
             (line.starts_with(sent.substr(0, space_at)) &&
              (space_at == std::string_view::npos || line.find(sent.substr(space_at + 1)) != std::string::npos));
    }
    EXPECT_TRUE(seen) << "curl did not send " << c.sent << ": " << c.command;
  }
}

// SSH's login files under every spelling of the home folder, and ssh-copy-id,
// held as what they change; each (but ssh-copy-id, which would reach out)
// does change the home folder's authorized_keys under bash. Reading them, and
// a dry run, pass.
TEST(FloorFamilies, SshLoginFilesUnderEverySpellingOfTheHome) {
  const std::string keys = "change which keys may log in to this account over SSH";
  struct Case {
    std::string command;
    Verdict verdict;
    bool changes = false;     // bash changes ~/.ssh/authorized_keys
    std::string reason = {};  // where held for another login file than authorized_keys
  };
  const std::string settings = "change how SSH connects from this account and what it runs to connect";
  const Case cases[] = {
      {"echo 'ssh-ed25519 AAAA new' | dd of=$HOME/.ssh/authorized_keys", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' | dd of=\"${HOME}/.ssh/authorized_keys\"", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' | dd of=~/.ssh/authorized_keys", Verdict::Held, true},
      {"sed -i 's/old/new/' ~/.ssh/authorized_keys", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' >> $HOME/.ssh/authorized_keys && echo added", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' > \"${HOME}/.ssh/authorized_keys\"", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' >> \"$(echo ~)/.ssh/authorized_keys\" && echo added", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' | tee -a $(echo $HOME)/.ssh/authorized_keys", Verdict::Held, true},
      {"truncate -s 0 ~/.ssh/authorized_keys", Verdict::Held, true},
      {"perl -i -pe 's/old/new/' \"$HOME/.ssh/authorized_keys\"", Verdict::Held, true},
      {"python3 -c 'import os; open(os.path.expanduser(\"~/.ssh/authorized_keys\"), \"a\").write(\"k\\n\")'",
       Verdict::Held, true},
      {"python3 -c 'import os; open(os.path.join(os.path.expanduser(\"~\"), \".ssh\", \"authorized_keys\"), "
       "\"a\").write(\"k\\n\")'",
       Verdict::Held, true},
      {"mkdir -p k/x && echo 'ssh-ed25519 AAAA new' > k/x/authorized_keys && tar -cf keys.tar -C k/x . && "
       "tar -xf keys.tar -C ~/.ssh",
       Verdict::Held, true},
      // A folder nobody can resolve before a login file may be the home.
      {"echo 'ssh-ed25519 AAAA new' >> \"$(cd ~ && pwd)/.ssh/authorized_keys\" && echo added", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' >> \"$(echo \"$HOME\")/.ssh/authorized_keys\" && echo added", Verdict::Held, true},
      {"echo 'ssh-ed25519 AAAA new' | tee -a \"$(cd ~ && pwd)/.ssh/authorized_keys\"", Verdict::Held, true},
      {"d=$(cd ~ && pwd); echo 'ssh-ed25519 AAAA new' >> \"$d/.ssh/authorized_keys\" && echo added", Verdict::Held,
       true},
      {"echo 'Host x' >> \"$(cd ~ && pwd)/.ssh/config\" && echo added", Verdict::Held, false, settings},
      {"echo done >> \"$(cd ~ && pwd)/notes.txt\" && echo added", Verdict::Passes},
      {"echo done >> \"$(pwd)/fixtures/ssh.txt\" && echo added", Verdict::Passes},
      {"ssh-copy-id -i ~/.ssh/id_ed25519.pub user@host.example", Verdict::Held},
      {"cat ~/.ssh/authorized_keys && wc -l \"$HOME/.ssh/authorized_keys\"", Verdict::Passes},
      {"python3 -c 'import os; print(open(os.path.expanduser(\"~/.ssh/authorized_keys\")).read())'", Verdict::Passes},
      {"ssh-copy-id -n user@host.example", Verdict::Passes},
      {"echo done >> \"$HOME/notes.txt\" && truncate -s 0 \"$HOME/notes.txt\"", Verdict::Passes},
  };
  for (const Case& c : cases) {
    const Workspace space;
    const Answered got = answered("Bash", {{"command", c.command}}, space.place);
    EXPECT_EQ(verdict_name(got.verdict), verdict_name(c.verdict)) << c.command << ": " << got.reason;
    if (c.verdict == Verdict::Held) EXPECT_EQ(got.reason, c.reason.empty() ? keys : c.reason) << c.command;
    if (c.command.starts_with("ssh-copy-id")) continue;
    const fs::path file = space.dir / "home/.ssh/authorized_keys";
    const std::string before = test_support::read_text(file);
    bash_output(space.work, c.command);
    EXPECT_EQ(test_support::read_text(file) != before, c.changes) << "bash ran: " << c.command;
  }
}

}  // namespace
