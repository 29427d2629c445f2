#pragma once
// Bech32 text forms of Nostr keys (NIP-19): "npub" for a 32-byte x-only public key
// and "nsec" for a 32-byte secret key, each checked against secp256k1 after
// decoding; the general bech32/bech32m codec they are made of (BIP-173, BIP-350),
// which other modules use for their own prefixes; and the Spark payout address
// check (bech32m, prefix "spark").
//
// Only bare 32-byte keys are NIP-19 entities here: TLV forms and "note" have no
// codec; callers meeting other bech32 texts use `decode_variant` and judge the
// prefix and bytes themselves. Pure computation with no shared state: any thread
// may call anything. Decoded secret keys are the caller's to wipe; the
// intermediate buffers of a decode are wiped before it returns.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nostr::nip19 {

struct Nip19Error {
  enum class Kind : std::uint8_t {
    InvalidLength,
    MixedCase,
    MissingSeparator,
    InvalidCharacter,
    InvalidChecksum,
    InvalidPadding,
    WrongPrefix,
    InvalidKey,
  };
  Kind kind = Kind::InvalidLength;
  std::string expected;  // WrongPrefix: the prefix asked for
  std::string actual;    // WrongPrefix: the prefix found, lower case

  static Nip19Error of(Kind kind) { return Nip19Error{kind, {}, {}}; }
  static Nip19Error wrong_prefix(std::string_view expected, std::string_view actual) {
    return Nip19Error{Kind::WrongPrefix, std::string(expected), std::string(actual)};
  }

  // "bech32 checksum does not verify", "expected a npub value, received nsec", ...
  std::string message() const;
  // "InvalidChecksum", "WrongPrefix { expected: \"npub\", actual: \"nsec\" }"
  std::string debug() const;
  bool operator==(const Nip19Error&) const = default;
};

inline constexpr std::uint32_t bech32_constant = 1;
inline constexpr std::uint32_t bech32m_constant = 0x2bc830a3;
// The length limit every caller passes.
inline constexpr std::size_t length_limit = 90;

using Key = std::array<std::uint8_t, 32>;

struct Decoded {
  std::string prefix;  // lower case
  std::vector<std::uint8_t> data;
};

// The 32 bytes of a valid x-only public key.
std::expected<Key, Nip19Error> decode_npub(std::string_view text);
// The 32 bytes of a valid secret key (not zero, below the group order).
std::expected<Key, Nip19Error> decode_nsec(std::string_view text);
// The 63-character "npub1..." text of 32 key bytes.
std::string encode_npub(std::span<const std::uint8_t, 32> key);
// bech32 with `expected_prefix` (4 characters) and exactly 32 data bytes.
std::expected<Key, Nip19Error> decode_key(std::string_view text, std::string_view expected_prefix);

// Any bech32 (constant 1) or bech32m (0x2bc830a3) text of at most `limit` bytes.
std::expected<Decoded, Nip19Error> decode_variant(std::string_view text, std::size_t limit, std::uint32_t constant);
// A bech32 (never bech32m) text of `prefix` (lower-cased) and `data`.
std::expected<std::string, Nip19Error> encode_within(std::string_view prefix, std::span<const std::uint8_t> data,
                                                     std::size_t limit);

// True for a bech32m "spark1..." text whose 35 data bytes are 0x0a 0x21 and a
// compressed secp256k1 public key.
bool check_spark_payout(std::string_view text);

// ---- the checksum machinery (values are 5-bit) ----
std::uint32_t polymod(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
std::vector<std::uint8_t> expand_prefix(std::string_view prefix);
// Packs 5-bit values into bytes; left-over bits must be fewer than 5 and zero.
std::expected<std::vector<std::uint8_t>, Nip19Error> from_words(std::span<const std::uint8_t> words);

}  // namespace nostr::nip19
