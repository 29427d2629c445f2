#pragma once
// Which credential an agent command line runs with, where the agents' logins and
// programs are.
//
// Every function reads the environment through the lookup it is given (a value
// that is not valid UTF-8 counts as unset) and the file system; none changes
// anything. A value is blank when nothing is left once the Unicode white space at
// its ends is removed. Any thread may call them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_delegate/delegate.h"

namespace quorb_delegate::delegate {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment, a value that is not valid UTF-8 counted as unset.
Lookup process_lookup();

struct Credential {
  enum class Kind { claude_oauth_token, anthropic_key, claude_stored_login, codex_login_file, openai_key, none };
  Kind kind = Kind::none;

  // CLAUDE_CODE_OAUTH_TOKEN, else ANTHROPIC_API_KEY or ANTHROPIC_AUTH_TOKEN (each
  // not blank), else the stored login when there is one, else none.
  static Credential detect(const Lookup& lookup, bool stored_login);
  // The login file when it exists, else OPENAI_API_KEY when not blank, else none.
  static Credential detect_codex(const Lookup& lookup, bool login_file);

  bool operator==(const Credential&) const = default;
};

// Whether ".claude/.credentials.json" under the home folder is a regular file.
bool stored_login(const std::optional<std::filesystem::path>& home);

// "auth.json" in CODEX_HOME when that is not blank (taken untrimmed), else in
// ".codex" under the user's folder (HOME, else USERPROFILE, each when not empty);
// none without one.
std::optional<std::filesystem::path> codex_auth_file(const Lookup& lookup);

// An agent's program: its variable (QUORB_ONE_CLAUDE_BIN, QUORB_ONE_CODEX_BIN,
// QUORB_ONE_DRAVENHAL_BIN, QUORB_ONE_OPENCODE_BIN) when not blank, as it is; else
// the first absolute folder of PATH holding a regular file of the agent's name; else
// that file in ~/.local/bin (and, for OpenCode, ~/.opencode/bin) when it is one: the
// product's one search (`platform::program_search`), which takes nothing a wall of
// the run lets anyone write.
std::optional<std::filesystem::path> binary(Agent agent, const Lookup& lookup);
// "QUORB_ONE_CLAUDE_BIN", ... and "claude", "codex", "dravenhal", "opencode".
std::string_view binary_variable(Agent agent);
std::string_view program_name(Agent agent);

}  // namespace quorb_delegate::delegate
