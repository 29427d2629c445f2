#include "secret_screen/secret_screen.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace secret_screen {
namespace {

// The well-known credential variables, and the program's own Nostr secret key,
// which no credential word ends.
constexpr std::array<std::string_view, 7> kNames = {
    "MYSQL_PWD",
    "PGPASSWORD",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "CODEX_AUTH_JSON_PATH",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "QUORB_NSEC",
};

// KEY last: the program's own keys (QUORB_DOOR_KEY, QUORB_AI_GATEWAY_KEY) end in a
// bare KEY, and so does many another program's secret.
constexpr std::array<std::string_view, 14> kWords = {
    "API_KEY",  "APIKEY", "TOKEN", "SECRET", "SECRET_KEY", "ACCESS_KEY",  "PRIVATE_KEY",
    "PASSWORD", "PASSWD", "PASS",  "PAT",    "CREDENTIAL", "CREDENTIALS", "KEY",
};

bool kept_by(std::string_view name, std::span<const std::string_view> keep) {
  for (const std::string_view entry : keep) {
    if (entry.ends_with('*') ? name.starts_with(entry.substr(0, entry.size() - 1)) : name == entry) return true;
  }
  return false;
}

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
    if (text.size() > word.size() && text.ends_with(word) && text[text.size() - word.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

bool screens(std::string_view name, std::span<const std::string_view> keep) {
  return is_credential_name(name) && !kept_by(name, keep);
}

void screen_inherited(platform::process::Command& command, std::span<const std::string_view> keep) {
  std::vector<std::string> screened;
  for (const std::string& entry : command.environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (screens(name, keep)) screened.emplace_back(name);
  }
  for (std::string& name : screened) command.env_remove(std::move(name));
}

}  // namespace secret_screen
