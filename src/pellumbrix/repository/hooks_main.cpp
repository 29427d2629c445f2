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
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/opencode.h"

namespace pellumbrix::repository::hooks {

namespace {

using Json = nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;

constexpr std::chrono::seconds hook_bridge_timeout{60};

constexpr std::string_view hook_usage_line = "Usage: pellumbrix quorb-hook [--format claude|codex|acp|opencode]\n";
constexpr std::string_view hook_usage_more =
    "\n"
    "Answers one tool call of an outside coding agent: reads the agent's hook input (one JSON value) on standard\n"
    "input and writes the answer, when there is one, as one line on standard output in the agent's hook dialect\n"
    "(claude without --format). The command floors decide first; a call they let pass is then decided by the\n"
    "run's hook bridge named by QUORB_HOOK_SOCKET when that is set, and held when that bridge cannot answer for\n"
    "the run. A call whose hook input cannot be read is refused; an unknown --format, a --format without its\n"
    "value or any other word exits with status 2 and the reason on standard error.\n";

// The refusal of arguments the program cannot read: the usage line, then the
// reason as the last line, on standard error, and the status the agents read as a
// refused call. Standard input is not read and nothing goes to standard output.
int refuse_arguments(std::string_view reason) {
  platform::stream::write(stderr, std::string(hook_usage_line) + std::string(reason) + "\n");
  return refused_status;
}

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

// The dialect's denial of a call that could not be checked: the floors' answer for
// a held call, with `text`'s reason filled with why.
std::optional<platform::json::Box> refusal(HookFormat format, std::string_view text, std::string_view why) {
  std::string reason(text);
  reason.replace(reason.find("{}"), 2, why);
  platform::json::Box denial = quorb_sdk::floors::denial(std::move(reason));
  if (format != HookFormat::OpenCode) return denial;
  return quorb_sdk::opencode::reply(Json(), denial);
}

// The floors' answer in the dialect when they hold the call; none when they let it
// pass.
std::optional<platform::json::Box> floors_hold(HookFormat format, const Json& payload) {
  if (format != HookFormat::OpenCode) {
    return quorb_sdk::floors::held_decision(quorb_sdk::bridge::normalized(format, payload));
  }
  const Json input = quorb_sdk::opencode::to_claude(payload);
  auto held = quorb_sdk::floors::held_decision(input);
  if (!held) return std::nullopt;
  const auto tool_input = input.find("tool_input");
  const std::optional<platform::json::Box> rendered = quorb_sdk::bridge::codex(
      quorb_sdk::events::Event::PreToolUse, **held, tool_input == input.end() ? Json() : *tool_input);
  // A rendering that says nothing still holds: the floors' own denial then.
  return quorb_sdk::opencode::reply(payload, rendered ? rendered : held);
}

// What the floors answer for a call they let pass when no bridge is set: the
// OpenCode reply built without a decision, nothing in the other dialects.
std::optional<platform::json::Box> floors_pass(HookFormat format, const Json& payload) {
  if (format != HookFormat::OpenCode) return std::nullopt;
  return quorb_sdk::opencode::reply(payload, std::nullopt);
}

// The hook input with the tool input a bridge's answer puts in the call's place;
// none when the answer changes nothing.
std::optional<Json> rewritten(HookFormat format, const Json& payload, const Json& answer) {
  const char* key = "tool_input";
  const Json* updated = nullptr;
  if (format == HookFormat::OpenCode) {
    key = "args";
    if (auto args = answer.find("args"); args != answer.end()) updated = &*args;
  } else if (auto specific = answer.find("hookSpecificOutput"); specific != answer.end() && specific->is_object()) {
    if (auto input = specific->find("updatedInput"); input != specific->end()) updated = &*input;
  }
  if (updated == nullptr) return std::nullopt;
  Json copy = payload;
  copy[key] = *updated;
  return copy;
}

// The answer of the bridge at `socket` for a call the floors let pass. A bridge
// may hold more than the floors, never less: a call it cannot answer for the
// session is held, and so is one whose input it rewrites into what the floors hold.
std::optional<platform::json::Box> bridge_answer(HookFormat format, const Json& payload, std::string_view socket) {
  auto asked = quorb_sdk::bridge::ask(socket, format, payload, hook_bridge_timeout);
  if (!asked) {
    return refusal(format, unchecked_text,
                   "the hook bridge " + std::string(socket) + " did not answer: " + asked.error());
  }
  if (!*asked) return std::nullopt;
  const Json& answer = ***asked;
  if (!answer.is_object()) {
    return refusal(format, unchecked_text,
                   "the hook bridge " + std::string(socket) + " answered with " + std::string(answer.type_name()) +
                       ", not a hook answer");
  }
  if (auto changed = rewritten(format, payload, answer)) {
    if (quorb_sdk::bridge::unreadable(format, *changed)) {
      return refusal(format, unchecked_text,
                     "the hook bridge " + std::string(socket) + " rewrote it into a call that cannot be read");
    }
    if (auto held = floors_hold(format, *changed)) return held;
  }
  return std::move(*asked);
}

}  // namespace

int main(std::span<const std::string> args) {
  HookFormat format = HookFormat::Claude;
  // Read left to right; the first word that is wrong ends the program. A word it does
  // not take would leave the call's dialect a guess.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Help that is asked for is an answer, as in every mode: `help` as the one word,
    // or -h and --help anywhere.
    if (args[i] == "--help" || args[i] == "-h" || (args.size() == 1 && args[i] == "help")) {
      platform::stream::write(stdout, std::string(hook_usage_line) + std::string(hook_usage_more));
      return 0;
    }
    if (args[i] != "--format") return refuse_arguments("Unknown argument " + args[i] + " to pellumbrix quorb-hook.");
    if (i + 1 == args.size()) return refuse_arguments("--format needs a value. Use claude, codex, acp or opencode.");
    const std::string& value = args[++i];
    const std::optional<HookFormat> named = quorb_sdk::bridge::format_from_name(value);
    if (!named) return refuse_arguments("Unknown hook format " + value + ". Use claude, codex, acp or opencode.");
    format = *named;
  }
  auto payload = read_payload();
  if (!payload) {
    write_answer(refusal(format, unreadable_text, payload.error()));
    return 0;
  }
  if (auto why = quorb_sdk::bridge::unreadable(format, *payload)) {
    write_answer(refusal(format, unreadable_text, *why));
    return 0;
  }
  // The floors come first, whatever a bridge would say: no bridge lets through
  // what they hold.
  if (auto held = floors_hold(format, *payload)) {
    write_answer(held);
    return 0;
  }
  const char* socket = std::getenv(std::string(quorb_sdk::agent_hooks::hook_socket_variable).c_str());
  if (socket == nullptr || *socket == '\0') {
    write_answer(floors_pass(format, *payload));
    return 0;
  }
  write_answer(bridge_answer(format, *payload, socket));
  return 0;
}

}  // namespace pellumbrix::repository::hooks
