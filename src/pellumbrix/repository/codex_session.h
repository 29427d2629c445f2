#pragma once
// The lean Codex session's program, credential and executor policy. Pure
// functions over the environment and the file system; any thread may call them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellumbrix/error.h"
#include "quorb_delegate/delegate/credential.h"
#include "quorb_delegate/policy.h"

namespace pellumbrix::repository::codex_session {

// QUORB_ONE_CODEX_BIN, PATH or ~/.local/bin; "no codex binary: set
// QUORB_ONE_CODEX_BIN, or install Codex and run `codex login`" when nothing is
// found (`Unavailable`), "{path} isn't a file" when the variable names something
// else (`Refused`).
Result<std::filesystem::path> binary(const quorb_delegate::delegate::Lookup& lookup);

// The Codex login file when it exists, else the OpenAI key when one is set, else
// the login file still (the agent reports a missing login itself). `home` stands
// for the user's folder when given.
quorb_delegate::delegate::Credential credential(const std::optional<std::filesystem::path>& home,
                                                const quorb_delegate::delegate::Lookup& lookup);

quorb_delegate::policy::ExecutorPolicy executor(std::string_view model, const std::optional<std::string>& effort);

}  // namespace pellumbrix::repository::codex_session
