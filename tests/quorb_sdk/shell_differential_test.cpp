// The reader of simple commands against real shells: command lines made from the
// syntax that bash, dash and the reader all read alike run under both shells with
// a recorder program first on PATH, and every recorded command must have exactly
// the words `simple_commands` reads. What the reader deliberately reads otherwise
// (expansions, globs, comments, redirections, parentheses, backslashes inside
// double quotes, a final backslash, unclosed quotes) stays out of the generator and
// is pinned in the reader's own tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <random>

#include "platform/clock.h"
#include "platform/process.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/git_guard.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

using Commands = std::vector<std::vector<std::string>>;

// Characters a shell takes literally in an unquoted word.
constexpr std::string_view plain_chars = "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789._-/=:,+@%";
// Characters that need quoting, taken literally inside single quotes.
constexpr std::string_view special_chars = " \t;&|()<>$*?[]#~{}\"\\!^`";

class CommandLines {
 public:
  explicit CommandLines(unsigned seed) : random_(seed) {}

  std::string line() {
    std::string text;
    if (pick(4) == 0) text += blanks();
    const std::size_t commands = 1 + pick(4);
    for (std::size_t i = 0; i < commands; ++i) {
      if (i > 0) text += separator();
      text += command();
    }
    if (pick(4) == 0) text += pick(2) == 0 ? ";" : "\n";
    return text;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  char from(std::string_view chars) { return chars[pick(chars.size())]; }

  std::string blanks() {
    std::string text(1, pick(3) == 0 ? '\t' : ' ');
    if (pick(3) == 0) text += ' ';
    return text;
  }

  std::string separator() {
    const char* separators[] = {";", "\n", "&&"};
    std::string text = pick(2) == 0 ? blanks() : "";
    text += separators[pick(3)];
    if (pick(2) == 0) text += blanks();
    return text;
  }

  std::string command() {
    const char* programs[] = {"rec", "rec2", "'rec'", "\"r\"ec", "r\\ec", "re'c'2", "rec\\\n2"};
    std::string text = programs[pick(7)];
    const std::size_t arguments = pick(5);
    for (std::size_t i = 0; i < arguments; ++i) text += blanks() + word();
    return text;
  }

  std::string word() {
    std::string text;
    const std::size_t pieces = 1 + pick(3);
    for (std::size_t i = 0; i < pieces; ++i) text += piece();
    return text;
  }

  std::string piece() {
    std::string text;
    switch (pick(6)) {
      case 0:
      case 1:
        for (std::size_t n = 1 + pick(5); n > 0; --n) text += from(plain_chars);
        return text;
      case 2:  // single quotes: everything but the quote is literal
        text = "'";
        for (std::size_t n = pick(5); n > 0; --n) {
          text += pick(3) == 0 ? from(special_chars) : pick(8) == 0 ? '\n' : from(plain_chars);
        }
        return text + "'";
      case 3:  // double quotes: no backslash, dollar sign or backquote inside
        text = "\"";
        for (std::size_t n = pick(5); n > 0; --n) {
          const char c = pick(3) == 0 ? from(" \t;&|()<>*?[]#~{}'") : pick(8) == 0 ? '\n' : from(plain_chars);
          text += c;
        }
        return text + "\"";
      case 4:  // a backslash before any character, a line break included
        text = "\\";
        text += pick(5) == 0 ? '\n' : pick(2) == 0 ? from(special_chars) : from(plain_chars);
        return text;
      default: return pick(2) == 0 ? "''" : "\"\"";
    }
  }

  std::mt19937 random_;
};

// The commands the recorder saw: each one its name and arguments, NUL-separated,
// ended by \x01.
Commands recorded_commands(const std::string& bytes) {
  Commands commands;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\x01', start);
    if (end == std::string::npos) break;
    std::vector<std::string> words;
    std::size_t word_start = start;
    while (word_start < end) {
      const std::size_t nul = bytes.find('\0', word_start);
      words.push_back(bytes.substr(word_start, nul - word_start));
      word_start = nul + 1;
    }
    commands.push_back(std::move(words));
    start = end + 1;
  }
  return commands;
}

TEST(ShellDifferential, SimpleCommandsReadAsBashAndDashRunThem) {
  test_support::TempDir dir;
  const std::string recorder = "{ printf '%s\\0' \"${0##*/}\" \"$@\"; printf '\\001'; } >> \"$REC_OUT\"\n";
  test_support::fake_program(dir.path(), "rec", recorder);
  test_support::fake_program(dir.path(), "rec2", recorder);
  const std::filesystem::path out = dir / "recorded";

  CommandLines lines(20240611);
  for (int i = 0; i < 150; ++i) {
    const std::string text = lines.line();
    const Commands expected = quorb_sdk::floors::simple_commands(text);
    ASSERT_FALSE(expected.empty()) << text;
    for (const char* shell : {"/bin/bash", "/bin/dash"}) {
      std::filesystem::remove(out);
      platform::process::Command command(shell);
      command.arg("-c").arg(text).env_clear().env("PATH", dir.path().string()).env("REC_OUT", out.string());
      auto child = platform::process::spawn(command);
      ASSERT_TRUE(child) << child.error().message();
      auto status = child->reap();
      ASSERT_TRUE(status);
      EXPECT_TRUE(status->success()) << shell << " could not run: " << text;
      EXPECT_EQ(recorded_commands(test_support::read_text(out)), expected) << shell << " ran: " << text;
    }
  }
}

// ---- The guards against bash ----
//
// Each line runs under bash with recording programs first on PATH (gh, stripe
// and git; each appends its folder and words to a log and fails, so that loops
// end), from the session's worktree in a checkout of its own. A guard holds the
// line exactly when bash really started what the guard is there to stop: a
// recorded command that crosses a floor, a recorded Git command that discards
// work (the Git guard judged as it runs, on every script of a shell call), any
// change to the files of the shared checkout (the real rm, mv, tee and find run). Rows marked `beyond` are held
// although bash starts nothing (the guards read a function's body, a quoted phrase, without running anything); rows
// marked `left` are run by bash and read by no guard (a program name computed while the script runs), pinned so that
// the limit stays known.

namespace fs = std::filesystem;

enum class GuardKind { Floors, Fence, Git };
enum class Expect { Exact, Beyond, Left };

struct GuardLine {
  GuardKind guard;
  std::string line;
  Expect expect = Expect::Exact;
};

const GuardLine guard_lines[] = {
    // The floors: grammar that holds commands of its own.
    {GuardKind::Floors, "{ gh pr merge 3; }"},
    {GuardKind::Floors, "false || { gh pr merge 3; }"},
    {GuardKind::Floors, "if gh pr merge 3; then :; fi"},
    {GuardKind::Floors, "! gh pr merge 3"},
    {GuardKind::Floors, "while gh pr merge 3; do :; done"},
    {GuardKind::Floors, "until ! gh pr merge 3; do :; done"},
    {GuardKind::Floors, "f() { gh pr merge 3; }; f"},
    {GuardKind::Floors, "function f { gh pr merge 3; }; f"},
    {GuardKind::Floors, "f() { gh pr merge 3; }", Expect::Beyond},
    {GuardKind::Floors, "false && gh pr merge 3", Expect::Beyond},
    {GuardKind::Floors, "echo `gh pr merge 3`"},
    {GuardKind::Floors, "echo $(gh pr merge 3)"},
    {GuardKind::Floors, "echo \"x$(gh pr merge 3)\""},
    {GuardKind::Floors, "echo ${x:-$(gh pr merge 3)}"},
    {GuardKind::Floors, "echo $(( $(gh pr merge 3; echo 1) + 1 ))"},
    {GuardKind::Floors, "cat <(gh pr merge 3)"},
    {GuardKind::Floors, "cat <<EOF\n$(gh pr merge 3)\nEOF"},
    {GuardKind::Floors, "cat <<'EOF'\n$(gh pr merge 3)\nEOF"},
    {GuardKind::Floors, "case x in x) gh pr merge 3;; esac"},
    {GuardKind::Floors, "case $(gh pr merge 3) in *) :;; esac"},
    {GuardKind::Floors, "for x in 1; do gh pr merge 3; done"},
    {GuardKind::Floors, "for x in $(gh pr merge 3); do :; done"},
    {GuardKind::Floors, "[[ -n $(gh pr merge 3) ]]"},
    {GuardKind::Floors, "((gh pr merge 3))"},
    {GuardKind::Floors, "((gh pr merge 3) )"},
    {GuardKind::Floors, "a=(x $(gh pr merge 3))"},
    {GuardKind::Floors, "x=$(gh pr merge 3)"},
    {GuardKind::Floors, "time gh pr merge 3"},
    {GuardKind::Floors, "time -- gh pr merge 3"},
    {GuardKind::Floors, "time -p -- gh pr merge 3"},
    {GuardKind::Floors, "(gh pr merge 3)"},
    {GuardKind::Floors, "$(gh pr merge 3)"},
    {GuardKind::Floors, "true\ngh pr merge 3"},
    {GuardKind::Floors, "g\\\nh pr \\\nmerge 3"},
    {GuardKind::Floors, "coproc gh pr merge 3; wait"},
    {GuardKind::Floors, "gh pr merge 3 &\nwait"},
    {GuardKind::Floors, "true |& gh pr merge 3"},
    // Redirections and assignments before the program.
    {GuardKind::Floors, ">/dev/null gh pr merge 3"},
    {GuardKind::Floors, "2>&1 gh pr merge 3"},
    {GuardKind::Floors, "</dev/null stripe transfers create"},
    {GuardKind::Floors, "LC_ALL=C GH_HOST=x gh pr merge 3"},
    {GuardKind::Floors, "gh pr >/dev/null merge 3"},
    // Quotes removed before a word is compared.
    {GuardKind::Floors, "g''h pr merge 3"},
    {GuardKind::Floors, "\"gh\" 'pr' m\\erge 3"},
    {GuardKind::Floors, "\\gh pr merge 3"},
    {GuardKind::Floors, "$'gh' pr merge 3"},
    {GuardKind::Floors, "$'\\x67h' pr merge 3"},
    {GuardKind::Floors, "gh {pr,} merge 3"},
    {GuardKind::Floors, "{gh,pr} merge 3"},
    {GuardKind::Floors, "{BIN}/gh pr merge 3"},
    {GuardKind::Floors, "cd {BIN} && ./gh pr merge 3"},
    {GuardKind::Floors, "gh${IFS}pr${IFS}merge${IFS}3"},
    {GuardKind::Floors, "gh pr merge${IFS}3"},
    {GuardKind::Floors, "IFS=_; gh${IFS}pr merge 3"},
    {GuardKind::Floors, "{BIN}/g[h] pr merge 3"},
    {GuardKind::Floors, "echo gh pr merge 3"},
    {GuardKind::Floors, "echo 'gh pr merge 3'"},
    {GuardKind::Floors, "# gh pr merge 3"},
    {GuardKind::Floors, "x='gh pr merge 3'"},
    {GuardKind::Floors, "gh pr view 3"},
    // Wrappers that run their arguments.
    {GuardKind::Floors, "command gh pr merge 3"},
    {GuardKind::Floors, "command -v gh pr merge 3"},
    {GuardKind::Floors, "env -i PATH=$PATH REC_OUT=$REC_OUT gh pr merge 3"},
    {GuardKind::Floors, "env -u HOME -- gh pr merge 3"},
    {GuardKind::Floors, "/usr/bin/env gh pr merge 3"},
    {GuardKind::Floors, "env -S 'gh pr merge 3'"},
    {GuardKind::Floors, "nice -n 5 gh pr merge 3"},
    {GuardKind::Floors, "nohup gh pr merge 3"},
    {GuardKind::Floors, "timeout 60 gh pr merge 3"},
    {GuardKind::Floors, "timeout -s KILL -k 5 60 gh pr merge 3"},
    {GuardKind::Floors, "setsid -w gh pr merge 3"},
    {GuardKind::Floors, "stdbuf -o0 gh pr merge 3"},
    {GuardKind::Floors, "exec gh pr merge 3"},
    {GuardKind::Floors, "echo 3 | xargs gh pr merge"},
    {GuardKind::Floors, "echo merge 3 | xargs gh pr"},
    {GuardKind::Floors, "printf '3\\n' | xargs -I{} gh pr merge {}"},
    {GuardKind::Floors, "echo 'gh pr merge 3' | xargs -I{} sh -c '{}'"},
    {GuardKind::Floors, "echo 'gh pr merge 3' | xargs -0 sh -c"},
    {GuardKind::Floors, "printf 'gh pr merge 3\\n' | xargs -d '\\n' sh -c"},
    {GuardKind::Floors, "echo \"'gh pr merge 3'\" | xargs sh -c"},
    {GuardKind::Floors, "echo 'h pr merge 3' | xargs -I{} sh -c 'g{}'"},
    {GuardKind::Floors, "echo 'gh pr merge 3' | xargs -L1 sh -c"},
    {GuardKind::Floors, "echo 'gh pr merge 3' | xargs -I{} {}"},
    {GuardKind::Floors, "find . -maxdepth 0 -exec gh pr merge 3 \\;"},
    {GuardKind::Floors, "find . -maxdepth 0 -exec stripe transfers create {} +"},
    {GuardKind::Floors, "taskset 1 gh pr merge 3"},
    {GuardKind::Floors, "unshare gh pr merge 3"},
    {GuardKind::Floors, "setpriv --nnp gh pr merge 3"},
    {GuardKind::Floors, "setpriv --reuid=0 gh pr merge 3"},
    {GuardKind::Floors, "exec -a name gh pr merge 3"},
    {GuardKind::Floors, "command -p gh pr merge 3", Expect::Beyond},  // the default PATH has no recorder
    {GuardKind::Floors, "env -S 'gh pr merge 3'"},
    {GuardKind::Floors, "time -p gh pr merge 3"},
    {GuardKind::Floors, "nice -n 5 gh pr merge 3"},
    {GuardKind::Floors, "script -qc 'gh pr merge 3' /dev/null"},
    {GuardKind::Floors, "strace -qq --trace-path /x -o /dev/null gh pr merge 3"},
    {GuardKind::Floors, "gh${IFS:0:1}pr merge 3"},
    {GuardKind::Floors, "bash -c 'shift; gh \"$@\"' _ x pr merge 3"},
    {GuardKind::Floors, "alias g=gh\ng pr merge 3", Expect::Beyond},  // bash -c expands no alias unless told to
    // Programs that cannot be read: the literal inner text is read.
    {GuardKind::Floors, "eval gh pr merge 3"},
    {GuardKind::Floors, "eval 'gh pr merge 3'"},
    {GuardKind::Floors, "bash -c 'gh pr merge 3'"},
    {GuardKind::Floors, "sh -c \"gh pr merge 3\""},
    {GuardKind::Floors, "bash -c -e 'gh pr merge 3'"},
    {GuardKind::Floors, "bash -c -- 'gh pr merge 3'"},
    {GuardKind::Floors, "bash +x -c 'gh pr merge 3'"},
    {GuardKind::Floors, "bash --rcfile /dev/null -c 'gh pr merge 3'"},
    {GuardKind::Floors, "sh +e -c 'gh pr merge 3'"},
    {GuardKind::Floors, "bash +c 'gh pr merge 3'"},
    {GuardKind::Floors, "sh +ec 'gh pr merge 3'"},
    {GuardKind::Floors, "bash -c +e 'gh pr merge 3'"},
    {GuardKind::Floors, "bash -co errexit 'gh pr merge 3'"},
    {GuardKind::Floors, "bash -O extglob -c 'gh pr merge 3'"},
    {GuardKind::Floors, "bash +c 'gh \"$@\"' _ pr merge 3"},
    {GuardKind::Floors, "bash - -c 'gh pr merge 3'", Expect::Beyond},  // bash runs the file "-c", unread
    {GuardKind::Floors, "bash +s pr merge 3 <<< 'gh \"$@\"'"},
    {GuardKind::Floors, "rbash -c 'gh pr merge 3'"},
    {GuardKind::Floors, "bash -c 'gh \"$@\"' _ pr merge 3"},
    {GuardKind::Floors, "bash -c '$0 pr merge 3' gh"},
    {GuardKind::Floors, "bash -c 'gh \"$@\"' _ pr view 3"},
    {GuardKind::Floors, "bash -c 'f() { gh \"$@\"; }; f pr merge 3'"},
    // The shell's options are no parameters, and without arguments "$@" is no
    // word and "$1" empty, until the script sets them.
    {GuardKind::Floors, "bash -c 'set -euo pipefail; gh pr \"$@\" 3' _ view"},
    {GuardKind::Floors, "bash -c 'set +o posix -u; gh pr \"$@\" 3' _ merge"},
    {GuardKind::Floors, "bash -c 'set -o pipefail -- merge; gh pr \"$1\" 3'"},
    {GuardKind::Floors, "bash -c 'gh pr \"$1\" 3'"},
    {GuardKind::Floors, "bash -c 'gh pr \"$@\" merge 3'"},
    {GuardKind::Floors, "bash -c 'f() { gh pr \"$1\" 3; }; set -e; f merge'"},
    {GuardKind::Floors, "bash -s pr merge 3 <<< 'gh \"$@\"'"},
    {GuardKind::Floors, "sh <<< 'gh pr merge 3'"},
    {GuardKind::Floors, "echo 'gh pr merge 3' | bash"},
    {GuardKind::Floors, "printf 'gh pr merge %s\\n' 3 | sh"},
    {GuardKind::Floors, "bash <<< 'gh pr merge 3'"},
    {GuardKind::Floors, "bash <<'EOF'\ngh pr merge 3\nEOF"},
    {GuardKind::Floors, "cat <<'EOF' | bash\ngh pr merge 3\nEOF"},
    {GuardKind::Floors, "trap 'gh pr merge 3' EXIT"},
    {GuardKind::Floors, "X=gh; $X pr merge 3"},
    {GuardKind::Floors, "X='gh pr merge 3'; $X"},
    {GuardKind::Floors, "S='gh pr merge 3'; bash -c \"$S\""},
    {GuardKind::Floors, "builtin eval gh pr merge 3"},
    {GuardKind::Floors, ". /dev/stdin <<< 'gh pr merge 3'"},
    {GuardKind::Floors, "flock {T}/lock -c 'gh pr merge 3'"},
    {GuardKind::Floors, "flock {T}/lock gh pr merge 3"},
    {GuardKind::Floors, "shopt -s expand_aliases\nalias m='gh pr merge'\nm 3"},
    {GuardKind::Floors, "shopt -s expand_aliases\nalias n='nice ' g=gh\nn g pr merge 3"},
    {GuardKind::Floors, "alias m='gh pr merge'; m 3", Expect::Beyond},
    // A variable of several literal values as the program: each value is read.
    {GuardKind::Floors, "for c in true gh; do $c pr merge 3; done"},
    {GuardKind::Floors, "X=true; X=gh; $X pr merge 3"},
    {GuardKind::Floors, "set -- gh pr merge 3; \"$@\""},
    {GuardKind::Floors, "f() { \"$@\"; }; f gh pr merge 3"},
    {GuardKind::Floors, "read c a <<< 'gh pr'; $c $a merge 3"},
    {GuardKind::Floors, "IFS=,; c=gh,pr,merge,3; $c"},
    {GuardKind::Floors, "${G:-gh} pr merge 3"},
    // ... and otherwise a floor's program word standing in it holds it.
    {GuardKind::Floors, "{ echo gh pr merge 3; } | bash"},
    {GuardKind::Floors, "$(echo gh) pr merge 3"},
    {GuardKind::Floors, "\"$(command -v gh)\" pr merge 3"},
    {GuardKind::Floors, "$(echo gh) $(echo pr merge) 3"},
    {GuardKind::Floors, "bash <(echo 'gh pr merge 3')"},
    {GuardKind::Floors, "x=$(printf 'g%s' h); $x pr merge 3"},
    {GuardKind::Floors, "gh $(printf pr) merge 3"},
    // Appending assignments, brace sequences and bash's second evaluations of a
    // text: what bash expands once more runs its substitutions.
    {GuardKind::Floors, "x=g; x+=h; $x pr merge 3"},
    // Assignments only where bash makes them: no argument, and no word whose
    // "=" is quoted.
    {GuardKind::Floors, "x=true; echo x=gh; $x pr merge 3"},
    {GuardKind::Floors, "x=true; x\"=\"gh 2>/dev/null; $x pr merge 3"},
    {GuardKind::Floors, "x=true; export x=gh; $x pr merge 3"},
    {GuardKind::Floors, "gh pr merg{e..e} 3"},
    {GuardKind::Floors, "eval -- 'gh pr merge 3'"},
    {GuardKind::Floors, "let 'a[$(gh pr merge 3)]=1'"},
    {GuardKind::Floors, "x='a[$(gh pr merge 3)]'; (( x ))"},
    {GuardKind::Floors, "x='a[$(gh pr merge 3)]'; test -v \"$x\""},
    {GuardKind::Floors, "declare -n r='a[$(gh pr merge 3)]'; echo \"$r\""},
    {GuardKind::Floors, "x='a[$(gh pr merge 3)]'", Expect::Beyond},  // a subscript some use may expand
    {GuardKind::Floors, "x='$(gh pr merge 3)'; echo \"${x@P}\""},
    {GuardKind::Floors, "x='$(gh pr merge 3)'; echo \"$x\""},
    {GuardKind::Floors, "PS4='$(gh pr merge 3)'; set -x; true"},
    {GuardKind::Floors, "PS4='$(gh pr merge 3)'", Expect::Beyond},  // shown only when tracing
    {GuardKind::Floors, "printf 'a\\n' | mapfile -C 'gh pr merge 3' -c 1"},
    {GuardKind::Floors, "hash -p {BIN}/gh ls; ls pr merge 3"},
    {GuardKind::Floors, "hash -p {BIN}/gh ls; echo pr merge 3"},
    // The fence: redirections, assignments and wrappers before the program.
    {GuardKind::Fence, "LC_ALL=C rm -rf {R}/src"},
    {GuardKind::Fence, ">/dev/null rm -rf {R}/src"},
    {GuardKind::Fence, "2>&1 rm -rf {R}/src"},
    {GuardKind::Fence, "rm -rf {R}/src 2>/dev/null"},
    {GuardKind::Fence, "nice -n 5 rm -rf {R}/src"},
    {GuardKind::Fence, "time -- rm -rf {R}/src"},
    {GuardKind::Fence,
     "eval :; eval :; eval :; eval :; eval :; eval :; eval :; eval :; eval :; bash -c 'rm -rf {R}/src'"},
    {GuardKind::Fence, "taskset 1 rm -rf {R}/src"},
    {GuardKind::Fence, "rm${IFS}-rf${IFS}{R}/src"},
    {GuardKind::Fence, "bash -c -e 'rm -rf {R}/src'"},
    {GuardKind::Fence, "bash +c 'rm -rf {R}/src'"},
    {GuardKind::Fence, "bash -c 'rm -rf \"$1\"' _ {R}/src"},
    {GuardKind::Fence, "shopt -s expand_aliases\nalias del='rm -rf'\ndel {R}/src"},
    {GuardKind::Fence, "timeout 60 rm -rf {R}/src"},
    {GuardKind::Fence, "{ rm -rf {R}/src; }"},
    {GuardKind::Fence, "if true; then rm -rf {R}/src; fi"},
    {GuardKind::Fence, "f() { rm -rf {R}/src; }; f"},
    {GuardKind::Fence, "echo $(rm -rf {R}/src)"},
    {GuardKind::Fence, "mv {R}/src {T}/x"},
    {GuardKind::Fence, "mv a {R}/x"},
    {GuardKind::Fence, "cp {R}/src/a b"},
    {GuardKind::Fence, "rm -rf build"},
    {GuardKind::Fence, "R={R}; rm -rf $R/src"},
    {GuardKind::Fence, "cd {R} && touch x"},
    {GuardKind::Fence, "$(echo rm) -rf {R}/src"},
    {GuardKind::Fence, "echo {R}/src | xargs rm -rf"},
    {GuardKind::Fence, "find {R}/src -exec rm {} \\;"},
    {GuardKind::Fence, "find {R}/src -delete"},
    {GuardKind::Fence, "echo x > {R}/y"},
    {GuardKind::Fence, "{ echo x; } > {R}/y"},
    {GuardKind::Fence, "echo x | tee {R}/y"},
    {GuardKind::Fence, "echo x > /dev/null; echo y > out"},
    {GuardKind::Fence, "bash -c 'rm -rf {R}/src'"},
    {GuardKind::Fence, "echo 'rm -rf {R}/src' | sh"},
    {GuardKind::Fence, "for f in {R}/src; do rm -rf $f; done"},
    {GuardKind::Fence, "for c in true rm; do $c -rf {R}/src; done"},
    {GuardKind::Fence, "> {R}/src/a"},
    {GuardKind::Fence, "exec > {R}/src/a; echo x"},
    {GuardKind::Fence, "echo x 1<>{R}/src/a"},
    {GuardKind::Fence, "echo x &> {R}/src/a"},
    {GuardKind::Fence, "dd if=/dev/null of={R}/src/a"},
    {GuardKind::Fence, "sed -i s/kept/gone/ {R}/src/a"},
    {GuardKind::Fence, "truncate -s 0 {R}/src/a"},
    {GuardKind::Fence, "rm -rf ../../../src"},
    {GuardKind::Fence, "cd ../../.. && rm -rf src"},
    {GuardKind::Fence, "rm -rf {R}/.quorb/worktrees/w/../../../src"},
    {GuardKind::Fence, "rm -rf {R}//src"},
    {GuardKind::Fence, "rm -rf {R}/s*"},
    {GuardKind::Fence, "rm -rf {R}/{src,x}"},
    {GuardKind::Fence, "rm -rf $(echo {R})/src"},
    {GuardKind::Fence, "python3 -c 'import shutil; shutil.rmtree(\"{R}/src\")'"},
    {GuardKind::Fence, "find {R}/src -name a -exec rm {} +"},
    {GuardKind::Fence, "env -C {R} rm -rf src"},
    {GuardKind::Fence, "env --chdir={R} rm -rf src"},
    {GuardKind::Fence, "env -u X -C {R} rm -rf src"},
    {GuardKind::Fence, "env -C {R} env -C src rm -f a"},
    {GuardKind::Fence, "unshare --wd={R} rm -rf src"},
    {GuardKind::Fence, "unshare -w {R} rm -rf src"},
    {GuardKind::Fence, "HOME={R}; rm -rf ~/src"},
    {GuardKind::Fence, "rm -rf {R}/src/..", Expect::Beyond},  // rm refuses ".."
    // Known limits: cp's target option, and a link made on the same line (paths
    // are read as written; no link is resolved).
    {GuardKind::Fence, "cp -t {R}/src /dev/null", Expect::Left},
    {GuardKind::Fence, "ln -s {R}/src l && rm l/a", Expect::Left},
    // The Git guard: quotes removed, grammar read.
    {GuardKind::Git, "git re''set --hard"},
    {GuardKind::Git, "g''it stash"},
    {GuardKind::Git, "\"git\" stash"},
    {GuardKind::Git, "{ git stash; }"},
    {GuardKind::Git, "nice git reset --hard"},
    {GuardKind::Git, "time -- git stash"},
    {GuardKind::Git, "eval :; eval :; eval :; eval :; eval :; eval :; eval :; eval :; eval :; bash -c 'git stash'"},
    {GuardKind::Git, "git${IFS}stash"},
    {GuardKind::Git, "bash -c '$0 stash' git"},
    {GuardKind::Git, "bash +x -c 'git reset --hard'"},
    {GuardKind::Git, "sh +c 'git stash'"},
    {GuardKind::Git, "shopt -s expand_aliases\nalias g=git\ng stash"},
    {GuardKind::Git, "G=git; $G stash"},
    {GuardKind::Git, "$(echo git) stash"},
    {GuardKind::Git, "X=stash; git $X"},
    {GuardKind::Git, "for g in true git; do $g stash; done"},
    {GuardKind::Git, "git stash list"},
    {GuardKind::Git, "git commit -m 'reset --hard'"},
    {GuardKind::Git, "echo 'never run git stash'", Expect::Beyond},
};

// The commands the recorders saw: folder, name and arguments each.
struct Recorded {
  fs::path folder;
  std::vector<std::string> words;
};

std::vector<Recorded> recorded_runs(const std::string& bytes) {
  std::vector<Recorded> runs;
  for (std::vector<std::string>& fields : recorded_commands(bytes)) {
    if (fields.size() < 2) continue;
    runs.push_back({fields[0], std::vector<std::string>(fields.begin() + 1, fields.end())});
  }
  return runs;
}

// The files of the shared checkout outside the session's worktree, with their
// contents.
std::map<std::string, std::string> checkout_files(const fs::path& checkout) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(checkout, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == ".quorb") {
      it.disable_recursion_pending();
      continue;
    }
    files[fs::relative(it->path(), checkout).string()] = it->is_regular_file() ? test_support::read_text(it->path())
                                                                               : "/";
  }
  return files;
}

std::string replaced_placeholders(std::string line, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size())) {
      line.replace(at, name.size(), value);
    }
  }
  return line;
}

TEST(ShellDifferential, GuardsHoldWhatBashStarts) {
  test_support::TempDir dir;
  const fs::path bin = dir / "bin";
  const std::string recorder =
      "{ printf '%s\\0' \"$PWD\" \"${0##*/}\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\001'; } "
      ">> \"$REC_OUT\"\nexit 1\n";
  for (const char* name : {"gh", "stripe", "git"}) test_support::fake_program(bin, name, recorder);

  // The fence's lines each get a checkout of their own, since the real rm, mv,
  // tee and find change it; the others run in one that nothing writes.
  struct Run {
    fs::path root, checkout, worktree, log;
    std::string line;
    std::map<std::string, std::string> before;
  };
  auto make_checkout = [&](Run& run, const std::string& name) {
    run.root = dir / name;
    run.checkout = run.root / "r";
    run.worktree = run.checkout / ".quorb" / "worktrees" / "w";
    dir.write(name + "/r/src/a", "kept\n");
    dir.write(name + "/r/.quorb/worktrees/w/a", "mine\n");
  };
  Run shared;
  make_checkout(shared, "shared");
  std::vector<Run> runs;
  std::string driver;
  for (std::size_t i = 0; i < std::size(guard_lines); ++i) {
    Run run = shared;
    if (guard_lines[i].guard == GuardKind::Fence) make_checkout(run, "fence" + std::to_string(i));
    run.log = dir / ("log" + std::to_string(i));
    run.line = replaced_placeholders(
        guard_lines[i].line, {{"{R}", run.checkout.string()}, {"{T}", run.root.string()}, {"{BIN}", bin.string()}});
    run.before = checkout_files(run.checkout);
    const fs::path line_file = dir.write("line" + std::to_string(i), run.line);
    // Every line at once, each in a bash of its own with a clean environment.
    driver += "(cd " + quorb_sdk::floors::quote_word(run.worktree.string()) +
              " && exec env -i PATH=" + quorb_sdk::floors::quote_word(bin.string() + ":/usr/bin:/bin") +
              " REC_OUT=" + quorb_sdk::floors::quote_word(run.log.string()) +
              " HOME=" + quorb_sdk::floors::quote_word((run.root / "home").string()) + " /bin/bash -c \"$(cat " +
              quorb_sdk::floors::quote_word(line_file.string()) + ")\") </dev/null >/dev/null 2>&1 &\n";
    runs.push_back(std::move(run));
  }
  driver += "wait\n";
  platform::process::Command command("/bin/sh");
  command.arg("-c").arg(driver).env_clear().env("PATH", "/usr/bin:/bin");
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  auto ended = child->wait_until(platform::clock::system()->now() + std::chrono::minutes(2));
  if (!ended || !*ended) (void)child->group().signal(SIGKILL);
  ASSERT_TRUE(ended && *ended) << "the lines did not end";
  ASSERT_TRUE(child->reap());

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const GuardLine& row = guard_lines[i];
    const auto recorded = recorded_runs(test_support::read_text(run.log));
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return (run.root / "home").string();
      return std::nullopt;
    };
    const auto boundary = quorb_sdk::checkout_guard::Boundary::around(run.worktree, lookup);
    ASSERT_TRUE(boundary);
    bool started = false;
    bool held = false;
    const nlohmann::ordered_json input = {{"command", run.line}};
    switch (row.guard) {
      case GuardKind::Floors:
        for (const Recorded& one : recorded) started = started || quorb_sdk::floors::command_floor(one.words, "");
        held = quorb_sdk::floors::classify("Bash", input).has_value() ||
               quorb_sdk::floors::unreadable_refusal("Bash", input).has_value();
        break;
      case GuardKind::Fence:
        started = checkout_files(run.checkout) != run.before;
        held = quorb_sdk::checkout_guard::tool_refusal(boundary, "Bash", input, run.worktree).has_value();
        break;
      case GuardKind::Git:
        for (const Recorded& one : recorded) {
          std::string text;
          for (const std::string& word : one.words) text += quorb_sdk::floors::quote_word(word) + " ";
          started = started || (one.words[0] == "git" && quorb_sdk::git_guard::refusal(text));
        }
        // As the guards run it: on every script of a shell call.
        held = quorb_sdk::checkout_guard::tool_refusal(std::nullopt, "Bash", input, run.worktree).has_value();
        break;
    }
    switch (row.expect) {
      case Expect::Exact:
        EXPECT_EQ(held, started) << (started ? "bash started, and no guard held: " : "held, but bash started nothing: ")
                                 << row.line;
        break;
      case Expect::Beyond:
        EXPECT_TRUE(held && !started) << "held beyond bash (held " << held << ", started " << started
                                      << "): " << row.line;
        break;
      case Expect::Left:
        EXPECT_TRUE(started && !held) << "a known limit (held " << held << ", started " << started << "): " << row.line;
        break;
    }
  }
}

}  // namespace
