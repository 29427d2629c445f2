#pragma once
// Self-signed TLS identities for the loopback servers of the tests. Each one has a
// subject of its own (so two test roots in one trust store are never taken for
// each other) and is valid for the given names only. A client trusts one only after
// the test hands its certificate to platform::tls::add_test_root.
#include <string>
#include <vector>

namespace test_support {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// An EC P-256 key and a certificate for `dns_names` and `ip_addresses`, valid from
// an hour ago for thirty days.
TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names = {"localhost"},
                              const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace test_support
