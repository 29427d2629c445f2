/*
 * Carries out the byte-level steps of a payload, leaving their order to the caller. MACs run
 * through hmac_sha256_parts: the single-buffer form wraps it, and hkdf_expand calls it repeatedly
 * to fill its output. pad and unpad share padded_length, so a buffer written by one has exactly
 * the size the other demands. Bad input comes back as an error text, while an OpenSSL failure ends
 * the process through fatal. The only object kept between calls is the fetched HMAC algorithm.
 */
#include "nostr/nip44/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base64.h"

namespace nostr::nip44::primitives {
namespace {

[[noreturn]] void fatal(const char* what) {
  // OpenSSL fails here only when it cannot get memory or lacks the algorithm.
  std::fprintf(stderr, "OpenSSL failed: %s\n", what);
  std::abort();
}

// Fetched once; an EVP_MAC may be shared by any number of contexts and threads.
EVP_MAC* hmac_algorithm() {
  // Initialising a static local is thread-safe, so threads racing on the first call still fetch
  // once. The pointer is never freed and stays valid for the life of the process.
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("HMAC is not available");
    return m;
  }();
  return mac;
}


}  // namespace

Mac hmac_sha256_parts(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx == nullptr) fatal("HMAC context");
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the name itself. The parameter only points at `digest`, so that
  // array must live until EVP_MAC_init has read it.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even with length 0.
  static const std::uint8_t empty_key = 0;
  const std::uint8_t* key_data = key.empty() ? &empty_key : key.data();
  if (EVP_MAC_init(ctx, key_data, key.size(), params) != 1) fatal("HMAC init");
  for (const auto& part : parts) {
    // An empty part adds nothing to the MAC, and skipping it avoids passing a null pointer.
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) fatal("HMAC update");
  }
  Mac out{};
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size()) fatal("HMAC final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return hmac_sha256_parts(key, {data});
}

// Each round MACs the previous block, `info` and a one-byte counter. 76 bytes take three rounds:
// 32, 32, and the first 12 bytes of the third block.
MessageKeys hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info) {
  MessageKeys out{};
  Mac t{};
  std::size_t filled = 0;
  for (std::uint8_t counter = 1; filled < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous = counter == 1 ? std::span<const std::uint8_t>() : t;
    // `previous` views `t` itself. That works because the new MAC is built in a separate object
    // and assigned to `t` only after the old bytes have been read.
    t = hmac_sha256_parts(prk, {previous, info, std::span<const std::uint8_t>(&counter, 1)});
    const std::size_t take = std::min(t.size(), out.size() - filled);
    std::memcpy(out.data() + filled, t.data(), take);
    filled += take;
  }
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

// Encrypts and decrypts alike, since XORing the same key stream twice restores the input.
void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return;
  // OpenSSL's IV is the 32-bit little-endian block counter, then the 96-bit nonce.
  std::array<std::uint8_t, 16> iv{};
  // The first four bytes stay zero, which starts the block counter at 0.
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("cipher context");
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) fatal("ChaCha20 init");
  std::size_t done = 0;
  while (done < buffer.size()) {
    // EVP_EncryptUpdate takes an int length, so larger buffers go in pieces of at most 2^30 bytes.
    // The context keeps its place in the key stream between pieces.
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, buffer.data() + done, &written, buffer.data() + done, chunk) != 1 || written != chunk) {
      fatal("ChaCha20 update");
    }
    done += static_cast<std::size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return platform::base64::encode(bytes); }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  using platform::base64::Fault;
  auto decoded = platform::base64::decode(text);
  if (!decoded) {
    switch (decoded.error()) {
      case Fault::length: return std::unexpected("NIP-44 payload base64 length is invalid");
      case Fault::padding: return std::unexpected("NIP-44 payload base64 padding is invalid");
      case Fault::character: break;
    }
    return std::unexpected("NIP-44 payload is not canonical base64");
  }
  // Encoding again and comparing gives each byte string exactly one accepted text, whatever the
  // decoder lets through.
  if (base64_encode(*decoded) != text) return std::unexpected("NIP-44 payload base64 is noncanonical");
  return std::move(*decoded);
}

// Rounds up to a multiple of a chunk that grows with the length. For 257 the next power of two is
// 512, the chunk 64 and the result 64 * (256 / 64 + 1) = 320. Taking `length - 1` keeps exact
// multiples in place: 320 also gives 320.
std::size_t padded_length(std::size_t length) {
  if (length <= 32) return 32;
  std::size_t next_power = 1;
  while (next_power < length) next_power <<= 1;
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((length - 1) / chunk + 1);
}

std::expected<Bytes, std::string> pad(std::span<const std::uint8_t> plaintext) {
  const std::size_t n = plaintext.size();
  // Refusing an empty plaintext leaves a two-byte prefix of zero free to mark the long form.
  if (n < 1 || n > max_plaintext) return std::unexpected("NIP-44 plaintext length is outside the client bound");
  const std::size_t prefix = n <= 65'535 ? 2 : 6;
  // The buffer starts zeroed, which supplies both the padding and the two marker bytes of the long
  // prefix. A 5-byte text takes 2 + 32 = 34 bytes; one of 65,536 bytes takes 6 + 65,536.
  Bytes out(prefix + padded_length(n), 0);
  if (prefix == 2) {
    out[0] = static_cast<std::uint8_t>(n >> 8);
    out[1] = static_cast<std::uint8_t>(n);
  } else {
    out[2] = static_cast<std::uint8_t>(n >> 24);
    out[3] = static_cast<std::uint8_t>(n >> 16);
    out[4] = static_cast<std::uint8_t>(n >> 8);
    out[5] = static_cast<std::uint8_t>(n);
  }
  std::memcpy(out.data() + prefix, plaintext.data(), n);
  return out;
}

std::expected<std::span<const std::uint8_t>, std::string> unpad(std::span<const std::uint8_t> padded) {
  if (padded.size() < 2) return std::unexpected("NIP-44 padding is truncated");
  std::size_t length = (std::size_t{padded[0]} << 8) | padded[1];
  std::size_t prefix = 2;
  if (length == 0) {
    if (padded.size() < 6) return std::unexpected("NIP-44 extended padding is truncated");
    length = (std::size_t{padded[2]} << 24) | (std::size_t{padded[3]} << 16) | (std::size_t{padded[4]} << 8) |
             padded[5];
    // A length that fits the short prefix is refused here, so no plaintext has two valid
    // encodings.
    if (length < 65'536) return std::unexpected("NIP-44 extended padding length is noncanonical");
    if (length > max_plaintext) return std::unexpected("NIP-44 plaintext length is outside the client bound");
    prefix = 6;
  }
  // Must precede the scan and the subspan below, which rely on `prefix + length` lying inside the
  // buffer.
  if (padded.size() != prefix + padded_length(length) || prefix + length > padded.size()) {
    return std::unexpected("NIP-44 padding length is invalid");
  }
  std::uint8_t any = 0;
  for (std::size_t i = prefix + length; i < padded.size(); ++i) any |= padded[i];
  if (any != 0) return std::unexpected("NIP-44 padding is not zero-filled");
  // The view borrows the caller's buffer, which must outlive it.
  return padded.subspan(prefix, length);
}

}  // namespace nostr::nip44::primitives
