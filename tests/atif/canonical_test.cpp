/*
 * Checks the text form that JSON values are hashed in. canonical sorts object keys and fixes how
 * numbers and strings are spelled, digest is the lower-case hex SHA-256 of that text, and compact
 * spells values alike but keeps the stored key order. Equal objects must therefore give equal
 * digests however they were built, and a change in spelling changes digests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "atif/document.h"
#include "platform/hex.h"
#include "platform/sha256.h"

namespace {

using atif::document::canonical;
using atif::document::compact;
using atif::document::digest;
using Json = nlohmann::ordered_json;

TEST(Canonical, WorkedExampleAndDigest) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, "x\ny"});
  v["c"] = 1.0;
  EXPECT_EQ(canonical(v), R"({"a":[true,null,"x\ny"],"b":1,"c":1.0})");
  EXPECT_EQ(digest(v), "f6e88b88c182ca2447c1a8f6c4ce96223ebc79c30b4382a63801f4ef7a162a01");
  // The compact form keeps the stored order and is otherwise the same text.
  EXPECT_EQ(compact(v), R"({"b":1,"a":[true,null,"x\ny"],"c":1.0})");
  EXPECT_EQ(digest(nullptr), platform::hex::encode_lower(platform::sha256(std::string_view("null"))));
}

TEST(Canonical, ScalarTexts) {
  struct Case {
    Json value;
    std::string text;
  };
  // Floats keep a ".0" so they differ from integers, and switch to exponents at 1e16 and below
  // 0.00001. Explicit string lengths fix the byte count; slash, 0x7f and non-ASCII characters stay
  // unescaped.
  const Case cases[] = {
      {1, "1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {"", R"("")"},
      {std::string("\x1f\t", 2), R"("\u001f\t")"},
      {std::string("\b\f\r\"\\/\x7f", 7), "\"\\b\\f\\r\\\"\\\\/\x7f\""},
      {"\u2028é", "\"\u2028é\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.value), c.text) << c.text;
  }
  EXPECT_NE(digest(1), digest(1.0));
}

TEST(Canonical, KeysSortByUtf8Bytes) {
  Json v = Json::object();
  v["é"] = 3;
  v["b"] = 4;
  v["ab"] = 2;
  v["a"] = 1;
  v["B"] = 0;
  EXPECT_EQ(canonical(v), R"({"B":0,"a":1,"ab":2,"b":4,"é":3})");

  // A character above U+FFFF sorts after one from U+E000 to U+FFFF, unlike UTF-16.
  Json w = Json::object();
  // In UTF-8 this key starts with F0 and the next with EF. In UTF-16 its surrogate D83D would sort
  // before FF01.
  w["\U0001F600"] = 1;
  w["\uFF01"] = 2;
  EXPECT_EQ(canonical(w), "{\"\uFF01\":2,\"\U0001F600\":1}");

  Json x = Json::object();
  x["ab"] = 2;
  x["é"] = 3;
  x["B"] = 0;
  x["b"] = 4;
  x["a"] = 1;
  EXPECT_EQ(digest(v), digest(x));
  // Only object keys are sorted; array order is part of the value.
  EXPECT_NE(digest(Json::array({1, 2})), digest(Json::array({2, 1})));
}

TEST(Canonical, IllFormedUtf8BuiltByCodeStaysValidText) {
  // The stray byte becomes U+FFFD, where nlohmann's default dump would throw.
  EXPECT_EQ(canonical(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
