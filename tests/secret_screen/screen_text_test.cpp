#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "secret_screen/secret_screen.h"
#include "support/env.h"

namespace {

// What a person's hook or check may print, each form of secret beside the ordinary
// words around it, which stay as they were.
TEST(ScreenText, TakesOutEachFormOfSecretAndKeepsTheRest) {
  test_support::EnvGuard env;
  env.set("SCREEN_TEXT_TEST_API_KEY", "env-secret-0123456789").set("SCREEN_TEXT_TEST_PLAIN", "plain-value-0123456");
  const std::string ghp = "ghp_" + std::string(36, 'a');
  struct Case {
    std::string given;
    std::string screened;
  };
  const Case cases[] = {
      // an address's user information: all of it in a web address, a password elsewhere
      {"remote https://x-access-token:TOKEN1@github.com/o/r.git", "remote https://[redacted]@github.com/o/r.git"},
      {"DATABASE_URL=postgres://u:PASSWORD1@h/d", "DATABASE_URL=postgres://[redacted]@h/d"},
      {"fetch from https://TOKEN2@github.com/o/r", "fetch from https://[redacted]@github.com/o/r"},
      {"ssh://git@github.com/o/r.git and git@github.com:o/r", "ssh://git@github.com/o/r.git and git@github.com:o/r"},
      // an Authorization header or setting, its scheme kept
      {"http.https://github.com/.extraheader=AUTHORIZATION: basic eC1hY2Nlc3M=\nnext",
       "http.https://github.com/.extraheader=AUTHORIZATION: basic [redacted]\nnext"},
      {"curl -H \"Authorization: Bearer abc.def\" x", "curl -H \"Authorization: Bearer [redacted]\" x"},
      // tokens by their shape, wherever they stand
      {"token " + ghp + ".", "token [redacted]."},
      {"key sk-ant-api03-" + std::string(30, 'b') + " end", "key [redacted] end"},
      {"id AKIAABCDEFGHIJKLMNOP;", "id [redacted];"},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.c2lnbmF0dXJlX3g", "jwt [redacted]"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\nafter",
       "[redacted]\nafter"},
      {"cut -----BEGIN RSA PRIVATE KEY-----\nMIIE", "cut [redacted]"},
      {"{\"k\":\"-----BEGIN PRIVATE KEY-----\\nMIIE\"}", "{\"k\":\"[redacted]\"}"},
      // the values of credential-named settings, in the forms configuration takes
      {"github.token = abc123", "github.token = [redacted]"},
      {"GITHUB_TOKEN=abc123 next", "GITHUB_TOKEN=[redacted] next"},
      {"{\"apiKey\": \"abc123\", \"name\": \"x\"}", "{\"apiKey\": \"[redacted]\", \"name\": \"x\"}"},
      {"password: hunter2", "password: [redacted]"},
      {"X-Api-Key: abc123", "X-Api-Key: [redacted]"},
      {"run --token=abc123 now", "run --token=[redacted] now"},
      {"https://api.example/x?access_token=abc&page=2", "https://api.example/x?access_token=[redacted]&page=2"},
      // a quoted value to its closing quote, also a string inside a string
      {"{\"password\": \"correct horse battery\", \"user\": \"pat\"}",
       "{\"password\": \"[redacted]\", \"user\": \"pat\"}"},
      {"TOKEN='two words' next", "TOKEN='[redacted]' next"},
      {"{\"body\": \"{\\\"secret\\\": \\\"a b\\\"}\"}", "{\"body\": \"{\\\"secret\\\": \\\"[redacted]\\\"}\"}"},
      // a user and password in base64: Basic's, Docker's and npm's
      {"sent Basic cGF0Omh1bnRlcjI= to it", "sent Basic [redacted] to it"},
      {"{\"auths\": {\"ghcr.io\": {\"auth\": \"cGF0OmdocF9zZWNyZXQ=\"}}}",
       "{\"auths\": {\"ghcr.io\": {\"auth\": \"[redacted]\"}}}"},
      {"//registry.npmjs.org/:_auth=cGF0Omh1bnRlcjI=", "//registry.npmjs.org/:_auth=[redacted]"},
      // the values of this process's credential-named variables, wherever they stand
      {"saw env-secret-0123456789 and plain-value-0123456", "saw [redacted] and plain-value-0123456"},
      // ordinary words: ids, digests, places, labels and what a test run prints
      {"commit 0123456789abcdef0123456789abcdef01234567 sha256:" + std::string(64, 'e'),
       "commit 0123456789abcdef0123456789abcdef01234567 sha256:" + std::string(64, 'e')},
      {"src/token.rs:12:5: error: tokens: 3", "src/token.rs:12:5: error: tokens: 3"},
      {"--- PASS: TestKey (0.00s)\nkey: value\nPAT: none", "--- PASS: TestKey (0.00s)\nkey: value\nPAT: none"},
      {"https://storage.googleapis.com/b/o?X-Goog-Credential=acct%40p.iam&X-Goog-Signature=0af3",
       "https://storage.googleapis.com/b/o?X-Goog-Credential=acct%40p.iam&X-Goog-Signature=0af3"},
      {"task-" + std::string(30, 'c') + " sk-learn", "task-" + std::string(30, 'c') + " sk-learn"},
      {"Authorization fails at 12:00", "Authorization fails at 12:00"},
      {"Basic usage: auth: required, auth=none, Basic Y29sb3Vy",
       "Basic usage: auth: required, auth=none, Basic Y29sb3Vy"},
  };
  for (const Case& c : cases) EXPECT_EQ(secret_screen::screen_text(c.given), c.screened) << c.given;
  // What is screened stays screened.
  for (const Case& c : cases) EXPECT_EQ(secret_screen::screen_text(c.screened), c.screened) << c.screened;
}

}  // namespace
