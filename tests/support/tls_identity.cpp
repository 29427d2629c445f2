/*
 * Builds a self-signed certificate and its private key in memory and hands both back as PEM text.
 * The certificate is filled in a fixed order: the public key before the key identifier that is
 * hashed from it, the subject before the issuer that copies it, and the signature last, since it
 * covers all the rest. Steps passed to require_identity_step end in a std::runtime_error that
 * names the step when they fail.
 */
#include "support/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {
namespace {

struct IdentityKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct IdentityCertFree {
  void operator()(X509* c) const { X509_free(c); }
};

void require_identity_step(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS identity: ") + what);
}

// The certificate is given as both issuer and subject of the context, as it signs itself; "hash"
// for the key identifier reads the public key through that context. X509_add_ext stores a copy, so
// the extension made here is freed here.
void add_identity_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require_identity_step(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string identity_pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  require_identity_step(bio != nullptr && write(bio, object) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  require_identity_step(!alt_names.empty(), "no name");
  // The first address wins over the first DNS name. With no address, the check above has made sure
  // that dns_names has a front.
  const std::string common_name = !ip_addresses.empty() ? ip_addresses.front() : dns_names.front();

  std::unique_ptr<EVP_PKEY, IdentityKeyFree> key(EVP_EC_gen("P-256"));
  require_identity_step(key != nullptr, "key");
  std::unique_ptr<X509, IdentityCertFree> cert(X509_new());
  require_identity_step(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[8];
  require_identity_step(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  // Keeps the serial below 2^63, so its DER form needs no leading zero byte.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  require_identity_step(serial != nullptr, "serial");
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  // The random serial also goes into the subject's "O" entry, which sets apart two identities made
  // for the same names.
  char* serial_hex = BN_bn2hex(serial);
  const std::string unique = std::string("pellumbrix test ") + serial_hex;
  OPENSSL_free(serial_hex);
  BN_free(serial);

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unique.c_str()), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_identity_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_identity_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_identity_extension(cert.get(), NID_subject_key_identifier, "hash");
  add_identity_extension(cert.get(), NID_subject_alt_name, alt_names);
  // X509_sign gives the signature's size, not 1, on success.
  require_identity_step(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TlsIdentity out;
  out.certificate_pem = identity_pem_of([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); },
                                        cert.get());
  out.private_key_pem = identity_pem_of(
      [](BIO* b, void* k) {
        // With no cipher and no passphrase, the key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  return out;
}

}  // namespace test_support
