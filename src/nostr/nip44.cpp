/*
 * Derives a shared conversation key from a key pair and uses it to seal and open NIP-44 messages.
 * conversation_key runs once per pair of parties; encrypt and decrypt then expand its result with
 * each message's nonce into MessageKeys. Both work on one layout: version byte, 32-byte nonce,
 * ciphertext, 32-byte MAC. payload_shape needs no key and looks only at the text.
 */
#include "nostr/nip44.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>

#include <cstring>

#include "nostr/detail/secp.h"
#include "nostr/nip44/primitives.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace nostr::nip44 {
namespace {

namespace p = primitives;

// The limits on payload count base64 characters: 132 of them hold 99 bytes, the smallest layout, 1
// + 32 + 34 + 32. The largest, 349,620, holds at most 262,215 bytes.
constexpr std::size_t min_payload = 132;
constexpr std::size_t max_payload = 349'620;
constexpr std::size_t min_decoded = 99;
constexpr std::uint8_t version = 2;
constexpr std::string_view size_message = "NIP-44 payload size is outside the client bound";

// libsecp256k1's ECDH hands the shared point to this; it keeps both coordinates
// unhashed (X then Y).
int copy_point(unsigned char* output, const unsigned char* x32, const unsigned char* y32, void*) {
  std::memcpy(output, x32, 32);
  std::memcpy(output + 32, y32, 32);
  return 1;
}

// One expansion of 76 bytes, cut into a 32-byte cipher key, a 12-byte cipher nonce and a 32-byte
// MAC key. Changing a boundary breaks exchange with other implementations. The spans point into
// this object, which must outlive them.
struct MessageKeys {
  platform::WipedBytes<76> all;
  explicit MessageKeys(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce) {
    all.bytes = p::hkdf_expand(key, nonce);
  }
  std::span<const std::uint8_t, 32> chacha_key() const { return std::span(all.bytes).first<32>(); }
  std::span<const std::uint8_t, 12> chacha_nonce() const { return std::span(all.bytes).subspan<32, 12>(); }
  std::span<const std::uint8_t, 32> hmac_key() const { return std::span(all.bytes).subspan<44, 32>(); }
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Both parties get the same key, each from their own secret and the other's public key. An x-only
// key does not tell which of two opposite points was meant, but their products share the same X,
// and only X is used.
std::expected<Key32, std::string> conversation_key(std::span<const std::uint8_t, 32> secret_key,
                                                   std::span<const std::uint8_t, 32> public_key) {
  const secp256k1_context* ctx = detail::secp::context();
  if (secp256k1_ec_seckey_verify(ctx, secret_key.data()) != 1) {
    return std::unexpected("NIP-44 secret key is not a valid secp256k1 key");
  }
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_xonly_pubkey_parse(ctx, &xonly, public_key.data()) != 1) {
    return std::unexpected("NIP-44 public key is not a valid x-only secp256k1 key");
  }
  // Lift to the point with even Y: 0x02 and the serialized X coordinate.
  std::array<std::uint8_t, 33> compressed{};
  compressed[0] = 0x02;
  secp256k1_pubkey point;
  if (secp256k1_xonly_pubkey_serialize(ctx, compressed.data() + 1, &xonly) != 1 ||
      secp256k1_ec_pubkey_parse(ctx, &point, compressed.data(), compressed.size()) != 1) {
    return std::unexpected("NIP-44 public key is not a valid x-only secp256k1 key");
  }
  // Room for both coordinates, as copy_point writes 64 bytes.
  platform::WipedBytes<64> shared;
  if (secp256k1_ecdh(ctx, shared.bytes.data(), &point, secret_key.data(), copy_point, nullptr) != 1) {
    return std::unexpected("NIP-44 shared secret could not be computed");
  }
  // Spelled out as characters because a string literal would add a zero byte and change every
  // derived key. The salt is the HMAC key and the X coordinate the message, which is the extract
  // step of HKDF.
  static constexpr std::uint8_t salt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};
  return p::hmac_sha256(salt, std::span(shared.bytes).first<32>());
}

// Draws a fresh nonce for each message. Repeating one under the same key would repeat the cipher
// stream, so callers that choose the nonce themselves in the other overload must keep it unique.
std::expected<std::string, std::string> encrypt(std::string_view plaintext, std::span<const std::uint8_t, 32> key) {
  Key32 nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected("NIP-44 nonce could not be drawn from the random generator");
  }
  return encrypt(plaintext, key, nonce);
}

std::expected<std::string, std::string> encrypt(std::string_view plaintext, std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t, 32> nonce) {
  if (plaintext.empty() || plaintext.size() > p::max_plaintext) {
    return std::unexpected("NIP-44 plaintext must contain 1 to " + std::to_string(p::max_plaintext) + " bytes");
  }
  const MessageKeys keys(key, nonce);
  auto padded = p::pad(bytes_of(plaintext));
  if (!padded) return std::unexpected(std::move(padded.error()));
  // Version, nonce, ciphertext and MAC in one buffer; the padded plaintext is
  // encrypted where it lies.
  p::Bytes payload(1 + 32 + padded->size() + 32);
  payload[0] = version;
  std::memcpy(payload.data() + 1, nonce.data(), 32);
  std::memcpy(payload.data() + 33, padded->data(), padded->size());
  // The plaintext now lies in payload, so this copy is cleared at once.
  OPENSSL_cleanse(padded->data(), padded->size());
  const std::span<std::uint8_t> ciphertext(payload.data() + 33, padded->size());
  p::chacha20_xor(keys.chacha_key(), keys.chacha_nonce(), ciphertext);
  // The MAC covers nonce and ciphertext, starting at offset 1, so the version byte is left out. It
  // has to follow the encryption, since decrypt checks it against the encrypted bytes.
  const auto mac = p::hmac_sha256(keys.hmac_key(),
                                  std::span<const std::uint8_t>(payload.data() + 1, 32 + ciphertext.size()));
  std::memcpy(payload.data() + 33 + ciphertext.size(), mac.data(), mac.size());
  return p::base64_encode(payload);
}

std::expected<std::string, std::string> decrypt(std::string_view payload, std::span<const std::uint8_t, 32> key) {
  if (payload.empty()) return std::unexpected(std::string(size_message));
  // Tested before the size so that even a short text beginning with "#" is reported as an
  // unsupported encoding.
  if (payload.front() == '#') return std::unexpected("NIP-44 payload encoding is unsupported");
  if (payload.size() < min_payload || payload.size() > max_payload) return std::unexpected(std::string(size_message));
  auto decoded = p::base64_decode(payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const p::Bytes& d = *decoded;
  // Needed besides the character limit: 132 characters ending in "=" decode to only 98 bytes. It
  // also keeps the subtraction for the ciphertext length from wrapping.
  if (d.size() < min_decoded) return std::unexpected("NIP-44 decoded payload is too short");
  if (d[0] != version) return std::unexpected("NIP-44 version " + std::to_string(d[0]) + " is unsupported");

  const std::span<const std::uint8_t> nonce(d.data() + 1, 32);
  const std::span<const std::uint8_t> ciphertext(d.data() + 33, d.size() - 33 - 32);
  const std::span<const std::uint8_t> mac(d.data() + d.size() - 32, 32);
  const MessageKeys keys(key, nonce);
  const auto expected = p::hmac_sha256(keys.hmac_key(),
                                       std::span<const std::uint8_t>(d.data() + 1, 32 + ciphertext.size()));
  // Compares in constant time, so timing does not show how many bytes matched. Nothing is
  // decrypted until the MAC agrees.
  if (CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) != 0) {
    return std::unexpected("NIP-44 payload MAC is invalid");
  }
  // The decoded payload is const, so decryption works in a copy, which is wiped on every return
  // after the cipher has run.
  p::Bytes padded(ciphertext.begin(), ciphertext.end());
  p::chacha20_xor(keys.chacha_key(), keys.chacha_nonce(), padded);
  const platform::WipeAtExit wipe_padded(padded);
  auto plaintext = p::unpad(padded);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  // encrypt does not look at the encoding, so its callers must pass UTF-8 for the message to open
  // here.
  if (!platform::text::is_utf8(text)) return std::unexpected("NIP-44 plaintext is not valid UTF-8");
  return std::string(text);
}

// Passing means only that the length and characters fit. "=" is accepted at any position, and
// version, MAC and padding are left to decrypt.
std::expected<void, std::string> payload_shape(std::string_view payload) {
  if (payload.empty()) return std::unexpected(std::string(size_message));
  if (payload.front() == '#') return std::unexpected("NIP-44 payload encoding is unsupported");
  if (payload.size() < min_payload || payload.size() > max_payload || payload.size() % 4 != 0) {
    return std::unexpected(std::string(size_message));
  }
  for (char c : payload) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::unexpected("NIP-44 payload is not base64");
  }
  return {};
}

}  // namespace nostr::nip44
