/*
 * Runs a table of names through the check for a single folder entry and compares the problem text,
 * so the wording is fixed too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/entry_name.h"

namespace {

TEST(EntryName, OneEntryOfAFolderAndNothingElse) {
  struct Case {
    std::string name;
    std::string problem;  // empty: a good name
  };
  // Only the whole names "." and ".." are refused for their dots, so "..." passes.
  const std::vector<Case> cases = {
      {"hello-world", ""},
      {"fix.git_2", ""},
      {"a-", ""},
      {"...", ""},
      {"", "it is empty"},
      {".", "it is \".\""},
      {"..", "it is \"..\""},
      {"../outside", "it holds a \"/\""},
      {"/abs/task", "it holds a \"/\""},
      {"task/", "it holds a \"/\""},
      {"..\\outside", "it holds a \"\\\""},
      {std::string("a\0b", 3), "it holds a NUL byte"},
      {"-x", "it starts with \"-\""},
      {"--help", "it starts with \"-\""},
  };
  for (const auto& c : cases) {
    const auto problem = platform::entry_name::problem(c.name);
    EXPECT_EQ(problem.value_or(""), c.problem) << c.name;
  }
}

}  // namespace
