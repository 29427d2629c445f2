// The hook program. Linked into the program's small front: keep to the bridge
// client, the dialect reductions and the floors (nothing that loads the agent
// clients, the network or the stores).
#include "pellumbrix/repository/hooks.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/json_box.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb_delegate/delegate.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/opencode.h"

namespace pellumbrix::repository::hooks {

namespace {

using Json = nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;

constexpr std::chrono::seconds hook_bridge_timeout{60};

constexpr std::string_view hook_usage =
    "Usage: pellumbrix quorb-hook [--format claude|codex|acp|opencode]\n"
    "\n"
    "Answers one tool call of an outside coding agent: reads the agent's hook input (one JSON value) on standard\n"
    "input and writes the answer, when there is one, as one line on standard output in the agent's hook dialect\n"
    "(claude without --format). The run's hook bridge named by QUORB_HOOK_SOCKET decides when it can be reached,\n"
    "the command floors otherwise. A call whose hook input cannot be read is refused; an unknown --format exits\n"
    "with status 2 and the reason on standard error.\n";

// All of standard input, or why it cannot be read. Past `input_limit` the rest is
// read and dropped, so that the agent's write of the input ends and it reads the
// refusal.
std::expected<std::string, std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  bool over = false;
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    if (!over && text.size() + got > input_limit) over = true;
    if (!over) text.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stdin)) {
    const std::error_code error(errno, std::generic_category());
    return std::unexpected("its hook input could not be read: " + platform::files::io_error_text(error));
  }
  if (over) return std::unexpected("its hook input is over " + std::to_string(input_limit >> 20) + " MiB");
  return text;
}

// The hook input as one JSON value, or why it is not one.
std::expected<Json, std::string> read_payload() {
  auto text = read_standard_input();
  if (!text) return std::unexpected(std::move(text.error()));
  auto payload = platform::json::read_text(*text);
  if (payload) return std::move(*payload);
  if (payload.error().no_value) return std::unexpected(std::string("its hook input is empty"));
  if (!platform::text::is_utf8(*text)) return std::unexpected(std::string("its hook input is not valid UTF-8"));
  return std::unexpected("its hook input is not JSON: " + payload.error().message);
}

void write_answer(const std::optional<platform::json::Box>& answer) {
  if (!answer) return;
  platform::stream::write(stdout, platform::json::compact(**answer) + "\n");
}

// The dialect's denial of a call it cannot read: the floors' answer for a held
// call, with the reason that says why.
std::optional<platform::json::Box> unreadable_answer(HookFormat format, std::string_view why) {
  std::string reason(unreadable_text);
  reason.replace(reason.find("{}"), 2, why);
  platform::json::Box denial = quorb_sdk::floors::denial(std::move(reason));
  if (format != HookFormat::OpenCode) return denial;
  return quorb_sdk::opencode::reply(Json(), denial);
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      platform::stream::write(stdout, hook_usage);
      return 0;
    }
    if (args[i] != "--format" || i + 1 == args.size()) continue;
    const std::string& value = args[++i];
    const std::optional<HookFormat> named = quorb_sdk::bridge::format_from_name(value);
    if (!named) {
      platform::stream::write(stderr, "Unknown hook format " + value + ". Use claude, codex, acp or opencode.\n");
      return refused_status;
    }
    format = *named;
  }
  auto payload = read_payload();
  if (!payload) {
    write_answer(unreadable_answer(format, payload.error()));
    return 0;
  }
  if (auto why = quorb_sdk::bridge::unreadable(format, *payload)) {
    write_answer(unreadable_answer(format, *why));
    return 0;
  }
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
