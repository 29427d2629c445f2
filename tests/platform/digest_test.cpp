/*
 * Checks the SHA-256 digest value as it is made, printed, parsed and stripped of its prefix, and
 * SHA-1 on known texts. Parsing depends on two separate choices, letter case and prefix rule, so
 * its test runs each text through all eight combinations and expects either one refusal or the
 * digest of "abc".
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/digest.h"
#include "platform/hex.h"
#include "platform/sha1.h"
#include "platform/sha256.h"

namespace {

namespace pd = platform::digest;

// The SHA-256 of no bytes and of "abc" (FIPS 180-2, appendix B.1).
constexpr std::string_view digest_test_empty_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view digest_test_abc_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Changes the letters a to f alone, so a digest keeps its value and only its case differs. It is
// not for prefixed text, where it would alter the "a" of "sha256:" as well.
std::string digest_test_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

TEST(Digest, PrintsThePrefixedTextAndTheBareDigitsInLowerCase) {
  EXPECT_EQ(pd::Sha256::of(std::string_view()).prefixed(), "sha256:" + std::string(digest_test_empty_hex));
  EXPECT_EQ(pd::Sha256::of(std::string_view()).hex(), digest_test_empty_hex);
  const std::string abc = "abc";
  // Feeds "a" and then "bc", so the digest must not depend on how the input is cut.
  const auto streamed = [&] {
    platform::Sha256 hash;
    hash.update(std::string_view(abc).substr(0, 1));
    hash.update(std::string_view(abc).substr(1));
    return pd::Sha256(hash.finish());
  }();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  for (const pd::Sha256& d : {pd::Sha256::of(abc), pd::Sha256::of(bytes), streamed}) {
    EXPECT_EQ(d.prefixed(), "sha256:" + std::string(digest_test_abc_hex));
    EXPECT_EQ(d.prefixed().size(), pd::prefixed_length);
    EXPECT_EQ(d.hex(), digest_test_abc_hex);
  }
  // The first byte matches the first two hex digits, "ba", which fixes the byte order.
  EXPECT_EQ(pd::Sha256::of(abc).bytes().front(), 0xba);
}

TEST(Digest, ParsesUnderEachCaseAndPrefixRule) {
  const std::string lower(digest_test_abc_hex);
  const std::string upper_digits = digest_test_upper(digest_test_abc_hex);
  // Both halves contain letters, so this text breaks the lower-case rule and passes only where
  // either case is allowed.
  const std::string mixed = upper_digits.substr(0, 32) + lower.substr(32);
  const std::string p = "sha256:";
  struct Row {
    std::string text;
    // The outcome under `required`, `optional`, `repeated`, `absent`, for lower
    // case; nothing means the digest of "abc".
    std::optional<pd::Refusal> lower_rules[4];
    // The same when either case is allowed.
    std::optional<pd::Refusal> either_rules[4];
  };
  constexpr auto ok = std::nullopt;
  // P means the prefix breaks the rule, D that what remains is not 64 digits of an allowed case.
  constexpr auto P = pd::Refusal::prefix;
  constexpr auto D = pd::Refusal::digits;
  // Take the row with two prefixes: `required` and `optional` remove one and find "sha256:" among
  // the digits, so D; `repeated` removes both and succeeds; `absent` sees a prefix and gives P.
  // The prefix itself is matched in lower case even when the digits may be either, so "SHA256:"
  // counts as no prefix: P under `required`, D under the others.
  const Row cases[] = {
      {p + lower, {ok, ok, ok, P}, {ok, ok, ok, P}},
      {lower, {P, ok, ok, ok}, {P, ok, ok, ok}},
      {p + upper_digits, {D, D, D, P}, {ok, ok, ok, P}},
      {upper_digits, {P, D, D, D}, {P, ok, ok, ok}},
      {p + mixed, {D, D, D, P}, {ok, ok, ok, P}},
      {p + p + lower, {D, D, ok, P}, {D, D, ok, P}},
      {p + p + p + lower, {D, D, ok, P}, {D, D, ok, P}},
      {"SHA256:" + lower, {P, D, D, D}, {P, D, D, D}},
      {"sha256" + lower, {P, D, D, D}, {P, D, D, D}},
      {"sha512:" + lower, {P, D, D, D}, {P, D, D, D}},
      {p + lower.substr(1), {D, D, D, P}, {D, D, D, P}},
      {p + lower + "0", {D, D, D, P}, {D, D, D, P}},
      {p + lower.substr(0, 63) + "g", {D, D, D, P}, {D, D, D, P}},
      {p + lower.substr(0, 63) + "G", {D, D, D, P}, {D, D, D, P}},
      {p + " " + lower.substr(1), {D, D, D, P}, {D, D, D, P}},
      {p + lower + "\n", {D, D, D, P}, {D, D, D, P}},
      {" " + p + lower, {P, D, D, D}, {P, D, D, D}},
      {p + lower.substr(0, 32) + std::string(1, '\0') + lower.substr(33), {D, D, D, P}, {D, D, D, P}},
      {p, {D, D, D, P}, {D, D, D, P}},
      {"sha25", {P, D, D, D}, {P, D, D, D}},
      {"", {P, D, D, D}, {P, D, D, D}},
  };
  // The order must match the columns of both arrays in Row, since r indexes all three.
  const pd::Prefix rules[] = {pd::Prefix::required, pd::Prefix::optional, pd::Prefix::repeated, pd::Prefix::absent};
  const pd::Sha256 abc = pd::Sha256::of(std::string_view("abc"));
  for (const auto& c : cases) {
    for (std::size_t r = 0; r < 4; ++r) {
      for (const pd::Case letters : {pd::Case::lower, pd::Case::either}) {
        const auto want = letters == pd::Case::lower ? c.lower_rules[r] : c.either_rules[r];
        const auto got = pd::Sha256::parse(c.text, letters, rules[r]);
        const std::string where = "text \"" + c.text + "\", rule " + std::to_string(r) +
                                  (letters == pd::Case::lower ? ", lower" : ", either");
        // An empty `want` stands for success, so the refusal is compared only when one is
        // expected.
        if (want) {
          ASSERT_FALSE(got.has_value()) << where;
          EXPECT_EQ(got.error(), *want) << where;
        } else {
          ASSERT_TRUE(got.has_value()) << where;
          EXPECT_EQ(*got, abc) << where;
          // Upper and mixed case input also prints in lower case, since the text is made from the
          // parsed value.
          EXPECT_EQ(got->hex(), lower) << where;
        }
      }
    }
  }
}

TEST(Digest, StripTakesOffOnePrefixOrEveryOneAndExaminesNothingElse) {
  // Unlike parse, strip refuses nothing: under `required` a text without the prefix comes back as
  // it was.
  const std::pair<std::string_view, std::string_view> once[] = {
      {"sha256:abc", "abc"}, {"sha256:sha256:x", "sha256:x"}, {"abc", "abc"},
      {"sha256:", ""},       {"SHA256:x", "SHA256:x"},        {"", ""},
  };
  for (const auto& [text, want] : once) {
    EXPECT_EQ(pd::strip(text, pd::Prefix::required), want) << text;
    EXPECT_EQ(pd::strip(text, pd::Prefix::optional), want) << text;
    EXPECT_EQ(pd::strip(text, pd::Prefix::absent), text) << text;
  }
  // The colon is part of the prefix, so "sha256:sha256" loses just its first seven characters; a
  // prefix further inside the text stays.
  const std::pair<std::string_view, std::string_view> every[] = {
      {"sha256:sha256:sha256:x", "x"}, {"sha256:", ""}, {"sha256:sha256", "sha256"}, {"x sha256:", "x sha256:"}};
  for (const auto& [text, want] : every) EXPECT_EQ(pd::strip(text, pd::Prefix::repeated), want) << text;
}

// SHA-1 of no bytes and of "abc" (FIPS 180-2, appendix A.1), for Git's object ids.
TEST(Digest, Sha1OfKnownTexts) {
  EXPECT_EQ(platform::hex::encode_lower(platform::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(platform::hex::encode_lower(platform::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
