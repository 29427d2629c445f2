/*
 * Reads files from the last line to the first and checks the lines, their order, and that the
 * callback can end the reading early.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace platform_lines_backward_test {

std::vector<std::string> backward(const std::filesystem::path& path, std::size_t stop_after = SIZE_MAX) {
  std::vector<std::string> lines;
  auto read = platform::files::read_lines_backward(path, [&](std::string_view line) {
    lines.emplace_back(line);
    // The line is stored before the count is tested, so a limit of 1 still yields one line.
    return lines.size() < stop_after;
  });
  EXPECT_TRUE(read);
  return lines;
}

TEST(ReadLinesBackward, GivesLinesFromTheEnd) {
  test_support::TempDir dir;
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string long_line(200'000, 'x');
  // A final newline ends the last line and adds no empty one, yet "\n" alone is one empty line. A
  // carriage return stays part of its line.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"b", "a"}},
      {"a\n\nb\r\n", {"b\r", "", "a"}},
      {"\n", {""}},
      {long_line + "\nmid\n" + long_line, {long_line, "mid", long_line}},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("f", c.text);
    EXPECT_EQ(backward(path), c.lines) << c.text.size();
  }
  const auto path = dir.write("f", "one\ntwo\nthree\n");
  EXPECT_EQ(backward(path, 1), std::vector<std::string>{"three"});
  EXPECT_FALSE(platform::files::read_lines_backward(dir / "missing", [](std::string_view) { return true; }));
}

}  // namespace platform_lines_backward_test
