/*
 * Checks how a program path becomes what is really spawned. A batch or PowerShell launcher is read
 * for the quoted paths that start at its own folder, and the script or executable it names is then
 * started directly, with an interpreter in front where one is needed. The tests lay out small
 * folder trees, mostly of empty files, because finding a target depends on the file being there
 * and not on its contents. PATH is passed in as text, so results don't depend on the machine's
 * own. The later tests take the steps one at a time: PATH search, extension list, path parsing,
 * argument refusal and the final command.
 */
#include <gtest/gtest.h>

#include "program_launch/program_launch.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace program_launch {
// Readable failure output.
void PrintTo(const Launch& launch, std::ostream* out) {
  *out << launch.program;
  // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace that
  // declares Launch. Paths are streamed in quotes, which keeps a space inside one visible.
  for (const auto& argument : launch.leading) *out << " " << argument;
}
}  // namespace program_launch

namespace {

using program_launch::Kind;
using program_launch::Launch;
using program_launch::launch_with;
namespace fs = std::filesystem;

TEST(ProgramLaunch, OrdinaryProgramsComeBackUnchanged) {
  test_support::TempDir dir;
  // An interpreter is there to be found on the given PATH, yet none of these names is a launcher,
  // so it must not turn up in the result.
  dir.write("bin/node", "");
  for (const char* program : {"claude", "/usr/local/bin/codex", "tool.exe", "dir.d/agent"}) {
    EXPECT_EQ(launch_with(program, dir.path().string() + "/bin", std::nullopt), (Launch{program, {}}));
  }
  // A launcher that cannot be read, or names nothing that exists, is spawned as it is.
  dir.write("empty.cmd", "@echo off\r\n");
  dir.write("dangling.cmd", "\"%dp0%\\node_modules\\gone.js\" %*\r\n");
  for (const fs::path& program : {dir / "missing.cmd", dir / "empty.cmd", dir / "dangling.cmd"}) {
    EXPECT_EQ(launch_with(program.string(), std::nullopt, std::nullopt), (Launch{program, {}}));
  }
}

TEST(ProgramLaunch, BatchLauncherRunsItsScriptWithItsInterpreter) {
  test_support::TempDir dir;
  const std::string shim =
      "@ECHO off\r\nIF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n"
      "  SET \"_prog=node\"\r\n)\r\n\"%_prog%\" \"%dp0%\\node_modules\\pkg\\bin\\tool.js\" %*\r\n";
  dir.write("app/tool.cmd", shim);
  dir.write("app/node_modules/pkg/bin/tool.js", "");
  // The file has no extension, so the PATH search has to try the bare name too.
  dir.write("elsewhere/node", "");
  const fs::path launcher = dir / "app" / "tool.cmd";
  const fs::path script = dir / "app" / "node_modules" / "pkg" / "bin" / "tool.js";

  // No interpreter anywhere: the bare name, for the system's own search.
  EXPECT_EQ(launch_with(launcher.string(), std::nullopt, std::nullopt), (Launch{"node", {script}}));
  // On PATH.
  EXPECT_EQ(
      launch_with(launcher.string(), (dir / "nothing").string() + ":" + (dir / "elsewhere").string(), std::nullopt),
      (Launch{dir / "elsewhere" / "node", {script}}));
  // Beside the launcher wins.
  dir.write("app/node.exe", "");
  // node.exe is written only now because the two checks above need the launcher's folder to be
  // without one. PATH still offers the other interpreter, so this shows which of the two is
  // preferred.
  EXPECT_EQ(launch_with(launcher.string(), (dir / "elsewhere").string(), std::nullopt),
            (Launch{dir / "app" / "node.exe", {script}}));

  // Extensions match in any case.
  dir.write("app/TOOL.CMD", shim);
  EXPECT_EQ(launch_with((dir / "app" / "TOOL.CMD").string(), std::nullopt, std::nullopt).leading,
            std::vector<fs::path>{script});
}

TEST(ProgramLaunch, ProgLineNamesTheInterpreter) {
  test_support::TempDir dir;
  // No bun.exe exists here and no PATH is given, so the interpreter falls back to the bare name,
  // without its folder, its extension or the surplus closing quote.
  dir.write("a/tool.cmd",
            "SET \"_prog=%dp0%\\bun.exe\"\n\"%_prog%\" \"%dp0%\\lib\\main.js\" %*\nset \"_prog=bun.exe\"\"\n");
  dir.write("a/lib/main.js", "");
  EXPECT_EQ(launch_with((dir / "a" / "tool.cmd").string(), std::nullopt, std::nullopt),
            (Launch{"bun", {dir / "a" / "lib" / "main.js"}}));
}

TEST(ProgramLaunch, PowerShellLauncherUsesOnlyItsOwnMarker) {
  test_support::TempDir dir;
  // Both scripts exist, and the line with the batch marker comes last. If %dp0% counted in a
  // PowerShell launcher, other.js would be taken, as the last quoted path is the target.
  dir.write("p/tool.ps1", "$basedir=Split-Path $MyInvocation.MyCommand.Definition -Parent\n"
                          "& \"$basedir/node$exe\" \"$basedir/node_modules/pkg/cli.js\" $args\n"
                          "# \"%dp0%\\node_modules\\other.js\"\n");
  dir.write("p/node_modules/pkg/cli.js", "");
  dir.write("p/node_modules/other.js", "");
  EXPECT_EQ(launch_with((dir / "p" / "tool.ps1").string(), std::nullopt, std::nullopt),
            (Launch{"node", {dir / "p" / "node_modules" / "pkg" / "cli.js"}}));
}

TEST(ProgramLaunch, NativeTargets) {
  test_support::TempDir dir;
  // OpenCode: the native executable in an ancestor's node_modules; the plain
  // package wins over the baseline one.
  dir.write("root/node_modules/opencode-windows-x64/bin/opencode.exe", "");
  dir.write("root/node_modules/opencode-windows-x64-baseline/bin/opencode.exe", "");
  dir.write("root/shims/pkg/bin/opencode", "");
  // The named script exists too, two folders below shims, but the result is the executable found
  // under root/node_modules, with no interpreter and no leading argument.
  dir.write("root/shims/opencode.cmd", "\"%dp0%\\node.exe\" \"%dp0%\\pkg\\bin\\opencode\" %*\n");
  EXPECT_EQ(launch_with((dir / "root" / "shims" / "opencode.cmd").string(), std::nullopt, std::nullopt),
            (Launch{dir / "root" / "node_modules" / "opencode-windows-x64" / "bin" / "opencode.exe", {}}));

  // A script that is itself an executable; a launcher that starts a launcher.
  dir.write("x/sub/bin/real.EXE", "");
  dir.write("x/sub/a.cmd", "\"%~dp0\\bin\\real.EXE\" %*\n");
  // The marker stands for the folder of whichever launcher is being read: b.bat in x leads to
  // x/sub/a.cmd, and that file's own folder then leads to x/sub/bin/real.EXE.
  dir.write("x/b.bat", "\"%dp0%\\sub\\a.cmd\" %*\n");
  EXPECT_EQ(launch_with((dir / "x" / "b.bat").string(), std::nullopt, std::nullopt),
            (Launch{dir / "x" / "sub" / "bin" / "real.EXE", {}}));

  // A launcher that names itself ends in itself, not in endless recursion.
  dir.write("x/self.cmd", "\"%dp0%\\..\\x\\self.cmd\" %*\n");
  // The detour through .. folds back to x/self.cmd, and the expected path is the folded one.
  EXPECT_EQ(launch_with((dir / "x" / "self.cmd").string(), std::nullopt, std::nullopt),
            (Launch{dir / "x" / "self.cmd", {}}));
}

TEST(ProgramLaunch, PathSearchSkipsBatchFiles) {
  test_support::TempDir dir;
  dir.write("one/node.cmd", "");
  dir.write("two/node.exe", "");
  const std::string path = (dir / "one").string() + ":" + (dir / "two").string();
  // The first folder holds a match for .cmd, which is passed over although the list allows it;
  // .EXE then matches node.exe in the second folder because extensions are lowered first.
  EXPECT_EQ(program_launch::on_path("node", path, ".cmd;.EXE"), dir / "two" / "node.exe");
  EXPECT_EQ(program_launch::on_path("node", path, ".cmd"), std::nullopt);
  EXPECT_EQ(program_launch::on_path("node", std::nullopt, std::nullopt), std::nullopt);
  // Relative and empty entries name folders by the working folder, which may be a
  // workspace: never searched.
  const fs::path was = fs::current_path();
  // From here "two" would resolve to a real folder holding node.exe, so an empty result proves the
  // entry was skipped and not merely missing.
  fs::current_path(dir.path());
  EXPECT_EQ(program_launch::on_path("node", "two", ".exe"), std::nullopt);
  // An empty entry would mean this folder, which does hold node.exe.
  fs::current_path(dir / "two");
  EXPECT_EQ(program_launch::on_path("node", "", ".exe"), std::nullopt);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(was);
}

TEST(ProgramLaunch, PathExtensions) {
  using V = std::vector<std::string>;
  // Entries are trimmed, stripped of leading dots and lowered; an empty entry or a lone dot is
  // dropped. The order is kept.
  EXPECT_EQ(program_launch::path_extensions(".COM;.EXE;;. ;.Bat"), (V{"com", "exe", "bat"}));
  // An empty list gives the same defaults as an absent one.
  EXPECT_EQ(program_launch::path_extensions(""), (V{"com", "exe", "bat", "cmd"}));
  EXPECT_EQ(program_launch::path_extensions(std::nullopt), (V{"com", "exe", "bat", "cmd"}));
  // Two leading dots both go, and a byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(program_launch::path_extensions("..PS1 ; \xFF"), (V{"ps1", "\xEF\xBF\xBD"}));
}

TEST(ProgramLaunch, ShimPieces) {
  struct Name {
    const char* quoted;
    Kind kind;
    std::optional<std::string> name;
  };
  // An interpreter must sit directly beside the launcher, after the marker of its own kind. A
  // subfolder, a name with nothing before .exe, the other kind's marker or no marker gives no
  // name. Repeated $exe suffixes are removed before .exe is.
  const Name names[] = {
      {"%dp0%\\node.exe", Kind::Batch, "node"},
      {"%~dp0/bun.EXE", Kind::Batch, "bun"},
      {"$basedir/node$exe", Kind::PowerShell, "node"},
      {"$basedir/node.exe$exe$exe", Kind::PowerShell, "node"},
      {"%dp0%\\tool.js", Kind::Batch, "tool.js"},  // beside the launcher: read as an interpreter
      {"%dp0%\\lib\\node.exe", Kind::Batch, std::nullopt},
      {"%dp0%\\.exe", Kind::Batch, std::nullopt},
      {"%dp0%\\node.exe", Kind::PowerShell, std::nullopt},
      {"node.exe", Kind::Batch, std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(program_launch::interpreter_name(n.quoted, n.kind), n.name) << n.quoted;

  // "y" has no marker and is left out, while the last quote, which is never closed, runs to the
  // end of the text and still counts.
  EXPECT_EQ(program_launch::quoted_shim_paths("a \"%dp0%\\x\" \"y\" \"%~dp0\\z\" \"%dp0%", Kind::Batch),
            (std::vector<std::string>{"%dp0%\\x", "%~dp0\\z", "%dp0%"}));
  const std::vector<std::string> quoted = {"%dp0%\\node.exe", "%dp0%\\lib\\a.js", "%~dp0\\lib\\b.js"};
  // The last path that is not an interpreter wins, so b.js is taken over a.js. The marker is cut
  // off and the backslash after it stays.
  EXPECT_EQ(program_launch::shim_target(quoted, Kind::Batch), "\\lib\\b.js");
  EXPECT_EQ(program_launch::shim_target(std::vector<std::string>{"%dp0%\\node.exe"}, Kind::Batch), std::nullopt);

  // Both slashes separate parts: .. turns /a/b into /a, then c, d and e are added, while the
  // single dot and the empty part are skipped.
  EXPECT_EQ(program_launch::join_shim_path("/a/b", "..\\c/./d//e"), fs::path("/a/c/d/e"));
  // Going up from the root stays at the root.
  EXPECT_EQ(program_launch::join_shim_path("/", "../../x"), fs::path("/x"));
}

TEST(ProgramLaunch, BatchRefusesLineBreaks) {
  const std::vector<std::string> plain = {"--print", "hello"};
  const std::vector<std::string> broken = {"--print", "two\nlines"};
  EXPECT_EQ(program_launch::refusal(Launch{"C:/tools/claude.cmd", {}}, broken),
            "C:/tools/claude.cmd is a batch file, and Windows can't pass it an argument with a line break; "
            "install the program's own .exe or reinstall it with npm");
  // A lone carriage return counts as a line break, and the extension matches in any case.
  EXPECT_EQ(program_launch::refusal(Launch{"tool.BAT", {}}, std::vector<std::string>{"a\rb"}).has_value(), true);
  EXPECT_EQ(program_launch::refusal(Launch{"C:/tools/claude.cmd", {}}, plain), std::nullopt);
  // The same arguments pass for an .exe: the rule is about batch files.
  EXPECT_EQ(program_launch::refusal(Launch{"tool.exe", {}}, broken), std::nullopt);
}

TEST(ProgramLaunch, CommandAppendsTheLeadingArguments) {
  // The script has to come before the caller's flag, or the interpreter would take the flag as its
  // own.
  const auto command = Launch{"/usr/bin/node", {"/opt/tool.js"}}.command().arg("--flag");
  EXPECT_EQ(command.program(), "/usr/bin/node");
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"/opt/tool.js", "--flag"}));
}

TEST(ProgramSearch, FirstExecutable) {
  test_support::TempDir dir;
  const auto runnable = test_support::fake_program(dir / "ok", "tool", "exit 0");
  const auto plain = dir.write("plain/tool", "data");
  fs::create_directories(dir / "folder" / "tool");
  fs::create_directories(dir / "links");
  fs::create_symlink(dir / "missing", dir / "links" / "dangling");
  fs::create_symlink(runnable, dir / "links" / "tool");
  // In order: a folder, a file without the execute bit, a link to nothing, then two that can run.
  // The first three are passed over.
  const fs::path candidates[] = {dir / "folder/tool", plain, dir / "links/dangling", dir / "links/tool", runnable};
  EXPECT_EQ(program_launch::search::first_executable(candidates), dir / "links/tool") << "the link's own path";
  // With just those first three left, there is nothing to return.
  EXPECT_EQ(program_launch::search::first_executable(std::span(candidates, 3)), std::nullopt);
}

}  // namespace
