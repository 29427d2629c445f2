#pragma once
// The signer of relay events, part of the expanded event layer
// (nostr/domain/expanded.h).
//
// RelaySigner holds one secp256k1 key pair and turns an event template (creation
// time, kind, tags, content) into a complete event with its id and BIP-340 Schnorr
// signature. Signing uses no auxiliary randomness: the same template signed with
// the same key gives the same event, byte for byte.
//
// The secret key comes in as 64 lower-case hex characters. The signer owns its key
// pair and wipes it when destroyed; it cannot be copied or printed (moving leaves
// the source empty and unusable). It is read-only once built, so one signer may be
// shared between threads. Printing it shows the public key only.
#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::expanded {

class RelaySigner {
 public:
  // Fails with InvalidHex {"relay secret key", 32} unless `secret_hex` is exactly 64
  // lower-case hex digits, and with InvalidEvent("invalid relay secret key") when the
  // value is zero or not below the group order.
  static std::expected<RelaySigner, error::DomainError> from_secret_hex(std::string_view secret_hex);
  // The same from the 32 bytes of the secret key; InvalidEvent("invalid relay
  // secret key") when they are zero or not below the group order.
  static std::expected<RelaySigner, error::DomainError> from_secret(std::span<const std::uint8_t, 32> secret);

  RelaySigner(RelaySigner&& other) noexcept;
  RelaySigner& operator=(RelaySigner&& other) noexcept;
  RelaySigner(const RelaySigner&) = delete;
  RelaySigner& operator=(const RelaySigner&) = delete;
  ~RelaySigner();

  // The x-only public key as 64 lower-case hex digits.
  const std::string& pubkey() const { return pubkey_; }

  // The signed event: `pubkey` of this signer, the template as given, `id` the
  // computed id and `sig` the signature, both lower-case hex. The template is not
  // judged (any kind, empty tags allowed). The only failure is a text that is not
  // valid UTF-8, which no event can carry faithfully (a Serialization error).
  std::expected<event::Event, error::DomainError> sign(std::uint64_t created_at, std::uint16_t kind,
                                                       std::vector<event::Tag> tags, std::string content) const;

  // The BIP-340 signature, as 128 lower-case hex digits, over a 32-byte message
  // such as the SHA-256 digest of a text (participation proofs sign one); empty
  // from a signer that was moved away.
  std::string sign_digest(const event::IdBytes& digest) const;

  // "RelaySigner { pubkey: \"...\" }": never the key pair. Also what a stream or a
  // test framework prints, so no generic printer dumps the object's bytes.
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& out, const RelaySigner& signer);

 private:
  RelaySigner() = default;
  void wipe();

  std::string pubkey_;
  // libsecp256k1's opaque key pair (secret key and public key).
  alignas(16) std::array<unsigned char, 96> keypair_{};
};

}  // namespace nostr::domain::expanded
