#include "quorb_delegate/delegate.h"

#include <nlohmann/json.hpp>

#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace quorb_delegate::delegate {

std::string hex(std::span<const std::uint8_t> bytes) { return platform::hex::encode_lower(bytes); }

std::string hex(std::string_view bytes) { return platform::hex::encode_lower(bytes); }

std::string HookBridge::command(std::string_view dialect) const {
  std::string line = platform::text::shell_word(program.string());
  for (const std::string& word : args) {
    line += ' ';
    line += platform::text::shell_word(word);
  }
  line += " --format ";
  line += platform::text::shell_word(dialect);
  return line;
}

std::string claude_hook_settings(const HookBridge& bridge) {
  nlohmann::ordered_json hook = nlohmann::ordered_json::object();
  hook["type"] = "command";
  hook["command"] = bridge.command("claude");
  hook["timeout"] = hook_timeout_seconds;
  nlohmann::ordered_json matcher = nlohmann::ordered_json::object();
  matcher["matcher"] = "*";
  matcher["hooks"] = nlohmann::ordered_json::array({std::move(hook)});
  nlohmann::ordered_json hooks = nlohmann::ordered_json::object();
  hooks["PreToolUse"] = nlohmann::ordered_json::array({std::move(matcher)});
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["hooks"] = std::move(hooks);
  return platform::json::compact(settings);
}

std::string codex_hook_override(const HookBridge& bridge) {
  const std::string command = platform::json::compact(nlohmann::ordered_json(bridge.command("codex")));
  return "hooks.PreToolUse=[{hooks=[{type=\"command\",command=" + command + "}]}]";
}

std::vector<std::pair<std::string, std::string>> Cli::hook_environment() const {
  if (!hook_bridge) return {};
  return {{std::string(hook_socket_variable), hook_bridge->socket.string()}};
}

std::vector<std::string> Cli::hook_arguments() const {
  if (!hook_bridge) return {};
  switch (agent) {
    case Agent::Claude:
      return {"--settings", claude_hook_settings(*hook_bridge)};
    case Agent::Codex:
      return {"-c", codex_hook_override(*hook_bridge), "--dangerously-bypass-hook-trust"};
    case Agent::Dravenhal:
    case Agent::OpenCode:
      break;
  }
  return {};
}

}  // namespace quorb_delegate::delegate
