#include "nostr/detail/secp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace nostr::detail::secp {

const secp256k1_context* context() {
  static const secp256k1_context* const shared = [] {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (ctx == nullptr) {
      std::fputs("libsecp256k1 could not create a context\n", stderr);
      std::abort();
    }
    // Blinding protects the signing key against side channels; without fresh
    // bytes the context still works, only unblinded, so a failed draw is not fatal.
    std::array<unsigned char, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
      if (secp256k1_context_randomize(ctx, seed.data()) != 1) {
        std::fputs("libsecp256k1 could not randomize its context\n", stderr);
        std::abort();
      }
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    return ctx;
  }();
  return shared;
}

}  // namespace nostr::detail::secp
