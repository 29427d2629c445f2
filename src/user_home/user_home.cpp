#include "user_home/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace user_home {
namespace {

// HOME when non-empty, else the account record's home field when non-empty.
std::optional<std::string> raw_home() {
  if (auto home = explicit_value(env_lookup("HOME"))) return home;
  auto account = account_home();
  if (!account) return std::nullopt;
  return account->string();
}

}  // namespace

std::optional<std::filesystem::path> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    std::vector<char> buffer(size);
    struct passwd record {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) continue;
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> env_lookup(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> text_setting(std::string_view name) {
  auto value = env_lookup(name);
  if (!value || !platform::text::is_utf8(*value) || platform::text::trim_white_space(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::filesystem::path> home_dir() {
  auto raw = raw_home();
  if (!raw) return std::nullopt;
  return std::filesystem::path(std::move(*raw));
}

std::expected<std::string, HomeStringError> home_string() {
  auto raw = raw_home();
  if (!raw) return std::unexpected(HomeStringError(Missing{}));
  if (!platform::text::is_utf8(*raw)) return std::unexpected(HomeStringError(NotUtf8{std::move(*raw)}));
  return std::move(*raw);
}

}  // namespace user_home
