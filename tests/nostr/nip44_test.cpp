/*
 * Checks NIP-44 key derivation, padding, encryption and decryption, first against a JSON file of
 * test vectors and then against hand-made cases at the size limits and in damaged payloads. The
 * vector tests read one parsed copy of the file; the others share a fixed conversation key and
 * nonce, which make payloads repeatable. For contents that encrypt would not produce, a helper
 * assembles a payload from the primitives with a matching MAC, so that decrypt reaches its later
 * checks. The last tests pin the text checks and the primitives on their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/nip44.h"
#include "nostr/nip44/primitives.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "support/paths.h"

namespace {

namespace nip44 = nostr::nip44;
namespace p = nostr::nip44::primitives;
using Json = nlohmann::ordered_json;

std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(nostr::domain::hex::decode_into(hex, out)) << hex;
  return out;
}

nip44::Key32 key32_of_hex(const std::string& hex) {
  nip44::Key32 k{};
  EXPECT_TRUE(nostr::domain::hex::decode_into(hex, k)) << hex;
  return k;
}

std::string hex(std::span<const std::uint8_t> b) { return platform::hex::encode_lower(b); }

// Gets the public key as hex from the signer type, so that vectors holding two secrets can be used
// from both sides. On a bad secret it records a failure and returns an empty string instead of
// reading an empty result.
std::string public_of(const std::string& secret_hex) {
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(secret_hex);
  EXPECT_TRUE(signer.has_value());
  return signer ? signer->pubkey() : "";
}

const Json& vectors() {
  // The static local is parsed on the first call and kept for the whole run, so the returned
  // reference stays valid. If the file cannot be read, parse throws and the calling test fails.
  static const Json v = [] {
    std::ifstream in(std::string(test_support::source_dir) + "/tests/nostr/vectors/nip44.vectors.json");
    return Json::parse(in)["v2"];
  }();
  return v;
}

const nip44::Key32 kConversationKey = key32_of_hex("c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d");
const nip44::Key32 kNonce = key32_of_hex("0000000000000000000000000000000000000000000000000000000000000001");

// A payload built by hand around any padded plaintext, with a correct MAC: for the
// refusals that only a dishonest sender could produce.
std::string forge(const p::Bytes& padded, std::uint8_t version = 2) {
  // The expanded bytes are used in three slices: 0 to 31 are the cipher key, 32 to 43 the cipher
  // nonce and 44 to 75 the MAC key.
  const auto keys = p::hkdf_expand(kConversationKey, kNonce);
  // The cipher works in place, so it gets a copy.
  p::Bytes body(padded);
  p::chacha20_xor(std::span(keys).first<32>(), std::span(keys).subspan<32, 12>(), body);
  p::Bytes payload = {version};
  payload.insert(payload.end(), kNonce.begin(), kNonce.end());
  payload.insert(payload.end(), body.begin(), body.end());
  // The MAC covers the nonce and ciphertext but not the version byte, hence the + 1 and - 1. A
  // forged version therefore still has a correct MAC.
  const auto mac = p::hmac_sha256(std::span(keys).subspan<44, 32>(),
                                  std::span<const std::uint8_t>(payload.data() + 1, payload.size() - 1));
  payload.insert(payload.end(), mac.begin(), mac.end());
  return p::base64_encode(payload);
}

TEST(Nip44Vectors, ConversationKeys) {
  for (const auto& v : vectors()["valid"]["get_conversation_key"]) {
    auto k = nip44::conversation_key(key32_of_hex(v["sec1"]), key32_of_hex(v["pub2"]));
    ASSERT_TRUE(k.has_value()) << v.dump();
    EXPECT_EQ(hex(*k), v["conversation_key"].get<std::string>());
  }
  for (const auto& v : vectors()["invalid"]["get_conversation_key"]) {
    // key32_of_hex expects these values to be well-formed hex of the right size, so the refusal
    // has to come from conversation_key itself.
    EXPECT_FALSE(nip44::conversation_key(key32_of_hex(v["sec1"]), key32_of_hex(v["pub2"])).has_value()) << v["note"];
  }
}

TEST(Nip44Vectors, MessageKeysAndPaddedLengths) {
  const auto& mk = vectors()["valid"]["get_message_keys"];
  const auto conversation = key32_of_hex(mk["conversation_key"]);
  for (const auto& v : mk["keys"]) {
    // One conversation key serves the whole list; the nonce is what changes the derived keys. The
    // slices are the same ones that forge uses.
    const auto keys = p::hkdf_expand(conversation, hex_bytes(v["nonce"]));
    EXPECT_EQ(hex(std::span(keys).first(32)), v["chacha_key"].get<std::string>());
    EXPECT_EQ(hex(std::span(keys).subspan(32, 12)), v["chacha_nonce"].get<std::string>());
    EXPECT_EQ(hex(std::span(keys).subspan(44, 32)), v["hmac_key"].get<std::string>());
  }
  for (const auto& v : vectors()["valid"]["calc_padded_len"]) {
    EXPECT_EQ(p::padded_length(v[0].get<std::size_t>()), v[1].get<std::size_t>());
  }
  // Lengths round up in steps that grow with the size. For 65,537 the next power of two is 131,072
  // and the step is an eighth of it, 16,384; five steps give 81,920. Likewise 257 goes up in steps
  // of 64 to 320.
  const std::vector<std::pair<std::size_t, std::size_t>> extended = {
      {65'535, 65'536}, {65'537, 81'920}, {131'073, 163'840}, {262'144, 262'144}, {1'000, 1'024}, {257, 320}};
  for (const auto& [n, padded] : extended) EXPECT_EQ(p::padded_length(n), padded) << n;
}

TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt"]) {
    const std::string sec1 = v["sec1"], sec2 = v["sec2"];
    auto k = nip44::conversation_key(key32_of_hex(sec1), key32_of_hex(public_of(sec2)));
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(hex(*k), v["conversation_key"].get<std::string>());
    // Either side must reach the same key from its own secret and the other's public key, or the
    // receiver could not decrypt.
    auto mirrored = nip44::conversation_key(key32_of_hex(sec2), key32_of_hex(public_of(sec1)));
    EXPECT_EQ(mirrored, k);
    // With the nonce given, encryption is deterministic, so the whole payload can be compared.
    auto payload = nip44::encrypt(v["plaintext"].get<std::string>(), *k, key32_of_hex(v["nonce"]));
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_EQ(*payload, v["payload"].get<std::string>());
    // Decrypts the payload from the file, not the one just made, so an error shared by encrypt and
    // decrypt would still show.
    auto plain = nip44::decrypt(v["payload"].get<std::string>(), *k);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, v["plaintext"].get<std::string>());
  }
}

TEST(Nip44Vectors, LongMessages) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    std::string plaintext;
    // The file holds a pattern, a repeat count and SHA-256 hashes in place of the long texts, so
    // the rebuilt plaintext is checked by its hash first.
    for (int i = 0; i < v["repeat"].get<int>(); ++i) plaintext += v["pattern"].get<std::string>();
    EXPECT_EQ(hex(platform::sha256(plaintext)), v["plaintext_sha256"].get<std::string>());
    const auto k = key32_of_hex(v["conversation_key"]);
    auto payload = nip44::encrypt(plaintext, k, key32_of_hex(v["nonce"]));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(hex(platform::sha256(*payload)), v["payload_sha256"].get<std::string>());
    EXPECT_EQ(nip44::decrypt(*payload, k).value(), plaintext);
  }
}

TEST(Nip44Vectors, InvalidDecryptionsAndLengths) {
  for (const auto& v : vectors()["invalid"]["decrypt"]) {
    EXPECT_FALSE(nip44::decrypt(v["payload"].get<std::string>(), key32_of_hex(v["conversation_key"])).has_value())
        << v["note"];
  }
  // This system takes plaintexts of up to 262,144 bytes: only 0 and 10,000,000 stay invalid.
  for (const auto& n : vectors()["invalid"]["encrypt_msg_lengths"]) {
    const std::string plaintext(n.get<std::size_t>(), 'a');
    auto payload = nip44::encrypt(plaintext, kConversationKey, kNonce);
    // The expected result follows the library's own limit, not the section the length is listed
    // in: a length from 1 to 262,144 must encrypt and decrypt back.
    if (plaintext.empty() || plaintext.size() > p::max_plaintext) {
      ASSERT_FALSE(payload.has_value());
      EXPECT_EQ(payload.error(), "NIP-44 plaintext must contain 1 to 262144 bytes");
    } else {
      ASSERT_TRUE(payload.has_value()) << plaintext.size();
      EXPECT_EQ(nip44::decrypt(*payload, kConversationKey).value(), plaintext);
    }
  }
}

TEST(Nip44, SizesAtTheBounds) {
  // Plaintext bytes, padded bytes with the length prefix, and base64 characters.
  struct Case {
    std::size_t plaintext, padded, text;
  };
  // The payload adds 65 bytes to the padded text: version 1, nonce 32, MAC 32. One byte pads to
  // 32, plus a 2-byte length is 34; 34 + 65 = 99 bytes, or 132 characters. From 65,536 on the
  // length no longer fits in two bytes and the prefix takes six, so 65,535 and 65,536 both pad to
  // 65,536 but differ by 4 in total.
  const std::vector<Case> cases = {
      {1, 34, 132},
      {32, 34, 132},
      {33, 66, 176},
      {65'535, 65'538, 87'472},
      {65'536, 65'542, 87'476},
      {262'144, 262'150, 349'620},
  };
  for (const auto& c : cases) {
    const std::string plaintext(c.plaintext, 'x');
    EXPECT_EQ(p::pad(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()))->size(),
              c.padded);
    auto payload = nip44::encrypt(plaintext, kConversationKey, kNonce);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->size(), c.text) << c.plaintext;
    EXPECT_EQ(nip44::encrypt(plaintext, kConversationKey, kNonce), payload);
    EXPECT_EQ(nip44::decrypt(*payload, kConversationKey).value(), plaintext);
  }
  EXPECT_EQ(nip44::encrypt(std::string(262'145, 'x'), kConversationKey, kNonce).error(),
            "NIP-44 plaintext must contain 1 to 262144 bytes");
  // The random-nonce form gives a fresh payload every time that still decrypts.
  auto a = nip44::encrypt("secret", kConversationKey), b = nip44::encrypt("secret", kConversationKey);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(nip44::decrypt(*a, kConversationKey).value(), "secret");
}

TEST(Nip44, DecryptRefusesForgedContents) {
  // Builds a zero-filled block with the given bytes at its front. A nonzero fill_at puts a 1
  // there; 0 means no such byte, as index 0 belongs to the length prefix.
  auto padded_with = [](std::vector<std::uint8_t> prefix, std::size_t total, std::size_t fill_at = 0) {
    p::Bytes b(total, 0);
    std::copy(prefix.begin(), prefix.end(), b.begin());
    if (fill_at > 0) b[fill_at] = 1;
    return b;
  };
  // In order: 65,535 written in the six-byte form although it fits in two bytes; 0x00040001, which
  // is 262,145 and one over the limit; length 5 with a 1 at byte 20, past the text in bytes 2 to
  // 6; length 5 in 66 bytes where 34 is the right size; and a one-byte text, 0xff, which cannot
  // occur in UTF-8.
  const std::vector<std::pair<p::Bytes, std::string>> cases = {
      {padded_with({0, 0, 0, 0, 0xff, 0xff}, 6 + 65'536), "NIP-44 extended padding length is noncanonical"},
      {padded_with({0, 0, 0, 4, 0, 1}, 6 + 262'144), "NIP-44 plaintext length is outside the client bound"},
      {padded_with({0, 5}, 34, 20), "NIP-44 padding is not zero-filled"},
      {padded_with({0, 5}, 66), "NIP-44 padding length is invalid"},
      {padded_with({0, 1, 0xff}, 34), "NIP-44 plaintext is not valid UTF-8"},
  };
  for (const auto& [padded, message] : cases) {
    // The MAC is correct, so each message must come from the check on the decrypted contents.
    auto r = nip44::decrypt(forge(padded), kConversationKey);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error(), message);
  }
  // The contents are a valid padded "a", which leaves the version as the reason for refusal.
  EXPECT_EQ(nip44::decrypt(forge(padded_with({0, 1, 'a'}, 34), 1), kConversationKey).error(),
            "NIP-44 version 1 is unsupported");

  // Any changed byte of nonce, ciphertext or MAC fails the MAC.
  const std::string good = *nip44::encrypt("hello", kConversationKey, kNonce);
  auto decoded = *p::base64_decode(good);
  // "hello" gives 99 bytes: version at 0, nonce in 1 to 32, ciphertext in 33 to 66, MAC in 67 to
  // 98. The three positions fall in the last three parts; byte 0 is left out because the MAC does
  // not cover it.
  for (std::size_t at : {std::size_t{1}, std::size_t{40}, decoded.size() - 1}) {
    // A fresh copy each round keeps one change from carrying into the next.
    auto changed = decoded;
    changed[at] ^= 0x01;
    EXPECT_EQ(nip44::decrypt(p::base64_encode(changed), kConversationKey).error(), "NIP-44 payload MAC is invalid")
        << at;
  }
  nip44::Key32 other = kConversationKey;
  // The MAC key is derived from the conversation key, so a wrong key gives the same error as a
  // changed payload.
  other[0] ^= 1;
  EXPECT_EQ(nip44::decrypt(good, other).error(), "NIP-44 payload MAC is invalid");
}

TEST(Nip44, TextChecksBeforeDecoding) {
  const std::string valid = *nip44::encrypt("hello", kConversationKey, kNonce);  // 132 characters
  std::string early_pad = valid;
  early_pad[3] = '=';
  // The shape field is the error expected from payload_shape, empty when it accepts the text;
  // decrypt is the error expected from the full call.
  struct Case {
    std::string text, shape, decrypt;
  };
  const std::string size = "NIP-44 payload size is outside the client bound";
  // payload_shape accepts some texts that decrypt refuses, and the two can word a refusal
  // differently: 133 characters is a size error to one and a base64 length error to the other, as
  // 133 is not a multiple of 4. 128 and 349,624 lie one group of four outside the bounds of 132
  // and 349,620. In "QR==" the R leaves nonzero unused bits. 130 letters and "==" decode to 97
  // bytes, short of the minimum 99.
  const std::vector<Case> cases = {
      {"", size, size},
      {"#", "NIP-44 payload encoding is unsupported", "NIP-44 payload encoding is unsupported"},
      {std::string(133, 'A'), size, "NIP-44 payload base64 length is invalid"},
      {std::string(128, 'A'), size, size},
      {std::string(349'624, 'A'), size, size},
      {std::string(131, 'A') + "!", "NIP-44 payload is not base64", "NIP-44 payload is not canonical base64"},
      {early_pad, "", "NIP-44 payload base64 padding is invalid"},
      {std::string(128, 'A') + "QR==", "", "NIP-44 payload base64 padding is invalid"},
      {"=" + std::string(131, 'A'), "", "NIP-44 payload is not canonical base64"},
      {std::string(130, 'A') + "==", "", "NIP-44 decoded payload is too short"},
  };
  for (const auto& c : cases) {
    auto shape = nip44::payload_shape(c.text);
    EXPECT_EQ(shape.has_value() ? "" : shape.error(), c.shape) << c.text.substr(0, 8);
    auto r = nip44::decrypt(c.text, kConversationKey);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.decrypt) << c.text.substr(0, 8);
  }
}

TEST(Nip44Primitives, Base64UnpadAndChaCha) {
  // The decoder itself accepts empty text; refusing an empty payload is left to the size checks
  // tested above.
  EXPECT_EQ(p::base64_decode("").value(), p::Bytes{});
  EXPECT_EQ(p::base64_encode(p::Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(p::base64_decode("Zm9vYg==").value(), (p::Bytes{'f', 'o', 'o', 'b'}));
  // 'g' is 100000 in bits and 'h' is 100001. The last four bits are unused here and must be zero,
  // otherwise two texts would decode to the same bytes. "Zm9=" fails in the same way, as '9' is
  // 111101 and its last two bits are unused.
  EXPECT_EQ(p::base64_decode("Zm9vYh==").error(), "NIP-44 payload base64 padding is invalid");
  EXPECT_EQ(p::base64_decode("Zm9=").error(), "NIP-44 payload base64 padding is invalid");
  EXPECT_EQ(p::base64_decode("Zm=v").error(), "NIP-44 payload base64 padding is invalid");
  // An '=' in the second place of a group gets a different message from one in the third.
  EXPECT_EQ(p::base64_decode("Z=9v").error(), "NIP-44 payload is not canonical base64");

  EXPECT_EQ(p::unpad(p::Bytes{}).error(), "NIP-44 padding is truncated");
  EXPECT_EQ(p::unpad(p::Bytes{0}).error(), "NIP-44 padding is truncated");
  // Two leading zero bytes announce the six-byte length form, and five bytes are too few for it.
  // The marker cannot clash with a real length, since pad refuses an empty plaintext, as the next
  // line checks.
  EXPECT_EQ(p::unpad(p::Bytes{0, 0, 0, 0, 1}).error(), "NIP-44 extended padding is truncated");
  EXPECT_EQ(p::pad(p::Bytes{}).error(), "NIP-44 plaintext length is outside the client bound");

  // RFC 8439 section 2.4.2: the key stream starting at block counter 1 is the
  // stream from counter 0 with its first 64 bytes dropped.
  const auto k = key32_of_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto n = hex_bytes("000000000000004a00000000");
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // These 64 zero bytes use up block 0, so the text starts at block 1.
  p::Bytes buffer(64, 0);
  buffer.insert(buffer.end(), sunscreen.begin(), sunscreen.end());
  p::chacha20_xor(k, std::span<const std::uint8_t, 12>(n.data(), 12), buffer);
  EXPECT_EQ(hex(std::span(buffer).subspan(64, 16)), "6e2e359a2568f98041ba0728dd0d6981");
  // An empty buffer must be accepted and stay empty.
  p::Bytes empty;
  p::chacha20_xor(k, std::span<const std::uint8_t, 12>(n.data(), 12), empty);
  EXPECT_TRUE(empty.empty());

  // RFC 4231 test case 2.
  const std::string jefe = "Jefe", what = "what do ya want for nothing?";
  // The key here has four bytes, where forge passes 32: hmac_sha256 must also handle a key shorter
  // than that.
  EXPECT_EQ(hex(p::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(jefe.data()), jefe.size()),
                               std::span(reinterpret_cast<const std::uint8_t*>(what.data()), what.size()))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
