#include "secret_screen/secret_screen.h"

#include <array>
#include <string>

namespace secret_screen {
namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "MYSQL_PWD",           "PGPASSWORD",           "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "CODEX_AUTH_JSON_PATH", "GOOGLE_APPLICATION_CREDENTIALS",
};

constexpr std::array<std::string_view, 13> kWords = {
    "API_KEY",  "APIKEY", "TOKEN", "SECRET", "SECRET_KEY", "ACCESS_KEY",  "PRIVATE_KEY",
    "PASSWORD", "PASSWD", "PASS",  "PAT",    "CREDENTIAL", "CREDENTIALS",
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
