#pragma once
// The Grok Build agent program as the rest of the system finds it: its program,
// its login file and whether the user has signed in (a login file that is present
// and not empty, or a set XAI_API_KEY). Pure lookups; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "acp_client/process.h"

namespace acp_client::grok {

// GROK_BIN alone when set; otherwise "grok" on PATH, then ".local/bin/grok" and
// ".grok/bin/grok" in the home folder.
std::optional<std::filesystem::path> binary(const process::Lookup& lookup);
// "auth.json" in GROK_HOME when set, else ".grok/auth.json" in the home folder; the
// file need not exist.
std::optional<std::filesystem::path> auth_path(const process::Lookup& lookup);
bool signed_in(const process::Lookup& lookup);
// A set XAI_API_KEY while the login file is not present.
bool api_key_login(const process::Lookup& lookup);

// "agent", "--always-approve" when asked, "--reasoning-effort" and the effort when
// given, "--model" and the model unless it is "default", "--no-leader", "stdio".
std::vector<std::string> arguments_with_effort(std::string_view model, bool always_approve,
                                               const std::optional<std::string>& effort);
// Nothing for "default" or 1 to 128 bytes of ASCII letters, digits, '.', '_' and
// '-' starting with a letter or digit; otherwise the message.
std::optional<std::string> parse_model(std::string_view text);
// The refusal of the one model that reports edits it never made.
std::optional<std::string> refusal(std::string_view model);
// The seconds until the soonest expiry among the login file's records (negative
// once expired); none when no record has a readable expiry.
std::optional<std::int64_t> login_seconds_left(std::string_view bytes, std::int64_t now);
// Unix seconds of an RFC 3339 date-time ("2024-01-02T03:04:05Z", a fraction and a
// numeric zone allowed); none when the text is not one.
std::optional<std::int64_t> unix_seconds(std::string_view text);
// The content of the hook plugin's "hooks/hooks.json".
nlohmann::ordered_json hook_plugin(std::string_view command, std::uint64_t timeout);
// Writes "hooks/hooks.json" into the plugin folder (folders made as needed).
std::error_code write_hook_plugin(const std::filesystem::path& folder, std::string_view command, std::uint64_t timeout);
// Puts "--plugin-dir" and the folder right before "stdio" (at the end without it).
void add_plugin_dir(std::vector<std::string>& arguments, const std::filesystem::path& folder);

// Whether the model an agent reports is admitted: any (or none) for "default",
// otherwise exactly the admitted one.
bool admits(std::string_view admitted, std::optional<std::string_view> reported);

}  // namespace acp_client::grok
