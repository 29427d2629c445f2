#include <gtest/gtest.h>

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

  EXPECT_EQ(pj::syntax_message("[json.exception.parse_error.101] parse error at line 2, column 7: "
                               "syntax error while parsing value - unexpected end of input"),
            "unexpected end of input at line 2 column 7");
}

TEST(JsonReader, NumbersBeyondADoubleAreRefused) {
  EXPECT_FALSE(pj::read_text("[1, 1e400]").has_value());
  EXPECT_FALSE(pj::read_text("-1e400").has_value());
  const auto tiny = pj::read_text("[1e-400, 18446744073709551616]");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE((*tiny)[1].is_number_float());
}

}  // namespace
