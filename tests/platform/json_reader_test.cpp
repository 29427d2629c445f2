/*
 * Feeds texts to the JSON reader under various options and checks the value or the error that
 * comes back. Values are mostly compared as compact text, which shows member order and repeated
 * keys. Errors are checked by message, by byte, and by the flags that tell a text nested too
 * deeply, or one without a value, from other failures. The depth check for values already built is
 * held to the same bound as the reader.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace {

namespace pj = platform::json;

TEST(JsonReader, DuplicatesKeptOrFolded) {
  bool duplicates = false;
  // Both the repeated a and the repeated x inside the array survive, and the flag reports that
  // there were duplicates.
  auto kept = pj::read_text(R"({"a":1,"b":[{"x":1,"x":2}],"a":3})", {.keep_duplicates = true}, &duplicates);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(duplicates);
  EXPECT_EQ(pj::compact(*kept), R"({"a":1,"b":[{"x":1,"x":2}],"a":3})");
  // Folding also reaches objects inside arrays. The later value wins but sits at the place of the
  // first key, so a becomes 3 and stays in front of b.
  pj::fold_duplicates(*kept);
  EXPECT_EQ(pj::compact(*kept), R"({"a":3,"b":[{"x":2}]})");

  auto last_wins = pj::read_text(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(pj::compact(*last_wins), R"({"a":3,"b":2})");
}

TEST(JsonReader, Errors) {
  // Four levels are allowed, so the fifth bracket is refused. Its column is 5, counted from one,
  // while byte is 4, the number of brackets before it.
  auto deep = pj::read_text(std::string(10, '['), {.max_depth = 4});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().too_deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 4 levels at line 1 column 5");
  EXPECT_EQ(deep.error().byte, 4u);

  // Every refusal names the problem and its place in the reader's words; none
  // carries the JSON library's tag.
  struct Refusal {
    std::string text;
    std::size_t max_depth;
    std::string message;
  };
  // A number out of range is placed at its last character: -1e400 after one space ends at column
  // 7. In the nested case the brackets inside the string do not count; object, array, object and
  // array make four levels, and the bracket at column 16 opens the fifth.
  const Refusal refusals[] = {
      {"1e999", 512, "number out of range: '1e999' at line 1 column 5"},
      {"[1,\n -1e400 ]", 512, "number out of range: '-1e400' at line 2 column 7"},
      {"{\"a\":\n [\"[[\", {\"b\": [[1]]}]}", 4, "nesting deeper than 4 levels at line 2 column 16"},
      {std::string(600, '[') + std::string(600, ']'), 512, "nesting deeper than 512 levels at line 1 column 513"},
  };
  for (const auto& c : refusals) {
    auto r = pj::read_text(c.text, {.max_depth = c.max_depth});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos);
  }

  // The text is five characters long, and its unexpected end is reported one past them, at column
  // 6.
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
  // The lengths are given because a string built from the literal alone would stop at the first
  // NUL, and the bytes under test would be lost.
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
  // The byte is 8 here because it counts the NUL itself, which follows seven bytes of object.
  EXPECT_EQ(pj::read_text(std::string("{\"a\":1}\0", 8)).error().byte, 8u);

  // The library's tag and its "syntax error while parsing" lead-in are dropped, and the position
  // moves from the front of the message to its end.
  EXPECT_EQ(pj::syntax_message("[json.exception.parse_error.101] parse error at line 2, column 7: "
                               "syntax error while parsing value - unexpected end of input"),
            "unexpected end of input at line 2 column 7");
}

// The nesting a value would have as text, measured as the reader bounds it.
TEST(JsonReader, NestingOfValues) {
  // Wraps the number 1 in the given count of arrays, so a depth of 0 is a bare scalar.
  auto nested = [](std::size_t depth) {
    nlohmann::ordered_json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = nlohmann::ordered_json::array({std::move(v)});
    return v;
  };
  // A scalar has no nesting and fits a bound of 0, while a container counts as one level even when
  // it is empty.
  EXPECT_TRUE(pj::nesting_within(nlohmann::ordered_json("scalar"), 0));
  EXPECT_FALSE(pj::nesting_within(nlohmann::ordered_json::array(), 0));
  EXPECT_TRUE(pj::nesting_within(nlohmann::ordered_json::object(), 1));
  // The deepest path runs through the outer object, the array in a, the object in it and the empty
  // array in b, which makes four levels.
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

TEST(JsonReader, FirstValueLeavesTheRestUnread) {
  const pj::TextOptions first{.rest = pj::Rest::Unread};
  struct Case {
    const char* text;
    const char* value;  // compact, or null when reading fails
    bool no_value;
  };
  // A number stops where it can go no further, so "12abc" gives 12. The no_value flag is set for
  // empty or blank text only; a wrong word or an object cut short fails without it.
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
  // The names select top-level members only, so skip inside item stays. The repeated type takes
  // its last value, u, at its first place.
  auto read = pj::read_text(R"({"type":"t","skip":{"deep":[1,{"x":[]}]},"item":{"skip":1},"n":[],"type":"u"})",
                            options);
  ASSERT_TRUE(read);
  EXPECT_EQ(pj::compact(*read), R"({"type":"u","item":{"skip":1}})");
  // Dropped members are still checked, and still count towards the nesting bound.
  EXPECT_FALSE(pj::read_text(R"({"skip":[1,}],"type":"t"})", options));
  // The outer object and four arrays make five levels against a bound of four, although skip would
  // not be built.
  EXPECT_TRUE(pj::read_text(R"({"skip":[[[[1]]]]})", {.max_depth = 4, .only_members = wanted}).error().too_deep);
  // A top-level array is built whole, including members of its objects that are not among the
  // names.
  EXPECT_EQ(pj::compact(*pj::read_text("[1,{\"a\":2}]", options)), "[1,{\"a\":2}]");
}

TEST(JsonReader, NumbersBeyondADoubleAreRefused) {
  EXPECT_FALSE(pj::read_text("[1, 1e400]").has_value());
  EXPECT_FALSE(pj::read_text("-1e400").has_value());
  // Only numbers too large for a double are refused. 1e-400 is too small for one and still passes,
  // and 2^64, one more than a 64-bit unsigned integer can hold, becomes a float.
  const auto tiny = pj::read_text("[1e-400, 18446744073709551616]");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE((*tiny)[1].is_number_float());
}

}  // namespace

namespace {

// The general reader of JSON inside other data: no byte-order mark, 127 levels,
// the later of two equal keys, "-0" a float and every other integer exact.
TEST(JsonReader, GeneralOptions) {
  const auto options = pj::general_options();
  auto marked = pj::read_text("\xEF\xBB\xBF{}", options);
  ASSERT_FALSE(marked);
  EXPECT_NE(marked.error().message.find("leading byte order mark"), std::string::npos) << marked.error().message;
  // With default options the same mark is accepted, so the refusal comes from the general options.
  EXPECT_TRUE(pj::read_text("\xEF\xBB\xBF{}").has_value());
  auto unread = options;
  unread.rest = pj::Rest::Unread;
  std::size_t end = 0;
  // The mark is refused as well when the text after the value may stay unread.
  EXPECT_FALSE(pj::read_text("\xEF\xBB\xBF{} x", unread, nullptr, &end).has_value());
  EXPECT_TRUE(pj::read_text(" \t\r\n{}\n", options).has_value());

  EXPECT_TRUE(pj::read_text(std::string(127, '[') + std::string(127, ']'), options).has_value());
  EXPECT_TRUE(pj::read_text(std::string(128, '[') + std::string(128, ']'), options).error().too_deep);

  auto folded = pj::read_text(R"({"a":1,"b":2,"a":3})", options);
  ASSERT_TRUE(folded);
  EXPECT_EQ(pj::compact(*folded), R"({"a":3,"b":2})");

  struct Number {
    const char* text;
    bool is_unsigned, is_signed, is_float;
  };
  // The two long integers are the largest unsigned and the smallest signed 64-bit values, the
  // edges at which an integer is still kept exactly.
  const Number numbers[] = {
      {"0", true, false, false},
      {"-0", false, false, true},
      {"-0.0", false, false, true},
      {"-1", false, true, false},
      {"18446744073709551615", true, false, false},
      {"-9223372036854775808", false, true, false},
      {"1.0", false, false, true},
  };
  for (const auto& n : numbers) {
    auto v = pj::read_text(n.text, options);
    ASSERT_TRUE(v) << n.text;
    EXPECT_EQ(v->is_number_unsigned(), n.is_unsigned) << n.text;
    // The library's is_number_integer() is also true for unsigned numbers, so these are taken out
    // to find the signed ones.
    EXPECT_EQ(v->is_number_integer() && !v->is_number_unsigned(), n.is_signed) << n.text;
    EXPECT_EQ(v->is_number_float(), n.is_float) << n.text;
  }
  // The sign of zero survives only in a float; an integer zero has none.
  EXPECT_TRUE(std::signbit(pj::read_text("-0", options)->get<double>()));
  EXPECT_TRUE(pj::read_text("-0")->is_number_integer());  // the default reader keeps the integer
}

}  // namespace
