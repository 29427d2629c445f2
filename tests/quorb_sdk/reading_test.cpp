#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_sdk/floors.h"

namespace {

using nlohmann::ordered_json;
using quorb_sdk::floors::PowerShellReading;
using Commands = std::vector<std::vector<std::string>>;
using Words = std::vector<std::string>;

// The simple commands bash starts, in its order: a command's substitutions
// before it, compound commands by their inner commands, redirections apart.
TEST(ShellReading, SimpleCommandCuts) {
  struct Case {
    std::string text;
    Commands commands;
  };
  const Case cases[] = {
      {"a && b || c | d; e & f", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
      {"echo 'a;b' 'c|d'", {{"echo", "a;b", "c|d"}}},
      {"e\\;f", {{"e;f"}}},
      {"git commit -m ''", {{"git", "commit", "-m", ""}}},
      {"ls    ", {{"ls"}}},
      {"", {}},
      {";;", {}},
      {"cat <.env>out", {{"cat"}}},  // redirections are not words
      {"echo \"unclosed", {{"echo", "unclosed"}}},
      {"echo 'unclosed it", {{"echo", "unclosed it"}}},
      {"\"a\"'b'c", {{"abc"}}},
      {"echo $(gh pr merge 3)", {{"gh", "pr", "merge", "3"}, {"echo", "$(gh pr merge 3)"}}},
      {"echo `gh pr merge 3`", {{"gh", "pr", "merge", "3"}, {"echo", "`gh pr merge 3`"}}},
      {"{ a; } # b > c", {{"a"}}},
      {"{ a }", {{"a", "}"}}},  // without ";" the brace is a word
      {"a\rb\fc", {{"a\rb\fc"}}},
      {"echo \"a\\\"b\\c\"",
       {{"echo", "a\"b\\c"}}},  // in double quotes a backslash quotes only $ ` " \ and a line break
      {"echo x\\", {{"echo", "x"}}},
      {"a\\ b c", {{"a b", "c"}}},
      {"(a)b", {{"a"}, {"b"}}},
      {"if a; then b; elif c; then d; else e; fi", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"while a; do b; done; until c; do d; done", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"for x in a $(b); do c \"$x\"; done", {{"b"}, {"c", "$x"}}},
      {"case $(a) in x|y) b;; (z) c;& *) d;;& esac", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"f() { a; }; function g { b; }; h() (c)", {{"a"}, {"b"}, {"c"}}},
      {"! a | b |& c", {{"a"}, {"b"}, {"c"}}},
      {"time -p a", {{"a"}}},
      {">/dev/null 2>&1 A=1 a <in b 3>&- c", {{"A=1", "a", "b", "c"}}},
      {"[[ -n $(a) && x < y ]] || (( $(b) + 1 ))", {{"a"}, {"b"}}},
      {"((a); b)", {{"a"}, {"b"}}},  // not arithmetic: two subshells
      {"cat <<E; c\n$(a)\nE\ncat <<'E'\n$(b)\nE", {{"cat"}, {"c"}, {"a"}, {"cat"}}},
      {"echo \"$(a \"q\")\" ${x:-$(b)} $((1+$(c))) <(d)",
       {{"a", "q"}, {"b"}, {"c"}, {"d"}, {"echo", "$(a \"q\")", "${x:-$(b)}", "$((1+$(c)))", "<(d)"}}},
      {"y=(e $(f)) g", {{"f"}, {"y=(e $(f))", "g"}}},
      {"echo {a,b}{1..2} '{x,y}' a{,}b", {{"echo", "a1", "a2", "b1", "b2", "{x,y}", "ab", "ab"}}},
      {"gh pr merg{e..e} 3 {x} {}", {{"gh", "pr", "merge", "3", "{x}", "{}"}}},  // one word braces change
      {"echo $'\\x67h\\'' $\"q\"", {{"echo", "gh'", "q"}}},
      {"a # b\nc", {{"a"}, {"c"}}},
      {"a &\\\n& b", {{"a"}, {"b"}}},
      {"fi; done a; } b", {{"a"}, {"b"}}},  // stray closing words are passed over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::floors::simple_commands(c.text), c.commands) << c.text;
  }
}

// A backslash before a line break joins the lines outside single quotes, as
// every shell does; inside single quotes both characters stay.
TEST(ShellReading, LineContinuations) {
  struct Case {
    std::string text;
    Commands commands;
  };
  const Case cases[] = {
      {"g\\\nh pr merge 3", {{"gh", "pr", "merge", "3"}}},
      {"echo \"a\\\nb\"", {{"echo", "ab"}}},
      {"echo 'a\\\nb'", {{"echo", "a\\\nb"}}},
      {"echo a\\\\\nls", {{"echo", "a\\"}, {"ls"}}},  // an escaped backslash, then a line break
      {"ls \\\n-la", {{"ls", "-la"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::floors::simple_commands(c.text), c.commands) << c.text;
  }
}

TEST(ShellReading, ProgramNamesAndArgv) {
  struct NameCase {
    std::string word;
    std::string name;
  };
  const NameCase names[] = {
      {"C:\\Tools\\GH.EXE", "gh"}, {"./.exe", ".exe"},     {"/usr/bin/", ""}, {"Git.Cmd", "git"}, {"x.BAT", "x"},
      {"/a/b.com", "b"},           {"a.exe.exe", "a.exe"},
  };
  for (const NameCase& c : names) EXPECT_EQ(quorb_sdk::floors::program_name(c.word), c.name) << c.word;

  struct ArgvCase {
    Words words;
    std::optional<std::string> program;
    Words arguments;
  };
  const ArgvCase cases[] = {
      {{"FOO=1", "BAR=x/y", "env", "-i", "sudo", "-u", "root", "npm", "test"}, "npm", {"test"}},
      {{"FOO=1", "npm", "test"}, "npm", {"test"}},
      {{"=x", "npm"}, "=x", {"npm"}},
      {{"pnpm", "dlx", "stripe", "payouts", "create"}, "stripe", {"payouts", "create"}},
      {{"npx", "stripe", "payouts"}, "stripe", {"payouts"}},
      {{"pnpm", "test"}, "pnpm", {"test"}},
      // The project runners that run their arguments in the project's environment.
      {{"npm", "exec", "--yes", "--", "gh", "pr"}, "gh", {"pr"}},
      {{"npm", "x", "-p", "x", "stripe"}, "stripe", {}},
      {{"uv", "run", "--frozen", "gh", "pr"}, "gh", {"pr"}},
      {{"poetry", "run", "gh"}, "gh", {}},
      {{"pipenv", "run", "gh"}, "gh", {}},
      {{"bundle", "exec", "gh"}, "gh", {}},
      {{"dbus-run-session", "--", "gh"}, "gh", {}},
      {{"npm", "run", "build"}, "npm", {"run", "build"}},  // a script of the project's own
      {{"uv", "pip", "install", "x"}, "uv", {"pip", "install", "x"}},
      {{"sudo", "-E", "-H", "make"}, "make", {}},
      {{"sudo", "-uroot", "--group", "g", "-E", "--", "make"}, "make", {}},
      {{"time", "-p", "make"}, "make", {}},
      {{"timeout", "-s", "KILL", "--kill-after=3", "5s", "gh", "pr"}, "gh", {"pr"}},
      {{"nice", "-n", "5", "nohup", "setsid", "-w", "stdbuf", "-o0", "gh"}, "gh", {}},
      {{"nice", "-10", "gh"}, "gh", {}},
      {{"env", "--chdir", "/x", "-u", "A", "-i", "B=1", "gh"}, "gh", {}},
      {{"xargs", "-0", "-n1", "-I", "{}", "-P4", "gh", "{}"}, "gh", {"{}"}},
      {{"command", "-p", "gh"}, "gh", {}},
      {{"command", "-v", "gh"}, "command", {"-v", "gh"}},  // it only looks the name up
      {{"exec", "-a", "name", "gh"}, "gh", {}},
      {{"sudo", "env"}, std::nullopt, {}},
      {{"", "x"}, "", {"x"}},
      {{"/usr/bin/SUDO", "gh"}, "gh", {}},
      {{"busybox", "env", "gh"}, "gh", {}},
      {{"chroot", "--userspec", "u:g", "/", "gh"}, "gh", {}},
      {{"unshare", "-mu", "-S", "0", "--propagation", "private", "-f", "gh"}, "gh", {}},
      {{"nsenter", "-t", "1", "-m", "-r/x", "gh"}, "gh", {}},
      {{"setpriv", "--reuid", "1", "--nnp", "gh"}, "gh", {}},
      {{"taskset", "-c", "0,1", "gh"}, "gh", {}},
      {{"strace", "-f", "-o", "/dev/null", "-e", "trace=all", "gh"}, "gh", {}},
      {{"runuser", "-g", "g", "-u", "x", "--", "gh"}, "gh", {}},
      {{"runuser", "x", "-c", "gh"}, "runuser", {"x", "-c", "gh"}},          // su's form: a shell runs the -c script
      {{"x+=1", "/usr/bin/python3.11", "-c", "x"}, "python3", {"-c", "x"}},  // an appending assignment; a version
      {{"perl5.36.0", "-e", "x"}, "perl", {"-e", "x"}},
      {{"+=1", "x"}, "+=1", {"x"}},
  };
  for (const ArgvCase& c : cases) {
    auto found = quorb_sdk::floors::argv(c.words);
    ASSERT_EQ(found.has_value(), c.program.has_value());
    if (!found) continue;
    EXPECT_EQ(found->name, *c.program);
    EXPECT_EQ(found->arguments, c.arguments);
  }
}

TEST(ShellReading, WrappedScripts) {
  struct Case {
    Words words;
    std::optional<std::string> script;
  };
  const Case cases[] = {
      {{"bash", "-lc", "X"}, "X"},
      {{"sh", "-ec", "X"}, "X"},
      {{"bash", "-o", "pipefail", "-c", "X"}, "X"},
      {{"bash", "--norc", "-xc", "rm -rf x"}, "rm -rf x"},
      {{"bash", "script.sh"}, std::nullopt},
      {{"bash", "-", "-c", "X"}, std::nullopt},  // "-" ends the options: bash runs the file "-c"
      {{"bash", "+c", "X"}, "X"},                // bash takes "+c" as "-c"
      {{"bash", "-c", "-e", "X"}, "X"},
      {{"bash", "-c"}, std::nullopt},
      {{"bash", "", "-c", "X"}, std::nullopt},
      {{"zsh", "-O", "c", "x"}, std::nullopt},
      {{"cmd", "/C", "del", "x"}, "del x"},
      {{"cmd", "/c"}, std::nullopt},
      {{"CMD.EXE", "/k", "dir"}, "dir"},
      {{"powershell", "-Command", "Get-Date"}, "Get-Date"},
      {{"pwsh", "Get-Date"}, std::nullopt},
      {{"node", "quorb-squeeze", "inner"}, "inner"},
      {{"node", "quorb-squeeze"}, std::nullopt},
      {{"python", "-c", "print(1)"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::floors::wrapped_script(c.words), c.script) << c.words[0] << " " << c.words.size();
  }
}

TEST(ShellReading, PowerShellReadings) {
  using Kind = PowerShellReading::Kind;
  struct Case {
    std::string program;
    Words arguments;
    PowerShellReading reading;
  };
  const Case cases[] = {
      {"powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "Get-ChildItem"},
       {Kind::Script, "Get-ChildItem"}},
      {"powershell", {"Get-Date"}, {Kind::Script, "Get-Date"}},
      {"pwsh", {"Get-Date"}, {Kind::Unreadable, {}}},
      {"pwsh", {"-File", "x.ps1"}, {Kind::Unreadable, {}}},
      {"powershell", {"-enc", "AAAA"}, {Kind::Unreadable, {}}},
      {"powershell", {"-EC", "AAAA"}, {Kind::Unreadable, {}}},
      {"powershell", {"-Command", "-"}, {Kind::Unreadable, {}}},
      {"powershell", {"-NoLogo"}, {Kind::Empty, {}}},
      {"powershell", {}, {Kind::Empty, {}}},
      {"pwsh", {"/c", "ls", " x"}, {Kind::Script, "ls  x"}},
      {"pwsh", {"-Command:x", "dir"}, {Kind::Script, "dir"}},
      {"pwsh", {"-fil", "x.ps1"}, {Kind::Unreadable, {}}},
      {"pwsh", {"-wd", "C:\\", "-c", "dir"}, {Kind::Script, "dir"}},
      {"pwsh", {"-", "-c", "dir"}, {Kind::Script, "dir"}},
      {"pwsh", {"-Command", " "}, {Kind::Empty, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::floors::powershell_script(c.program, c.arguments), c.reading)
        << c.program << " " << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

TEST(ShellReading, ScriptsAndUnreadableCommands) {
  EXPECT_EQ(quorb_sdk::floors::scripts("bash -lc 'sh -c \"ls\"'; cmd /c dir"),
            (std::vector<std::string>{"bash -lc 'sh -c \"ls\"'; cmd /c dir", "sh -c \"ls\"", "dir", "ls"}));
  // Ten levels of nesting: the list stops at nine; the deepest levels are not
  // searched, and what is left unread makes the text unreadable.
  std::string nested = "echo hi";
  for (int level = 0; level < 10; ++level) nested = "bash -c " + quorb_sdk::floors::quote_word(nested);
  EXPECT_EQ(quorb_sdk::floors::scripts(nested).size(), 9u);
  EXPECT_TRUE(quorb_sdk::floors::unreadable(nested));

  struct Case {
    std::string text;
    bool unreadable;
  };
  const Case cases[] = {
      {"bash -c 'pwsh -e AAAA'", true}, {"cmd /c powershell -EncodedCommand AAAA", true},
      {"pwsh ./build.ps1", true},       {"powershell -Command Get-Date", false},
      {"echo pwsh -e AAAA", false},     {"pw\\\nsh -e AAAA", true},
  };
  for (const Case& c : cases) EXPECT_EQ(quorb_sdk::floors::unreadable(c.text), c.unreadable) << c.text;

  const ordered_json call = {{"command", "bash -c 'pwsh -e AAAA'"}};
  EXPECT_EQ(quorb_sdk::floors::unreadable_refusal("Bash", call), quorb_sdk::floors::unreadable_refusal_text);
  EXPECT_EQ(quorb_sdk::floors::unreadable_refusal("mcp__quorb__Monitor", call),
            quorb_sdk::floors::unreadable_refusal_text);
  EXPECT_EQ(quorb_sdk::floors::unreadable_refusal("Read", call), std::nullopt);
  EXPECT_EQ(quorb_sdk::floors::unreadable_refusal("Bash", {{"command", "ls"}}), std::nullopt);
  EXPECT_EQ(quorb_sdk::floors::unreadable_refusal_text.size(), 131u);
}

TEST(ShellReading, CommandTextAndQuoting) {
  struct Case {
    ordered_json input;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{{"command", "ls -la"}}, "ls -la"},
      {{{"cmd", "dir"}}, "dir"},
      {{{"command", 5}, {"cmd", "dir"}}, std::nullopt},
      {{{"command", {"bash", "-lc", "gh pr merge", 7, "it's", ""}}}, "bash -lc 'gh pr merge' 'it'\\''s' ''"},
      {{{"command", ordered_json::array()}}, ""},
      // A shell's "-c" script with only plain options before it is the script as
      // written; any other vector stays whole, for the reader to take apart.
      {{{"command", {"bash", "-lc", "gh pr merge 3"}}}, "gh pr merge 3"},
      {{{"command", {"/bin/sh", "--noprofile", "--norc", "-e", "-c", "echo 'hi' \"$x\""}}}, "echo 'hi' \"$x\""},
      {{{"command", {"bash", "-c", "echo $1", "zero", "one"}}}, "bash -c 'echo $1' zero one"},
      {{{"command", {"bash", "-O", "extglob", "-c", "cat @(.env)"}}}, "bash -O extglob -c 'cat @(.env)'"},
      {{{"command", {"bash", "-xc", "true"}}}, "bash -xc true"},
      {{{"command", {"fish", "-c", "ls"}}}, "fish -c ls"},
      {{{"command", {"bash", "-l", "s.sh"}}}, "bash -l s.sh"},
      {ordered_json::array(), std::nullopt},
      {{{"other", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quorb_sdk::floors::command_text(c.input), c.text) << c.input.dump();
  EXPECT_EQ(quorb_sdk::floors::quote_word("a+b,c-d.e/f:g=h@i_j"), "a+b,c-d.e/f:g=h@i_j");
  EXPECT_EQ(quorb_sdk::floors::quote_word("a b"), "'a b'");
}

}  // namespace
