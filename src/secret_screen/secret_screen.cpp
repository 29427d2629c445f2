#include "secret_screen/secret_screen.h"

#include <array>
#include <string>

namespace secret_screen {
namespace {

// The well-known credential variables, and the program's own Nostr secret key,
// which no credential word ends.
constexpr std::array<std::string_view, 7> kNames = {
    "MYSQL_PWD",           "PGPASSWORD",           "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "CODEX_AUTH_JSON_PATH", "GOOGLE_APPLICATION_CREDENTIALS",
    "QUORB_NSEC",
};

// KEY last: the program's own keys (QUORB_DOOR_KEY, QUORB_AI_GATEWAY_KEY) end in a
// bare KEY, and so does many another program's secret.
constexpr std::array<std::string_view, 14> kWords = {
    "API_KEY",  "APIKEY", "TOKEN", "SECRET", "SECRET_KEY", "ACCESS_KEY",  "PRIVATE_KEY",
    "PASSWORD", "PASSWD", "PASS",  "PAT",    "CREDENTIAL", "CREDENTIALS", "KEY",
};

}  // namespace

bool is_credential_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view text(upper);
  for (std::string_view known : kNames) {
    if (text == known) return true;
  }
  for (std::string_view word : kWords) {
    if (text == word) return true;
    if (text.size() > word.size() && text.ends_with(word) &&
        text[text.size() - word.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

}  // namespace secret_screen
