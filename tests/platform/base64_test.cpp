/*
 * Checks the base64 coder in both alphabets with fixed pairs, long round trips and tables of bad
 * texts. A decoder hands back either bytes or a Fault, so good cases compare the value and bad
 * ones the error. The standard pair of calls works with padding, the URL pair without it.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"

namespace {

namespace b64 = platform::base64;
using Fault = b64::Fault;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, EncodesTheRfcExamplesInBothAlphabets) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(b64::encode(plain), coded);
    EXPECT_EQ(text_of(b64::decode(coded).value()), plain) << coded;
  }
  // The bits of fb ff fe split into the six-bit values 62, 63, 63, 62, so these bytes use just the
  // two digits in which the alphabets differ.
  EXPECT_EQ(b64::encode(std::string_view("\xfb\xff\xfe")), "+//+");
  EXPECT_EQ(b64::encode_url(std::string_view("\xfb\xff\xfe")), "-__-");
  EXPECT_EQ(b64::encode_url(std::string_view("fo")), "Zm8");
}

TEST(Base64, LongTextsRoundTripInBothAlphabets) {
  // Every byte value in every position of a group, and each length of a last group.
  for (const std::size_t n : {765u, 766u, 767u}) {
    std::string bytes(n, '\0');
    // Since 7 is odd, each full run of 256 indexes passes through every byte value once. The
    // lengths 765, 766 and 767 leave 0, 1 and 2 bytes over for the last group.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 255);
    EXPECT_EQ(text_of(b64::decode(b64::encode(bytes)).value()), bytes) << n;
    const auto url = b64::decode_url(b64::encode_url(bytes));
    ASSERT_TRUE(url) << n;
    EXPECT_EQ(std::string(url->begin(), url->end()), bytes) << n;
  }
  std::string high, standard, url;
  for (int i = 0; i < 100; ++i) {
    high += "\xfb\xff\xfe";
    standard += "+//+";
    url += "-__-";
  }
  EXPECT_EQ(b64::encode(high), standard);
  EXPECT_EQ(b64::encode_url(high), url);
}

TEST(Base64, DecodingIsStrict) {
  // The rows also fix which fault wins. "Zm9v Zm9v" has nine characters, so its length is reported
  // and not its space. A "=" in the first two places of a group is a character fault, in the third
  // a padding fault. "Zh==" fails because "h" is 33 (100001) and its low four bits, which belong
  // to no byte, are not zero.
  const std::pair<std::string_view, Fault> cases[] = {
      {"Zm8", Fault::length},         {"Zm9v\n", Fault::length},    {"Zm9v Zm9v", Fault::length},
      {"Zm-v", Fault::character},     {"=m9v", Fault::character},   {"Z=9v", Fault::character},
      {"Zm9v-_==", Fault::character}, {"Zg==Zm9v", Fault::padding}, {"Zm=v", Fault::padding},
      {"Zh==", Fault::padding},       {"Zm9=", Fault::padding},
  };
  for (const auto& [text, fault] : cases) {
    const auto decoded = b64::decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), fault) << text;
  }
  EXPECT_EQ(b64::digit('A'), 0);
  EXPECT_EQ(b64::digit('/'), 63);
  // The padding sign gets 64, one past the last digit, which keeps it apart both from digits and
  // from the 0xff of a foreign character.
  EXPECT_EQ(b64::digit('='), 64);
  EXPECT_EQ(b64::digit('-'), 0xff);
}

TEST(Base64, UrlDecodingIsTheUnpaddedUrlAlphabet) {
  for (const std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xFB\xFF\xBF"}) {
    auto back = b64::decode_url(b64::encode_url(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
  }
  EXPECT_EQ(b64::decode_url("Zg==").error(), b64::Fault::character);  // no padding
  EXPECT_EQ(b64::decode_url("-_-+").error(), b64::Fault::character);  // no standard alphabet
  // One character left over after a full group carries six bits, too few for a byte.
  EXPECT_EQ(b64::decode_url("Zm9vY").error(), b64::Fault::length);
  EXPECT_EQ(b64::decode_url("Zh").error(), b64::Fault::padding);  // unused bits set
}

}  // namespace
