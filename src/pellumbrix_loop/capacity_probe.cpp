// The connection probe: whether a provider's program and login can be used here.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "codex_transport/codex.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/claude.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace pellumbrix_loop::capacity {
namespace probe_detail {

constexpr std::string_view kNoUserFolder =
    "Quorb couldn't find your user folder. Set HOME to your user folder (on Windows, USERPROFILE, for example "
    "C:\\Users\\you) and try again.";
constexpr std::string_view kNoClaude =
    "no claude binary in CLAUDE_BIN, PATH, the install folders, or the login shell's PATH";

// `stat` follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not. Whether the file may be executed is not looked at.
bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Connection missing(std::string_view remedy) { return Missing{std::string(remedy)}; }

// A login file that holds an API key instead of a ChatGPT sign-in.
bool api_key_mode(const codex_transport::codex::LoginError& error) {
  const auto* mode = error.get<codex_transport::codex::LoginError::Mode>();
  return mode != nullptr && mode->value == "apikey";
}

// An API key login makes `load` fail, yet it counts as connected; `codex_api_key_only` is there
// for callers that must tell the two apart. Any other failure passes its own message on as the
// remedy.
Connection probe_codex() {
  auto path = codex_transport::codex::Login::default_path();
  if (!path) return missing(kNoUserFolder);
  auto login = codex_transport::codex::Login::load(*path);
  if (login) return Connected{};
  if (api_key_mode(login.error())) return Connected{};
  return Missing{login.error().message()};
}

// Checks the program first and the login second, so a user who lacks both is told about the
// program.
Connection probe_claude() {
  // A `CLAUDE_BIN` that is set is final: when it names no regular file the answer is missing,
  // without a search in the other places.
  if (auto set = user_home::explicit_value(user_home::env_lookup("CLAUDE_BIN"))) {
    if (!regular_file(*set)) return missing(kNoClaude);
  } else if (!claude::found_program()) {
    return missing(kNoClaude);
  }
  auto home = user_home::home_dir();
  // The home folder is needed even if `CLAUDE_CONFIG_DIR` is set and would supply both paths.
  if (!home) return missing(kNoUserFolder);
  std::filesystem::path credentials;
  std::filesystem::path state;
  if (auto config = user_home::explicit_value(user_home::env_lookup("CLAUDE_CONFIG_DIR"))) {
    credentials = std::filesystem::path(*config) / ".credentials.json";
    state = std::filesystem::path(*config) / ".claude.json";
  } else {
    // Without a configured folder the two files lie at different levels: the credentials inside
    // ".claude", the state file directly in the home folder.
    credentials = *home / ".claude" / ".credentials.json";
    state = *home / ".claude.json";
  }
  // The presence of the credentials file is enough; its content isn't read. The state file is
  // consulted only when it is absent, and one that can't be read or parsed ends as not signed in.
  if (regular_file(credentials)) return Connected{};
  if (auto bytes = platform::files::read_file(state, 64 * 1024 * 1024, platform::files::Links::follow)) {
    if (auto read = claude_signed_in::parse(*bytes); read && read->signed_in) return Connected{};
  }
  return missing("Claude Code is not signed in; run `claude` and log in");
}

Connection probe_cloud() {
  auto value = user_home::env_lookup("QUORB_CLOUD");
  // Only a readable "off" turns the lane off. An unset variable or one that isn't UTF-8 leaves it
  // on, and so does "OFF", because the comparison below respects case; " off " is trimmed and does
  // count.
  if (!value || !platform::text::is_utf8(*value)) return Connected{};
  if (platform::text::trim_white_space(*value) == "off") {
    return Missing{fmt::format("{}=off turns the cloud fallback off", "QUORB_CLOUD")};
  }
  return Connected{};
}

}  // namespace probe_detail

std::optional<claude_signed_in::State> claude_signed_in::parse(std::string_view text) {
  platform::json::TextOptions options;
  // Duplicates must be kept for the loop below to see a second "oauthAccount".
  options.keep_duplicates = true;
  auto value = platform::json::read_text(text, options);
  if (!value || !value->is_object()) return std::nullopt;
  State state;
  bool seen = false;
  for (const auto& [key, member] : value->items()) {
    if (key != "oauthAccount") continue;
    if (seen) return std::nullopt;
    seen = true;
    state.signed_in = !member.is_null();
  }
  return state;
}

// The environment is read once, so the program check and the sign-in check of one provider work
// from the same values. For devin and grok the program is checked before the login; for opencode
// the program alone decides.
Connection probe(Provider provider) {
  const auto environment = acp_client::process::environment();
  switch (provider.value()) {
    case Provider::codex: return probe_detail::probe_codex();
    case Provider::claude: return probe_detail::probe_claude();
    case Provider::vertex: return probe_detail::probe_cloud();
    case Provider::devin:
      if (!acp_client::devin::binary(environment)) {
        return probe_detail::missing("no devin binary in DEVIN_BIN, PATH, or ~/.local/bin");
      }
      if (!acp_client::devin::signed_in(environment)) {
        return probe_detail::missing("the Devin CLI is not signed in; run `devin auth login`");
      }
      return Connected{};
    case Provider::opencode:
      if (!acp_client::opencode::binary(environment)) {
        return probe_detail::missing("no opencode binary in OPENCODE_BIN, PATH, ~/.opencode/bin, or ~/.local/bin");
      }
      return Connected{};
    case Provider::grok:
      if (!acp_client::grok::binary(environment)) {
        return probe_detail::missing("no grok binary in GROK_BIN, PATH, ~/.local/bin, or ~/.grok/bin");
      }
      if (!acp_client::grok::signed_in(environment)) {
        return probe_detail::missing("Grok Build is not signed in; run `grok` and log in, or set XAI_API_KEY");
      }
      return Connected{};
  }
  // Reached only with a value outside the six enumerators, since every case above returns.
  return Connected{};
}

// True only if the login file was found and failed to load because of its API key mode. A missing
// user folder, a working sign-in and any other load error all give false, so false does not mean
// signed in.
bool codex_api_key_only() {
  auto path = codex_transport::codex::Login::default_path();
  if (!path) return false;
  auto login = codex_transport::codex::Login::load(*path);
  return !login && probe_detail::api_key_mode(login.error());
}

}  // namespace pellumbrix_loop::capacity
