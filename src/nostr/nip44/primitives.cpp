#include "nostr/nip44/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nostr::nip44::primitives {
namespace {

[[noreturn]] void fatal(const char* what) {
  // OpenSSL fails here only when it cannot get memory or lacks the algorithm.
  std::fprintf(stderr, "OpenSSL failed: %s\n", what);
  std::abort();
}

// Fetched once; an EVP_MAC may be shared by any number of contexts and threads.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("HMAC is not available");
    return m;
  }();
  return mac;
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for an alphabet character, 64 for "=", 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> base64_values = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (std::size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = 64;
  return t;
}();

}  // namespace

Mac hmac_sha256_parts(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx == nullptr) fatal("HMAC context");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even with length 0.
  static const std::uint8_t empty_key = 0;
  const std::uint8_t* key_data = key.empty() ? &empty_key : key.data();
  if (EVP_MAC_init(ctx, key_data, key.size(), params) != 1) fatal("HMAC init");
  for (const auto& part : parts) {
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

MessageKeys hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info) {
  MessageKeys out{};
  Mac t{};
  std::size_t filled = 0;
  for (std::uint8_t counter = 1; filled < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous = counter == 1 ? std::span<const std::uint8_t>() : t;
    t = hmac_sha256_parts(prk, {previous, info, std::span<const std::uint8_t>(&counter, 1)});
    const std::size_t take = std::min(t.size(), out.size() - filled);
    std::memcpy(out.data() + filled, t.data(), take);
    filled += take;
  }
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return;
  // OpenSSL's IV is the 32-bit little-endian block counter, then the 96-bit nonce.
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("cipher context");
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) fatal("ChaCha20 init");
  std::size_t done = 0;
  while (done < buffer.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, buffer.data() + done, &written, buffer.data() + done, chunk) != 1 || written != chunk) {
      fatal("ChaCha20 update");
    }
    done += static_cast<std::size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    p[0] = alphabet[v >> 18];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    p[3] = alphabet[v & 63];
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    p[0] = alphabet[v >> 18];
    p[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) p[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

std::uint8_t base64_digit(unsigned char c) { return base64_values[c]; }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("NIP-44 payload base64 length is invalid");
  const std::string not_base64 = "NIP-44 payload is not canonical base64";
  const std::string bad_padding = "NIP-44 payload base64 padding is invalid";
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    const std::uint8_t a = base64_values[s[g]], b = base64_values[s[g + 1]];
    const std::uint8_t c = base64_values[s[g + 2]], d = base64_values[s[g + 3]];
    if (a >= 64 || b >= 64) return std::unexpected(not_base64);
    if (c == 0xff || d == 0xff) return std::unexpected(not_base64);
    if (c == 64) {
      if (!last || d != 64 || (b & 0x0f) != 0) return std::unexpected(bad_padding);
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      continue;
    }
    if (d == 64) {
      if (!last || (c & 0x03) != 0) return std::unexpected(bad_padding);
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
      continue;
    }
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
    out.push_back(static_cast<std::uint8_t>((c << 6) | d));
  }
  if (base64_encode(out) != text) return std::unexpected("NIP-44 payload base64 is noncanonical");
  return out;
}

std::size_t padded_length(std::size_t length) {
  if (length <= 32) return 32;
  std::size_t next_power = 1;
  while (next_power < length) next_power <<= 1;
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((length - 1) / chunk + 1);
}

std::expected<Bytes, std::string> pad(std::span<const std::uint8_t> plaintext) {
  const std::size_t n = plaintext.size();
  if (n < 1 || n > max_plaintext) return std::unexpected("NIP-44 plaintext length is outside the client bound");
  const std::size_t prefix = n <= 65'535 ? 2 : 6;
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
    if (length < 65'536) return std::unexpected("NIP-44 extended padding length is noncanonical");
    if (length > max_plaintext) return std::unexpected("NIP-44 plaintext length is outside the client bound");
    prefix = 6;
  }
  if (padded.size() != prefix + padded_length(length) || prefix + length > padded.size()) {
    return std::unexpected("NIP-44 padding length is invalid");
  }
  std::uint8_t any = 0;
  for (std::size_t i = prefix + length; i < padded.size(); ++i) any |= padded[i];
  if (any != 0) return std::unexpected("NIP-44 padding is not zero-filled");
  return padded.subspan(prefix, length);
}

}  // namespace nostr::nip44::primitives
