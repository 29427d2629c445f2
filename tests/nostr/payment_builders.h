#pragma once
// Builders of the payment tests: bech32 texts of any words (BOLT-11 invoices and
// LNURLs are word-oriented), invoices with chosen tagged fields, and OpenTimestamps
// proofs written op by op.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/nip19.h"
#include "platform/sha256.h"

namespace payment_test {

using Words = std::vector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Bytes as 5-bit words, the last one padded with zero bits.
inline Words words_of(std::span<const std::uint8_t> bytes) {
  Words out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}
inline Words words_of(std::string_view text) {
  return words_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `prefix`, "1", the words and a checksum under `constant` (1 for bech32).
inline std::string bech32_text(std::string_view prefix, const Words& words, std::uint32_t constant = 1) {
  Words values = words;
  values.resize(values.size() + 6, 0);
  const std::uint32_t checksum = nostr::nip19::polymod(nostr::nip19::expand_prefix(prefix), values) ^ constant;
  for (int i = 0; i < 6; ++i) values[words.size() + i] = static_cast<std::uint8_t>((checksum >> (25 - 5 * i)) & 31);
  std::string out(prefix);
  out.push_back('1');
  for (auto v : values) out.push_back(kAlphabet[v]);
  return out;
}

inline std::string lnurl_of(std::string_view url) { return bech32_text("lnurl", words_of(url)); }

// One tagged field: type, length in two words, data.
inline Words field(std::uint8_t type, const Words& data) {
  Words out = {type, static_cast<std::uint8_t>(data.size() / 32), static_cast<std::uint8_t>(data.size() % 32)};
  for (auto w : data) out.push_back(w);
  return out;
}
inline Words hash_field(std::uint8_t type, const std::array<std::uint8_t, 32>& hash) {
  return field(type, words_of(hash));
}

// An invoice: 7 timestamp words, the fields' words, 104 signature words.
inline std::string invoice_text(std::string_view prefix, const Words& fields = {}) {
  Words words(7, 3);
  for (auto w : fields) words.push_back(w);
  words.resize(words.size() + 104, 9);
  return bech32_text(prefix, words);
}

// ---- OpenTimestamps proofs ----
inline constexpr std::array<std::uint8_t, 31> kOtsMagic = {
    0x00, 'O', 'p', 'e', 'n', 'T', 'i',  'm',  'e',  's',  't',  'a',  'm',  'p',  's', 0x00,
    0x00, 'P', 'r', 'o', 'o', 'f', 0x00, 0xBF, 0x89, 0xE2, 0xE8, 0x84, 0xE8, 0x92, 0x94};
inline constexpr std::array<std::uint8_t, 8> kBitcoinTag = {0x05, 0x88, 0x96, 0x0D, 0x73, 0xD7, 0x19, 0x01};
inline constexpr std::array<std::uint8_t, 8> kPendingTag = {0x83, 0xDF, 0xE3, 0x0D, 0x2E, 0xF9, 0x0C, 0x8E};
inline constexpr std::array<std::uint8_t, 8> kLitecoinTag = {0x06, 0x86, 0x9A, 0x0D, 0x73, 0xD7, 0x1B, 0x45};

struct Proof {
  Bytes bytes;

  // Byte by byte: g++ misreads a range insert into a vector this small as a
  // write out of bounds once the calls are inlined.
  Proof& raw(std::initializer_list<std::uint8_t> more) {
    for (auto b : more) bytes.push_back(b);
    return *this;
  }
  Proof& append_bytes(std::span<const std::uint8_t> more) {
    for (auto b : more) bytes.push_back(b);
    return *this;
  }
  Proof& varuint(std::uint64_t n) {
    do {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      if (n != 0) b |= 0x80;
      bytes.push_back(b);
    } while (n != 0);
    return *this;
  }
  Proof& varbytes(std::span<const std::uint8_t> data) { return varuint(data.size()).append_bytes(data); }
  // The file header: magic, version 1, SHA-256, the digest.
  Proof& header(std::span<const std::uint8_t> digest) {
    append_bytes(kOtsMagic).raw({0x01, 0x08});
    return append_bytes(digest);
  }
  Proof& sha256() { return raw({0x08}); }
  Proof& append(std::span<const std::uint8_t> argument) { return raw({0xF0}).varbytes(argument); }
  Proof& prepend(std::span<const std::uint8_t> argument) { return raw({0xF1}).varbytes(argument); }
  Proof& fork() { return raw({0xFF}); }
  Proof& attestation(std::span<const std::uint8_t, 8> tag, std::span<const std::uint8_t> payload) {
    raw({0x00}).append_bytes(tag);
    return varbytes(payload);
  }
  Proof& bitcoin(std::uint64_t height) {
    Proof payload;
    payload.varuint(height);
    return attestation(kBitcoinTag, payload.bytes);
  }
};

// A proof of exactly `total` bytes (about 1,000 to 500,000) along the longest path
// the bounds allow: 128 appends and 127 SHA-256 operations alternating (255
// operations), then a Bitcoin attestation of height 1.
inline Proof longest_path_proof(std::span<const std::uint8_t> digest, std::size_t total) {
  constexpr std::size_t appends = 128, hashes = 127, header = 65, attestation = 11;
  // Every append costs its op byte and a two-byte length besides its argument.
  const std::size_t arguments = total - header - attestation - hashes - appends * 3;
  Proof p;
  p.header(digest);
  for (std::size_t i = 0; i < appends; ++i) {
    const std::size_t n = arguments / appends + (i + 1 == appends ? arguments % appends : 0);
    p.append(std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(i)));
    if (i + 1 < appends) p.sha256();
  }
  return p.bitcoin(1);
}

}  // namespace payment_test
