/*
 * Builds what is needed to start one turn of an agent's command-line program: its arguments, its
 * environment and its system prompt file. `live_command` combines `live_args` with `environ`, and
 * both branch on the agent because each program takes its model, session, prompt and hook settings
 * in its own form. `prepare` writes the file that `system_args` may name, so it has to succeed
 * before the command is started. The environment is built in layers, where a later step can
 * override an earlier one.
 */
#include "quorb_delegate/delegate.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fmt/format.h>

#include "acp_client/process.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quorb_delegate/record.h"
#include "quorb_lease/shim.h"
#include "secret_screen/secret_screen.h"

namespace quorb_delegate::delegate {

std::string hex(std::span<const std::uint8_t> bytes) { return platform::hex::encode_lower(bytes); }

std::string hex(std::string_view bytes) { return platform::hex::encode_lower(bytes); }

// Gives {"hooks":{"PreToolUse":[{"matcher":"*","hooks":[...]}]}} with one command hook inside. The
// ordered JSON type keeps the keys in insertion order, so the same bridge gives the same text.
std::string claude_hook_settings(const HookBridge& bridge) {
  nlohmann::ordered_json hook = nlohmann::ordered_json::object();
  hook["type"] = "command";
  // A bridge with no command for this agent still gets a hook entry, with the fallback command in
  // it.
  hook["command"] = bridge.configured_command("claude").value_or(std::string(unconfigured_hook_command));
  hook["timeout"] = hook_timeout_seconds;
  nlohmann::ordered_json matcher = nlohmann::ordered_json::object();
  matcher["matcher"] = "*";
  // The explicit `array` matters: with plain braces around a single JSON value, the library may
  // copy the value instead of wrapping it in a list.
  matcher["hooks"] = nlohmann::ordered_json::array({std::move(hook)});
  nlohmann::ordered_json hooks = nlohmann::ordered_json::object();
  hooks["PreToolUse"] = nlohmann::ordered_json::array({std::move(matcher)});
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["hooks"] = std::move(hooks);
  return platform::json::compact(settings);
}

std::string codex_hook_override(const HookBridge& bridge) {
  const std::optional<std::string> line = bridge.configured_command("codex");
  // The value is read as TOML, and JSON quoting gives a string that TOML accepts too: say "x"
  // becomes "say \"x\"", with the outer quotes included.
  const std::string command = line ? platform::json::compact(nlohmann::ordered_json(*line)) : std::string();
  return "hooks.PreToolUse=[{hooks=[{type=\"command\",command=" + command + "}]}]";
}

std::vector<std::pair<std::string, std::string>> Cli::hook_environment() const {
  if (!hook_bridge) return {};
  return {{std::string(hook_socket_variable), hook_bridge->socket.string()}};
}

// `live_args` uses this for Claude only. For Codex and Dravenhal it spells out the override and
// its flag itself, so a change to those words has to be made in both places.
std::vector<std::string> Cli::hook_arguments() const {
  if (!hook_bridge) return {};
  switch (agent) {
    case Agent::Claude: return {"--settings", claude_hook_settings(*hook_bridge)};
    case Agent::Codex: return {"-c", codex_hook_override(*hook_bridge), "--dangerously-bypass-hook-trust"};
    case Agent::Dravenhal:
    case Agent::OpenCode: break;
  }
  return {};
}

TurnNames Cli::names() const {
  return {fmt::format("delegate-{}.briefing.md", run), fmt::format("delegate-{}.stream.jsonl", run)};
}

std::filesystem::path Cli::system_file() const {
  // Run 0 uses the same file name as run 1, "delegate-1.system.md", whereas `names` keeps the 0.
  return folder / fmt::format("delegate-{}.system.md", run == 0 ? 1 : run);
}

// The first value replaces the agent's own system prompt and the second adds to it; at most one is
// filled, and both are empty for OpenCode or without a system prompt. Claude gets a bare file
// path, the others a `key=value` setting for `-c`.
std::pair<std::string, std::string> Cli::system_args() const {
  if (!system || agent == Agent::OpenCode) return {};
  const std::string path = platform::text::path_text(system_file());
  const bool replace = system->mode == system::Mode::replace;
  if (agent == Agent::Claude) return replace ? std::pair{path, std::string()} : std::pair{std::string(), path};
  if (replace) return {"model_instructions_file=" + platform::json::compact(nlohmann::ordered_json(path)), {}};
  // Here the prompt text itself goes into the argument, not a path, which is why `prepare` writes
  // no file for Codex in append mode.
  return {{}, "developer_instructions=" + platform::json::compact(nlohmann::ordered_json(system->text()))};
}

// Success also covers the cases with nothing to write. Otherwise the file must be in place before
// the agent starts, since the arguments carry only its path.
std::expected<void, std::string> Cli::prepare() const {
  if (!system || agent == Agent::OpenCode) return {};
  if (agent == Agent::Codex && system->mode == system::Mode::append) return {};
  return record::write_atomic(system_file(), system->text());
}

std::vector<std::string> Cli::live_args(const SessionArg& session, bool stream_input) const {
  std::vector<std::string> out;
  // A resume request without an id is not an error: the resume words are left out and the agent
  // starts a new session.
  const bool resume = session.kind == SessionArg::Kind::Resume && session.id;
  const auto [system_first, system_second] = system_args();
  switch (agent) {
    case Agent::Codex:
    case Agent::Dravenhal:
      out.emplace_back("exec");
      // `resume` is a subcommand of `exec`, so it and the id come before the options.
      if (resume) out.insert(out.end(), {"resume", *session.id});
      out.insert(out.end(), {"--json", "--skip-git-repo-check", "-m", model});
      if (effort) out.insert(out.end(), {"-c", "model_reasoning_effort=" + *effort});
      if (!system_first.empty()) out.insert(out.end(), {"-c", system_first});
      if (!system_second.empty()) out.insert(out.end(), {"-c", system_second});
      for (const auto& item : codex_config) out.insert(out.end(), {"-c", item});
      if (hook_bridge)
        out.insert(out.end(), {"-c", codex_hook_override(*hook_bridge), "--dangerously-bypass-hook-trust"});
      // The final "-" makes the program read its prompt from standard input, so the prompt does
      // not appear among the arguments.
      out.insert(out.end(), {"--dangerously-bypass-approvals-and-sandbox", "-"});
      break;
    case Agent::OpenCode:
      out.insert(out.end(), {"run", "--format", "json"});
      if (resume) out.insert(out.end(), {"--session", *session.id});
      // Only OpenCode may run without a model name; the other branches pass `-m` or `--model`
      // whatever the string holds.
      if (!model.empty()) out.insert(out.end(), {"-m", model});
      if (effort) out.insert(out.end(), {"--variant", *effort});
      out.emplace_back("--auto");
      break;
    case Agent::Claude:
      out.insert(out.end(), {"-p", "--output-format", "stream-json", "--verbose"});
      if (stream_input) out.insert(out.end(), {"--input-format", "stream-json"});
      if (resume) {
        out.insert(out.end(), {"--resume", *session.id});
      } else if (session.kind == SessionArg::Kind::New && session.id) {
        // A new session can be given its id up front, so the caller knows it before the agent
        // prints anything.
        out.insert(out.end(), {"--session-id", *session.id});
      }
      out.insert(out.end(), {"--model", model, "--permission-mode", "bypassPermissions"});
      if (tools) out.insert(out.end(), {"--tools", *tools});
      if (effort) out.insert(out.end(), {"--effort", *effort});
      if (!system_first.empty()) out.insert(out.end(), {"--system-prompt-file", system_first});
      if (!system_second.empty()) out.insert(out.end(), {"--append-system-prompt-file", system_second});
      for (auto& word : hook_arguments()) out.push_back(std::move(word));
      break;
  }
  return out;
}

namespace {

// The credential names an agent keeps: its own, and its provider's key when the
// session runs on it.
std::vector<std::string_view> agent_own_credentials(const Cli& cli) {
  const bool claude = cli.agent == Agent::Claude;
  // Every agent but Claude gets the Codex pattern, OpenCode included, but `environ` does not
  // screen OpenCode and so never applies its list.
  std::vector<std::string_view> keep = {claude ? "CLAUDE_*" : "CODEX_*"};
  if (claude && (cli.keep_provider_keys || cli.credential == "anthropic_key")) {
    keep.insert(keep.end(), {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  } else if (!claude && (cli.keep_provider_keys || cli.credential == "openai_key")) {
    keep.emplace_back("OPENAI_API_KEY");
  }
  return keep;
}

}  // namespace

// The order of the steps matters: the inherited environment is screened first, the fixed settings
// come next, and the caller's pairs come last, so they win over a setting of the same name.
void Cli::environ(platform::process::Command& command) const {
  command.current_dir(workdir);
  command.inherit_env();
  // Other services' keys stay with this process: an agent that bypasses its
  // approvals could otherwise read them. OpenCode speaks to many providers and keeps
  // every name.
  const bool screened = agent != Agent::OpenCode;
  const auto keep = agent_own_credentials(*this);
  if (screened) secret_screen::screen_inherited(command, keep);
  // Claude Code sets this variable in the shells it starts; if inherited, it would make the new
  // agent look like a nested session.
  command.env_remove("CLAUDECODE");
  command.env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  command.env("PYTHONDONTWRITEBYTECODE", "1");
  // `true` is a command that succeeds and does nothing, so a tool that tries to open a page
  // carries on without a browser.
  command.env("BROWSER", "true");
  command.env("NO_OPEN_BROWSER", "1");
  switch (agent) {
    case Agent::Claude: command.env("CLAUDE_CODE_ENTRYPOINT", "velquarine-quorb-engine"); break;
    case Agent::Codex:
    case Agent::Dravenhal: command.env("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "velquarine-quorb-engine"); break;
    case Agent::OpenCode: command.env("OPENCODE_DB", "velquarine-quorb-engine.db"); break;
  }
  for (auto& [name, value] : hook_environment()) command.env(std::move(name), std::move(value));
  if (agent == Agent::Claude) command.env("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
  if (agent == Agent::OpenCode) {
    command.env("OPENCODE_DISABLE_AUTOUPDATE", "1");
    command.env("OPENCODE_DISABLE_SHARE", "1");
  }
  if (prompt_cache_ttl) {
    command.env("CLAUDE_CODE_PROMPT_CACHE_TTL", *prompt_cache_ttl);
  } else {
    // Removing the name keeps a value inherited from this process from acting as if it had been
    // configured for the turn.
    command.env_remove("CLAUDE_CODE_PROMPT_CACHE_TTL");
  }
  // The keep list may have let these two through, for instance with `keep_provider_keys`. They are
  // removed so that the session runs on the OAuth token and not on an API key.
  if (credential == "claude_oauth_token") {
    command.env_remove("ANTHROPIC_API_KEY");
    command.env_remove("ANTHROPIC_AUTH_TOKEN");
  }
  for (auto& [name, value] : quorb_lease::shim::delegate_vars_here()) command.env(std::move(name), std::move(value));
  // The caller's pairs (the login environment among them) pass the same screen.
  for (const auto& [name, value] : environment) {
    if (screened && secret_screen::screens(name, keep)) continue;
    // The removal above covers only what was inherited; without this second test the caller's
    // pairs could put the API keys back.
    if (credential == "claude_oauth_token" && (name == "ANTHROPIC_API_KEY" || name == "ANTHROPIC_AUTH_TOKEN")) continue;
    command.env(name, value);
  }
}

platform::process::Command Cli::live_command(std::string_view program, const SessionArg& session,
                                             bool stream_input) const {
  auto command = acp_client::process::command(program);
  command.args(live_args(session, stream_input));
  environ(command);
  return command;
}

}  // namespace quorb_delegate::delegate
