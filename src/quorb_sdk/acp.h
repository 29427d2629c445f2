#pragma once
// Agents driven over the Agent Client Protocol and the hooks.
//
// Tool mapping: ACP agents name their tools their own way; `claude_tool` maps a
// tool name and input to Claude Code's terms, which every hook speaks. `field`
// finds a file path in an input, `with` adds one, `command_text` reads a command.
//
// The gate: Grok Build and Devin run command hooks, so their launch gets a hook
// bridge host and a hook configuration in a private temporary folder (`gate`);
// OpenCode asks over the protocol, so its configuration is set to ask. `hooks`
// builds an agent's hook runner, `call` turns a permission request into a hook
// call and `answer` picks the option that answers it.
//
// The mapping functions, `call` and `answer` are pure. A `Gate` belongs to the
// agent turn that made it; destroying it stops the host and removes the folder.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp_client/wire.h"
#include "platform/fd.h"
#include "platform/json_box.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/compose.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/hooks.h"
#include "quorb_sdk/registry.h"

namespace quorb_sdk::acp {

// ---- Tool mapping ----

// A Claude Code tool name and input.
struct Mapped {
  std::string tool;
  platform::json::Box input;
};

// The Claude tool for an ACP tool name (matched after ASCII lower-casing) and its
// input; a name outside the table is kept as given, with a copy of the input.
Mapped claude_tool(std::string_view name, const nlohmann::ordered_json& input);

// A non-empty string as it is; an array of strings as `floors::argv_text` gives it
// (a shell's "-c" script alone, else the words shell-quoted and joined by single
// spaces); another array's string elements shell-quoted and joined (when there is
// one); none otherwise.
std::optional<std::string> command_text(const nlohmann::ordered_json& value);

// The first of file_path, filePath, filepath, target_file, path, notebook_path
// that holds a string; none when that string is empty or no key holds one.
std::optional<std::string> field(const nlohmann::ordered_json& input);

// The input object (an empty object for anything else) with "file_path" set to
// the path when it has no string "file_path".
nlohmann::ordered_json with(const nlohmann::ordered_json& input, const std::optional<std::string>& path);

// ---- The gate ----

// What a gated launch keeps alive until the agent ends: the bridge host and the
// private folder with the agent's hook configuration, with the folder's lock
// (`platform::files::make_held_temporary_dir`), let go once the folder is gone.
class Gate {
 public:
  Gate(bridge::Host host, std::filesystem::path dir, platform::Fd held = {})
      : host_(std::move(host)), dir_(std::move(dir)), held_(std::move(held)) {}
  Gate(Gate&& other) noexcept;
  Gate& operator=(Gate&& other) noexcept;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();

  const bridge::Host& host() const { return host_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  bridge::Host host_;
  std::filesystem::path dir_;  // empty once moved from
  platform::Fd held_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Why `gate` could not prepare an agent's launch, with the whole sentence "Quorb
// couldn't set up its checks for {label}: {error}" in `message()`.
class GateError {
 public:
  enum class Kind {
    NoProgram,    // the hook program was not found (its finder's text)
    ProgramPath,  // the hook program's path is not valid UTF-8, so no configuration can name it
    Bridge,       // the hook bridge's host did not start
    Files,        // the temporary folder or the agent's configuration could not be written
  };

  GateError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// Prepares an agent's launch for the hooks. "opencode": OPENCODE_CONFIG_CONTENT set
// to the asking configuration, no gate. "grok-build" and "devin-cli": a host over
// the runner, QUORB_HOOK_SOCKET set, the hook plugin or hooked configuration
// written into a new folder "quorb-acp-XXXXXX" of `temporary` (the system's
// temporary folder when empty) and named in the arguments. Any other agent: no
// gate, nothing changed. Failures: "Quorb couldn't set up its checks for {label}:
// {error}", with whatever was started stopped again.
std::expected<std::optional<Gate>, GateError> gate(std::string_view agent, std::string_view label,
                                                   const hooks::RunnerHandle& runner,
                                                   const std::expected<std::filesystem::path, std::string>& program,
                                                   std::vector<std::string>& arguments, Environment& environment,
                                                   const std::filesystem::path& temporary = {});

// The hook backend of an ACP agent: AcpCommand for Grok Build and Devin,
// AcpNative for OpenCode, Acp for any other.
agent_hooks::HookBackend backend(std::string_view agent);

// The agent's hook runner over the whole registry, and the floors it cannot keep
// ("{label} can't stop a step before it runs, so the {hook} check can't be kept
// there.").
std::pair<hooks::Hooks, std::vector<compose::Refused>> hooks(registry::Registry registry, std::size_t event_limit,
                                                             std::size_t session_limit, std::string_view agent,
                                                             std::string_view label);

// The hook call for a permission request, in Claude Code's tool terms.
events::Call call(const acp_client::wire::PermissionRequest& request,
                  const std::optional<nlohmann::ordered_json>& fallback, const std::filesystem::path& working);

// The option that answers a request for a verdict: a rejecting one for a deny or
// an ask (reject_once first), else an allowing one; none when none fits.
std::optional<std::string> answer(const compose::Applied& applied, const acp_client::wire::PermissionRequest& request);

}  // namespace quorb_sdk::acp
