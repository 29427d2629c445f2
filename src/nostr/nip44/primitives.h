#pragma once
// The building blocks of NIP-44 version 2: HMAC-SHA256, HKDF-Expand with a fixed
// 76-byte output, ChaCha20 (RFC 8439, counter from 0), strict canonical base64 and
// the NIP-44 padding, extended here to plaintexts of up to 262,144 bytes (a 6-byte
// length prefix from 65,536 bytes on). HMAC and ChaCha20 come from OpenSSL.
//
// Failures are one English sentence. Pure functions with no shared mutable state:
// any thread may call them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nostr::nip44::primitives {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 32>;
using MessageKeys = std::array<std::uint8_t, 76>;

// The largest plaintext this system encrypts or accepts.
inline constexpr std::size_t max_plaintext = 262'144;

Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC-SHA256 over the concatenation of `parts`, without joining them first.
Mac hmac_sha256_parts(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// HKDF-Expand (RFC 5869) with HMAC-SHA256 and 76 bytes of output: the ChaCha20
// key (0-31), the ChaCha20 nonce (32-43) and the HMAC key (44-75).
MessageKeys hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info);

// XORs the ChaCha20 key stream (block counter from 0) into `buffer` in place.
void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::span<std::uint8_t> buffer);

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: "=" only closing the last group, zero bits before it, and the text must
// be exactly what encoding the result gives back.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// The NIP-44 padded length of a plaintext of `length` bytes (1 to 262,144).
std::size_t padded_length(std::size_t length);
// The length prefix, the plaintext and zero bytes up to the padded length.
std::expected<Bytes, std::string> pad(std::span<const std::uint8_t> plaintext);
// The plaintext inside a padded buffer, as a view into `padded`.
std::expected<std::span<const std::uint8_t>, std::string> unpad(std::span<const std::uint8_t> padded);

}  // namespace nostr::nip44::primitives
