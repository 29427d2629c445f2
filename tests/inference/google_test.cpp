#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "inference/upstream/google.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "support/closed_port.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace google = inference::upstream::google;
using google::Kind;
using google::Secret;
using google::Settings;
using google::TokenSource;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- keys and JWT pieces ----

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string private_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// One RSA key for the whole test program: making one is slow under the sanitizers.
EVP_PKEY* rsa_key() {
  static Key key(EVP_RSA_gen(2048));
  return key.get();
}

std::string key_file(const std::string& token_uri, std::optional<std::string> kid = "key-1",
                     std::optional<std::string> pem = std::nullopt) {
  Json file = Json::object();
  file["type"] = "service_account";
  file["client_email"] = "robot@example.iam.gserviceaccount.com";
  file["private_key"] = pem ? *pem : private_pem(rsa_key());
  if (kid) file["private_key_id"] = *kid;
  file["token_uri"] = token_uri;
  return platform::json::compact(file);
}

std::string base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  std::string out(standard.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - (text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0));
  return out;
}

bool verify_rs256(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- settings that never leave the machine ----

struct Env {
  std::map<std::string, std::string, std::less<>> values;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
};

Settings loopback_settings(const Env& env = {}, std::function<std::uint64_t()> clock = {}) {
  Settings s;
  s.metadata_token_url = "http://127.0.0.1:9/computeMetadata/v1/instance/service-accounts/default/token";
  s.request_timeout = 60s;  // in real time: only the stalled endpoints set a short one
  s.env = [values = env.values, asked = env.asked](std::string_view name) -> std::optional<std::string> {
    asked->emplace_back(name);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  s.clock = clock ? std::move(clock) : [] { return std::uint64_t{1'767'225'600}; };
  return s;
}

std::string token_text(const std::expected<Secret, std::string>& token) {
  return token ? std::string(token->expose()) : "error: " + token.error();
}

// A token endpoint or metadata server on 127.0.0.1 that counts its requests.
struct TokenServer {
  explicit TokenServer(std::function<HttpReply(const HttpRequest&)> reply)
      : server([this, reply](const HttpRequest& r) {
          hits.fetch_add(1);
          return reply(r);
        }) {}
  std::string url(std::string_view path = "/token") const { return server.base() + std::string(path); }

  std::atomic<int> hits{0};
  HttpServer server;
};

HttpReply json_reply(std::string body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ---- tests ----

TEST(GoogleTokens, SecretIsTrimmedAndNeverBlank) {
  EXPECT_EQ(Secret::make("  ya29.abc\n")->expose(), "ya29.abc");
  EXPECT_FALSE(Secret::make(" \t\xE2\x80\x83\n").has_value());
  EXPECT_FALSE(Secret::make("").has_value());
}

TEST(GoogleTokens, FromEnvTakesTheFirstUsableSource) {
  test_support::TempDir dir;
  const auto good_key = dir.write("key.json", key_file("http://127.0.0.1:9/token"));
  const std::string missing = (dir / "absent.json").string();

  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::string kind;  // "fixed TEXT", "file PATH", "account", "metadata", "missing"
  };
  const std::vector<Case> cases = {
      {"fixed, trimmed", {{"VERTEX_ACCESS_TOKEN", "  tok \n"}}, "fixed tok"},
      {"blank fixed passes to the file", {{"VERTEX_ACCESS_TOKEN", "   "}, {"VERTEX_TOKEN_FILE", " /t "}}, "file  /t "},
      {"fixed wins over a key file",
       {{"VERTEX_ACCESS_TOKEN", "tok"}, {"GOOGLE_APPLICATION_CREDENTIALS", good_key.string()}},
       "fixed tok"},
      {"a key file", {{"GOOGLE_APPLICATION_CREDENTIALS", good_key.string()}, {"K_SERVICE", "x"}}, "account"},
      {"missing key file, then K_SERVICE",
       {{"GOOGLE_APPLICATION_CREDENTIALS", missing}, {"K_SERVICE", "svc"}},
       "metadata"},
      {"GCE_METADATA_HOST's value is not used", {{"GCE_METADATA_HOST", "somewhere.else:80"}}, "metadata"},
      {"missing key file alone", {{"GOOGLE_APPLICATION_CREDENTIALS", missing}}, "missing"},
      {"not UTF-8 counts as unset", {{"VERTEX_ACCESS_TOKEN", "\xFF\xFE"}}, "missing"},
      {"nothing", {}, "missing"},
  };
  for (const auto& c : cases) {
    Env env{c.env};
    const TokenSource source = TokenSource::from_env(loopback_settings(env));
    std::string kind;
    if (const auto* f = std::get_if<Kind::Fixed>(&source.kind().value))
      kind = "fixed " + std::string(f->token.expose());
    if (const auto* f = std::get_if<Kind::File>(&source.kind().value)) kind = "file " + f->path.string();
    if (source.kind().is<Kind::Account>()) kind = "account";
    if (const auto* m = std::get_if<Kind::Metadata>(&source.kind().value)) {
      kind = "metadata";
      EXPECT_EQ(m->token_url, loopback_settings().metadata_token_url) << c.name;
    }
    if (source.kind().is<Kind::Missing>()) kind = "missing";
    EXPECT_EQ(kind, c.kind) << c.name;
    if (c.name == "fixed wins over a key file") {
      EXPECT_EQ(std::count(env.asked->begin(), env.asked->end(), "GOOGLE_APPLICATION_CREDENTIALS"), 0);
    }
    if (c.kind == "missing") {
      EXPECT_EQ(token_text(source.token()), "error: no Google credential is configured") << c.name;
    }
  }
}

TEST(GoogleTokens, ServiceAccountSendsASignedAssertion) {
  struct Seen {
    std::mutex m;
    std::string content_type, header, claims;
    bool signature_ok = false;
    std::size_t signature_size = 0;
  } seen;
  TokenServer endpoint([&](const HttpRequest& req) {
    constexpr std::string_view prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    std::lock_guard lock(seen.m);
    seen.content_type = req.header("content-type").value_or("");
    if (req.method != "POST" || !req.body.starts_with(prefix)) return json_reply("{}", 400);
    const std::string jwt = req.body.substr(prefix.size());
    const auto dot1 = jwt.find('.');
    const auto dot2 = jwt.rfind('.');
    seen.header = base64url_decode(jwt.substr(0, dot1));
    seen.claims = base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
    const std::string signature = base64url_decode(jwt.substr(dot2 + 1));
    seen.signature_size = signature.size();
    seen.signature_ok = verify_rs256(rsa_key(), jwt.substr(0, dot2), signature);
    return json_reply(R"({"access_token":"ya29.granted","expires_in":3599,"token_type":"Bearer"})");
  });

  for (std::optional<std::string> kid : {std::optional<std::string>("key-1"), std::optional<std::string>()}) {
    auto source = TokenSource::service_account_json(key_file(endpoint.url(), kid), loopback_settings());
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(token_text(source->token()), "ya29.granted");

    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.header, kid ? R"({"alg":"RS256","typ":"JWT","kid":"key-1"})" : R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(
        seen.claims,
        R"({"iss":"robot@example.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/cloud-platform",)"
        R"("aud":")" +
            endpoint.url() + R"(","iat":1767225600,"exp":1767229200})");
    EXPECT_TRUE(seen.signature_ok);
    EXPECT_EQ(seen.signature_size, 256u);  // the modulus of a 2048-bit key
  }
}

TEST(GoogleTokens, CachedUntilShortlyBeforeExpiry) {
  struct Case {
    std::optional<int> expires_in;
    std::uint64_t refetch_after;
  };
  // A lifetime is clamped to 120..3600 s and refetched 60 s before it ends, but
  // never later than the token's own expiry.
  const Case cases[] = {{3599, 3539}, {std::nullopt, 3540}, {3600, 3540}, {86400, 3540}, {120, 60}, {30, 30}};
  for (const auto& c : cases) {
    TokenServer metadata([&](const HttpRequest& req) {
      if (req.header("metadata-flavor") != "Google") return json_reply("{}", 403);
      Json body = Json::object();
      body["access_token"] = "tok0";
      if (c.expires_in) body["expires_in"] = *c.expires_in;
      return json_reply(platform::json::compact(body));
    });
    std::atomic<std::uint64_t> clock{1'000'000};
    const auto source = TokenSource::with(Kind{Kind::Metadata{metadata.url("/computeMetadata/v1/token")}},
                                          loopback_settings({}, [&] { return clock.load(); }));
    const std::string label = c.expires_in ? std::to_string(*c.expires_in) : "absent";
    ASSERT_EQ(token_text(source.token()), "tok0") << label;
    clock = 1'000'000 + c.refetch_after - 1;
    ASSERT_EQ(token_text(source.token()), "tok0") << label;
    EXPECT_EQ(metadata.hits.load(), 1) << label;
    clock = 1'000'000 + c.refetch_after;
    ASSERT_EQ(token_text(source.token()), "tok0") << label;
    EXPECT_EQ(metadata.hits.load(), 2) << label;
  }
}

TEST(GoogleTokens, TokenAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string answer;  // token text, or "error: ..."
  };
  const std::vector<Case> cases = {
      {200, R"({"access_token":" t ","token_type":"Bearer","scope":"x"})", "t"},
      {500, R"({"access_token":"t"})", "error: the Google token endpoint answered HTTP 500"},
      {200, "not json", "error: the Google token endpoint sent no token"},
      {200, R"({"expires_in":5})", "error: the Google token endpoint sent no token"},
      {200, R"({"access_token":5})", "error: the Google token endpoint sent no token"},
      {200, R"({"access_token":"t","expires_in":-1})", "error: the Google token endpoint sent no token"},
      {200, R"({"access_token":"t","expires_in":1.5})", "error: the Google token endpoint sent no token"},
      {200, R"({"access_token":"t","access_token":"u"})", "error: the Google token endpoint sent no token"},
      {200, R"({"access_token":"   "})", "error: the Google token endpoint sent an empty token"},
      {200, std::string(70 * 1024, ' '), "error: the Google token endpoint sent no token"},  // too large
  };
  for (const auto& c : cases) {
    TokenServer metadata([&](const HttpRequest&) { return json_reply(c.body, c.status); });
    const auto source = TokenSource::with(Kind{Kind::Metadata{metadata.url()}}, loopback_settings());
    EXPECT_EQ(token_text(source.token()), c.answer) << c.body.substr(0, 60);
  }

  platform::http::Response plain;
  plain.status = 200;
  plain.body = R"({"access_token":"t"})";
  auto read = google::read_token(plain);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lifetime, 3600u);
}

TEST(GoogleTokens, TokenFileIsReadOnEveryCall) {
  test_support::TempDir dir;
  const auto path = dir / "vertex-token";
  const auto source = TokenSource::with(Kind{Kind::File{path}}, loopback_settings());
  EXPECT_EQ(token_text(source.token()), "error: cannot read the token file " + path.string());
  dir.write("vertex-token", "first\n");
  EXPECT_EQ(token_text(source.token()), "first");
  dir.write("vertex-token", "  second  ");
  EXPECT_EQ(token_text(source.token()), "second");
  dir.write("vertex-token", " \n");
  EXPECT_EQ(token_text(source.token()), "error: the token file " + path.string() + " is empty");

  const auto fixed = TokenSource::with(Kind{Kind::Fixed{*Secret::make("fixed")}}, loopback_settings());
  EXPECT_EQ(token_text(fixed.token()), "fixed");
}

TEST(GoogleTokens, KeyFileProblems) {
  // A PKCS#8 key that is not RSA.
  Key ec(EVP_EC_gen("P-256"));
  const std::string ec_pem = private_pem(ec.get());
  const std::string rsa_pem = private_pem(rsa_key());
  const auto with_pem = [](std::string pem) { return key_file("http://127.0.0.1:9/token", "k", std::move(pem)); };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "the service account file is not a service account key"},
      {R"({"client_email":"a","private_key":"b"})", "the service account file is not a service account key"},
      {R"({"client_email":"a","private_key":7,"token_uri":"c"})",
       "the service account file is not a service account key"},
      {with_pem("no key here"), "the service account key has no PEM block"},
      {with_pem("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
       "the service account key has no PEM block"},
      {with_pem(rsa_pem.substr(0, rsa_pem.find("-----END"))), "the service account key's PEM block is unterminated"},
      {with_pem("-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n"),
       "the service account key's PEM block is not base64"},
      {with_pem("-----BEGIN PRIVATE KEY-----\nQR==\n-----END PRIVATE KEY-----\n"),  // stray bits
       "the service account key's PEM block is not base64"},
      {with_pem("-----BEGIN PRIVATE KEY-----\nQUFB\n-----END PRIVATE KEY-----\n"),
       "the service account key is not an RSA PKCS#8 key"},
      {with_pem(ec_pem), "the service account key is not an RSA PKCS#8 key"},
  };
  for (const auto& c : cases) {
    auto source = TokenSource::service_account_json(c.text, loopback_settings());
    ASSERT_FALSE(source) << c.text.substr(0, 80);
    EXPECT_EQ(source.error(), c.error) << c.text.substr(0, 80);
  }
  // Extra members of the key file are ignored; the PEM may sit among other text.
  auto framed = TokenSource::service_account_json(with_pem("comment\n" + rsa_pem + "trailer"), loopback_settings());
  EXPECT_TRUE(framed) << (framed ? "" : framed.error());

  test_support::TempDir dir;
  auto missing = TokenSource::service_account(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read the service account key " + (dir / "nope.json").string());
}

TEST(GoogleTokens, StalledOrAbsentEndpointsFailWithinTheTimeout) {
  TokenServer stalled([](const HttpRequest&) {
    HttpReply r;
    r.stall = true;
    return r;
  });
  Settings quick = loopback_settings();
  quick.request_timeout = 300ms;

  auto account = TokenSource::service_account_json(key_file(stalled.url()), quick);
  ASSERT_TRUE(account);
  const auto metadata = TokenSource::with(Kind{Kind::Metadata{stalled.url()}}, quick);

  // Three callers on one stalled source: none of them hangs.
  std::vector<std::string> answers(3);
  {
    std::vector<std::jthread> callers;
    for (auto& answer : answers) callers.emplace_back([&] { answer = token_text(account->token()); });
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, "error: the Google token endpoint did not answer");
  EXPECT_EQ(token_text(metadata.token()), "error: the metadata server did not answer");

  const int port = test_support::closed_port();
  const auto closed = TokenSource::with(Kind{Kind::Metadata{"http://127.0.0.1:" + std::to_string(port) + "/token"}},
                                        quick);
  EXPECT_EQ(token_text(closed.token()), "error: the metadata server did not answer");
}

TEST(GoogleTokens, ConcurrentCallersShareOneFetch) {
  std::vector<std::string> answers(4);
  std::latch calling(static_cast<std::ptrdiff_t>(answers.size()));
  TokenServer endpoint([&calling](const HttpRequest&) {
    calling.wait();  // the first fetch answers once every caller is on its way
    return json_reply(R"({"access_token":"shared","expires_in":3600})");
  });
  auto source = TokenSource::service_account_json(key_file(endpoint.url()), loopback_settings());
  ASSERT_TRUE(source);
  {
    std::vector<std::jthread> callers;
    for (auto& answer : answers) {
      callers.emplace_back([&] {
        calling.count_down();
        answer = token_text(source->token());
      });
    }
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, "shared");
  EXPECT_EQ(endpoint.hits.load(), 1);
}

}  // namespace
