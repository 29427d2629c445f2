#include <gtest/gtest.h>

#include "secret_screen/secret_screen.h"

namespace {

TEST(CredentialName, Table) {
  struct Case {
    std::string_view name;
    bool credential;
  };
  const Case cases[] = {
      // the last underscore-separated part is a credential word, in any case
      {"openai_api_key", true},
      {"GITHUB_TOKEN", true},
      {"Db_Password", true},
      {"MY_PAT", true},
      {"NPM_TOKEN", true},
      {"XAI_API_KEY", true},
      {"SOME_APIKEY", true},
      {"aws_secret_key", true},
      {"DB_PASSWD", true},
      {"FTP_PASS", true},
      {"GCP_CREDENTIAL", true},
      // the program's own keys, and any other bare KEY ending
      {"QUORB_DOOR_KEY", true},
      {"QUORB_AI_GATEWAY_KEY", true},
      {"quorb_nsec", true},
      {"SIGNING_KEY", true},
      {"key", true},
      // a word on its own, or after a lone underscore
      {"token", true},
      {"Secret", true},
      {"_TOKEN", true},
      {"PRIVATE_KEY", true},
      // the well-known names
      {"MYSQL_PWD", true},
      {"mysql_pwd", true},
      {"PGPASSWORD", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"codex_auth_json_path", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      // not the last part, glued on, or not a word
      {"TOKENS", false},
      {"PATH", false},
      {"PAGER", false},
      {"BYPASS", false},
      {"COMPAT", false},
      {"TOKEN_FILE", false},
      {"PASSWORD_HINT", false},
      {"MY_PWD", false},
      {"PGPASSWORD_FILE", false},
      {"TOKEN_", false},
      {"MONKEY", false},
      {"KEY_FILE", false},
      {"SORT_KEYS", false},
      {"MY_NSEC", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_screen::is_credential_name(c.name), c.credential) << c.name;
  }
}

}  // namespace
