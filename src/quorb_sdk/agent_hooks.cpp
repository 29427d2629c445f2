/*
 * Decides how far each agent backend can be trusted to fire a given hook event, and builds the
 * shell line by which an agent calls back into this program. The tier lookup first rejects unknown
 * event names, then combines the backend with fixed lists of events that are fired natively; the
 * full table is that lookup repeated for each name. The command builder quotes word by word, and
 * its configured form adds a UTF-8 test. Nothing here keeps state between calls.
 */
#include "quorb_sdk/agent_hooks.h"

#include <algorithm>
#include <cstddef>

#include "platform/text.h"

namespace quorb_sdk::agent_hooks {
namespace {

// The events the step loop fires itself.
constexpr std::array<std::string_view, 8> loop_native_events = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolBatch",
    "Stop",         "PostCompact",      "SessionEnd",
};
// The events an agent with hooks of its own fires itself.
constexpr std::array<std::string_view, 5> agent_native_events = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "Stop", "SessionEnd",
};

template <std::size_t N>
bool listed_event(const std::array<std::string_view, N>& names, std::string_view event) {
  return std::find(names.begin(), names.end(), event) != names.end();
}

}  // namespace

std::string_view to_string(HookTier tier) {
  switch (tier) {
    case HookTier::Native: return "Native";
    case HookTier::Command: return "Command";
    case HookTier::Emulated: return "Emulated";
    case HookTier::None: return "None";
  }
  return "None";
}

std::string_view to_string(HookBackend backend) {
  switch (backend) {
    case HookBackend::ClaudeCode: return "ClaudeCode";
    case HookBackend::QuorbLoop: return "QuorbLoop";
    case HookBackend::Recorded: return "Recorded";
    case HookBackend::CodexCommand: return "CodexCommand";
    case HookBackend::CodexNative: return "CodexNative";
    case HookBackend::Acp: return "Acp";
    case HookBackend::AcpNative: return "AcpNative";
    case HookBackend::AcpCommand: return "AcpCommand";
    case HookBackend::OpenCode: return "OpenCode";
  }
  return "ClaudeCode";
}

HookTier hook_tier(HookBackend backend, std::string_view event) {
  // Without this test an unknown name such as "CwdChanged" would come out as Native or Emulated
  // for most backends.
  if (!listed_event(hook_event_names, event)) return HookTier::None;
  const bool pre_tool = event == "PreToolUse";
  switch (backend) {
    case HookBackend::ClaudeCode:
    case HookBackend::Recorded: return HookTier::Native;
    case HookBackend::QuorbLoop: return listed_event(loop_native_events, event) ? HookTier::Native : HookTier::None;
    case HookBackend::CodexCommand:
    case HookBackend::OpenCode: return pre_tool ? HookTier::Command : HookTier::Emulated;
    case HookBackend::CodexNative:
    case HookBackend::AcpNative:
      return listed_event(agent_native_events, event) ? HookTier::Native : HookTier::Emulated;
    case HookBackend::AcpCommand:
      // Must precede the list lookup: agent_native_events contains PreToolUse, which would
      // otherwise be reported as Native.
      if (pre_tool) return HookTier::Command;
      return listed_event(agent_native_events, event) ? HookTier::Native : HookTier::Emulated;
    case HookBackend::Acp:
      // PreToolUse is taken out of the native list here, so it falls to Emulated, while "Stop"
      // stays Native.
      return listed_event(agent_native_events, event) && !pre_tool ? HookTier::Native : HookTier::Emulated;
  }
  return HookTier::None;
}

std::array<std::pair<std::string_view, HookTier>, 12> hook_tiers(HookBackend backend) {
  std::array<std::pair<std::string_view, HookTier>, 12> tiers{};
  for (std::size_t i = 0; i < hook_event_names.size(); ++i) {
    tiers[i] = {hook_event_names[i], hook_tier(backend, hook_event_names[i])};
  }
  return tiers;
}

std::string HookBridge::command(std::string_view dialect) const {
  constexpr const platform::text::ShellSafe& narrow = platform::text::shell_safe_narrow;
  // Program /opt/quorb with the word quorb-hook and dialect "x" gives "/opt/quorb quorb-hook
  // --format x". The socket is not part of the line.
  std::string line = platform::text::shell_word(program.string(), narrow);
  for (const std::string& word : args) {
    line += ' ';
    line += platform::text::shell_word(word, narrow);
  }
  line += " --format ";
  line += platform::text::shell_word(dialect, narrow);
  return line;
}

std::optional<std::string> HookBridge::configured_command(std::string_view dialect) const {
  std::string line = command(dialect);
  // Tests the finished line, so a bad byte in the program, a word or the dialect is caught alike.
  if (!platform::text::is_utf8(line)) return std::nullopt;
  return line;
}

}  // namespace quorb_sdk::agent_hooks
