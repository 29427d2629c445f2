#pragma once
// The Devin agent program as the rest of the system finds it: its program and
// whether the user has signed in (Devin's credentials file is present and not
// empty; its content is never read). Pure lookups; any thread may call them.
#include <filesystem>
#include <optional>

#include "acp_client/process.h"

namespace acp_client::devin {

// DEVIN_BIN alone when set; otherwise "devin" on PATH, then ".local/bin/devin" in
// the home folder.
std::optional<std::filesystem::path> binary(const process::Lookup& lookup);
// "devin/credentials.toml" under XDG_DATA_HOME (a relative value counts too), else
// under ".local/share" in the home folder; none without either.
std::optional<std::filesystem::path> credentials_path(const process::Lookup& lookup);
bool signed_in(const process::Lookup& lookup);

}  // namespace acp_client::devin
