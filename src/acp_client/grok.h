#pragma once
// The Grok Build agent program as the rest of the system finds it: its program,
// its login file and whether the user has signed in (a login file that is present
// and not empty, or a set XAI_API_KEY). Pure lookups; any thread may call them.
#include <filesystem>
#include <optional>

#include "acp_client/process.h"

namespace acp_client::grok {

// GROK_BIN alone when set; otherwise "grok" on PATH, then ".local/bin/grok" and
// ".grok/bin/grok" in the home folder.
std::optional<std::filesystem::path> binary(const process::Lookup& lookup);
// "auth.json" in GROK_HOME when set, else ".grok/auth.json" in the home folder; the
// file need not exist.
std::optional<std::filesystem::path> auth_path(const process::Lookup& lookup);
bool signed_in(const process::Lookup& lookup);

}  // namespace acp_client::grok
