/*
 * Pins down the bytes that the canonical JSON writer must produce, since a digest is taken over
 * those bytes and one changed character changes it. Values are built directly or read by
 * parse_strict, written by jcs or write_jcs, and compared with literal text. Number form, key
 * order and string escapes are covered on their own before the digest test relies on them
 * together. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "nostr/contracts/json.h"

namespace {

namespace cj = nostr::contracts::json;
using cj::Value;

// A failed write falls back to the empty string, so the caller's comparison fails too and the test
// goes on to its next row.
std::string canon(const Value& v) {
  auto r = cj::jcs(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

std::string canon_text(std::string_view text) {
  auto v = cj::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return canon(*v);
}

TEST(CanonicalJson, NumbersUseTheEcmascriptForm) {
  struct Case {
    Value value;
    std::string text;
  };
  // Both ends of plain notation are covered: 1e20 is written out and 1e21 is not, 0.000001 is and
  // 1e-7 is not. Integers pass through double as well: 9007199254740993 is 2^53 + 1, which no
  // double can hold, so it comes out as 9007199254740992.
  const std::vector<Case> cases = {
      {Value(std::uint64_t{100}), "100"},
      {Value(std::int64_t{100}), "100"},
      {Value(100.0), "100"},
      {Value(-0.0), "0"},
      {Value(0.0), "0"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(0.5), "0.5"},
      {Value(-1.5), "-1.5"},
      {Value(123456789.125), "123456789.125"},
      {Value(1.2345e-10), "1.2345e-10"},
      {Value(-1.5e300), "-1.5e+300"},
      {Value(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(std::uint64_t{9007199254740993ULL}), "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.value), c.text) << c.text;
  // Number notation does not change the bytes.
  EXPECT_EQ(canon_text("[1.0,1e2,100,-0]"), "[1,100,100,0]");
}

TEST(CanonicalJson, NonFiniteFailsAnywhere) {
  Value deep = Value::object();
  // Puts the NaN inside an object inside an array, so a check of the top-level value alone would
  // miss it. nlohmann's own dump would write null here.
  deep["a"] = Value::array({1, Value::object({{"b", std::nan("")}})});
  for (const Value& v : {Value(std::numeric_limits<double>::infinity()), deep,
                         Value::array({-std::numeric_limits<double>::infinity()})}) {
    auto r = cj::jcs(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "malformed: non-finite number");
    EXPECT_FALSE(cj::digest_value(v));
  }
}

TEST(CanonicalJson, ObjectsSortByUtf16Units) {
  EXPECT_EQ(canon_text("{ \"b\" : 1 ,\n \"a\" : [ 2 , { \"d\": null, \"c\": true } ] }"),
            R"({"a":[2,{"c":true,"d":null}],"b":1})");
  EXPECT_EQ(canon_text(R"({"b":1,"a":2})"), canon_text(R"({"a":2,"b":1})"));
  // U+E000 sorts after U+1F600 (whose first unit is D83D), though its code point is smaller.
  EXPECT_EQ(canon_text("{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}"), "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}");
  // RFC 8785's own sorting example.
  EXPECT_EQ(
      canon_text(
          R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One","\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis"})"),
      "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\",\"\xC3\xB6\":\"Latin Small Letter O "
      "With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\",\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\""
      ":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, Utf16Compare) {
  EXPECT_TRUE(cj::utf16_cmp("a", "aa") < 0);
  EXPECT_TRUE(cj::utf16_cmp("abc", "abc") == 0);
  EXPECT_TRUE(cj::utf16_cmp("b", "a") > 0);
  EXPECT_TRUE(cj::utf16_cmp("\xEE\x80\x80", "\xF0\x9F\x98\x80") > 0);
  EXPECT_TRUE(cj::utf16_cmp("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81") < 0);
  // The difference lies inside a multi-byte sequence after a shared lead byte.
  EXPECT_TRUE(cj::utf16_cmp("x\xE2\x82\xAC", "x\xEF\xAC\xB3") < 0);
  // U+FFFF against U+10FFFF, whose first unit is DBFF. Comparing raw bytes would give the opposite
  // answer, as EF is below F4.
  EXPECT_TRUE(cj::utf16_cmp("x\xEF\xBF\xBF", "x\xF4\x8F\xBF\xBF") > 0);
}

TEST(CanonicalJson, StringEscapes) {
  std::string out;
  // The explicit length of 14 keeps the zero byte, at which a plain literal would end. DEL, the
  // slash and the two-byte character at the end are written unescaped.
  cj::push_string(out, std::string("\t\x1f/\x7f\b\f\n\r\"\\\x0b\0\xC3\xA9", 14));
  EXPECT_EQ(out, std::string("\"\\t\\u001f/\x7f\\b\\f\\n\\r\\\"\\\\\\u000b\\u0000\xC3\xA9\"", 38));
}

TEST(CanonicalJson, DigestsAreSha256Text) {
  EXPECT_EQ(cj::digest_bytes(std::string_view()),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string d = cj::digest_bytes(std::string_view("abc"));
  EXPECT_EQ(d, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(d.size(), 71u);
  EXPECT_EQ(*cj::digest_value(Value::object()), cj::digest_bytes(std::string_view("{}")));
  EXPECT_EQ(*cj::digest_value(*cj::parse_strict(R"({"b":1.0,"a":"x"})")),
            cj::digest_bytes(std::string_view(R"({"a":"x","b":1})")));
}

TEST(CanonicalJson, WriteJcsAppendsToTheCallersBuffer) {
  std::string buffer = "prefix:";
  ASSERT_TRUE(cj::write_jcs(buffer, Value::array({1, "a"})));
  EXPECT_EQ(buffer, "prefix:[1,\"a\"]");
}

}  // namespace
