#pragma once
// The TLS root set the program trusts. It is compiled in from the build machine's
// CA bundle; the program never reads the system store at run time. Every TLS client
// of the program (the HTTP client and the relay WebSocket) trusts exactly this set,
// plus roots that a test adds for its own loopback server.
//
// Thread safety: all functions may be called from any thread.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace platform::tls {

// The built-in roots as one PEM text, and how many certificates it holds.
std::string_view builtin_roots_pem();
std::size_t builtin_root_count();

// The roots to trust now: the built-in set followed by any added test roots.
std::string trusted_roots_pem();

// Installs the trusted roots as the certificate store of an OpenSSL context, turns
// on peer verification and sets TLS 1.2 as the lowest version. The parsed built-in
// set is cached and shared between contexts. Error: a sentence naming the cause.
std::expected<void, std::string> use_trusted_roots(SSL_CTX* context);

// For tests only: trusts one more PEM root certificate for the rest of the process,
// so that a client can reach a loopback server with a certificate made in the test.
// No environment variable or file can do this.
void add_test_root(std::string pem);

}  // namespace platform::tls
