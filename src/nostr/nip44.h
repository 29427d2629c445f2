#pragma once
// NIP-44 version 2 payloads: the base64 text a Nostr event carries when only the
// holders of one of two keys may read it. Extended to plaintexts of up to 262,144
// bytes (a 6-byte length prefix from 65,536 bytes on); up to 65,535 bytes a payload
// is exactly the standard one. Decryption insists on zero padding and canonical
// base64, checks the MAC in constant time before decrypting anything, and returns
// only valid UTF-8.
//
// Failures are one English sentence, which callers wrap or replace. Keys and
// intermediate secrets are wiped before a call returns. No shared mutable state:
// any thread may call anything.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nostr::nip44 {

using Key32 = std::array<std::uint8_t, 32>;

// HKDF-Extract with salt "nip44-v2" over the X coordinate of the shared point of
// `secret_key` and the x-only public key lifted to even Y. Both parties get the
// same key. Fails when libsecp256k1 refuses either key.
std::expected<Key32, std::string> conversation_key(std::span<const std::uint8_t, 32> secret_key,
                                                   std::span<const std::uint8_t, 32> public_key);

// Encrypts with 32 fresh random bytes from the operating system's generator as
// the nonce.
std::expected<std::string, std::string> encrypt(std::string_view plaintext, std::span<const std::uint8_t, 32> key);
// Encrypts with the caller's nonce: the same key, plaintext and nonce always give
// the same payload. A nonce must never be used twice with one key; this form is for
// test vectors and callers that derive nonces themselves.
std::expected<std::string, std::string> encrypt(std::string_view plaintext, std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t, 32> nonce);

std::expected<std::string, std::string> decrypt(std::string_view payload, std::span<const std::uint8_t, 32> key);

// Whether `payload` can be a payload at all, judged without a key: its size, a
// leading "#", and its characters.
std::expected<void, std::string> payload_shape(std::string_view payload);

}  // namespace nostr::nip44
