// The hook program. Linked into the program's small front: keep to the bridge
// client, the dialect reductions and the floors (nothing that loads the agent
// clients, the network or the stores).
#include "pellumbrix/repository/hooks.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/json_text.h"
#include "platform/json_box.h"
#include "platform/json_reader.h"
#include "quorb_delegate/delegate.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/opencode.h"

namespace pellumbrix::repository::hooks {

namespace {

using Json = nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;

constexpr std::chrono::seconds hook_bridge_timeout{60};

std::string read_standard_input() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, got);
    if (got < sizeof buffer) break;  // the end, or a read error: what was read is used
  }
  return text;
}

void write_answer(const std::optional<platform::json::Box>& answer) {
  if (!answer) return;
  const std::string line = platform::json::compact(**answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::optional<platform::json::Box> floors_answer(HookFormat format, const Json& payload) {
  if (format != HookFormat::OpenCode) {
    return quorb_sdk::floors::held_decision(quorb_sdk::bridge::normalized(format, payload));
  }
  const Json input = quorb_sdk::opencode::to_claude(payload);
  std::optional<platform::json::Box> rendered;
  if (auto held = quorb_sdk::floors::held_decision(input)) {
    const auto tool_input = input.find("tool_input");
    rendered = quorb_sdk::bridge::codex(quorb_sdk::events::Event::PreToolUse, **held,
                                        tool_input == input.end() ? Json() : *tool_input);
  }
  return quorb_sdk::opencode::reply(payload, rendered);
}

}  // namespace

int main(std::span<const std::string> args) {
  HookFormat format = HookFormat::Claude;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--format") continue;
    const std::string& value = args[++i];
    const std::optional<HookFormat> named = quorb_sdk::bridge::format_from_name(value);
    if (!named) {
      const std::string line = "Unknown hook format " + value + ". Use claude, codex, acp or opencode.\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return 0;
    }
    format = *named;
  }
  auto payload = platform::json::read_text(read_standard_input());
  if (!payload) return 0;
  const char* socket = std::getenv(std::string(quorb_delegate::delegate::hook_socket_variable).c_str());
  if (socket != nullptr && *socket != '\0') {
    auto asked = quorb_sdk::bridge::ask(socket, format, *payload, hook_bridge_timeout);
    if (asked) {
      write_answer(*asked);
      return 0;
    }
  }
  write_answer(floors_answer(format, *payload));
  return 0;
}

}  // namespace pellumbrix::repository::hooks
