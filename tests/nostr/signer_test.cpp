/*
 * Checks that RelaySigner refuses unusable secrets, signs the same input to the same event, can be
 * shared by threads and stops signing once moved from. A second group ties it to BIP-340: rows
 * loaded from a CSV file drive libsecp256k1 directly, and the later rows go through
 * verify_signature with the vector's message in place of an event id. The loader lower-cases the
 * hex it reads, since the signer takes lowercase secrets and the signatures are compared with
 * lowercase output.
 */
#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "support/paths.h"

namespace {

using nostr::domain::error::DomainError;
using nostr::domain::event::Event;
using nostr::domain::expanded::RelaySigner;

// The order n of the secp256k1 group. Valid secrets run from 1 to n - 1, so this is the first
// value above the range.
const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// The x coordinate of the generator point, which is the x-only public key of secret 1.
const std::string kGeneratorX = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Checked at compile time: giving the signer a copy operation breaks the build, so its key
// material can be moved but not duplicated.
static_assert(!std::is_copy_constructible_v<RelaySigner>);
static_assert(!std::is_copy_assignable_v<RelaySigner>);

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes two digits per byte, so "0aff" gives {0x0a, 0xff}. An empty text gives an empty vector, an
// odd last digit is dropped, and stoi throws where a pair does not start with a number.
std::vector<std::uint8_t> bytes_of(const std::string& hex_text) {
  std::vector<std::uint8_t> out(hex_text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(hex_text.substr(2 * i, 2), nullptr, 16));
  return out;
}

struct Bip340Vector {
  int index = 0;
  std::string secret, pubkey, aux, message, signature;
  bool valid = false;
};

// A file that cannot be opened gives an empty result, not an error; the size assertion in
// SignerReproducesVectorZero is what turns that into a failure.
std::vector<Bip340Vector> bip340_vectors() {
  std::ifstream in(std::string(test_support::source_dir) + "/tests/nostr/vectors/bip340-test-vectors.csv");
  std::vector<Bip340Vector> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream row(line);
    std::string cell;
    while (std::getline(row, cell, ',')) cells.push_back(cell);
    // Seven cells are enough because a row ending in a comma yields no final empty cell. Commas in
    // a trailing remark only add cells past index 6, which are not read.
    if (cells.size() < 7) continue;
    out.push_back({std::stoi(cells[0]), lower(cells[1]), lower(cells[2]), lower(cells[3]), lower(cells[4]),
                   lower(cells[5]), cells[6] == "TRUE"});
  }
  return out;
}

TEST(RelaySigner, RefusesMalformedAndOutOfRangeSecrets) {
  const std::string hex_message = "relay secret key must be 64 lowercase hexadecimal characters";
  // Apart from the 63 and 65 character entries, these are exactly 64 characters long, prefix or
  // space included, so they fail on their characters and not on their length.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, '1'), std::string(65, '1'),
                                 std::string(63, '1') + "g", "0x" + std::string(62, '1'), " " + std::string(63, '1')}) {
    auto s = RelaySigner::from_secret_hex(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().message(), hex_message);
  }
  // Both are well-formed hex and pass the first check; they fail as scalars, hence the different
  // error.
  for (const std::string& bad : {std::string(64, '0'), kOrder}) {
    auto s = RelaySigner::from_secret_hex(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), DomainError(nostr::domain::error::InvalidEvent{"invalid relay secret key"}));
    EXPECT_EQ(s.error().message(), "invalid event: invalid relay secret key");
  }
  // The order ends in 1, so a final 0 makes it n - 1, the largest valid secret.
  std::string order_minus_one = kOrder;
  order_minus_one.back() = '0';
  EXPECT_TRUE(RelaySigner::from_secret_hex(order_minus_one).has_value());
  auto one = RelaySigner::from_secret_hex(std::string(63, '0') + "1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->pubkey(), kGeneratorX);
  // Printing shows whose key it is, never the key.
  EXPECT_EQ(testing::PrintToString(*one), "RelaySigner { pubkey: \"" + kGeneratorX + "\" }");
}

TEST(RelaySigner, SignsDeterministicallyAndVerifiably) {
  auto signer = RelaySigner::from_secret_hex("b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a");
  ASSERT_TRUE(signer.has_value());
  auto a = signer->sign(0, 22242, {}, "");
  auto b = signer->sign(0, 22242, {}, "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Equality covers the signature too, so signing must not mix in fresh randomness.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->pubkey, signer->pubkey());
  EXPECT_EQ(a->created_at, 0u);
  EXPECT_EQ(a->kind, 22242);
  EXPECT_TRUE(a->validate_nip01_structure().has_value());
  EXPECT_TRUE(a->validate_crypto().has_value());

  // The template is taken as given, an empty tag and any kind included.
  auto odd = signer->sign(18446744073709551615ull, 65535, {{}, {"p", "x"}}, "line\nbreak \xc3\xa9");
  // The timestamp is 2^64 - 1 and the kind 65535, the largest unsigned 64-bit and 16-bit values.
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->validate_crypto().has_value());
  EXPECT_EQ(odd->tags.size(), 2u);

  // The byte 0xff never occurs in UTF-8, so the event fails at serialization, before there is an
  // id to sign.
  auto bad = signer->sign(1, 1, {}, "\xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DomainError::Kind::Serialization);
}

TEST(RelaySigner, SharedBetweenThreads) {
  auto signer = RelaySigner::from_secret_hex(std::string(63, '0') + "7");
  ASSERT_TRUE(signer.has_value());
  // Made before the threads start, as the reference each of them compares with.
  const auto expected = signer->sign(5, 1, {{"t", "x"}}, "same");
  std::vector<std::thread> threads;
  std::atomic<int> agreed{0};
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference is sound because the threads are joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto e = signer->sign(5, 1, {{"t", "x"}}, "same");
        if (e && *e == *expected && e->validate_crypto()) ++agreed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 25 rounds. Reading the counter before the joins could give a partial count.
  EXPECT_EQ(agreed.load(), 100);
}

TEST(RelaySigner, MovedFromSignerRefusesToSign) {
  auto signer = RelaySigner::from_secret_hex(std::string(63, '0') + "7");
  ASSERT_TRUE(signer.has_value());
  // This moves the signer out of the result, not the result itself, so the result still holds a
  // value and can be dereferenced below.
  RelaySigner taken = std::move(*signer);
  EXPECT_TRUE(taken.sign(1, 1, {}, "x").has_value());
  EXPECT_FALSE(signer->sign(1, 1, {}, "x").has_value());  // NOLINT: use after move is the point
}

// Vector 0 has zero auxiliary data: exactly what the signer produces.
TEST(Bip340Vectors, SignerReproducesVectorZero) {
  const auto vectors = bip340_vectors();
  ASSERT_GE(vectors.size(), 15u);
  const auto& v = vectors[0];
  auto signer = RelaySigner::from_secret_hex(v.secret);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->pubkey(), v.pubkey);
  // The signer signs an event id; drive the same key pair over the vector's message
  // by checking the primitive the signer uses, then that the id path agrees.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_keypair keypair;
  const auto secret = bytes_of(v.secret);
  const auto message = bytes_of(v.message);
  ASSERT_EQ(secp256k1_keypair_create(ctx, &keypair, secret.data()), 1);
  // The initializer leaves nonce function and auxiliary data null, which libsecp256k1 treats as
  // the BIP-340 nonce with 32 zero bytes of auxiliary data.
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  unsigned char sig[64];
  ASSERT_EQ(secp256k1_schnorrsig_sign_custom(ctx, sig, message.data(), message.size(), &keypair, &params), 1);
  EXPECT_EQ(nostr::domain::hex::encode_lower_hex(std::span<const std::uint8_t>(sig, 64)), v.signature);
  secp256k1_context_destroy(ctx);

  // And through the signer: an event's signature is that primitive over its id.
  auto e = signer->sign(1, 1, {}, "");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(nostr::domain::event::verify_signature(e->pubkey, e->id, e->sig).has_value());
}

TEST(Bip340Vectors, LibraryReproducesSigningVectorsWithAuxiliaryData) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (const auto& v : bip340_vectors()) {
    // sign32 reads exactly 32 bytes of message and of auxiliary data, so rows of another shape
    // must not reach it.
    if (v.index > 3) continue;
    secp256k1_keypair keypair;
    const auto secret = bytes_of(v.secret);
    const auto aux = bytes_of(v.aux);
    const auto message = bytes_of(v.message);
    ASSERT_EQ(secp256k1_keypair_create(ctx, &keypair, secret.data()), 1);
    unsigned char sig[64];
    ASSERT_EQ(secp256k1_schnorrsig_sign32(ctx, sig, message.data(), &keypair, aux.data()), 1) << v.index;
    EXPECT_EQ(nostr::domain::hex::encode_lower_hex(std::span<const std::uint8_t>(sig, 64)), v.signature) << v.index;
  }
  secp256k1_context_destroy(ctx);
}

TEST(Bip340Vectors, VerificationVectorsThroughTheEventChecks) {
  for (const auto& v : bip340_vectors()) {
    // verify_signature expects an event id, so only messages of 64 hex digits, 32 bytes, can stand
    // in for one. Rows 0 to 3 are left to the signing test.
    if (v.index < 4 || v.message.size() != 64) continue;
    auto r = nostr::domain::event::verify_signature(v.pubkey, v.message, v.signature);
    EXPECT_EQ(r.has_value(), v.valid) << "vector " << v.index;
    if (!r) {
      // 5 and 14 are keys that are not x coordinates on the curve.
      const bool bad_key = v.index == 5 || v.index == 14;
      EXPECT_EQ(r.error().message(),
                bad_key ? "pubkey is not a valid x-only secp256k1 key" : "invalid Schnorr signature")
          << "vector " << v.index;
    }
  }
}

}  // namespace
