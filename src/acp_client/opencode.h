#pragma once
// The OpenCode agent program as the rest of the system finds it. Pure lookup; any
// thread may call it.
#include <filesystem>
#include <optional>

#include "acp_client/process.h"

namespace acp_client::opencode {

// OPENCODE_BIN alone when set; otherwise "opencode" on PATH, then in ".opencode/bin"
// and ".local/bin" of the home folder.
std::optional<std::filesystem::path> binary(const process::Lookup& lookup);

}  // namespace acp_client::opencode
