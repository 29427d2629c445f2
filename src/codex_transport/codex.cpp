#include "codex_transport/codex.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace codex_transport::codex {
namespace {

using Json = nlohmann::ordered_json;
namespace record = platform::record;

// The longest login file read; real ones are a few kilobytes.
constexpr std::size_t kLoginFileLimit = 16 * 1024 * 1024;
// A token that runs out within this many seconds is refused.
constexpr std::uint64_t kExpiryMargin = 600;

// The kind of a limit error: "usage_limit_reached" or any other name, written as a
// string or as an object whose single key is the name and whose value is null.
record::Result<bool> read_usage_limit_kind(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>() == "usage_limit_reached";
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key() == "usage_limit_reached";
  return std::unexpected(record::invalid_type(v, "enum LimitKind"));
}

bool printable_plan(std::string_view plan) {
  if (plan.size() > 32) return false;
  for (const unsigned char c : plan) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

record::Result<UsageLimit> read_limit_error(const Json& v, bool& usage_limit) {
  UsageLimit limit;
  auto result = record::read(v, {"LimitError"},
                             {record::required("type", usage_limit, read_usage_limit_kind),
                              record::optional("resets_at", limit.resets_at),
                              record::optional("resets_in_seconds", limit.resets_in_seconds),
                              record::optional("plan_type", limit.plan_type),
                              record::optional("limit_window_minutes", limit.limit_window_minutes)});
  if (!result) return std::unexpected(std::move(result.error()));
  return limit;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The non-empty string at `key` of an object, or none.
std::optional<std::string> non_empty_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The "exp" claim of a JSON Web Token's payload, read without checking anything else.
std::optional<std::uint64_t> token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  std::string standard;
  standard.reserve(payload.size() + 3);
  for (const char c : payload) {
    if (c == '+' || c == '/') return std::nullopt;  // the standard alphabet is not the token's
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = platform::base64::decode(standard);
  if (!bytes) return std::nullopt;
  auto claims = platform::json::read_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return std::nullopt;
  if (exp->is_number_unsigned()) return exp->get<std::uint64_t>();
  return std::nullopt;  // a negative integer
}

}  // namespace

std::optional<UsageLimit> UsageLimit::parse(std::uint16_t status, std::string_view body) {
  if (status != 429) return std::nullopt;
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  auto value = platform::json::read_text(platform::text::trim_white_space(body), options);
  if (!value) return std::nullopt;
  bool usage_limit = false;
  std::optional<UsageLimit> limit;
  auto read = record::read(*value, {"LimitBody"},
                           {record::required("error", limit, [&](const Json& v) -> record::Result<std::optional<UsageLimit>> {
                             auto error = read_limit_error(v, usage_limit);
                             if (!error) return std::unexpected(std::move(error.error()));
                             return std::optional<UsageLimit>(std::move(*error));
                           })});
  if (!read || !usage_limit || !limit) return std::nullopt;
  if (limit->plan_type && !printable_plan(*limit->plan_type)) limit->plan_type.reset();
  return limit;
}

LoginError LoginError::missing(std::filesystem::path path) {
  LoginError e;
  e.kind_ = Kind::Missing;
  e.path_ = std::move(path);
  return e;
}

LoginError LoginError::unreadable(std::filesystem::path path, std::string message) {
  LoginError e;
  e.kind_ = Kind::Unreadable;
  e.path_ = std::move(path);
  e.text_ = std::move(message);
  return e;
}

LoginError LoginError::mode(std::string mode) {
  LoginError e;
  e.kind_ = Kind::Mode;
  e.text_ = std::move(mode);
  return e;
}

LoginError LoginError::field(std::string label) {
  LoginError e;
  e.kind_ = Kind::Field;
  e.text_ = std::move(label);
  return e;
}

LoginError LoginError::expiring(std::uint64_t seconds) {
  LoginError e;
  e.kind_ = Kind::Expiring;
  e.seconds_ = seconds;
  return e;
}

std::string LoginError::display() const {
  switch (kind_) {
    case Kind::Missing:
      return fmt::format("no Codex login at {}; sign in with Codex first", path_.string());
    case Kind::Unreadable:
      return fmt::format("can't read {}: {}", path_.string(), text_);
    case Kind::Mode:
      return fmt::format("the Codex login uses {}, not a ChatGPT sign-in", text_);
    case Kind::Field:
      return fmt::format("the Codex login has no {}", text_);
    case Kind::Expiring:
      return fmt::format("the Codex access token expires in {} s; run any Codex command to refresh it, then retry",
                         seconds_);
  }
  return {};
}

std::optional<std::filesystem::path> Login::home_override() {
  auto value = user_home::explicit_value(user_home::env_lookup("CODEX_HOME"));
  if (!value) return std::nullopt;
  std::filesystem::path path(*value);
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute;
}

std::optional<std::filesystem::path> Login::home() {
  if (auto override_folder = home_override()) return override_folder;
  if (auto user = user_home::home_dir()) return *user / ".codex";
  return std::nullopt;
}

std::optional<std::filesystem::path> Login::default_path() {
  auto folder = home();
  if (!folder) return std::nullopt;
  return *folder / "auth.json";
}

std::expected<Login, LoginError> Login::parse(std::string_view text) {
  auto value = platform::json::read_text(text);
  if (!value) return std::unexpected(LoginError::unreadable({}, std::move(value.error().message)));
  const Json empty = Json::object();
  const Json& root = *value;
  if (root.is_object()) {
    auto mode = root.find("auth_mode");
    if (mode != root.end() && mode->is_string() &&
        !ascii_equal_ignoring_case(mode->get_ref<const std::string&>(), "chatgpt")) {
      return std::unexpected(LoginError::mode(mode->get<std::string>()));
    }
  }
  const Json* tokens = &empty;
  if (root.is_object()) {
    if (auto it = root.find("tokens"); it != root.end() && it->is_object()) tokens = &*it;
  }
  auto access = non_empty_member(*tokens, "access_token");
  if (!access) return std::unexpected(LoginError::field("access token"));
  auto account = non_empty_member(*tokens, "account_id");
  if (!account) return std::unexpected(LoginError::field("account ID"));
  Login login{std::move(*access), std::move(*account), std::nullopt};
  login.expires_at = token_expiry(login.access_token);
  return login;
}

std::expected<Login, LoginError> Login::load(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, kLoginFileLimit, platform::files::Links::follow);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::unexpected(LoginError::missing(path));
    return std::unexpected(LoginError::unreadable(path, platform::files::io_error_text(bytes.error())));
  }
  if (!platform::text::is_utf8(*bytes)) {
    return std::unexpected(LoginError::unreadable(path, "stream did not contain valid UTF-8"));
  }
  auto login = parse(*bytes);
  if (!login) {
    if (login.error().kind() == LoginError::Kind::Unreadable) {
      return std::unexpected(LoginError::unreadable(path, login.error().text()));
    }
    return login;
  }
  const std::uint64_t now = platform::clock::unix_seconds(platform::clock::real());
  if (login->expires_at && *login->expires_at <= now + kExpiryMargin) {
    return std::unexpected(LoginError::expiring(*login->expires_at > now ? *login->expires_at - now : 0));
  }
  return login;
}

}  // namespace codex_transport::codex
