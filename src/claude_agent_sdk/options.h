#pragma once
// The settings of one Claude Code query and what they become: the command line
// (`build_args_for`), the child's extra environment (`env_vars`), the "--settings"
// argument with the sandbox merged in (`settings_argument`, `merge_sandbox_at`),
// and the initialize request's body with the hook callback ids
// (`initialize_request`, callbacks::HookRegistry).
//
// `QueryOptions` is a plain value whose fields are public: a caller makes it with
// its defaults, sets what it needs, adds in-process tool servers with
// `sdk_mcp_server` and hands it to the query, which checks it with `validate`
// before anything starts. Maps whose order the protocol leaves open (MCP servers,
// agents, extra arguments, environment, server configs) are written in name
// order, so command lines and bodies are the same on every run.
//
// Everything here is a pure function of the options; any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "claude_agent_sdk/callbacks.h"
#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/mcp.h"
#include "claude_agent_sdk/protocol/control.h"
#include "claude_agent_sdk/protocol/value.h"
#include "claude_agent_sdk/transport/process.h"
#include "platform/clock.h"

namespace claude_agent_sdk::options {

using Json = protocol::Json;
using protocol::JsonValue;
using protocol::control::PermissionMode;

enum class ThinkingDisplay { Summarized, Omitted };
std::string_view to_string(ThinkingDisplay display);

// Adaptive (with an optional display), enabled (with an optional token budget and
// display) or disabled.
struct ThinkingConfig {
  enum class Kind { Adaptive, Enabled, Disabled };
  Kind kind = Kind::Adaptive;
  std::optional<std::uint32_t> budget_tokens;  // enabled only
  std::optional<ThinkingDisplay> display;      // adaptive and enabled only
};

enum class Effort { Low, Medium, High, XHigh, Max };
std::string_view to_string(Effort effort);

enum class PermissionPrompts { Host, None };
std::string_view to_string(PermissionPrompts prompts);

enum class SettingSource { User, Project, Local };
std::string_view to_string(SettingSource source);

// A list of tool names, or the default preset.
struct ToolsConfig {
  bool preset = false;
  std::vector<std::string> names;
};

// A whole prompt, or the preset prompt with an optional text to append.
struct SystemPromptConfig {
  bool preset = false;
  std::string text;                   // the whole prompt
  std::optional<std::string> append;  // with the preset
};

struct OutputFormat {
  std::string name;
  JsonValue schema;
};

// A server Claude Code starts or reaches itself; JSON tagged by "type".
struct McpServerConfig {
  struct Stdio {
    std::string command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
  };
  struct Sse {
    std::string url;
    std::optional<std::map<std::string, std::string>> headers;
  };
  struct Http {
    std::string url;
    std::optional<std::map<std::string, std::string>> headers;
  };
  std::variant<Stdio, Sse, Http> server;
  Json to_json() const;
};

enum class AgentModel { Sonnet, Opus, Haiku, Inherit };
std::string_view to_string(AgentModel model);

struct AgentDefinition {
  std::string description;
  std::string prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> disallowed_tools;  // "disallowedTools"
  std::optional<AgentModel> model;
  std::optional<std::uint64_t> auto_compact_window;  // "autoCompactWindow"
  Json to_json() const;
};

// A local plugin: {"type":"local","path","skipMcpDiscovery"}.
struct PluginConfig {
  std::string path;
  std::optional<bool> skip_mcp_discovery;
  Json to_json() const;
};

struct SandboxNetworkConfig {
  std::optional<bool> allow_local_binding;                     // "allowLocalBinding"
  std::optional<std::vector<std::string>> allow_unix_sockets;  // "allowUnixSockets"
  std::optional<std::vector<std::string>> allowed_domains;     // "allowedDomains"
  std::optional<std::vector<std::string>> denied_domains;      // "deniedDomains"
  std::optional<bool> strict_allowlist;                        // "strictAllowlist"
  std::map<std::string, JsonValue> extra;                      // further keys, by name
  Json to_json() const;
};

struct SandboxSettings {
  std::optional<bool> enabled;
  std::optional<bool> fail_if_unavailable;           // "failIfUnavailable"
  std::optional<bool> auto_allow_bash_if_sandboxed;  // "autoAllowBashIfSandboxed"
  std::optional<SandboxNetworkConfig> network;
  std::optional<JsonValue> filesystem;
  std::optional<JsonValue> credentials;
  std::map<std::string, JsonValue> extra;  // further keys, by name
  Json to_json() const;
};

struct QueryOptions {
  // The child process.
  std::optional<std::string> cwd;
  transport::process::ExecutableConfig executable;
  std::optional<std::map<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  bool enable_file_checkpointing = false;
  // How long a control request waits for its answer; 60 seconds when none.
  std::optional<platform::clock::Duration> control_timeout;
  bool mark_prompt_client_composed = false;

  // The command line.
  std::optional<std::string> model;
  std::optional<std::string> fallback_model;
  std::optional<std::string> agent;
  std::optional<std::uint32_t> max_turns;
  std::optional<double> max_budget_usd;
  std::optional<std::uint64_t> task_budget;
  std::optional<ThinkingConfig> thinking;
  std::optional<std::uint32_t> max_thinking_tokens;
  std::optional<Effort> effort;
  std::vector<std::string> betas;
  std::optional<OutputFormat> output_format;
  bool debug = false;
  std::optional<std::filesystem::path> debug_file;
  std::optional<std::string> permission_prompt_tool_name;
  std::optional<PermissionPrompts> permission_prompts;
  std::optional<PermissionMode> permission_mode;
  bool allow_dangerously_skip_permissions = false;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::vector<std::string>> disallowed_tools;
  std::optional<ToolsConfig> tools;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::vector<std::shared_ptr<const mcp::SdkMcpServer>> sdk_mcp_servers;
  bool strict_mcp_config = false;
  std::vector<PluginConfig> plugins;
  bool await_initialize = false;
  bool continue_conversation = false;
  std::optional<std::string> resume;
  std::optional<std::string> resume_session_at;
  std::optional<std::string> resume_drops_turn;
  std::optional<std::string> session_id;
  bool fork_session = false;
  bool persist_session = true;
  std::optional<std::vector<SettingSource>> setting_sources;
  // A settings file path, settings JSON text, or a settings object.
  std::optional<JsonValue> settings;
  std::optional<std::string> managed_settings;
  std::optional<std::filesystem::path> project_config_root;
  std::optional<SandboxSettings> sandbox;
  std::vector<std::filesystem::path> add_dirs;
  bool include_hook_events = false;
  bool include_partial_messages = false;
  std::optional<SystemPromptConfig> system_prompt;
  std::map<std::string, AgentDefinition> agents;
  callbacks::HookMap hooks;
  // Further arguments "--{key}" with an optional value, written last.
  std::map<std::string, std::optional<std::string>> extra_args;

  // Handlers of Claude Code's questions (tool permissions go to the query itself).
  std::shared_ptr<callbacks::ElicitationHandler> elicitation_handler;
  std::shared_ptr<callbacks::UserDialogHandler> user_dialog_handler;

  // The initialize request only.
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::string> plan_mode_instructions;
  std::optional<std::vector<std::string>> supported_dialog_kinds;
  std::optional<std::map<std::string, std::string>> tool_aliases;
  bool send_sdk_mcp_server_manifests = false;
  bool prompt_suggestions = false;
  bool agent_progress_summaries = false;
  bool forward_subagent_text = false;
  bool per_task_stop_affordance = false;

  // The clock of control time-outs and of stopping the child.
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
  // The longest line of the child's output that is read.
  std::size_t line_limit = transport::process::ProcessTransport::kDefaultLineLimit;

  // The refused combinations, first failing check first (InvalidOptions).
  std::expected<void, error::Error> validate(bool has_permission_handler) const;
  // The arguments after the program and its leading arguments.
  std::vector<std::string> build_args_for(bool has_permission_handler) const;
  // The pairs of `env`, then the file-checkpointing variable when asked.
  std::vector<std::pair<std::string, std::string>> env_vars() const;
  // The "--settings" value, when there is one.
  std::optional<std::string> settings_argument() const;

  // Replaces a server of the same name (which then moves to the end).
  QueryOptions& sdk_mcp_server(mcp::SdkMcpServer server) &;
  QueryOptions sdk_mcp_server(mcp::SdkMcpServer server) &&;
  // The initialize request's body; `hooks` is the section `HookRegistry` made.
  protocol::control::InitializeRequest initialize_request(std::optional<callbacks::WireHooks> hooks) const;
};

// One argument "{flag}={value}".
void push_pair(std::vector<std::string>& args, std::string_view flag, std::string_view value);
// "{flag}={value}" for a value of two or more bytes that starts with "-", else the
// flag and the value as two arguments.
void push_split(std::vector<std::string>& args, std::string_view flag, std::string_view value);

// Merges `overlay` into `base` (null: none) under the dotted key path `path`
// ("" at the top of the sandbox object): deny lists are joined, nested objects
// merged, everything else replaced. Always an object.
Json merge_sandbox_at(const Json* base, const Json& overlay, std::string_view path);

}  // namespace claude_agent_sdk::options
