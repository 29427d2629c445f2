#include "inference/upstream/google.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "nostr/contracts/json.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/user_home.h"

namespace inference::upstream::google {
namespace {

using Json = nlohmann::ordered_json;
namespace record = platform::record;
namespace http = platform::http;

constexpr std::size_t kFileLimit = 1024 * 1024;
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

constexpr char kNoCredential[] = "no Google credential is configured";
constexpr char kMetadataSilent[] = "the metadata server did not answer";
constexpr char kEndpointSilent[] = "the Google token endpoint did not answer";
constexpr char kNoToken[] = "the Google token endpoint sent no token";
constexpr char kEmptyToken[] = "the Google token endpoint sent an empty token";
constexpr char kSigningFailed[] = "signing the service account assertion failed";
constexpr char kNotAKeyFile[] = "the service account file is not a service account key";
constexpr char kNoPem[] = "the service account key has no PEM block";
constexpr char kUnterminatedPem[] = "the service account key's PEM block is unterminated";
constexpr char kNotBase64[] = "the service account key's PEM block is not base64";
constexpr char kNotRsa[] = "the service account key is not an RSA PKCS#8 key";

using platform::wipe;

// A whole regular file as UTF-8 text, up to `limit` bytes. Symbolic links are
// followed: key files are often mounted through them.
std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t limit) {
  auto text = platform::files::read_file(path, limit, platform::files::Links::follow);
  if (!text) return std::nullopt;
  if (!platform::text::is_utf8(*text)) {
    wipe(*text);
    return std::nullopt;
  }
  return std::move(*text);
}

// A variable that is set, valid UTF-8 and more than white space.
std::optional<std::string> usable_variable(const Settings& settings, std::string_view name) {
  auto value = settings.env ? settings.env(name) : user_home::env_lookup(name);
  if (!value || !platform::text::is_utf8(*value) || platform::text::trim_white_space(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The RSA key of a PEM "PRIVATE KEY" block (unencrypted PKCS#8).
std::expected<std::shared_ptr<EVP_PKEY>, std::string> parse_private_key(std::string_view pem) {
  const auto begin = pem.find(kPemBegin);
  if (begin == std::string_view::npos) return std::unexpected(kNoPem);
  const auto body_start = begin + kPemBegin.size();
  const auto end = pem.find(kPemEnd, body_start);
  if (end == std::string_view::npos) return std::unexpected(kUnterminatedPem);

  std::string compact;
  const platform::WipeAtExit wipe_compact{compact};
  std::string_view body = pem.substr(body_start, end - body_start);
  while (!body.empty()) {
    if (const std::size_t n = platform::text::white_space_length(body)) {
      body.remove_prefix(n);
      continue;
    }
    compact += body.front();
    body.remove_prefix(1);
  }
  auto der = platform::base64::decode(compact);
  if (!der) return std::unexpected(kNotBase64);
  const platform::WipeAtExit wipe_der{*der};

  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const auto* der_end = p + der->size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (info == nullptr) return std::unexpected(kNotRsa);
  EVP_PKEY* key = p == der_end ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected(kNotRsa);
  }
  return std::shared_ptr<EVP_PKEY>(key, KeyFree{});
}

std::expected<std::string, std::string> sign_rs256(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::unexpected(kSigningFailed);
  std::string signature;
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, data, input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(kSigningFailed);
  return signature;
}

// The sentence for a request that got no usable answer.
std::string transport_failure(const http::Error& error, const char* silent) {
  // An answer too large to read is an answer without a token.
  return error.kind == http::ErrorKind::TooLarge ? kNoToken : silent;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

std::uint64_t now() { return platform::clock::unix_seconds(platform::clock::real()); }

// ---- ServiceAccount ----

ServiceAccount::ServiceAccount(std::string client_email, std::string token_uri,
                               std::optional<std::string> private_key_id, std::shared_ptr<EVP_PKEY> key)
    : client_email_(std::move(client_email)),
      token_uri_(std::move(token_uri)),
      private_key_id_(std::move(private_key_id)),
      key_(std::move(key)) {}

std::expected<std::string, std::string> ServiceAccount::assertion(std::uint64_t now) const {
  std::uint64_t expiry;
  if (key_ == nullptr || __builtin_add_overflow(now, 3600u, &expiry)) {
    return std::unexpected(kSigningFailed);
  }
  Json header = Json::object();
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  if (private_key_id_) header["kid"] = *private_key_id_;
  Json claims = Json::object();
  claims["iss"] = client_email_;
  claims["scope"] = kCloudPlatformScope;
  claims["aud"] = token_uri_;
  claims["iat"] = now;
  claims["exp"] = expiry;

  std::string input = platform::base64::encode_url(platform::json::compact(header));
  input += '.';
  input += platform::base64::encode_url(platform::json::compact(claims));
  auto signature = sign_rs256(key_.get(), input);
  if (!signature) return std::unexpected(std::move(signature.error()));
  input += '.';
  input += platform::base64::encode_url(*signature);
  return input;
}

// ---- read_token ----

std::expected<Fetched, std::string> read_token(const http::Response& response) {
  if (response.status != 200) {
    return std::unexpected("the Google token endpoint answered HTTP " + std::to_string(response.status));
  }
  auto value = nostr::contracts::json::parse_strict(response.body);
  if (!value) return std::unexpected(kNoToken);
  std::string access_token;
  const platform::WipeAtExit wipe_token{access_token};
  std::optional<std::uint64_t> expires_in;
  auto read = record::read(
      *value, {"Token", true, false},
      {record::required("access_token", access_token), record::optional("expires_in", expires_in)});
  if (auto* text = value->is_object() && value->contains("access_token")
                       ? (*value)["access_token"].get_ptr<std::string*>()
                       : nullptr) {
    wipe(*text);
  }
  if (!read) return std::unexpected(kNoToken);
  auto token = Secret::make(access_token);
  if (!token) return std::unexpected(kEmptyToken);
  return Fetched{std::move(*token), expires_in.value_or(3600)};
}

// ---- TokenSource ----

struct TokenSource::State {
  State(Kind k, Settings s) : kind(std::move(k)), settings(std::move(s)), client(client_options(settings)) {}

  static http::Options client_options(const Settings& s) {
    http::Options o;
    o.connect_timeout = s.connect_timeout;
    o.total_timeout = s.request_timeout;
    o.body_limit = s.answer_limit;
    return o;
  }

  std::uint64_t clock() const { return settings.clock ? settings.clock() : google::now(); }

  std::expected<Fetched, std::string> fetch(std::uint64_t at) const;

  Kind kind;
  Settings settings;
  http::Client client;
  std::timed_mutex lock;
  struct Cached {
    Secret token;
    std::uint64_t refresh;
  };
  std::optional<Cached> cache;  // guarded by `lock`
};

std::expected<Fetched, std::string> TokenSource::State::fetch(std::uint64_t at) const {
  if (const auto* account = std::get_if<Kind::Account>(&kind.value)) {
    auto assertion = account->account.assertion(at);
    if (!assertion) return std::unexpected(std::move(assertion.error()));
    http::Request request;
    request.method = "POST";
    request.url = account->account.token_uri();
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    request.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion;
    auto response = client.send(request);
    if (!response) return std::unexpected(transport_failure(response.error(), kEndpointSilent));
    return read_token(*response);
  }
  const auto& metadata = std::get<Kind::Metadata>(kind.value);
  http::Request request;
  request.url = metadata.token_url;
  request.headers = {{"Metadata-Flavor", "Google"}};
  auto response = client.send(request);
  if (!response) return std::unexpected(transport_failure(response.error(), kMetadataSilent));
  return read_token(*response);
}

TokenSource::TokenSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

TokenSource TokenSource::with(Kind kind, Settings settings) {
  return TokenSource(std::make_shared<State>(std::move(kind), std::move(settings)));
}

const Kind& TokenSource::kind() const { return state_->kind; }

TokenSource TokenSource::from_env() { return from_env(Settings{}); }

TokenSource TokenSource::from_env(Settings settings) {
  if (auto fixed = usable_variable(settings, "VERTEX_ACCESS_TOKEN")) {
    auto token = Secret::make(*fixed);
    wipe(*fixed);
    if (token) return with(Kind{Kind::Fixed{std::move(*token)}}, std::move(settings));
  }
  if (auto file = usable_variable(settings, "VERTEX_TOKEN_FILE")) {
    return with(Kind{Kind::File{std::filesystem::path(*file)}}, std::move(settings));
  }
  if (auto key_file = usable_variable(settings, "GOOGLE_APPLICATION_CREDENTIALS")) {
    // A key file that cannot be used is passed over without a word.
    if (auto source = service_account(std::filesystem::path(*key_file), settings)) return std::move(*source);
  }
  if (usable_variable(settings, "K_SERVICE") || usable_variable(settings, "GCE_METADATA_HOST")) {
    std::string url = settings.metadata_token_url;
    return with(Kind{Kind::Metadata{std::move(url)}}, std::move(settings));
  }
  return with(Kind{Kind::Missing{}}, std::move(settings));
}

std::expected<TokenSource, std::string> TokenSource::service_account(const std::filesystem::path& path,
                                                                     Settings settings) {
  auto text = read_text(path, kFileLimit);
  if (!text) return std::unexpected("cannot read the service account key " + platform::text::path_text(path));
  const platform::WipeAtExit wipe_text{*text};
  return service_account_json(*text, std::move(settings));
}

std::expected<TokenSource, std::string> TokenSource::service_account_json(std::string_view text, Settings settings) {
  auto value = nostr::contracts::json::parse_strict(text);
  if (!value) return std::unexpected(kNotAKeyFile);
  std::string client_email;
  std::string private_key;
  const platform::WipeAtExit wipe_key{private_key};
  std::optional<std::string> private_key_id;
  std::string token_uri;
  auto read = record::read(
      *value, {"ServiceAccountFile", true, false},
      {record::required("client_email", client_email), record::required("private_key", private_key),
       record::optional("private_key_id", private_key_id), record::required("token_uri", token_uri)});
  if (auto* pem = value->is_object() && value->contains("private_key") ? (*value)["private_key"].get_ptr<std::string*>()
                                                                       : nullptr) {
    wipe(*pem);
  }
  if (!read) return std::unexpected(kNotAKeyFile);
  auto key = parse_private_key(private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  ServiceAccount account(std::move(client_email), std::move(token_uri), std::move(private_key_id), std::move(*key));
  return with(Kind{Kind::Account{std::move(account)}}, std::move(settings));
}

std::expected<Secret, std::string> TokenSource::token() const {
  State& s = *state_;

  // Fixed tokens and token files never enter the cache, so they need no lock.
  if (const auto* fixed = std::get_if<Kind::Fixed>(&s.kind.value)) return fixed->token;
  if (const auto* file = std::get_if<Kind::File>(&s.kind.value)) {
    auto text = read_text(file->path, kFileLimit);
    if (!text) return std::unexpected("cannot read the token file " + platform::text::path_text(file->path));
    const platform::WipeAtExit wipe_text{*text};
    auto token = Secret::make(*text);
    if (!token) return std::unexpected("the token file " + platform::text::path_text(file->path) + " is empty");
    return std::move(*token);
  }
  if (s.kind.is<Kind::Missing>()) return std::unexpected(kNoCredential);

  const char* silent = s.kind.is<Kind::Account>() ? kEndpointSilent : kMetadataSilent;
  // The lock is held across the fetch, so callers queue behind one request. A
  // request ends within its time-out; a caller waits no longer than that for
  // its turn.
  std::unique_lock lock(s.lock, std::defer_lock);
  if (!lock.try_lock_for(s.settings.request_timeout + std::chrono::seconds(1))) {
    return std::unexpected(silent);
  }
  // Read the clock once the lock is held: time spent waiting must not make a
  // cached token look fresher than it is.
  const std::uint64_t at = s.clock();
  if (s.cache && at < s.cache->refresh) return s.cache->token;

  auto fetched = s.fetch(at);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Refetch 60 seconds before the lifetime (clamped to 120..3600 s) ends, and in
  // any case no later than the moment the token itself expires.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(fetched->lifetime, 120, 3600);
  const std::uint64_t refresh = std::min(saturating_add(at, clamped) - 60, saturating_add(at, fetched->lifetime));
  s.cache = State::Cached{fetched->token, refresh};
  return std::move(fetched->token);
}

}  // namespace inference::upstream::google
