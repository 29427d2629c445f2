#include "platform/sha1.h"

// OpenSSL's SHA-1 block functions directly, as the SHA-256 source does and for the
// same reason (no provider set-up on the first digest).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

Digest20 sha1(std::string_view bytes) {
  Digest20 out{};
  SHA_CTX context;
  if (SHA1_Init(&context) != 1 || SHA1_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA1_Final(out.data(), &context) != 1) {
    std::fputs("OpenSSL failed to compute SHA-1\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace platform
