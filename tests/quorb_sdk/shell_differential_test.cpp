// The reader of simple commands against real shells: command lines made from the
// syntax that bash, dash and the reader all read alike run under both shells with
// a recorder program first on PATH, and every recorded command must have exactly
// the words `simple_commands` reads. What the reader deliberately reads otherwise
// (expansions, globs, comments, redirections, parentheses, backslashes inside
// double quotes, a final backslash, unclosed quotes) stays out of the generator and
// is pinned in the reader's own tables.
#include <gtest/gtest.h>

#include <random>

#include "platform/process.h"
#include "quorb_sdk/floors.h"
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
      default:
        return pick(2) == 0 ? "''" : "\"\"";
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

}  // namespace
