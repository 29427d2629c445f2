/*
 * Checks the front matter reader on inline strings: front::split cuts a file into header and body,
 * and front::parse turns header text into an ordered map of scalars, lists and nested maps. The
 * parse tests hand over header text directly, without going through split. Errors are plain
 * strings compared in full, so a change of wording in the reader fails here. The last tests cover
 * nesting depth and large input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xp_ledger/front.h"

namespace {

using xp_ledger::front::List;
using xp_ledger::front::Map;
using xp_ledger::front::Member;
using xp_ledger::front::Value;
namespace front = xp_ledger::front;

// Scalars carry no type: the cases expect 1, true, null and ~ to come back as the text that was
// written.
Value text(std::string t) { return Value::scalar(std::move(t)); }
Value list(List items) { return Value::list(std::move(items)); }

// The first line that closes the header ends it, so a later --- belongs to the body. The closing
// line may have trailing blanks, a CR or no newline at all, and line endings inside the header and
// body are kept as they were.
TEST(FrontSplit, SeparatesHeaderAndBody) {
  struct Case {
    std::string input;
    std::string header;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"---\nid: a\n---\nbody", "id: a\n", "body"},
      {"---\r\nid: a\r\n---\r\nbody\r\n", "id: a\r\n", "body\r\n"},
      {"---\n---\n", "", ""},
      {"---\nid: a\n--- \t\r\nrest", "id: a\n", "rest"},
      {"---\nid: a\n---", "id: a\n", ""},
      {"---\na\n---\nb\n---\nc", "a\n", "b\n---\nc"},
  };
  for (const auto& c : cases) {
    auto split = front::split(c.input);
    ASSERT_TRUE(split.has_value()) << c.input;
    EXPECT_EQ(split->header, c.header) << c.input;
    EXPECT_EQ(split->body, c.body) << c.input;
  }
}

// The opening line is held to a stricter form than the closing one: a trailing space is refused
// here, though the test above accepts it on the closing line. A byte order mark or an indent
// before the dashes is refused too.
TEST(FrontSplit, RefusesFilesWithoutBothLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---", "the file doesn't start with a --- line"},
      {"\xEF\xBB\xBF---\nid: a\n---\n", "the file doesn't start with a --- line"},
      {" ---\nid: a\n---\n", "the file doesn't start with a --- line"},
      {"----\nid: a\n---\n", "the file doesn't start with a --- line"},
      {"--- \nid: a\n---\n", "the file doesn't start with a --- line"},
      {"", "the file doesn't start with a --- line"},
      {"---\nid: a\n ---\n", "the front matter has no closing --- line"},
      {"---\nid: a\n", "the front matter has no closing --- line"},
  };
  for (const auto& [input, message] : cases) {
    auto split = front::split(input);
    ASSERT_FALSE(split.has_value()) << input;
    EXPECT_EQ(split.error(), message) << input;
  }
}

TEST(FrontParse, ReadsValuesOfEveryForm) {
  struct Case {
    std::string header;
    // Keys are compared in the order they were written.
    Map expected;
  };
  // A # starts a comment only after a blank, so a#b stays whole. Text after a closing quote is
  // dropped. A trailing comma adds no item, while an empty place between commas adds an empty one.
  // In a folded block, lines join with one space and each blank line becomes a newline. Extra
  // indent is kept: "a", the joining space and two surplus spaces before "deeper" give three
  // spaces.
  const std::vector<Case> cases = {
      {"title: a: b\nurl:x\n: x\n", {{"title", text("a: b")}, {"url", text("x")}, {"", text("x")}}},
      {"title: \"Quoted\" more words # note\n", {{"title", text("Quoted")}}},
      {"title: 'it''s'\n", {{"title", text("it")}}},
      {"title: \"unclosed\n", {{"title", text("\"unclosed")}}},
      {"title: a#b\nother: a # b\n", {{"title", text("a#b")}, {"other", text("a")}}},
      {"key: # note\n", {{"key", text("")}}},
      {"key:", {{"key", text("")}}},
      {"n: 1\nb: true\nz: null\nt: ~\n",
       {{"n", text("1")}, {"b", text("true")}, {"z", text("null")}, {"t", text("~")}}},
      {"tags: [a, \"b, c\", ]\n", {{"tags", list({"a", "b, c"})}}},
      {"tags: [a, , b]\n", {{"tags", list({"a", "", "b"})}}},
      {"tags: [, a]\n", {{"tags", list({"", "a"})}}},
      {"tags: []\n", {{"tags", list({})}}},
      {"tags: [a, b] # c\n", {{"tags", list({"a", "b"})}}},
      {"tags: [[a]]\n", {{"tags", list({"[a]"})}}},
      {"tags:\n  - a\n    - b\n", {{"tags", list({"a", "b"})}}},
      {"tags:\n  - #x\n  -y\n  - a: b\n", {{"tags", list({"#x", "y", "a: b"})}}},
      {"tags:\n  -\n  - b\n", {{"tags", list({"", "b"})}}},
      {"tags:\n  # note\n\n  - a\n", {{"tags", list({"a"})}}},
      {"summary: >-\n  one\n  two\n\n  three\n", {{"summary", text("one two\nthree")}}},
      {"summary: |\n  one\n  two\n\n  three\n", {{"summary", text("one\ntwo\n\nthree")}}},
      {"summary: >\n  a\n\n  \n\n  b\n", {{"summary", text("a\n\n\nb")}}},
      {"summary: >\n  a\n    deeper\n", {{"summary", text("a   deeper")}}},
      {"summary: >\nnext: x\n", {{"summary", text("")}, {"next", text("x")}}},
      {"summary: |\n  # not a comment\nnext: x\n", {{"summary", text("# not a comment")}, {"next", text("x")}}},
      {"provenance:\n  written_from: [x]\n  cites:\n    - y\n",
       {{"provenance", Value::map({{"written_from", list({"x"})}, {"cites", list({"y"})}})}}},
      {"a: 1\r\nb: 2\r\n", {{"a", text("1")}, {"b", text("2")}}},
      {"# comment\n\nid: a\n", {{"id", text("a")}}},
  };
  for (const auto& c : cases) {
    auto parsed = front::parse(c.header);
    ASSERT_TRUE(parsed.has_value()) << c.header << " -> " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.header;
  }
}

// Line numbers start at 1 and count blank lines. An unclosed list is reported by its key instead.
// In the last case the # inside the quotes still starts a comment, which cuts off the closing
// bracket.
TEST(FrontParse, RefusesLayoutFaultsWithTheLineNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" id: a\n", "line 1: unexpected indentation"},
      {"\n id: a\n", "line 2: unexpected indentation"},
      {"key: value\n  more\n", "line 2: unexpected indentation"},
      {"provenance:\n  written_from: [x]\n  cites:\n    - y\n z: 1\n", "line 5: unexpected indentation"},
      {"just text\n", "line 1: expected `key: value`"},
      {"- item\n", "line 1: expected `key: value`"},
      {"title: a\ntitle: b\n", "line 2: `title` appears twice"},
      {"p:\n  a: 1\n  a: 2\n", "line 3: `a` appears twice"},
      {"tags:\n  - a\n  x\n", "line 3: expected a `- item`"},
      {"tags: [a, b\n", "`tags`: a list opened with [ must close with ] on the same line"},
      {"tags: [a, \"b #c\"]\n", "`tags`: a list opened with [ must close with ] on the same line"},
  };
  for (const auto& [header, message] : cases) {
    auto parsed = front::parse(header);
    ASSERT_FALSE(parsed.has_value()) << header;
    EXPECT_EQ(parsed.error(), message) << header;
  }
}

// Duplicate keys are refused per map, so x may appear under both a and b.
TEST(FrontParse, SameKeyInDifferentMapsIsFine) {
  auto parsed = front::parse("a:\n  x: 1\nb:\n  x: 2\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*front::find(*front::find(*parsed, "b")->as_map(), "x"), text("2"));
}

TEST(FrontParse, DeepNestingIsRefusedNotRecursedWithoutEnd) {
  std::string deep;
  for (std::size_t i = 0; i < 300; ++i) deep += std::string(i, ' ') + "k:\n";
  auto parsed = front::parse(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "line 201: the front matter nests deeper than 200 levels");
  std::string shallow;
  for (std::size_t i = 0; i < 150; ++i) shallow += std::string(i, ' ') + "k:\n";
  EXPECT_TRUE(front::parse(shallow).has_value());
}

// The trailing comma before the bracket adds no item, so the list has exactly 20000. The map holds
// the 10000 k keys plus tags, and tags comes first because order is kept.
TEST(FrontParse, LongFlowListsAndManyKeysStayLinear) {
  std::string header = "tags: [";
  for (int i = 0; i < 20000; ++i) header += "t" + std::to_string(i) + ", ";
  header += "]\n";
  for (int i = 0; i < 10000; ++i) header += "k" + std::to_string(i) + ": v\n";
  auto parsed = front::parse(header);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 10001u);
  EXPECT_EQ(parsed->front().value.as_list()->size(), 20000u);
}

}  // namespace
