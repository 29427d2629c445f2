/*
 * Fixes the canonical JSON text and the sha256 digests taken over it, so that a change in either
 * shows as a failed comparison. A value or record is written with object keys sorted by bytes and
 * integers kept apart from floats, and digest_of hashes that text, while of_bytes hashes its input
 * as given. Text and JSON strings are checked by try_from and from_json before they become a
 * Digest. One test sets the canonical text beside the output of jcs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "route_contract/digest.h"
#include "route_contract/observation.h"
#include "test_support.h"

namespace route_contract_digest_test {

using route_contract::digest::canonical;
using route_contract::digest::Digest;
using route_contract::digest::digest_of;
using route_contract_test::Json;
using route_contract_test::json;

const std::string empty_sha = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string null_sha = "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

TEST(ContractDigest, OfBytes) {
  EXPECT_EQ(Digest::of_bytes("").text(), empty_sha);
  EXPECT_EQ(Digest::of_bytes("null").text(), null_sha);
  // The placeholder is the digest of the empty value, which is null.
  EXPECT_EQ(Digest().text(), null_sha);
  EXPECT_EQ(digest_of(nullptr).text(), null_sha);
  EXPECT_EQ(digest_of(Json(nullptr)).text(), null_sha);
  EXPECT_EQ(Digest::of_bytes("").hex(), empty_sha.substr(7));
}

TEST(ContractDigest, CheckedConversion) {
  const std::string hex64(64, 'a');
  const std::string good = "sha256:" + hex64;
  struct Case {
    std::string text;
    std::string outcome;  // "ok" or the message's first words
  };
  const std::string prefix = "digest without sha256: prefix: ";
  const std::string digits = "digest is not 64 lowercase hex digits: ";
  // The prefix is checked before the digits, so "sha25" and the empty text get the prefix message.
  // Two rows have the full 71 characters and still fail on the prefix: one has an a in place of
  // the colon, the other begins with a space. Uppercase hex is refused, so a digest has one
  // spelling.
  const std::vector<Case> cases = {
      {good, "ok"},
      {"sha256:" + std::string(64, 'f').replace(10, 10, "0123456789"), "ok"},
      {"sha256:" + std::string(63, 'a') + "A", digits},
      {"sha256:" + std::string(63, 'a'), digits},
      {"sha256:" + std::string(65, 'a'), digits},
      {good + "\n", digits},
      {"sha256:" + std::string(63, 'a') + "g", digits},
      {"sha256:", digits},
      {"SHA256:" + hex64, prefix},
      {"sha256" + std::string(65, 'a'), prefix},
      {" sha256:" + hex64.substr(1), prefix},
      {"sha25", prefix},
      {"", prefix},
  };
  for (const auto& c : cases) {
    auto d = Digest::try_from(c.text);
    if (c.outcome == "ok") {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->text(), c.text);
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error(), c.outcome + c.text);
    }
  }
}

TEST(ContractDigest, JsonForm) {
  const std::string good = "sha256:" + std::string(64, '0');
  auto read = Digest::from_json(Json(good));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_json(), Json(good));
  // A JSON value of the wrong type is refused as such; a string goes on to the digest text check
  // and gets its message.
  EXPECT_EQ(Digest::from_json(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(Digest::from_json(Json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(Digest::from_json(Json("sha256:x")).error(), "digest is not 64 lowercase hex digits: sha256:x");
}

TEST(CanonicalText, ObjectsSortByKeyBytesAtEveryLevel) {
  Json inserted = Json::object();
  inserted["b"] = 1;
  inserted["a"] = Json::array({true, nullptr});
  EXPECT_EQ(canonical(inserted), R"({"a":[true,null],"b":1})");
  Json other = Json::object();
  other["a"] = Json::array({true, nullptr});
  other["b"] = 1;
  EXPECT_EQ(canonical(other), canonical(inserted));
  // Pins the hash as well: a change to the canonical bytes no longer matches this literal.
  EXPECT_EQ(digest_of(inserted).text(), "sha256:51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d");

  // A is 0x41, a is 0x61 and é starts with 0xC3, so the capital comes first and é last; a precedes
  // aa because a prefix sorts lower.
  EXPECT_EQ(canonical(json(R"({"b":1,"aa":2,"a":3,"A":4,"z":5,"é":6})")), R"({"A":4,"a":3,"aa":2,"b":1,"z":5,"é":6})");
  EXPECT_EQ(canonical(json(R"([{"y":{"d":1,"c":[{"f":0,"e":0}]},"x":[]},{}])")),
            R"([{"x":[],"y":{"c":[{"e":0,"f":0}],"d":1}},{}])");
  std::string many = "{";
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  const std::string sorted = canonical(json(many));
  // Byte order is not number order: k10 and k11 follow k1, and k2 comes only after k19.
  EXPECT_EQ(sorted.substr(0, 25), R"({"k1":1,"k10":10,"k11":11)");
}

TEST(CanonicalText, Numbers) {
  struct Case {
    Json value;
    std::string text;
  };
  // Plain notation holds up to 1e15 and down to 0.00001; 1e16 and 0.000001 switch to an exponent,
  // with a plus sign when positive and no zero padding. Integers are exact at both ends of the
  // 64-bit range, and NaN, which JSON cannot hold, becomes null.
  const std::vector<Case> cases = {
      {Json(1), "1"},
      {Json(-1), "-1"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json("1.0"), "1.0"},
      {json("1e2"), "100.0"},
      {Json(0.1), "0.1"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e+16"},
      {Json(1.5e300), "1.5e+300"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(2.5e-10), "2.5e-10"},
      {Json(12.34), "12.34"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.value), c.text) << c.text;
}

TEST(CanonicalText, StringsEscapeOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(canonical(Json(std::string("a\tb\x01\x1f\"\\/\x7f\xC3\xA9\b\f\n\r", 15))),
            "\"a\\tb\\u0001\\u001f\\\"\\\\/\x7f\xC3\xA9\\b\\f\\n\\r\"");
  // Keys are written the same way.
  EXPECT_EQ(canonical(Json::object({{"\n", 1}})), "{\"\\n\":1}");
  // Bytes are copied as they are, ill-formed ones too: the digest keeps them apart.
  EXPECT_EQ(canonical(Json(std::string("\xff"))), "\"\xff\"");
  // EF BF BD is U+FFFD, the usual replacement character; a writer that substituted it for 0xFF
  // would give both strings one digest.
  EXPECT_NE(digest_of(Json(std::string("\xff"))), digest_of(Json(std::string("\xef\xbf\xbd"))));
}

// Where this canonical text and RFC 8785's part ways; the digests never use the latter.
TEST(CanonicalText, DiffersFromRfc8785) {
  namespace cj = nostr::contracts::json;
  struct Case {
    Json value;
    std::string ours;
    std::string rfc8785;
  };
  // RFC 8785 writes numbers as doubles. 18446744073709551615 is 2^64 - 1, which rounds to 2^64 and
  // prints in shortest digits as 18446744073709552000, so neighbouring large integers would share
  // one text.
  const std::vector<Case> cases = {
      // UTF-8 byte order against UTF-16 code-unit order: U+FF61 and U+1F600.
      {json("{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}"), "{\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}",
       "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}"},
      {json("1.0"), "1.0", "1"},
      {Json(1e16), "1e+16", "10000000000000000"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", "18446744073709552000"},
      {Json(0.000001), "1e-6", "0.000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.value), c.ours);
    auto rfc = cj::jcs(c.value);
    ASSERT_TRUE(rfc);
    EXPECT_EQ(*rfc, c.rfc8785);
  }
  // Non-finite numbers: a failure there, null here.
  EXPECT_FALSE(cj::jcs(Json(INFINITY)).has_value());
  EXPECT_EQ(canonical(Json(INFINITY)), "null");
}

TEST(ContractDigest, RecordsDigestTheirWrittenMembers) {
  route_contract::observation::Scope scope{"local", "t", 1, 2};
  Json copy = json(R"({"generation":2,"turn":1,"task":"t","host":"local"})");
  // copy lists its members in reverse, and sorting makes the digests match all the same.
  EXPECT_EQ(digest_of(scope), digest_of(copy));
  // A member left out is not the same as one written as null.
  Json with_null = copy;
  with_null["extra"] = nullptr;
  EXPECT_NE(digest_of(copy), digest_of(with_null));
  // A tuple's order counts.
  EXPECT_NE(digest_of(Json::array({1, 2})), digest_of(Json::array({2, 1})));
}

}  // namespace route_contract_digest_test
