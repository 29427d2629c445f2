/*
 * Parses PEM certificates into owned X509 objects and fills a new OpenSSL store with them for each
 * context. The built-in certificates are parsed once, on first use, while roots added by tests are
 * kept both parsed, for the stores, and as text, for the PEM bundle. One mutex guards that shared
 * state, so a context gets the test roots added before its call and none added later.
 */
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

namespace platform::tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> parse_pem(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the bundle leaves a "no start line" error behind
  BIO_free(bio);
  return out;
}

std::mutex& roots_mutex() {
  static std::mutex m;
  return m;
}

std::vector<X509Ptr>& builtin_certs() {
  static std::vector<X509Ptr> certs = parse_pem(builtin_roots_pem());
  return certs;
}

std::vector<X509Ptr>& test_certs() {
  static std::vector<X509Ptr> certs;
  return certs;
}

std::string& test_pem() {
  static std::string pem;
  return pem;
}

}  // namespace

std::string trusted_roots_pem() {
  std::string out(builtin_roots_pem());
  std::lock_guard lock(roots_mutex());
  out += test_pem();
  return out;
}

void add_test_root(std::string pem) {
  auto certs = parse_pem(pem);
  std::lock_guard lock(roots_mutex());
  for (auto& c : certs) test_certs().push_back(std::move(c));
  // The newline keeps the next PEM block from starting on the end line of this one.
  if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
  test_pem() += pem;
}

std::expected<void, std::string> use_trusted_roots(SSL_CTX* context) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected("could not allocate a certificate store");
  std::lock_guard lock(roots_mutex());
  // Test roots alone are not enough: without a built-in certificate the call fails before the
  // context is changed.
  if (builtin_certs().empty()) {
    X509_STORE_free(store);
    return std::unexpected("the built-in TLS root set holds no certificate");
  }
  for (auto* list : {&builtin_certs(), &test_certs()}) {
    for (const auto& cert : *list) {
      // The store takes its own reference, so the cached lists keep their certificates for later
      // contexts.
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();  // a duplicate certificate is harmless
      }
    }
  }
  SSL_CTX_set_cert_store(context, store);  // the context takes ownership
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  return {};
}

}  // namespace platform::tls
