// The terminal formatters: clock, dollars, the one-line cut, indentation, and the
// escaping of control characters that outside text brings to the terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "pellumbrix/show.h"
#include "pellumbrix/tbench.h"

namespace {

namespace show = pellumbrix::show;

TEST(Show, ClockAndDollars) {
  struct Clock {
    double seconds;
    std::string text;
  };
  // Seconds are rounded before they are split, so 59.5 becomes 60 and carries into the minutes as
  // 01:00. Minutes do not roll over into hours: 3725 is 62 * 60 + 5, shown as 62:05. Negative time
  // and NaN show as zero.
  for (const auto& c : std::vector<Clock>{
           {0, "00:00"}, {59.4, "00:59"}, {59.5, "01:00"}, {-3, "00:00"}, {3725, "62:05"}, {NAN, "00:00"}}) {
    EXPECT_EQ(show::clock(c.seconds), c.text) << c.seconds;
  }
  EXPECT_EQ(show::dollars(std::nullopt, 2), "cost unknown");
  EXPECT_EQ(show::dollars(0.5, 5), "$0.50000");
  EXPECT_EQ(show::dollars(1.0, 2), "$1.00");
}

TEST(Show, OneLineCutsByCharactersAndCountsFurtherLines) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts characters, not bytes: "äöü" is six bytes, and a limit of 2 keeps two whole
  // letters. A final newline ends a line and does not begin another, so "a\n" has no further line
  // and "a\n\n\n" has two.
  const std::vector<Case> cases = {
      {std::string(300, 'x'), 200, std::string(200, 'x') + "…"},
      {"a\nb\nc", 10, "a (+2 lines)"},
      {"a\n", 10, "a"},
      {"a\r\nb\n", 10, "a (+1 lines)"},
      {"a\n\n\n", 10, "a (+2 lines)"},
      {"äöü", 2, "äö…"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show::one_line(c.text, c.limit), c.expected) << c.text;
}

TEST(Show, IndentBlockAndIndent) {
  using pellumbrix::tbench::indent_block;
  EXPECT_EQ(indent_block(""), "");
  EXPECT_EQ(indent_block("a\r\nb\n"), "        a\n        b");
  // An empty line in the middle still gets its eight spaces, while a final newline, as in the case
  // above, adds no line.
  EXPECT_EQ(indent_block("a\n\nb"), "        a\n        \n        b");
  EXPECT_EQ(show::indent("a\nb"), "        a\n        b");
}

TEST(Show, TerminalTextEscapesControlCharacters) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  // Tab and newline pass through, a carriage return does not. The NUL case gives its length, 3 + 1
  // + 3 + 1 = 8, because a plain literal would end at the NUL. The bytes c2 9b are the UTF-8 form
  // of U+009B, a control character, and are shown by code point, while a byte that is not UTF-8 is
  // shown as itself. The literal is split after \x9b so that "31" is not read as more hex digits.
  const std::vector<Case> cases = {
      {"plain\ttext\nnext", "plain\ttext\nnext"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"\x1b[2J\rclear", "\\x1b[2J\\x0dclear"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"bad \xff byte", "bad \\xff byte"},
      {"héllo → ok", "héllo → ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(show::terminal_text(c.raw), c.shown) << c.shown;
}

}  // namespace
