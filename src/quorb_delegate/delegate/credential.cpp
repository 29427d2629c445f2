/*
 * Works out which credential an agent would run with and where its program and login file lie.
 * Environment variables are read through the `Lookup` passed in, and `process_lookup` supplies one
 * over the real environment. The two detect methods touch no files themselves: the caller passes
 * in whether a login was found. Nothing is kept between calls.
 */
#include "quorb_delegate/delegate/credential.h"

#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/program_search.h"
#include "platform/text.h"

namespace quorb_delegate::delegate {

namespace {

// A variable holding only white space counts as unset.
bool set_and_not_blank(const Lookup& lookup, std::string_view name) {
  const auto value = lookup(name);
  return value && !platform::text::trim_white_space(*value).empty();
}

// The `error_code` overload makes a path that cannot be examined count as absent instead of
// throwing.
bool regular_file_there(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// An empty HOME falls through to USERPROFILE.
std::optional<std::filesystem::path> user_folder(const Lookup& lookup) {
  for (const std::string_view name : {"HOME", "USERPROFILE"}) {
    if (auto value = lookup(name); value && !value->empty()) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

}  // namespace

Lookup process_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a `string_view` does not promise, hence the copy.
    // A value that is not UTF-8 reads as unset.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !platform::text::is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

Credential Credential::detect(const Lookup& lookup, bool stored) {
  // The order is the precedence: with both the OAuth token and an API key set, the token is
  // reported, and a stored login counts only when neither is there.
  if (set_and_not_blank(lookup, "CLAUDE_CODE_OAUTH_TOKEN")) return Credential{Kind::claude_oauth_token};
  if (set_and_not_blank(lookup, "ANTHROPIC_API_KEY") || set_and_not_blank(lookup, "ANTHROPIC_AUTH_TOKEN")) {
    return Credential{Kind::anthropic_key};
  }
  return Credential{stored ? Kind::claude_stored_login : Kind::none};
}

Credential Credential::detect_codex(const Lookup& lookup, bool login_file) {
  // Here the login file wins over the key in the environment, the reverse of `detect`.
  if (login_file) return Credential{Kind::codex_login_file};
  if (set_and_not_blank(lookup, "OPENAI_API_KEY")) return Credential{Kind::openai_key};
  return Credential{Kind::none};
}

bool stored_login(const std::optional<std::filesystem::path>& home) {
  return home && regular_file_there(*home / ".claude" / ".credentials.json");
}

std::optional<std::filesystem::path> codex_auth_file(const Lookup& lookup) {
  // Gives the place where the file would be, without checking that it exists.
  if (set_and_not_blank(lookup, "CODEX_HOME")) return std::filesystem::path(*lookup("CODEX_HOME")) / "auth.json";
  if (auto home = user_folder(lookup)) return *home / ".codex" / "auth.json";
  return std::nullopt;
}

std::string_view binary_variable(Agent agent) {
  // Indexed by the value of `Agent`, so the names must follow the enum's order, and a new agent
  // needs an entry here and in `program_name`.
  constexpr std::array<std::string_view, 4> names{"QUORB_ONE_CLAUDE_BIN", "QUORB_ONE_CODEX_BIN",
                                                  "QUORB_ONE_DRAVENHAL_BIN", "QUORB_ONE_OPENCODE_BIN"};
  return names[static_cast<std::size_t>(agent)];
}

std::string_view program_name(Agent agent) {
  constexpr std::array<std::string_view, 4> names{"claude", "codex", "dravenhal", "opencode"};
  return names[static_cast<std::size_t>(agent)];
}

std::optional<std::filesystem::path> binary(Agent agent, const Lookup& lookup) {
  const std::string_view variable = binary_variable(agent);
  // An explicit setting ends the search and is returned as given, even if no file is there.
  if (set_and_not_blank(lookup, variable)) return std::filesystem::path(*lookup(variable));
  const std::string name(program_name(agent));
  std::vector<std::filesystem::path> home_places;
  if (const auto home = user_folder(lookup)) {
    home_places.push_back(*home / ".local/bin" / name);
    if (agent == Agent::OpenCode) home_places.push_back(*home / ".opencode/bin" / name);
  }
  // (PATH's folders and the home places alike, by the product's one search.)
  const std::optional<std::string> path = lookup("PATH");
  return platform::program_search::find(name,
                                        {.path = path.value_or(""), .fixed = home_places, .fits = regular_file_there});
}

}  // namespace quorb_delegate::delegate
