#pragma once
// OAuth 2.0 access tokens for Google Cloud (Vertex AI).
//
// A `TokenSource` is chosen once, usually from the environment (`from_env`), and
// asked for a token before each request. It takes its token from one of four
// places: a fixed token, a token file re-read on every call, a service-account key
// (a signed JWT assertion exchanged at the key's token endpoint, RFC 7523), or the
// GCE metadata server. Tokens fetched over the network are cached until shortly
// before they expire, and never served past the lifetime their server gave them.
//
// Threads: `token` may be called from any number of threads at once. Copies of a
// source share one cache, whose lock is held across a fetch, so at most one
// network fetch per source is in flight and the callers waiting behind it find its
// token in the cache. Every network request has a connect time-out, an overall
// time-out and a bounded answer, and a caller waits for the lock at most about one
// request's time-out, so a stalled endpoint never holds callers indefinitely.
//
// Failures are one plain sentence each; the underlying I/O, HTTP, JSON or crypto
// error is not appended, and no token or key ever appears in any text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "inference/upstream/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::http {
struct Response;
}

namespace inference::upstream::google {

using secret::Secret;

// The metadata server's token URL for the machine's default service account.
inline constexpr std::string_view kMetadataTokenUrl =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/token";
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// The current Unix time in whole seconds; 0 when the clock reads before 1970.
std::uint64_t now();

struct Settings {
  // Where a metadata source asks for its token.
  std::string metadata_token_url = std::string(kMetadataTokenUrl);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // The whole of one token request, connecting included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // The largest token answer read.
  std::size_t answer_limit = 64 * 1024;
  // The clock (`now` when empty) and the environment (the process's when empty).
  std::function<std::uint64_t()> clock;
  std::function<std::optional<std::string>(std::string_view)> env;
};

class ServiceAccount {
 public:
  ServiceAccount(std::string client_email, std::string token_uri, std::optional<std::string> private_key_id,
                 std::shared_ptr<EVP_PKEY> key);

  const std::string& client_email() const { return client_email_; }
  const std::string& token_uri() const { return token_uri_; }
  const std::optional<std::string>& private_key_id() const { return private_key_id_; }

  // The signed JWT assertion for the time `now`: header {alg, typ[, kid]} and claims
  // {iss, scope, aud, iat, exp = now + 3600}, RS256.
  std::expected<std::string, std::string> assertion(std::uint64_t now) const;

 private:
  std::string client_email_;
  std::string token_uri_;
  std::optional<std::string> private_key_id_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Where a source takes its tokens from.
struct Kind {
  struct Account {
    ServiceAccount account;
  };
  struct Metadata {
    std::string token_url;
  };
  struct Fixed {
    Secret token;
  };
  struct File {
    std::filesystem::path path;
  };
  struct Missing {};
  std::variant<Account, Metadata, Fixed, File, Missing> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// A token from a token endpoint or the metadata server, and its lifetime.
struct Fetched {
  Secret token;
  std::uint64_t lifetime = 0;  // seconds
};

// Reads a token answer: status 200 and a JSON body with a string "access_token"
// and an optional unsigned "expires_in" (3600 when absent).
std::expected<Fetched, std::string> read_token(const platform::http::Response& response);

class TokenSource {
 public:
  // The first that applies of VERTEX_ACCESS_TOKEN, VERTEX_TOKEN_FILE,
  // GOOGLE_APPLICATION_CREDENTIALS (a usable key file), K_SERVICE and
  // GCE_METADATA_HOST; otherwise the Missing kind. Never fails.
  static TokenSource from_env();
  static TokenSource from_env(Settings settings);
  static std::expected<TokenSource, std::string> service_account(const std::filesystem::path& path,
                                                                 Settings settings = {});
  static std::expected<TokenSource, std::string> service_account_json(std::string_view text, Settings settings = {});
  // A source of that kind with an empty cache and its own HTTP client.
  static TokenSource with(Kind kind, Settings settings = {});

  const Kind& kind() const;

  // The access token, from the cache while it is fresh, else from the source.
  std::expected<Secret, std::string> token() const;

 private:
  struct State;
  explicit TokenSource(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace inference::upstream::google
