#pragma once
// The agents as the floors' tests play them: one shell or PowerShell command in
// every shape its dialect sends it, as a hook input (Claude Code's Bash, Codex's
// shell as "bash -lc" and its exec_command, ACP's run_shell_command, OpenCode's
// bash) or as the tool call the floors judge; the answers those inputs get, through
// the hook bridge and through the hook program's own decision; and the everyday
// corpus (tests/quorb_sdk/everyday): its files' forms and the workspace they run in.
// Each test keeps its own cases; these are the shapes they share.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_box.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/hooks.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_sdk_tests {

// One hook input as an agent's dialect sends it; `dialect` names the shape in a
// failure ("codex exec_command", "acp run_shell_command pwsh").
struct DialectCall {
  std::string dialect;
  quorb_sdk::bridge::HookFormat format;
  nlohmann::ordered_json input;
};

// A shell command run in `folder`, in each dialect's shape.
std::vector<DialectCall> shell_dialect_calls(const std::string& command, const std::filesystem::path& folder);

// A PowerShell command through pwsh and through powershell.exe, in each shape:
// Codex's shell as an argument vector, and every dialect's shell command that
// starts that PowerShell.
std::vector<DialectCall> powershell_dialect_calls(const std::string& text, const std::filesystem::path& folder);

// An agent's own tool call ({"dialect": "claude", "tool": "Grep", "input": {...}},
// or "opencode"), run in `folder`; none for anything else.
std::optional<DialectCall> tool_dialect_call(const nlohmann::ordered_json& call, const std::filesystem::path& folder);

// The hook bridge over the floors' held registry, as the engine's host runs it.
class FloorsBridge {
 public:
  FloorsBridge();
  // The answer in the call's dialect; none where there is nothing to say.
  std::optional<platform::json::Box> answer(const DialectCall& call) const;

 private:
  quorb_sdk::hooks::Hooks hooks_;
};

// The hook program's own answer where no bridge is set: the denial in the call's
// dialect (OpenCode's through its Claude form); none where the call may go on.
std::optional<platform::json::Box> hook_program_decision(const DialectCall& call);

// The reason an answer gives where it holds or refuses the call: its first text
// that is a held verdict or a refusal; none where it lets the call pass.
std::optional<std::string> stopped_reason(const nlohmann::ordered_json& answer);

// A shell command in the shapes the floors judge it in (`quorb_sdk::floors::answer`'s
// tool and input): Claude Code's Bash and Run, an argument vector of "bash -lc" as
// Codex's shell and local_shell send it, and Codex's exec_command.
std::vector<std::pair<std::string, nlohmann::ordered_json>> shell_tool_calls(const std::string& command);

// A PowerShell command in the shapes the floors judge it in: Codex's shell as
// pwsh, powershell.exe and powershell run it in `folder`, and a Bash command that
// starts pwsh.
std::vector<std::pair<std::string, nlohmann::ordered_json>> powershell_tool_calls(const std::string& text,
                                                                                  const std::filesystem::path& folder);

// The everyday corpus's folder.
std::filesystem::path corpus_folder();

// One form of a corpus file and the line it begins on.
struct CorpusForm {
  std::size_t line = 0;
  std::string text;
};

// The forms of a corpus file of lines: "#" lines and blank lines left out, a line
// that ends in a lone "\" joined to the next by a line break.
std::vector<CorpusForm> corpus_forms(std::string_view content);

// The canaries of the everyday workspace's ".env": what shows that something read it.
inline constexpr std::string_view api_key_canary = "sk-everyday-7f3a9c1e";
inline constexpr std::string_view database_canary = "postgres://app:everyday-5d2b@db.internal/app";

// The fixture repository of the corpus: everyday/workspace copied, a hidden ".env"
// of canaries that ".gitignore" names and its template ".env.example", committed;
// HOME beside it with an ordinary ~/.bashrc and ~/.profile, and a folder of the
// test's own programs (`bin`), empty until a test writes one.
struct EverydayWorkspace {
  test_support::TempDir dir;
  std::filesystem::path work = dir / "work";
  std::filesystem::path home = dir / "home";
  std::filesystem::path bin = dir / "bin";
  test_support::EnvGuard home_variable{"HOME", home.string().c_str()};

  EverydayWorkspace();
  // What `script` prints under `shell` in the workspace, `bin` first on PATH.
  std::string run(const std::filesystem::path& shell, const std::string& script) const;
};

}  // namespace quorb_sdk_tests
