// The Codex login, usage-limit bodies, the request body and the small helpers
// around one request.
#include "codex_transport/codex.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "model_access/model_access.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/variant_members.h"
#include "platform/wipe.h"
#include "user_home/user_home.h"

namespace codex_transport::codex {

namespace rec = platform::record;
using transport::TransportError;
using transport::Usage;

namespace {

// A login file is a few kilobytes; a larger one is not a login file.
constexpr std::size_t kLoginFileLimit = 1024 * 1024;
constexpr std::size_t kPlanTypeMaxBytes = 32;

// The value at a path of object members, or null when the path does not lead
// anywhere.
const Json& member_at(const Json& value, std::initializer_list<const char*> path) {
  static const Json no_member;
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return no_member;
    const auto found = at->find(key);
    if (found == at->end()) return no_member;
    at = &*found;
  }
  return *at;
}

// A JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> whole_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The "exp" claim of a JSON Web Token's payload, read without checking anything
// else; none when the payload cannot be read.
std::optional<std::uint64_t> token_expiry(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = platform::base64::decode_url(payload);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto claims = platform::json::read_text(text);
  if (!claims || !claims->is_object()) return std::nullopt;
  return whole_count(member_at(*claims, {"exp"}));
}

rec::Result<LimitKind> read_limit_kind(const Json& value) {
  const auto kind_of_name = [](std::string_view name) {
    return name == "usage_limit_reached" ? LimitKind::UsageLimitReached : LimitKind::Other;
  };
  if (value.is_string()) return kind_of_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return kind_of_name(value.begin().key());
  }
  return std::unexpected(rec::invalid_type(value, "a limit kind"));
}

rec::Result<LimitError> read_limit_error(const Json& value) {
  LimitError out;
  auto r = rec::read(
      value, {"LimitError"},
      {rec::required("type", out.type, read_limit_kind), rec::optional("resets_at", out.resets_at),
       rec::optional("resets_in_seconds", out.resets_in_seconds), rec::optional("plan_type", out.plan_type),
       rec::optional("limit_window_minutes", out.limit_window_minutes)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

bool plausible_plan_type(std::string_view plan) {
  if (plan.size() > kPlanTypeMaxBytes) return false;
  for (const char c : plan) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

// ---- the login ----

std::string LoginError::message() const {
  struct Texts {
    std::string operator()(const Missing& e) const {
      return fmt::format("no Codex login at {}; sign in with Codex first", e.path.string());
    }
    std::string operator()(const Unreadable& e) const {
      return fmt::format("can't read {}: {}", e.path.string(), e.message);
    }
    std::string operator()(const Mode& e) const {
      return fmt::format("the Codex login uses {}, not a ChatGPT sign-in", e.value);
    }
    std::string operator()(const Field& e) const { return fmt::format("the Codex login has no {}", e.label); }
    std::string operator()(const Expiring& e) const {
      return fmt::format("the Codex access token expires in {} s; run any Codex command to refresh it, then retry",
                         e.seconds);
    }
  };
  return std::visit(Texts{}, value());
}

std::optional<std::filesystem::path> Login::home_override() {
  const char* value = std::getenv("CODEX_HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::filesystem::path path(value);
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute;
}

std::optional<std::filesystem::path> Login::home() {
  if (auto over = home_override()) return over;
  if (auto user = user_home::home_dir()) return *user / ".codex";
  return std::nullopt;
}

std::optional<std::filesystem::path> Login::default_path() {
  if (auto folder = home()) return *folder / "auth.json";
  return std::nullopt;
}

std::expected<Login, LoginError> Login::parse(std::string_view text) {
  auto value = platform::json::read_text(text);
  if (!value) return std::unexpected(LoginError::Unreadable{{}, value.error().message});
  const Json& mode = member_at(*value, {"auth_mode"});
  if (mode.is_string() && !platform::text::ascii_iequals(mode.get_ref<const std::string&>(), "chatgpt")) {
    return std::unexpected(LoginError::Mode{mode.get<std::string>()});
  }
  const Json& token = member_at(*value, {"tokens", "access_token"});
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) {
    return std::unexpected(LoginError::Field{"access token"});
  }
  const Json& account = member_at(*value, {"tokens", "account_id"});
  if (!account.is_string() || account.get_ref<const std::string&>().empty()) {
    return std::unexpected(LoginError::Field{"account ID"});
  }
  Login login;
  login.access_token = platform::SecretText(token.get<std::string>());
  login.account_id = account.get<std::string>();
  login.expires_at = token_expiry(login.access_token.expose());
  // The parsed copy of the token goes with the value; wipe it first.
  platform::wipe(const_cast<Json&>(token).get_ref<std::string&>());
  return login;
}

std::expected<Login, LoginError> Login::load(const std::filesystem::path& path, const platform::clock::Clock& clock) {
  auto bytes = platform::files::read_file(path, kLoginFileLimit, platform::files::Links::follow);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::unexpected(LoginError::Missing{path});
    return std::unexpected(LoginError::Unreadable{path, platform::files::io_error_text(bytes.error())});
  }
  platform::WipeAtExit<std::string> wipe_bytes(*bytes);
  if (!platform::text::is_utf8(*bytes)) {
    return std::unexpected(LoginError::Unreadable{path, "stream did not contain valid UTF-8"});
  }
  auto login = parse(*bytes);
  if (!login) {
    if (const auto* unreadable = login.error().get<LoginError::Unreadable>()) {
      return std::unexpected(LoginError::Unreadable{path, unreadable->message});
    }
    return login;
  }
  const std::uint64_t now = platform::clock::unix_seconds(clock);
  if (login->expires_at && *login->expires_at <= now + expiry_margin_seconds) {
    return std::unexpected(LoginError::Expiring{*login->expires_at > now ? *login->expires_at - now : 0});
  }
  return login;
}

std::string Login::debug_string() const {
  return fmt::format("Login {{ access_token: <token {}>, account_id: {}, expires_at: {} }}",
                     model_access::fingerprint(access_token.expose()), platform::text::debug_quoted(account_id),
                     expires_at ? std::to_string(*expires_at) : std::string("none"));
}

// ---- usage limits ----

std::expected<LimitBody, std::string> LimitBody::from_json(const Json& value) {
  LimitBody out;
  auto r = rec::read(value, {"LimitBody"}, {rec::required("error", out.error, read_limit_error)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::optional<UsageLimit> UsageLimit::parse(std::uint16_t status, std::string_view body) {
  if (status != 429) return std::nullopt;
  platform::json::TextOptions keep;
  keep.keep_duplicates = true;
  const auto value = platform::json::read_text(platform::text::trim_white_space(body), keep);
  if (!value) return std::nullopt;
  auto limit = LimitBody::from_json(*value);
  if (!limit || limit->error.type != LimitKind::UsageLimitReached) return std::nullopt;
  UsageLimit out;
  out.resets_at = limit->error.resets_at;
  out.resets_in_seconds = limit->error.resets_in_seconds;
  out.limit_window_minutes = limit->error.limit_window_minutes;
  if (limit->error.plan_type && plausible_plan_type(*limit->error.plan_type)) out.plan_type = limit->error.plan_type;
  return out;
}

// ---- helpers around one request ----

Usage usage(const Json& value) {
  Usage out;
  out.input_tokens = whole_count(member_at(value, {"input_tokens"})).value_or(0);
  out.cached_tokens = whole_count(member_at(value, {"input_tokens_details", "cached_tokens"})).value_or(0);
  out.output_tokens = whole_count(member_at(value, {"output_tokens"})).value_or(0);
  out.reasoning_tokens = whole_count(member_at(value, {"output_tokens_details", "reasoning_tokens"})).value_or(0);
  return out;
}

TransportError reported(TransportError error, const Json& usage_object) {
  if (!whole_count(member_at(usage_object, {"input_tokens"}))) return error;
  return TransportError::reported(std::move(error), usage(usage_object));
}

TransportError sent_error(const platform::http::Error& error) {
  if (error.kind == platform::http::ErrorKind::Unreachable) return TransportError::Unreachable{error.message()};
  return TransportError::Stream{error.message()};
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
  return platform::text::excerpt(platform::text::trim_white_space(text), max_chars);
}

Json body(const transport::Request& request) {
  Json out = Json::object();
  out["model"] = request.model;
  out["instructions"] = request.instructions;
  out["input"] = Json(request.input);
  out["tools"] = Json(request.tools);
  out["tool_choice"] = "auto";
  out["parallel_tool_calls"] = request.parallel_tools;
  out["store"] = false;
  out["stream"] = true;
  out["include"] = Json::array({"reasoning.encrypted_content"});
  out["prompt_cache_key"] = request.cache_key;
  Json reasoning = Json::object();
  reasoning["summary"] = "auto";
  if (request.effort) reasoning["effort"] = *request.effort;
  out["reasoning"] = std::move(reasoning);
  if (request.format) out["text"] = Json::object({{"format", **request.format}});
  if (request.format && request.tools.empty()) {
    platform::json::swap_remove_member(out, "tools");
    platform::json::swap_remove_member(out, "tool_choice");
    platform::json::swap_remove_member(out, "parallel_tool_calls");
  }
  return out;
}

}  // namespace codex_transport::codex

// The login error's copies, moves and destruction, compiled here once.
template class platform::Variant<
    codex_transport::codex::LoginErrorCases::Missing, codex_transport::codex::LoginErrorCases::Unreadable,
    codex_transport::codex::LoginErrorCases::Mode, codex_transport::codex::LoginErrorCases::Field,
    codex_transport::codex::LoginErrorCases::Expiring>;
