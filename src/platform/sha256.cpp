#include "platform/sha256.h"

// OpenSSL's SHA-256 block functions directly. Through EVP the first digest of a
// process fetches the algorithm from a provider, and that first fetch loads the
// configuration and sets up the default provider's tables: one to ten milliseconds,
// more than hashing every entry of the knowledge base. The block functions are the
// same assembly (SHA extensions, AVX2) without that set-up; OpenSSL 3 keeps them
// and marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

[[noreturn]] void sha256_failed() {
  std::fputs("OpenSSL failed to compute SHA-256\n", stderr);
  std::abort();
}

}  // namespace

Digest32 sha256(std::span<const std::uint8_t> bytes) {
  Digest32 out{};
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(out.data(), &context) != 1) {
    sha256_failed();
  }
  return out;
}

Digest32 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Sha256::State {
  SHA256_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (SHA256_Init(&state_->context) != 1) sha256_failed();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  SHA256_Update(&state_->context, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { SHA256_Update(&state_->context, bytes.data(), bytes.size()); }

Digest32 Sha256::finish() {
  Digest32 out{};
  SHA256_Final(out.data(), &state_->context);
  return out;
}

}  // namespace platform
