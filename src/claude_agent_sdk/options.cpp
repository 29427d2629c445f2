/*
 * Turns one set of query options into what the child process is given: command line arguments,
 * environment variables and the body of the initialize request. validate rejects combinations that
 * contradict each other; build_args_for does not call it and settles such conflicts by precedence,
 * so validation belongs before it. The four push_ functions append to one shared argument list in
 * a fixed order. Some settings travel by one of two routes: in-process tool servers go only into
 * the initialize request, and plugins go there or onto the command line depending on
 * await_initialize.
 */
#include "claude_agent_sdk/options.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/json_text.h"
#include "platform/text.h"

namespace claude_agent_sdk::options {
namespace {

// An empty list gives an empty string, which is why some callers test for emptiness first and
// others pass the empty value on deliberately. Items are not escaped, so a comma inside one reads
// as a separator.
std::string joined_with_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

Json text_map_json(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [name, value] : map) out[name] = value;
  return out;
}

// Row 1 and 2 of the command line: the thinking settings.
void push_thinking(const QueryOptions& o, std::vector<std::string>& args) {
  // The plain token limit counts only when no thinking configuration is set; otherwise it is
  // ignored, even if the configuration has no budget of its own.
  if (!o.thinking) {
    if (o.max_thinking_tokens) push_pair(args, "--max-thinking-tokens", std::to_string(*o.max_thinking_tokens));
    return;
  }
  const ThinkingConfig& thinking = *o.thinking;
  switch (thinking.kind) {
    case ThinkingConfig::Kind::Adaptive: push_pair(args, "--thinking", "adaptive"); break;
    case ThinkingConfig::Kind::Enabled:
      // Enabled with a budget of 2048 gives "--max-thinking-tokens=2048"; enabled without a budget
      // gives the same flag as the adaptive kind.
      if (thinking.budget_tokens) {
        push_pair(args, "--max-thinking-tokens", std::to_string(*thinking.budget_tokens));
      } else {
        push_pair(args, "--thinking", "adaptive");
      }
      break;
    // Returns instead of breaking, so that no display flag follows when thinking is turned off.
    case ThinkingConfig::Kind::Disabled: push_pair(args, "--thinking", "disabled"); return;
  }
  if (thinking.display) push_pair(args, "--thinking-display", to_string(*thinking.display));
}

// Rows 3 to 13: model, budgets, output and permission prompts.
void push_model_and_budgets(const QueryOptions& o, bool has_permission_handler, std::vector<std::string>& args) {
  if (o.effort) push_pair(args, "--effort", to_string(*o.effort));
  if (o.max_turns) push_pair(args, "--max-turns", std::to_string(*o.max_turns));
  if (o.max_budget_usd) push_pair(args, "--max-budget-usd", platform::text::positional_float(*o.max_budget_usd));
  if (o.task_budget) push_pair(args, "--task-budget", std::to_string(*o.task_budget));
  if (o.model) push_pair(args, "--model", *o.model);
  if (o.agent) push_pair(args, "--agent", *o.agent);
  if (!o.betas.empty()) push_pair(args, "--betas", joined_with_commas(o.betas));
  // A format whose schema is JSON null is treated like no format at all.
  if (o.output_format && !o.output_format->schema->is_null()) {
    push_pair(args, "--json-schema", platform::json::compact(o.output_format->schema.get()));
  }
  // A debug file takes precedence; the bare flag is written only when no file is named.
  if (o.debug_file) {
    push_pair(args, "--debug-file", platform::text::path_text(*o.debug_file));
  } else if (o.debug) {
    args.emplace_back("--debug");
  }
  // With a handler the prompts go over the standard streams, and that wins over a named prompt
  // tool. validate refuses the two together, so the precedence matters only for options that were
  // not validated.
  if (has_permission_handler) {
    push_pair(args, "--permission-prompt-tool", "stdio");
  } else if (o.permission_prompt_tool_name) {
    push_pair(args, "--permission-prompt-tool", *o.permission_prompt_tool_name);
  }
  if (o.permission_prompts) push_pair(args, "--permission-prompts", to_string(*o.permission_prompts));
}

// Rows 14 to 28: session, tools, MCP configuration, permissions and folders.
void push_tools_and_permissions(const QueryOptions& o, std::vector<std::string>& args) {
  if (o.continue_conversation) args.emplace_back("--continue");
  if (o.resume) push_pair(args, "--resume", *o.resume);
  // An empty list is treated like an unset one here and for the disallowed tools, so neither flag
  // is written with an empty value.
  if (o.allowed_tools && !o.allowed_tools->empty())
    push_pair(args, "--allowedTools", joined_with_commas(*o.allowed_tools));
  if (o.disallowed_tools && !o.disallowed_tools->empty()) {
    push_pair(args, "--disallowedTools", joined_with_commas(*o.disallowed_tools));
  }
  // Unlike the two lists above, an empty list of names still writes "--tools=", which keeps "no
  // tools named" distinct from "not set".
  if (o.tools)
    push_pair(args, "--tools", o.tools->preset ? std::string("default") : joined_with_commas(o.tools->names));
  if (!o.mcp_servers.empty()) {
    Json servers = Json::object();
    // Only the servers described by configuration appear here; the ones in sdk_mcp_servers are
    // announced by initialize_request.
    for (const auto& [name, server] : o.mcp_servers) servers[name] = server.to_json();
    Json config = Json::object();
    config["mcpServers"] = std::move(servers);
    push_split(args, "--mcp-config", platform::json::compact(config));
  }
  // A list that is set but empty still yields "--setting-sources=", which differs from leaving the
  // flag out.
  if (o.setting_sources) {
    std::vector<std::string> names;
    for (const SettingSource source : *o.setting_sources) names.emplace_back(to_string(source));
    args.push_back(fmt::format("--setting-sources={}", joined_with_commas(names)));
  }
  if (o.strict_mcp_config) args.emplace_back("--strict-mcp-config");
  if (o.permission_mode) push_pair(args, "--permission-mode", protocol::control::to_string(*o.permission_mode));
  if (o.allow_dangerously_skip_permissions) args.emplace_back("--allow-dangerously-skip-permissions");
  if (o.fallback_model) push_pair(args, "--fallback-model", *o.fallback_model);
  if (o.include_hook_events) args.emplace_back("--include-hook-events");
  if (o.include_partial_messages) args.emplace_back("--include-partial-messages");
  if (o.project_config_root) {
    args.push_back(fmt::format("--project-config-root={}", platform::text::path_text(*o.project_config_root)));
  }
  // The flag is repeated for each folder, so a path may contain a comma, which a joined list could
  // not carry.
  for (const auto& dir : o.add_dirs) push_pair(args, "--add-dir", platform::text::path_text(dir));
}

// Rows 29 to 39: plugins, resumption, prompts, agents, settings and extra arguments.
void push_session_and_rest(const QueryOptions& o, std::vector<std::string>& args) {
  // With await_initialize the plugins are left off the command line because initialize_request
  // sends them; both places test the same flag, so a plugin is passed one way and not twice.
  if (o.await_initialize) {
    args.emplace_back("--await-initialize");
  } else {
    for (const auto& plugin : o.plugins) {
      // The comparison is with an optional, so unset and false both choose "--plugin-dir".
      push_pair(args, plugin.skip_mcp_discovery == true ? "--plugin-dir-no-mcp" : "--plugin-dir", plugin.path);
    }
  }
  if (o.fork_session) args.emplace_back("--fork-session");
  if (o.resume_session_at) args.push_back(fmt::format("--resume-session-at={}", *o.resume_session_at));
  if (o.resume_drops_turn) args.push_back(fmt::format("--resume-drops-turn={}", *o.resume_drops_turn));
  if (o.session_id) args.push_back(fmt::format("--session-id={}", *o.session_id));
  // The option is stated positively but the flag negatively: nothing is written while persistence
  // is on.
  if (!o.persist_session) args.emplace_back("--no-session-persistence");
  if (o.managed_settings) push_split(args, "--managed-settings", *o.managed_settings);
  if (o.system_prompt) {
    // Text that is not a preset replaces the system prompt. A preset writes a flag only when it
    // has text to append, and otherwise nothing.
    if (!o.system_prompt->preset) {
      push_pair(args, "--system-prompt", o.system_prompt->text);
    } else if (o.system_prompt->append) {
      push_pair(args, "--append-system-prompt", *o.system_prompt->append);
    }
  }
  if (!o.agents.empty()) {
    Json agents = Json::object();
    for (const auto& [name, agent] : o.agents) agents[name] = agent.to_json();
    push_pair(args, "--agents", platform::json::compact(agents));
  }
  if (auto settings = o.settings_argument()) push_split(args, "--settings", *settings);
  // Keys are given without their dashes. Key foo with no value gives "--foo", with value bar the
  // two arguments "--foo" and "bar", and with value -x the single argument "--foo=-x". These come
  // last, after all the flags built from named options.
  for (const auto& [key, value] : o.extra_args) {
    const std::string flag = "--" + key;
    if (value) {
      push_split(args, flag, *value);
    } else {
      args.push_back(flag);
    }
  }
}

}  // namespace

std::string_view to_string(ThinkingDisplay display) {
  return display == ThinkingDisplay::Summarized ? "summarized" : "omitted";
}

std::string_view to_string(Effort effort) {
  switch (effort) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    case Effort::High: return "high";
    case Effort::XHigh: return "xhigh";
    case Effort::Max: return "max";
  }
  // Reached only for a value outside the enumeration; the return keeps the function defined on
  // every path.
  return "high";
}

std::string_view to_string(PermissionPrompts prompts) { return prompts == PermissionPrompts::Host ? "host" : "none"; }

std::string_view to_string(SettingSource source) {
  switch (source) {
    case SettingSource::User: return "user";
    case SettingSource::Project: return "project";
    case SettingSource::Local: return "local";
  }
  return "user";
}

std::string_view to_string(AgentModel model) {
  switch (model) {
    case AgentModel::Sonnet: return "sonnet";
    case AgentModel::Opus: return "opus";
    case AgentModel::Haiku: return "haiku";
    case AgentModel::Inherit: return "inherit";
  }
  return "inherit";
}

Json McpServerConfig::to_json() const {
  Json out = Json::object();
  if (const auto* stdio = std::get_if<Stdio>(&server)) {
    out["type"] = "stdio";
    out["command"] = stdio->command;
    if (stdio->args) out["args"] = *stdio->args;
    if (stdio->env) out["env"] = text_map_json(*stdio->env);
    return out;
  }
  // Stdio has been dealt with, so what is left is read as Sse or else Http. A further alternative
  // in the variant needs its own branch before this point, because std::get throws when the
  // variant holds another type.
  const bool sse = std::holds_alternative<Sse>(server);
  const std::string& url = sse ? std::get<Sse>(server).url : std::get<Http>(server).url;
  const auto& headers = sse ? std::get<Sse>(server).headers : std::get<Http>(server).headers;
  out["type"] = sse ? "sse" : "http";
  out["url"] = url;
  if (headers) out["headers"] = text_map_json(*headers);
  return out;
}

Json AgentDefinition::to_json() const {
  Json out = Json::object();
  out["description"] = description;
  out["prompt"] = prompt;
  // Optional members are written only when set, so an absent tool list and an empty one stay
  // different: the empty one is written as [].
  if (tools) out["tools"] = *tools;
  if (disallowed_tools) out["disallowedTools"] = *disallowed_tools;
  if (model) out["model"] = std::string(to_string(*model));
  if (auto_compact_window) out["autoCompactWindow"] = *auto_compact_window;
  return out;
}

Json PluginConfig::to_json() const {
  Json out = Json::object();
  out["type"] = "local";
  out["path"] = path;
  if (skip_mcp_discovery) out["skipMcpDiscovery"] = *skip_mcp_discovery;
  return out;
}

// Flag and value form one argument, so a value that is empty or starts with a dash cannot be taken
// for a flag of its own.
void push_pair(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  args.push_back(fmt::format("{}={}", flag, value));
}

void push_split(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  // A longer value with a leading dash would look like the next flag if it stood alone, so it is
  // joined with "=". A lone "-" is still passed as a separate argument, as is an empty value.
  if (value.size() > 1 && value.front() == '-') {
    push_pair(args, flag, value);
    return;
  }
  args.emplace_back(flag);
  args.emplace_back(value);
}

// Checks run in order and the first conflict is returned; later ones stay unreported until it is
// resolved.
std::expected<void, error::Error> QueryOptions::validate(bool has_permission_handler) const {
  if (model && fallback_model && *model == *fallback_model) {
    return std::unexpected(error::Error::invalid_options("fallback model cannot be the same as the main model"));
  }
  if (has_permission_handler && permission_prompt_tool_name) {
    return std::unexpected(
        error::Error::invalid_options("a permission handler cannot be combined with permission_prompt_tool_name"));
  }
  for (const auto& server : sdk_mcp_servers) {
    // The two arms yield a temporary string, which the const reference keeps alive for the loop
    // body. A null pointer thus becomes an empty name and is refused by the next line.
    const std::string& name = server ? server->name() : std::string();
    if (name.empty()) return std::unexpected(error::Error::invalid_options("an SDK MCP server needs a name"));
    // Both kinds of server are known to the child by name, so a name may belong to only one of
    // them.
    if (mcp_servers.contains(name)) {
      return std::unexpected(error::Error::invalid_options(fmt::format(
          "MCP server name {} is used by both an SDK server and mcp_servers", platform::text::debug_quoted(name))));
    }
  }
  // Settings given as a string may be JSON text or a file path. Text that starts with { and ends
  // with } after trimming counts as JSON and may be combined with the sandbox; "settings.json"
  // counts as a path and is refused. The braces are the whole test, so the JSON itself is not
  // parsed here.
  if (sandbox && settings && settings->get().is_string()) {
    const std::string_view text = platform::text::trim_white_space(settings->get().get_ref<const std::string&>());
    if (text.empty() || !(text.front() == '{' && text.back() == '}')) {
      return std::unexpected(
          error::Error::invalid_options("cannot use both a settings file path and the sandbox option"));
    }
  }
  return {};
}

std::vector<std::string> QueryOptions::build_args_for(bool has_permission_handler) const {
  // These base arguments come first and set up line-by-line JSON in both directions, whatever the
  // options say.
  std::vector<std::string> args = {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};
  push_thinking(*this, args);
  push_model_and_budgets(*this, has_permission_handler, args);
  push_tools_and_permissions(*this, args);
  push_session_and_rest(*this, args);
  return args;
}

std::vector<std::pair<std::string, std::string>> QueryOptions::env_vars() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (env) pairs.assign(env->begin(), env->end());
  // Appended after the caller's variables without looking for the same name among them, so a name
  // set in both places appears twice, with this pair later.
  if (enable_file_checkpointing) pairs.emplace_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true");
  return pairs;
}

QueryOptions& QueryOptions::sdk_mcp_server(mcp::SdkMcpServer server) & {
  // Keeps names unique among the in-process servers: a later server replaces an earlier one and
  // moves to the end. It must run before the next line moves `server` and its name away.
  std::erase_if(sdk_mcp_servers, [&](const auto& held) { return held && held->name() == server.name(); });
  sdk_mcp_servers.push_back(std::make_shared<const mcp::SdkMcpServer>(std::move(server)));
  return *this;
}

QueryOptions QueryOptions::sdk_mcp_server(mcp::SdkMcpServer server) && {
  // *this is an lvalue here, so this calls the & overload and not itself.
  sdk_mcp_server(std::move(server));
  return std::move(*this);
}

protocol::control::InitializeRequest QueryOptions::initialize_request(std::optional<callbacks::WireHooks> hooks) const {
  protocol::control::InitializeRequest body;
  body.hooks = std::move(hooks);
  // Borrowed pointers, valid for this call because the options keep the shared ownership. Null
  // entries are skipped, so the code below can use each pointer directly.
  std::vector<const mcp::SdkMcpServer*> servers;
  for (const auto& server : sdk_mcp_servers) {
    if (server) servers.push_back(server.get());
  }
  if (!servers.empty()) {
    std::vector<std::string> names;
    std::map<std::string, JsonValue> configs;
    std::map<std::string, JsonValue> manifests;
    for (const auto* server : servers) {
      names.push_back(server->name());
      // Only servers with a timeout get a configuration entry. If none has one, the whole field
      // stays unset instead of being sent as an empty map.
      if (server->timeout()) {
        Json config = Json::object();
        config["timeout"] = *server->timeout();
        configs[server->name()] = std::move(config);
      }
      if (send_sdk_mcp_server_manifests) manifests[server->name()] = server->manifest();
    }
    body.sdk_mcp_servers = std::move(names);
    if (!configs.empty()) body.sdk_mcp_server_configs = std::move(configs);
    // The manifests carry each server's initialize result and tool list up front, keyed by the
    // same names as the list above.
    if (send_sdk_mcp_server_manifests) body.sdk_mcp_server_manifests = std::move(manifests);
  }
  body.plan_mode_instructions = plan_mode_instructions;
  body.tool_aliases = tool_aliases;
  body.title = title;
  body.skills = skills;
  // These switches are set only when on, so a false option leaves the field unset and is not sent
  // as an explicit false.
  if (prompt_suggestions) body.prompt_suggestions = true;
  if (agent_progress_summaries) body.agent_progress_summaries = true;
  if (forward_subagent_text) body.forward_subagent_text = true;
  body.supported_dialog_kinds = supported_dialog_kinds;
  if (per_task_stop_affordance) body.per_task_stop_affordance = true;
  // The counterpart of the plugin branch in push_session_and_rest. The list is set even when there
  // are no plugins, as an empty array.
  if (await_initialize) {
    Json list = Json::array();
    for (const auto& plugin : plugins) list.push_back(plugin.to_json());
    body.plugins = std::move(list);
  }
  return body;
}

}  // namespace claude_agent_sdk::options
