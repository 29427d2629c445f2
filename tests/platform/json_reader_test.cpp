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

TEST(JsonReader, FirstValueLeavesTheRestUnread) {
  const pj::TextOptions first{.rest = pj::Rest::Unread};
  struct Case {
    const char* text;
    const char* value;  // compact, or null when reading fails
    bool no_value;
  };
  const Case cases[] = {
      {" {\"a\":1} and then prose", R"({"a":1})", false},
      {"[1,2]]]", "[1,2]", false},
      {"12abc", "12", false},
      {"\"s\" {", "\"s\"", false},
      {" \n\t ", nullptr, true},
      {"", nullptr, true},
      {"nope {}", nullptr, false},
      {"{\"a\":", nullptr, false},
  };
  for (const Case& c : cases) {
    auto read = pj::read_text(c.text, first);
    if (c.value != nullptr) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(pj::compact(*read), c.value) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().no_value, c.no_value) << c.text;
    }
  }
  EXPECT_FALSE(pj::read_text("{} x"));
}

TEST(JsonReader, OnlyTheNamedMembersAreBuilt) {
  const std::string_view wanted[] = {"type", "item"};
  const pj::TextOptions options{.only_members = wanted};
  auto read = pj::read_text(R"({"type":"t","skip":{"deep":[1,{"x":[]}]},"item":{"skip":1},"n":[],"type":"u"})", options);
  ASSERT_TRUE(read);
  EXPECT_EQ(pj::compact(*read), R"({"type":"u","item":{"skip":1}})");
  // Dropped members are still checked, and still count towards the nesting bound.
  EXPECT_FALSE(pj::read_text(R"({"skip":[1,}],"type":"t"})", options));
  EXPECT_TRUE(pj::read_text(R"({"skip":[[[[1]]]]})", {.max_depth = 4, .only_members = wanted}).error().too_deep);
  EXPECT_EQ(pj::compact(*pj::read_text("[1,{\"a\":2}]", options)), "[1,{\"a\":2}]");
}

}  // namespace
