/*
 * Checks the npub and nsec text codec and the Spark payout check against fixed examples and
 * against texts that must be refused. Small helpers turn hex constants into bytes, and the tests
 * compare decoded bytes, whole texts or error kinds. Where a refused text needs a correct bech32
 * checksum it comes from the library's own encoder, and where it needs the bech32m one it comes
 * from a local writer. The tests share constants only, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr/domain/hex.h"
#include "nostr/nip19.h"

namespace {

using nostr::nip19::Nip19Error;
using K = Nip19Error::Kind;
namespace nip19 = nostr::nip19;

const std::string kPubHex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
const std::string kNpub = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
const std::string kSecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
const std::string kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
// The order n of the secp256k1 group. Valid secrets run from 1 to n - 1, so n itself is the
// smallest value that is too large.
const std::string kCurveOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31.
const std::string kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a bad
// constant the test is marked failed but goes on.
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(nostr::domain::hex::decode_into(hex, out));
  return out;
}

nip19::Key key_of_hex(const std::string& hex) {
  nip19::Key k{};
  EXPECT_TRUE(nostr::domain::hex::decode_into(hex, k));
  return k;
}

// A bech32m text, which the encoder never writes: for the bech32m decoding paths.
std::string encode_m(const std::string& prefix, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> values;
  std::uint32_t acc = 0;
  // At most 4 bits wait between bytes, so older bits that shift out of the 32-bit accumulator have
  // already been written.
  int bits = 0;
  for (auto b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back((acc >> bits) & 31);
    }
  }
  // Leftover bits move to the top of a last word, with zeros below. 32 bytes are 256 bits: 51
  // words and 1 bit over, so 52 words.
  if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
  const std::size_t n = values.size();
  // The checksum is computed with six zero words in its own place, which are then overwritten,
  // highest five bits first (shifts 25, 20, down to 0).
  values.insert(values.end(), 6, 0);
  const std::uint32_t sum = nip19::polymod(nip19::expand_prefix(prefix), values) ^ nip19::bech32m_constant;
  for (int i = 0; i < 6; ++i) values[n + i] = (sum >> (25 - 5 * i)) & 31;
  std::string out = prefix + "1";
  for (auto v : values) out.push_back(kAlphabet[v]);
  return out;
}

std::string upper_cased(std::string s) {
  // The cast matters: toupper on a negative char is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Nip19, KeysRoundTripAndMatchPublishedExamples) {
  EXPECT_EQ(nip19::encode_npub(key_of_hex(kPubHex)), kNpub);
  auto pub = nip19::decode_npub(kNpub);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, key_of_hex(kPubHex));
  auto upper_pub = nip19::decode_npub(upper_cased(kNpub));
  ASSERT_TRUE(upper_pub.has_value());
  EXPECT_EQ(*upper_pub, *pub);

  auto sec = nip19::decode_nsec(kNsec);
  ASSERT_TRUE(sec.has_value());
  EXPECT_EQ(*sec, key_of_hex(kSecHex));
  EXPECT_EQ(*nip19::encode_within("nsec", key_of_hex(kSecHex), nip19::length_limit), kNsec);

  // Neither encode_npub nor decode_key asks whether the bytes are a real key: 32 bytes of 0xff
  // pass here, while decode_npub refuses them in the next test.
  for (std::uint8_t fill : {0x00, 0x7f, 0xff}) {
    nip19::Key k;
    k.fill(fill);
    const std::string text = nip19::encode_npub(k);
    // 4 prefix characters, the separator, 52 data words and 6 checksum words make 63.
    EXPECT_EQ(text.size(), 63u);
    EXPECT_TRUE(text.starts_with("npub1"));
    EXPECT_EQ(nip19::decode_key(text, "npub").value(), k);
  }
}

TEST(Nip19, RefusalsInTheirOrder) {
  std::string mixed = kNpub;
  mixed[0] = 'N';
  std::string bad_char = kNpub;
  // 'b' is not in the alphabet, and index 20 lies in the data part, after the separator at index
  // 4.
  bad_char[20] = 'b';
  std::string bad_sum = kNpub;
  // Picks a different letter that is still in the alphabet, so the checksum is what fails.
  bad_sum.back() = bad_sum.back() == 'q' ? 'p' : 'q';
  // From here the texts carry a correct checksum, so the refusal must come from a later step: data
  // length, key validity or prefix.
  const auto thirty_three = *nip19::encode_within("npub", std::vector<std::uint8_t>(33, 1), 90);
  const auto zero_secret = *nip19::encode_within("nsec", std::vector<std::uint8_t>(32, 0), 90);
  const auto order_secret = *nip19::encode_within("nsec", bytes_of_hex(kCurveOrderHex), 90);
  // As an x coordinate this is larger than the field prime, so no curve point has it.
  const auto off_curve = *nip19::encode_within("npub", std::vector<std::uint8_t>(32, 0xff), 90);
  const auto long_prefix = *nip19::encode_within("npubx", std::vector<std::uint8_t>(32, 1), 90);
  struct Case {
    std::string text;
    K kind;
  };
  // Several rows pin which check wins. 91 letters without a separator report the length, as does
  // kNpub with 28 more characters (63 + 28 = 91). "npub1qqqqq" has five characters after the
  // separator, too few for the checksum. The bech32m text is well formed but fails because npub
  // needs the bech32 constant.
  const std::vector<Case> cases = {
      {std::string(91, 'q'), K::InvalidLength},
      {kNpub + std::string(28, 'q'), K::InvalidLength},
      {"npub1\xc3\xa9qqqqqq", K::InvalidLength},
      {mixed, K::MixedCase},
      {"npub1", K::InvalidLength},
      {"npub1qqqqq", K::InvalidLength},
      {"1qqqqqq", K::MissingSeparator},
      {"npubqqqqqqqq", K::MissingSeparator},
      {"np ub1qqqqqq", K::InvalidLength},
      {bad_char, K::InvalidCharacter},
      {"npub1qqqqqi", K::InvalidCharacter},
      {"npub1qqqqqo", K::InvalidCharacter},
      {bad_sum, K::InvalidChecksum},
      {encode_m("npub", std::vector<std::uint8_t>(32, 1)), K::InvalidChecksum},
      {thirty_three, K::InvalidLength},
      {off_curve, K::InvalidKey},
      {kNsec, K::WrongPrefix},
      {long_prefix, K::WrongPrefix},
  };
  for (const auto& c : cases) {
    auto r = nip19::decode_npub(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().debug();
  }
  auto wrong = nip19::decode_npub(kNsec);
  EXPECT_EQ(wrong.error().message(), "expected a npub value, received nsec");
  EXPECT_EQ(wrong.error().debug(), R"(WrongPrefix { expected: "npub", actual: "nsec" })");
  // Zero and n are the values just outside the valid range at either end.
  EXPECT_EQ(nip19::decode_nsec(zero_secret).error().kind, K::InvalidKey);
  EXPECT_EQ(nip19::decode_nsec(order_secret).error().message(), "decoded bytes are not a valid secp256k1 key");
}

TEST(Nip19, GeneralCodec) {
  // When encoding, a bad prefix is reported as MissingSeparator; decoding a prefix with a space
  // gives InvalidLength instead.
  EXPECT_EQ(nip19::encode_within("", {}, 90).error().kind, K::MissingSeparator);
  EXPECT_EQ(nip19::encode_within("a b", {}, 90).error().kind, K::MissingSeparator);
  EXPECT_TRUE(nip19::encode_within("NPUB", key_of_hex(kPubHex), 90).value().starts_with("npub1"));
  // Exactly the limit passes; one character fewer does not.
  EXPECT_TRUE(nip19::encode_within("npub", key_of_hex(kPubHex), 63).has_value());
  EXPECT_EQ(nip19::encode_within("npub", key_of_hex(kPubHex), 62).error().kind, K::InvalidLength);

  // A prefix may itself hold "1": the separator is the last one.
  auto text = nip19::encode_within("a1b", std::vector<std::uint8_t>{1, 2, 3}, 90);
  ASSERT_TRUE(text.has_value());
  auto back = nip19::decode_variant(*text, 90, nip19::bech32_constant);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->prefix, "a1b");
  EXPECT_EQ(back->data, (std::vector<std::uint8_t>{1, 2, 3}));

  const std::vector<std::uint8_t> padded_badly = {0, 0, 1};  // 15 bits: 7 left over
  EXPECT_EQ(nip19::from_words(padded_badly).error().kind, K::InvalidPadding);
  const std::vector<std::uint8_t> nonzero_leftover = {31, 31};  // 10 bits: 2 set left over
  EXPECT_EQ(nip19::from_words(nonzero_leftover).error().kind, K::InvalidPadding);
  // 11111 11100 gives the byte 0xff with two zero bits left over, which is accepted padding.
  const std::vector<std::uint8_t> whole = {31, 28};
  EXPECT_EQ(nip19::from_words(whole).value(), (std::vector<std::uint8_t>{0xff}));
  // High three bits of the characters, a zero, then the low five bits: 'a' is 0x61 (3 and 1), '!'
  // is 0x21 (1 and 1).
  EXPECT_EQ(nip19::expand_prefix("a!"), (std::vector<std::uint8_t>{3, 1, 0, 1, 1}));
}

TEST(Nip19, SparkPayoutAddresses) {
  // The compressed form of the generator point.
  const std::string g = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  // The second head byte, 0x21, is 33, the size of the compressed key that follows it.
  auto payload = [&](const std::string& key_hex, std::vector<std::uint8_t> head = {0x0a, 0x21}) {
    auto k = bytes_of_hex(key_hex);
    head.insert(head.end(), k.begin(), k.end());
    return head;
  };
  const std::string good = encode_m("spark", payload(g));
  EXPECT_TRUE(nip19::check_spark_payout(good));
  std::string bad_x = g;
  // Keeps the leading 02 and the length, so the x value alone is wrong.
  bad_x.replace(2, 64, std::string(64, 'f'));
  // Unlike decode_npub, this check refuses an all upper-case text. The other rows change one thing
  // at a time: the checksum variant, a key of 32 or 34 bytes, the second head byte, the x value,
  // the prefix, and a text with no separator.
  const std::vector<std::string> refused = {
      upper_cased(good),
      *nip19::encode_within("spark", payload(g), 90),
      encode_m("spark", payload(g.substr(0, 64))),
      encode_m("spark", payload(g + "00")),
      encode_m("spark", payload(g, {0x0a, 0x22})),
      encode_m("spark", payload(bad_x)),
      encode_m("sparkx", payload(g)),
      "spark",
  };
  for (const auto& text : refused) EXPECT_FALSE(nip19::check_spark_payout(text)) << text;
}

}  // namespace
