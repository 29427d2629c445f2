/*
 * Converts between bytes and checksummed bech32 text by regrouping 8-bit bytes and 5-bit values.
 * decode_key and check_spark_payout both go through decode_variant, which checks the text,
 * verifies the checksum with polymod and packs the values with from_words; the callers then judge
 * prefix, length and curve membership. encode_within runs the same path backwards for encode_npub.
 * Buffers that may hold secret key material are wiped on failure as well as on success.
 */
#include "nostr/nip19.h"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <cstdio>
#include <cstdlib>

#include "nostr/detail/secp.h"
#include "platform/wipe.h"

namespace nostr::nip19 {
namespace {

constexpr std::string_view alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t generator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// Reverse lookup built at compile time, with -1 for characters outside the alphabet, such as '1',
// 'b', 'i' and 'o'. It has 128 entries, so an index must be ASCII; decode_variant refuses higher
// bytes before looking anything up.
constexpr std::array<std::int8_t, 128> alphabet_values = [] {
  std::array<std::int8_t, 128> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

using platform::wipe;

// Advances the 30-bit checksum state by one 5-bit value. The top five bits are taken off before
// the shift, and each one that is set mixes in its generator word. From state 1, value 3 gives (1
// << 5) ^ 3 = 35, as no top bit is set.
std::uint32_t polymod_step(std::uint32_t state, std::uint8_t value) {
  const std::uint32_t top = state >> 25;
  state = ((state & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) state ^= generator[i];
  }
  return state;
}

// Accepts printable ASCII without the space. An empty prefix passes, so callers test for that
// themselves.
bool prefix_bytes_ok(std::string_view prefix) {
  for (char c : prefix) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return false;
  }
  return true;
}

}  // namespace

std::string Nip19Error::message() const {
  switch (kind) {
    case Kind::InvalidLength: return "bech32 string has an invalid length";
    case Kind::MixedCase: return "bech32 string mixes upper and lower case";
    case Kind::MissingSeparator: return "bech32 string has no prefix separator";
    case Kind::InvalidCharacter: return "bech32 string has a character outside its alphabet";
    case Kind::InvalidChecksum: return "bech32 checksum does not verify";
    case Kind::InvalidPadding: return "bech32 data does not convert to whole bytes";
    case Kind::WrongPrefix: return "expected a " + expected + " value, received " + actual;
    case Kind::InvalidKey: return "decoded bytes are not a valid secp256k1 key";
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

std::string Nip19Error::debug() const {
  switch (kind) {
    case Kind::InvalidLength: return "InvalidLength";
    case Kind::MixedCase: return "MixedCase";
    case Kind::MissingSeparator: return "MissingSeparator";
    case Kind::InvalidCharacter: return "InvalidCharacter";
    case Kind::InvalidChecksum: return "InvalidChecksum";
    case Kind::InvalidPadding: return "InvalidPadding";
    case Kind::WrongPrefix: return "WrongPrefix { expected: \"" + expected + "\", actual: \"" + actual + "\" }";
    case Kind::InvalidKey: return "InvalidKey";
  }
  return {};
}

// Treats the two spans as one sequence, so the prefix and the data need not be copied into a joint
// buffer. The order matters: the expanded prefix goes first.
std::uint32_t polymod(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  std::uint32_t state = 1;
  for (auto v : first) state = polymod_step(state, v);
  for (auto v : second) state = polymod_step(state, v);
  return state;
}

// Lists the high three bits of each character, a zero, then the low five bits, so the prefix is
// covered by the checksum. "npub" becomes 3 3 3 3 0 14 16 21 2. Decoder and encoder both pass it
// in lower case, since case changes the high bits.
std::vector<std::uint8_t> expand_prefix(std::string_view prefix) {
  std::vector<std::uint8_t> out;
  out.reserve(prefix.size() * 2 + 1);
  for (char c : prefix) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : prefix) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 0x1f));
  return out;
}

std::expected<std::vector<std::uint8_t>, Nip19Error> from_words(std::span<const std::uint8_t> words) {
  std::vector<std::uint8_t> out;
  // This is the exact final size, so the vector never reallocates and leaves no unwiped copy of a
  // secret behind.
  out.reserve(words.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto w : words) {
    // At most 7 bits are pending when 5 more arrive, so 12 bits are enough.
    acc = ((acc << 5) | (w & 0x1f)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Words 31 and 28 make 1020 in ten bits: one byte 0xff and two zero bits left, which is
  // accepted. With 29 the remainder is 1 and the input is refused. Five or more bits left would
  // mean a surplus word.
  const bool leftover_set = bits > 0 && (acc & ((1u << bits) - 1)) != 0;
  if (bits >= 5 || leftover_set) {
    wipe(out);
    return std::unexpected(Nip19Error::of(Nip19Error::Kind::InvalidPadding));
  }
  return out;
}

std::expected<Decoded, Nip19Error> decode_variant(std::string_view text, std::size_t limit, std::uint32_t constant) {
  using K = Nip19Error::Kind;
  if (text.size() > limit) return std::unexpected(Nip19Error::of(K::InvalidLength));
  bool lower = false, upper = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(Nip19Error::of(K::InvalidLength));
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return std::unexpected(Nip19Error::of(K::MixedCase));
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Covers each return below. prefix is a view into folded, so the result must take its own copy.
  const platform::WipeAtExit wipe_folded(folded);

  // The data alphabet has no '1', so the last one is the separator and a prefix may itself contain
  // '1'.
  const auto separator = folded.rfind('1');
  if (separator == std::string::npos || separator == 0) return std::unexpected(Nip19Error::of(K::MissingSeparator));
  // Six checksum characters are the minimum; this also keeps values.size() - 6 from wrapping
  // below.
  if (folded.size() - separator - 1 < 6) return std::unexpected(Nip19Error::of(K::InvalidLength));
  const std::string_view prefix = std::string_view(folded).substr(0, separator);
  if (!prefix_bytes_ok(prefix)) return std::unexpected(Nip19Error::of(K::InvalidLength));

  std::vector<std::uint8_t> values;
  values.reserve(folded.size() - separator - 1);
  const platform::WipeAtExit wipe_values(values);
  for (std::size_t i = separator + 1; i < folded.size(); ++i) {
    const std::int8_t v = alphabet_values[static_cast<unsigned char>(folded[i])];
    if (v < 0) return std::unexpected(Nip19Error::of(K::InvalidCharacter));
    values.push_back(static_cast<std::uint8_t>(v));
  }
  // The constant selects the variant: a bech32m text fails here when the bech32 constant is
  // passed, and the reverse.
  if (polymod(expand_prefix(prefix), values) != constant) return std::unexpected(Nip19Error::of(K::InvalidChecksum));
  auto data = from_words(std::span<const std::uint8_t>(values).first(values.size() - 6));
  if (!data) return std::unexpected(data.error());
  return Decoded{std::string(prefix), std::move(*data)};
}

std::expected<std::string, Nip19Error> encode_within(std::string_view prefix, std::span<const std::uint8_t> data,
                                                     std::size_t limit) {
  if (prefix.empty() || !prefix_bytes_ok(prefix)) {
    return std::unexpected(Nip19Error::of(Nip19Error::Kind::MissingSeparator));
  }
  std::string hrp(prefix);
  for (char& c : hrp) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::uint8_t> values;
  // Data values rounded up, plus six for the checksum: 32 bytes need 52 + 6 = 58.
  values.reserve((data.size() * 8 + 4) / 5 + 6);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((acc >> bits) & 0x1f));
    }
  }
  // Pads the last value with zero bits on the right, the form from_words demands. For 32 bytes one
  // bit remains and moves up by four.
  if (bits > 0) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 0x1f));
  const std::size_t data_values = values.size();
  // The checksum is computed with zeros in its own six places, which are then overwritten, highest
  // five bits first.
  values.insert(values.end(), 6, 0);
  const std::uint32_t checksum = polymod(expand_prefix(hrp), values) ^ bech32_constant;
  for (int i = 0; i < 6; ++i) values[data_values + i] = static_cast<std::uint8_t>((checksum >> (25 - 5 * i)) & 0x1f);
  if (hrp.size() + 1 + values.size() > limit) {
    wipe(values);
    return std::unexpected(Nip19Error::of(Nip19Error::Kind::InvalidLength));
  }
  std::string out = std::move(hrp);
  out.push_back('1');
  for (auto v : values) out.push_back(alphabet[v]);
  wipe(values);
  return out;
}

std::expected<Key, Nip19Error> decode_key(std::string_view text, std::string_view expected_prefix) {
  auto decoded = decode_variant(text, length_limit, bech32_constant);
  if (!decoded) return std::unexpected(decoded.error());
  // Clears the decoded bytes on the mismatch returns and after the copy into key.
  const platform::WipeAtExit wipe_data(decoded->data);
  // The prefix is judged before the length, so a well-formed text of another kind reports
  // WrongPrefix whatever its size.
  if (decoded->prefix.size() != 4 || decoded->prefix != expected_prefix) {
    return std::unexpected(Nip19Error::wrong_prefix(expected_prefix, decoded->prefix));
  }
  if (decoded->data.size() != 32) return std::unexpected(Nip19Error::of(Nip19Error::Kind::InvalidLength));
  Key key;
  std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
  return key;
}

std::expected<Key, Nip19Error> decode_npub(std::string_view text) {
  auto key = decode_key(text, "npub");
  if (!key) return key;
  secp256k1_xonly_pubkey parsed;
  // Parsing serves only as the test that the bytes are the X coordinate of a curve point; the key
  // is returned as decoded.
  if (secp256k1_xonly_pubkey_parse(detail::secp::context(), &parsed, key->data()) != 1) {
    return std::unexpected(Nip19Error::of(Nip19Error::Kind::InvalidKey));
  }
  return key;
}

std::expected<Key, Nip19Error> decode_nsec(std::string_view text) {
  auto key = decode_key(text, "nsec");
  if (!key) return key;
  if (secp256k1_ec_seckey_verify(detail::secp::context(), key->data()) != 1) {
    // The refused bytes may be close to a real secret, so they are cleared before the error
    // replaces them.
    OPENSSL_cleanse(key->data(), key->size());
    return std::unexpected(Nip19Error::of(Nip19Error::Kind::InvalidKey));
  }
  return key;
}

std::string encode_npub(std::span<const std::uint8_t, 32> key) {
  auto text = encode_within("npub", key, length_limit);
  // The length is always 4 + 1 + 58 = 63, under the limit of 90, so a failure here is a
  // programming error.
  if (!text) {
    std::fputs("a 32-byte payload fits the bech32 length limit\n", stderr);
    std::abort();
  }
  return std::move(*text);
}

bool check_spark_payout(std::string_view text) {
  // This test is case-sensitive, so upper-case addresses are refused although decode_variant would
  // fold them.
  if (!text.starts_with("spark1")) return false;
  auto decoded = decode_variant(text, length_limit, bech32m_constant);
  // The prefix needs a second look because the separator is the last '1': "spark1x1..." has the
  // prefix "spark1x".
  if (!decoded || decoded->prefix != "spark") return false;
  const auto& d = decoded->data;
  if (d.size() != 35 || d[0] != 0x0a || d[1] != 0x21) return false;
  secp256k1_pubkey key;
  return secp256k1_ec_pubkey_parse(detail::secp::context(), &key, d.data() + 2, 33) == 1;
}

}  // namespace nostr::nip19
