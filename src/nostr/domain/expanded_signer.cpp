/*
 * Turns a secp256k1 secret into a movable signer that fills in, hashes and signs events. Both
 * factories end in the same place, which checks the key, builds the pair and derives the public
 * key text. Once a factory has returned, that text doubles as the state flag: signing refuses when
 * it is empty and does not touch the pair. Moves and destruction share one wipe that clears both
 * members together, so they must be changed as a unit.
 */
#include "nostr/domain/expanded_signer.h"

#include <openssl/crypto.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>
#include <ostream>

#include "nostr/detail/secp.h"
#include "nostr/domain/hex.h"
#include "platform/wipe.h"

namespace nostr::domain::expanded {
namespace {

// The header stores the pair as a plain 96-byte array and includes no libsecp256k1 header. If the
// library's struct had another size, the casts below would make it read or write outside that
// array, so the build stops instead.
static_assert(sizeof(secp256k1_keypair) == 96, "the key pair storage matches libsecp256k1's");

secp256k1_keypair* as_keypair(std::array<unsigned char, 96>& storage) {
  return reinterpret_cast<secp256k1_keypair*>(storage.data());
}
const secp256k1_keypair* as_keypair(const std::array<unsigned char, 96>& storage) {
  return reinterpret_cast<const secp256k1_keypair*>(storage.data());
}

}  // namespace

std::expected<RelaySigner, error::DomainError> RelaySigner::from_secret_hex(std::string_view secret_hex) {
  platform::WipedBytes<32> secret;
  if (!hex::decode_into(secret_hex, secret.bytes)) {
    return std::unexpected(error::InvalidHex{"relay secret key", 32});
  }
  return from_secret(secret.bytes);
}

std::expected<RelaySigner, error::DomainError> RelaySigner::from_secret(std::span<const std::uint8_t, 32> secret) {
  const secp256k1_context* ctx = detail::secp::context();
  // Checked first so that a zero or too large secret gets its refusal before any signer exists.
  if (secp256k1_ec_seckey_verify(ctx, secret.data()) != 1) {
    return std::unexpected(error::InvalidEvent{"invalid relay secret key"});
  }
  RelaySigner signer;
  secp256k1_xonly_pubkey xonly;
  std::array<std::uint8_t, 32> serialized{};
  // The order matters: each call reads what the one before it wrote. The null argument means the
  // parity of the public key is not wanted, as an x-only key leaves it out.
  if (secp256k1_keypair_create(ctx, as_keypair(signer.keypair_), secret.data()) != 1 ||
      secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, as_keypair(signer.keypair_)) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx, serialized.data(), &xonly) != 1) {
    // A verified secret key always makes a key pair; refuse rather than keep a
    // half-made signer if the library ever says otherwise.
    return std::unexpected(error::InvalidEvent{"invalid relay secret key"});
  }
  // Set last, because a non-empty text marks the pair as usable. The return then moves the signer
  // out, which wipes this local one.
  signer.pubkey_ = hex::encode_lower_hex(serialized);
  return signer;
}

RelaySigner::RelaySigner(RelaySigner&& other) noexcept : pubkey_(std::move(other.pubkey_)) {
  // Moving an array copies its bytes, so the secret would still sit in the source without the wipe
  // that follows.
  keypair_ = other.keypair_;
  other.wipe();
}

RelaySigner& RelaySigner::operator=(RelaySigner&& other) noexcept {
  // Without this test a self-move would wipe the signer's own key before copying it.
  if (this != &other) {
    wipe();
    pubkey_ = std::move(other.pubkey_);
    keypair_ = other.keypair_;
    other.wipe();
  }
  return *this;
}

RelaySigner::~RelaySigner() { wipe(); }

void RelaySigner::wipe() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is about
  // to die.
  OPENSSL_cleanse(keypair_.data(), keypair_.size());
  pubkey_.clear();
}

std::expected<event::Event, error::DomainError> RelaySigner::sign(std::uint64_t created_at, std::uint16_t kind,
                                                                  std::vector<event::Tag> tags,
                                                                  std::string content) const {
  event::Event e;
  e.id.assign(64, '0');
  e.pubkey = pubkey_;
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.sig.assign(128, '0');
  // The id covers the public key, time, kind, tags and content, so those fields must be final
  // here. The id and signature fields hold zero digits of the final length until their values are
  // known.
  auto id = e.computed_id_bytes();
  if (!id) return std::unexpected(std::move(id.error()));
  e.id = hex::encode_lower_hex(*id);
  if (pubkey_.empty()) return std::unexpected(error::InvalidEvent{"the signer's key was moved away"});
  // The signature is made over the 32 raw id bytes, not over their 64 hex digits. An empty result
  // is how sign_digest reports failure.
  e.sig = sign_digest(*id);
  if (e.sig.empty()) return std::unexpected(error::InvalidEvent{"invalid relay secret key"});
  return e;
}

std::string RelaySigner::sign_digest(const event::IdBytes& digest) const {
  // A wiped pair is an illegal argument to libsecp256k1, so it is kept out here.
  if (pubkey_.empty()) return {};
  // No nonce function and no nonce data: BIP-340 signing with 32 zero bytes of
  // auxiliary randomness, so the signature depends on the key and message alone.
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  std::array<std::uint8_t, 64> sig{};
  if (secp256k1_schnorrsig_sign_custom(detail::secp::context(), sig.data(), digest.data(), digest.size(),
                                       as_keypair(keypair_), &params) != 1) {
    return {};
  }
  return hex::encode_lower_hex(sig);
}

std::string RelaySigner::debug() const { return "RelaySigner { pubkey: \"" + pubkey_ + "\" }"; }

std::ostream& operator<<(std::ostream& out, const RelaySigner& signer) { return out << signer.debug(); }

}  // namespace nostr::domain::expanded
