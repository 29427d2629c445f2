#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace {

namespace pj = platform::json;

TEST(JsonReader, DuplicatesKeptOrFolded) {
  bool duplicates = false;
  auto kept = pj::read_text(R"({"a":1,"b":[{"x":1,"x":2}],"a":3})", {.keep_duplicates = true}, &duplicates);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(duplicates);
  EXPECT_EQ(pj::compact(*kept), R"({"a":1,"b":[{"x":1,"x":2}],"a":3})");
  pj::fold_duplicates(*kept);
  EXPECT_EQ(pj::compact(*kept), R"({"a":3,"b":[{"x":2}]})");

  auto last_wins = pj::read_text(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(pj::compact(*last_wins), R"({"a":3,"b":2})");
}

TEST(JsonReader, Errors) {
  auto deep = pj::read_text(std::string(10, '['), {.max_depth = 4});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().too_deep);
  EXPECT_EQ(deep.error().message, "JSON nesting deeper than 4");

  auto cut = pj::read_text("{\"a\":");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().too_deep);
  EXPECT_NE(cut.error().message.find(" at line 1 column 6"), std::string::npos) << cut.error().message;
  EXPECT_FALSE(pj::read_text("1 2"));

  // Nothing may follow the value, a NUL byte no more than any other (the JSON
  // library alone would take the NUL for the end of the text).
  struct Trailing {
    std::string text;
    std::string message;
  };
  const Trailing trailing[] = {
      {std::string("{\"a\":1}\0junk", 12), "unexpected NUL byte; expected end of input at line 1 column 8"},
      {std::string("[1]\n \0", 6), "unexpected NUL byte; expected end of input at line 2 column 2"},
      {std::string("1\0", 2), "unexpected NUL byte; expected end of input at line 1 column 2"},
      {std::string("\0{}", 3), "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {std::string("\"a\0\"", 4), "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; "
                                     "last read: '\"a<U+0000>' at line 1 column 3"},
  };
  for (const auto& c : trailing) {
    auto r = pj::read_text(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(pj::read_text(std::string("{\"a\":1}\0", 8)).error().byte, 8u);

  EXPECT_EQ(pj::syntax_message("[json.exception.parse_error.101] parse error at line 2, column 7: "
                               "syntax error while parsing value - unexpected end of input"),
            "unexpected end of input at line 2 column 7");
}

// The nesting a value would have as text, measured as the reader bounds it.
TEST(JsonReader, NestingOfValues) {
  auto nested = [](std::size_t depth) {
    nlohmann::ordered_json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = nlohmann::ordered_json::array({std::move(v)});
    return v;
  };
  EXPECT_TRUE(pj::nesting_within(nlohmann::ordered_json("scalar"), 0));
  EXPECT_FALSE(pj::nesting_within(nlohmann::ordered_json::array(), 0));
  EXPECT_TRUE(pj::nesting_within(nlohmann::ordered_json::object(), 1));
  const auto mixed = nlohmann::ordered_json::parse(R"({"a":[1,{"b":[]}],"c":2})");
  EXPECT_TRUE(pj::nesting_within(mixed, 4));
  EXPECT_FALSE(pj::nesting_within(mixed, 3));
  for (std::size_t depth : {1u, 7u, 512u}) {
    const auto value = nested(depth);
    EXPECT_TRUE(pj::nesting_within(value, depth)) << depth;
    EXPECT_FALSE(pj::nesting_within(value, depth - 1)) << depth;
    // The reader agrees at the same bound.
    EXPECT_TRUE(pj::read_text(pj::compact(value), {.max_depth = depth})) << depth;
    EXPECT_FALSE(pj::read_text(pj::compact(value), {.max_depth = depth - 1})) << depth;
  }
  // A value far deeper than the bound is answered without walking all of it.
  EXPECT_FALSE(pj::nesting_within(nested(20'000), 512));
}

}  // namespace
