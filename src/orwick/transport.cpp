/*
 * Assembles the headers of an outgoing request, renders header maps masked for logs and reads
 * replies as JSON or text. `headers` merges the maps, checks the result, settles the credential
 * and adds the identity last; a failure on the way returns an error and no partial map.
 * `shown_value` does the masking both for `redact` and for the value errors of
 * `check_names_and_values`, so the two hide the same things. `parse_body` tries `read_json` first
 * and falls back to text.
 */
#include "orwick/transport.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace orwick::transport {
namespace {

constexpr std::string_view retry_count_header = "x-vantelby-retry-count";
constexpr std::size_t max_json_depth = 127;

// Clang is tested first because it defines `__GNUC__` as well and would otherwise be reported as
// gcc.
std::string toolchain() {
#if defined(__clang__)
  return fmt::format("clang-{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc-{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

constexpr std::string_view system_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr std::string_view architecture_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Compares with lower-case spellings, so names must arrive in lower case. The five listed names
// match whole, while "token" and "secret" match anywhere, as in "x-auth-token".
bool is_credential_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> whole = {"authorization", "proxy-authorization", "cookie", "api-key",
                                                            "x-api-key"};
  for (std::string_view w : whole) {
    if (name == w) return true;
  }
  return name.find("token") != std::string_view::npos || name.find("secret") != std::string_view::npos;
}

// The last four characters of a credential of nine or more, else nothing.
std::string_view credential_tail(std::string_view credential) {
  return credential.size() >= 9 ? credential.substr(credential.size() - 4) : std::string_view();
}

// Text without a blank is all credential: "abcdefghijkl" shows as "***ijkl". Otherwise the part
// before the first blank is kept as the scheme, so "Bearer abcdefghijkl" shows as "Bearer
// ***ijkl". A credential of eight characters or fewer adds nothing after the stars.
std::string partly_masked(std::string_view text) {
  const auto blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return fmt::format("***{}", credential_tail(text));
  std::string_view credential = text.substr(blank + 1);
  while (!credential.empty() && (credential.front() == ' ' || credential.front() == '\t')) credential.remove_prefix(1);
  while (!credential.empty() && (credential.back() == ' ' || credential.back() == '\t')) credential.remove_suffix(1);
  return fmt::format("{} ***{}", text.substr(0, blank), credential_tail(credential));
}

std::string shown_value(std::string_view name, std::string_view value) {
  const std::string_view text = reads_as_text(value) ? value : std::string_view("<not text>");
  if (name == "cookie" || name == "set-cookie" || name == "api-key") return "***";
  if (name == "authorization" || name == "proxy-authorization" || name == "x-api-key") return partly_masked(text);
  if (name.find("token") != std::string_view::npos || name.find("secret") != std::string_view::npos) return "***";
  return std::string(text);
}

std::expected<void, error::Error> check_names_and_values(const HeaderMap& map) {
  for (const auto& [name, value] : map) {
    if (!platform::http::is_token(name)) {
      return std::unexpected(error::Error::invalid(fmt::format("{} isn't a valid HTTP header name", name)));
    }
    if (!platform::http::is_field_value(value)) {
      // The value is shown as the log shows it, so a bad credential stays hidden.
      return std::unexpected(
          error::Error::invalid(fmt::format("{} isn't a valid HTTP header value", shown_value(name, value))));
    }
  }
  return {};
}

// Puts a refused text into the error unmasked, so it suits identity texts and not credentials.
std::expected<void, error::Error> insert_identity(HeaderMap& map, std::string_view name, const std::string& text) {
  if (!platform::http::is_field_value(text)) {
    return std::unexpected(error::Error::invalid(fmt::format("{} isn't a valid HTTP header value", text)));
  }
  map.insert(name, text);
  return {};
}

}  // namespace

const std::string& AGENT() {
  static const std::string agent = "orwick-cpp/1.0.0";
  return agent;
}

const std::string& RUNTIME() {
  static const std::string runtime = fmt::format("c++/{} ({}; {})", toolchain(), system_name(), architecture_name());
  return runtime;
}

std::expected<HeaderMap, error::Error> headers(const HeaderMap& configured, const HeaderMap& request,
                                               const std::optional<std::string>& api_key, bool json_body) {
  HeaderMap out = configured;
  for (const auto& [name, value] : request) out.insert(name, value);
  // Removed once both maps are in, so the header is dropped whichever of them brought it.
  out.erase(retry_count_header);
  if (auto checked = check_names_and_values(out); !checked) return std::unexpected(std::move(checked.error()));
  if (api_key) {
    std::string bearer = "Bearer " + *api_key;
    // The key is checked apart from the map so that the error can describe the problem without
    // showing any of the key.
    if (!platform::http::is_field_value(bearer)) {
      return std::unexpected(error::Error::invalid(
          "the API key contains a character that can't be sent in an HTTP header; check it for spaces or line breaks"));
    }
    out.insert("authorization", std::move(bearer));
  } else {
    // Without a key, one credential header from either map fails the whole request; it is not
    // silently dropped.
    for (const auto& [name, value] : out) {
      if (is_credential_name(name)) {
        return std::unexpected(
            error::Error::invalid("a local-only client can't send authorization or other credential headers"));
      }
    }
  }
  out.insert("accept", "application/json");
  // The pairs refer to the static strings behind `AGENT` and `RUNTIME`, which live until the
  // program ends, so no text is copied to build the list.
  for (const auto& [name, text] : {std::pair<std::string_view, const std::string&>{"user-agent", AGENT()},
                                   {"x-vantelby-sdk", AGENT()},
                                   {"x-vantelby-runtime", RUNTIME()}}) {
    if (auto inserted = insert_identity(out, name, text); !inserted) return std::unexpected(inserted.error());
  }
  if (json_body) out.insert("content-type", "application/json");
  return out;
}

std::string redact(const HeaderMap& headers) {
  std::vector<std::string> items;
  items.reserve(headers.size());
  std::size_t length = 0;
  for (const auto& [name, value] : headers) {
    items.push_back(name + ": " + shown_value(name, value));
    // The 2 pays for a ", " separator. The first item has none, so the reserve runs two over: "a:
    // 1" and "b: 2" count 12 and the joined text takes 10.
    length += items.back().size() + 2;
  }
  std::string out;
  out.reserve(length);
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::optional<error::ResponseBody> parse_body(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // A bare number or quoted string is JSON too: `12` gives a JSON value, while `not found` or a
  // lone space fails to parse and is kept as text. The parse error is dropped.
  if (auto value = read_json(body)) return error::ResponseBody::json(std::move(*value));
  return error::ResponseBody::text(platform::text::utf8_lossy(body));
}

bool reads_as_text(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// An absent header and one whose value isn't text look the same to the caller. The result is a
// view, so the map must outlive its use.
std::optional<std::string_view> header_text(const HeaderMap& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value || !reads_as_text(*value)) return std::nullopt;
  return value;
}

std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text, bool keep_duplicates) {
  // A byte-order mark is refused before the reader sees it; `parse_body` then treats such a body
  // as text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  platform::json::TextOptions options;
  options.keep_duplicates = keep_duplicates;
  options.max_depth = max_json_depth;
  auto value = platform::json::read_text(text, options);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

}  // namespace orwick::transport
