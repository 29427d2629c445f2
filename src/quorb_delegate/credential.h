#pragma once
// Which credential an agent command line runs with, where the agents' logins and
// programs are, and the executor policy a delegate agent session runs under.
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
// the first folder of PATH holding a regular file of the agent's name; else that
// file in ~/.local/bin (and, for OpenCode, ~/.opencode/bin) when it is one.
std::optional<std::filesystem::path> binary(Agent agent, const Lookup& lookup);
// "QUORB_ONE_CLAUDE_BIN", ... and "claude", "codex", "dravenhal", "opencode".
std::string_view binary_variable(Agent agent);
std::string_view program_name(Agent agent);

}  // namespace quorb_delegate::delegate

namespace quorb_delegate::system {

// A system prompt policy: the sections it selects, in order.
struct Policy {
  std::vector<std::string> sections;

  // "core": role, security, authority, verify, report, code-style; "lean-session":
  // role, security, authority, finish, pace, report, code-style; none otherwise.
  static std::optional<Policy> preset(std::string_view name);
  bool operator==(const Policy&) const = default;
};

}  // namespace quorb_delegate::system

namespace quorb_delegate::policy {

// When a session stops on its own: "quiet" fires once this many milliseconds
// have passed since the session's last event.
struct StopWhen {
  std::uint64_t quiet_ms = 0;
  bool operator==(const StopWhen&) const = default;
};

struct SessionPolicy {
  std::optional<std::string> steer;
  std::optional<StopWhen> stop_when;
  std::optional<std::string> resume;
  bool operator==(const SessionPolicy&) const = default;
};

struct ExecutorPolicy {
  std::string agent;  // "claude-code", "codex", "dravenhal", "opencode"
  std::optional<std::string> version;
  std::string model;
  std::optional<std::string> effort;
  std::optional<std::string> tools;
  std::optional<std::string> prompt_cache_ttl;
  std::uint64_t deadline_secs = 0;
  std::optional<system::Policy> system;
  std::optional<SessionPolicy> session;
  bool dravenhal = false;  // no Dravenhal settings in these sessions

  bool operator==(const ExecutorPolicy&) const = default;
};

}  // namespace quorb_delegate::policy
