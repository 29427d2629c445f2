// The text screen: what a program of someone else's said (a hook, a check, git) taken
// through before it is posted, stored or published, each secret replaced by
// "[redacted]". One pass per form, each linear in the text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/text.h"
#include "secret_screen/secret_screen.h"

extern char** environ;

namespace secret_screen {
namespace {

constexpr std::string_view text_redacted = "[redacted]";
// The shortest value of a credential variable that is looked for in the text: a
// shorter one would stand for too many words that are no secret.
constexpr std::size_t text_shortest_secret = 8;

bool text_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool text_lower(char c) { return c >= 'a' && c <= 'z'; }
bool text_upper(char c) { return c >= 'A' && c <= 'Z'; }
// The characters of a setting's name: "GITHUB_TOKEN", "github.token", "x-api-key".
bool text_name_char(char c) { return text_alnum(c) || c == '_' || c == '.' || c == '-'; }
// The characters of a token's body, and those that may stand right before a token.
bool text_token_char(char c) { return text_alnum(c) || c == '_' || c == '-'; }
// Where a value ends: white space, quotes, an escape, and the punctuation that
// closes or separates what holds it.
bool text_value_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '\\' ||
         c == ',' || c == ';' || c == '&' || c == ')' || c == '}' || c == ']' || c == '>' || c == '<';
}

bool text_istarts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Every block of a private key, from its BEGIN line through its END line (to the
// next quote that is no escape's, or the text's end, where it has none, as a cut
// text or a JSON string may).
std::string text_private_keys(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t found = text.find(begin, at);
    if (found == std::string_view::npos) break;
    const std::size_t label_end = text.find("-----", found + begin.size());
    const std::string_view label = label_end == std::string_view::npos
                                       ? std::string_view()
                                       : text.substr(found + begin.size(), label_end - found - begin.size());
    if (label.find("PRIVATE KEY") == std::string_view::npos || label.find('\n') != std::string_view::npos) {
      out.append(text.substr(at, found + begin.size() - at));
      at = found + begin.size();
      continue;
    }
    out.append(text.substr(at, found - at));
    out.append(text_redacted);
    const std::size_t end = text.find("-----END ", label_end + 5);
    const std::size_t end_close = end == std::string_view::npos ? end : text.find("-----", end + 9);
    if (end_close == std::string_view::npos) {
      // An escape is taken whole, so that a JSON string that holds the block ends
      // where it did.
      at = label_end + 5;
      while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      at = std::min(at, text.size());
    } else {
      at = end_close + 5;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// The value of each credential-named variable of this process (the longest first).
std::string text_environment_values(std::string text) {
  std::vector<std::string_view> secrets;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view value = variable.substr(equals + 1);
    if (value.size() >= text_shortest_secret && is_credential_name(variable.substr(0, equals))) {
      secrets.push_back(value);
    }
  }
  std::ranges::sort(secrets, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const std::string_view secret : secrets)
    text = platform::text::replace_all(std::move(text), secret, text_redacted);
  return text;
}

// The user information of each address ("https://x-access-token:TOKEN@github.com"):
// all of it in a web address, where a name alone is a token as often as not; in any
// other scheme only where it holds a password ("ssh://git@host" is kept).
std::string text_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find("://"); found != std::string_view::npos; found = text.find("://", found + 3)) {
    std::size_t scheme = found;
    while (scheme > 0 && (text_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '.' ||
                          text[scheme - 1] == '-')) {
      --scheme;
    }
    if (scheme == found) continue;
    const std::size_t start = found + 3;
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\"'`\\<> \t\r\n").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t sign = authority.rfind('@');
    if (sign == std::string_view::npos || sign == 0) continue;
    const std::string_view userinfo = authority.substr(0, sign);
    const std::string_view name = text.substr(scheme, found - scheme);
    const bool web = platform::text::ascii_iequals(name, "http") || platform::text::ascii_iequals(name, "https");
    if (userinfo == text_redacted || (!web && userinfo.find(':') == std::string_view::npos)) continue;
    out.append(text.substr(at, start - at));
    out.append(text_redacted);
    at = start + sign;
  }
  out.append(text.substr(at));
  return out;
}

// The value an `Authorization:` (or `Proxy-Authorization`) header or setting gives,
// its scheme kept ("Authorization: Bearer [redacted]"), to the end of its line or its
// closing quote.
std::string text_authorization(std::string_view text) {
  constexpr std::string_view word = "authorization";
  constexpr std::array<std::string_view, 6> schemes = {"basic", "bearer", "token", "digest", "negotiate", "ntlm"};
  std::string out;
  std::size_t at = 0;
  std::size_t search = 0;
  while (search + word.size() <= text.size()) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = search; i + word.size() <= text.size(); ++i) {
      if (text_istarts(text.substr(i), word)) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) break;
    std::size_t next = found + word.size();
    search = next;
    if (next < text.size() && (text[next] == '"' || text[next] == '\'')) ++next;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    if (next >= text.size() || (text[next] != ':' && text[next] != '=')) continue;
    ++next;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '"' || text[next] == '\'')) {
      ++next;
    }
    for (const std::string_view scheme : schemes) {
      if (text_istarts(text.substr(next), scheme) && next + scheme.size() < text.size() &&
          text[next + scheme.size()] == ' ') {
        next += scheme.size();
        while (next < text.size() && text[next] == ' ') ++next;
        break;
      }
    }
    std::size_t end = next;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '\\') {
      ++end;
    }
    while (end > next && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end == next || text.substr(next, end - next) == text_redacted) continue;
    out.append(text.substr(at, next - at));
    out.append(text_redacted);
    at = end;
    search = end;
  }
  out.append(text.substr(at));
  return out;
}

// A token of a service by its shape: a fixed prefix, then at least `least` (and at
// most `most`, where that is its whole length) characters of its body.
struct TokenShape {
  std::string_view prefix;
  std::size_t least;
  std::size_t most;
  bool upper_digits = false;  // the body holds only A-Z and 0-9
};

constexpr auto text_token_shapes = std::to_array<TokenShape>({
    {"ghp_", 30, 255},      {"gho_", 30, 255},        {"ghu_", 30, 255},     {"ghs_", 30, 255},
    {"ghr_", 30, 255},      {"github_pat_", 30, 255}, {"glpat-", 20, 255},   {"xoxb-", 10, 255},
    {"xoxp-", 10, 255},     {"xoxa-", 10, 255},       {"xoxe-", 10, 255},    {"xoxr-", 10, 255},
    {"xoxs-", 10, 255},     {"sk-", 20, 255},         {"sk_live_", 16, 255}, {"sk_test_", 16, 255},
    {"rk_live_", 16, 255},  {"rk_test_", 16, 255},    {"AIza", 35, 35},      {"npm_", 36, 36},
    {"pypi-", 50, 400},     {"hf_", 30, 255},         {"nsec1", 58, 58},     {"AKIA", 16, 16, true},
    {"ASIA", 16, 16, true},
});

// The length of the JSON web token that starts `text` ("eyJ…" in three parts), or 0.
std::size_t text_web_token(std::string_view text) {
  if (!text.starts_with("eyJ")) return 0;
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = at;
    while (at < text.size() && (text_alnum(text[at]) || text[at] == '_' || text[at] == '-')) ++at;
    if (at - start < 10) return 0;
    if (part < 2) {
      if (at >= text.size() || text[at] != '.') return 0;
      ++at;
    }
  }
  return at;
}

std::string text_tokens(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The letters the shapes start with, looked at first: most text starts none.
    if (std::string_view("egsxrAnph").find(text[i]) == std::string_view::npos) continue;
    if (i > 0 && text_token_char(text[i - 1])) continue;
    std::size_t length = text_web_token(text.substr(i));
    for (const TokenShape& shape : text_token_shapes) {
      if (length > 0) break;
      if (!text.substr(i).starts_with(shape.prefix)) continue;
      std::size_t end = i + shape.prefix.size();
      while (end < text.size() &&
             (shape.upper_digits ? (text_upper(text[end]) || (text[end] >= '0' && text[end] <= '9'))
                                 : text_token_char(text[end]))) {
        ++end;
      }
      const std::size_t body = end - i - shape.prefix.size();
      if (body < shape.least || body > shape.most) continue;
      if (end < text.size() && text_token_char(text[end])) continue;
      length = end - i;
    }
    if (length == 0) continue;
    out.append(text.substr(at, i - at));
    out.append(text_redacted);
    at = i + length;
    i = at - 1;
  }
  out.append(text.substr(at));
  return out;
}

// Whether a setting's name is a credential's: its words (split at ".", at "-" where
// `dashes`, and where a small letter meets a capital, "apiKey") end in a credential
// word, as a variable's would. The bare words that ordinary output uses as labels
// ("KEY", "PASS", "PAT") count only as a part of a longer name.
bool text_credential_setting(std::string_view name, bool dashes) {
  while (!name.empty() && (name.front() == '-' || name.front() == '.')) name.remove_prefix(1);
  std::string words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.' || (c == '-' && dashes)) {
      words += '_';
    } else {
      if (i > 0 && text_upper(c) && text_lower(name[i - 1])) words += '_';
      words += c;
    }
  }
  const std::string lowered = platform::text::ascii_lower(words);
  for (const std::string_view bare : {"key", "pass", "pat"}) {
    if (lowered == bare) return false;
  }
  return is_credential_name(words);
}

// Whether `text` is the base64 of a user and a password ("user:password"), as HTTP's
// Basic scheme, Docker's and npm's `auth` carry them: strict base64 of printable
// ASCII with a colon between two names that are not empty.
bool text_basic_credentials(std::string_view text) {
  if (text.size() < 8) return false;
  auto bytes = platform::base64::decode(text);
  if (!bytes) return false;
  const auto printable = [](std::uint8_t byte) { return byte >= 0x20 && byte < 0x7f; };
  const auto colon = std::find(bytes->begin(), bytes->end(), std::uint8_t{':'});
  return std::all_of(bytes->begin(), bytes->end(), printable) && colon != bytes->begin() && colon != bytes->end() &&
         colon + 1 != bytes->end();
}

bool text_base64_char(char c) { return text_alnum(c) || c == '+' || c == '/' || c == '='; }

// The user and password of each Basic scheme's credentials wherever they stand
// ("Basic dXNlcjpwYXNz" in a log line, after "Authorization:" as well).
std::string text_basic(std::string_view text) {
  constexpr std::string_view word = "basic ";
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i + word.size() < text.size(); ++i) {
    if ((i > 0 && text_alnum(text[i - 1])) || !text_istarts(text.substr(i), word)) continue;
    const std::size_t start = i + word.size();
    std::size_t end = start;
    while (end < text.size() && text_base64_char(text[end])) ++end;
    if (!text_basic_credentials(text.substr(start, end - start))) continue;
    out.append(text.substr(at, start - at));
    out.append(text_redacted);
    at = end;
    i = end - 1;
  }
  out.append(text.substr(at));
  return out;
}

// Where a quoted value that starts at `value` ends: at its closing `quote` (written
// `\` and the quote where `escaped`, a string inside a string), escapes taken whole;
// none where the line ends first.
std::size_t text_quoted_end(std::string_view text, std::size_t value, char quote, bool escaped) {
  for (std::size_t at = value; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\n' || c == '\r') return std::string_view::npos;
    if (escaped) {
      if (c == '\\' && at + 1 < text.size() && text[at + 1] == quote) return at;
    } else if (c == '\\' && quote == '"') {
      ++at;
    } else if (c == quote) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Whether a name is that of a user and password in base64 (Docker's "auth", npm's
// "_auth"), which counts only where its value is one.
bool text_auth_setting(std::string_view name) {
  while (!name.empty() && (name.front() == '-' || name.front() == '.' || name.front() == '_')) name.remove_prefix(1);
  return platform::text::ascii_iequals(name, "auth");
}

// The value of each setting whose name is a credential's: "GITHUB_TOKEN=…",
// "github.token = …", "password: …", "\"apiKey\": \"…\"", "--token=…", a quoted
// value to its closing quote; and Docker's and npm's user and password in base64
// ("\"auth\": \"…\"", "_auth=…"). A name before ":" is split at its dashes too, as a
// header's or a YAML key's is; one before "=" is not, so that a web address's own
// parameters ("X-Goog-Credential") keep their values.
std::string text_settings(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char separator = text[i];
    if (separator != '=' && separator != ':') continue;
    if (separator == ':' && text.substr(i).starts_with("://")) continue;
    std::size_t name_end = i;
    while (name_end > at && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
    // (A quoted name, also one inside a string: "\"key\": …".)
    if (name_end > at && (text[name_end - 1] == '"' || text[name_end - 1] == '\'')) {
      --name_end;
      if (name_end > at && text[name_end - 1] == '\\') --name_end;
    }
    std::size_t name_start = name_end;
    while (name_start > at && text_name_char(text[name_start - 1])) --name_start;
    if (name_start == name_end) continue;
    const std::string_view name = text.substr(name_start, name_end - name_start);
    const bool auth = text_auth_setting(name);
    if (!auth && !text_credential_setting(name, separator == ':' || name.starts_with('-'))) continue;
    std::size_t value = i + 1;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    char quote = 0;
    bool escaped = false;
    if (value + 1 < text.size() && text[value] == '\\' && (text[value + 1] == '"' || text[value + 1] == '\'')) {
      quote = text[value + 1];
      escaped = true;
      value += 2;
    } else if (value < text.size() && (text[value] == '"' || text[value] == '\'')) {
      quote = text[value++];
    }
    if (text.substr(value).starts_with(text_redacted)) continue;
    std::size_t end = quote != 0 ? text_quoted_end(text, value, quote, escaped) : std::string_view::npos;
    if (end == std::string_view::npos) {
      end = value;
      while (end < text.size() && !text_value_end(text[end])) ++end;
    }
    if (end == value || (auth && !text_basic_credentials(text.substr(value, end - value)))) continue;
    out.append(text.substr(at, value - at));
    out.append(text_redacted);
    at = end;
    i = end - 1;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string screen_text(std::string_view text) {
  std::string out = text_private_keys(text);
  out = text_environment_values(std::move(out));
  out = text_url_userinfo(out);
  out = text_authorization(out);
  out = text_basic(out);
  out = text_tokens(out);
  return text_settings(out);
}

}  // namespace secret_screen
