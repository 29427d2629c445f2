#include "quorb_delegate/session.h"
#include "platform/variant_members.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <span>

#include "platform/record.h"

namespace quorb_delegate::session {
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
      if (pre_tool) return HookTier::Command;
      return listed_event(agent_native_events, event) ? HookTier::Native : HookTier::Emulated;
    case HookBackend::Acp:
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

}  // namespace quorb_delegate::session

// ---- session controls ----

namespace quorb_delegate::session {

namespace {

constexpr std::array<std::string_view, 5> trigger_kinds = {"claim", "command_failed", "artifact", "after", "quiet"};
constexpr std::array<std::string_view, 1> trigger_tag = {"on"};

}  // namespace

std::string_view Trigger::kind() const { return trigger_kinds[form.index()]; }

std::expected<Trigger, std::string> Trigger::from_json(const nlohmann::ordered_json& value) {
  namespace rec = platform::record;
  auto on = rec::tag(value, "on", "Trigger");
  if (!on) return std::unexpected(std::move(on.error()));
  auto kind = rec::variant_identifier(**on, trigger_kinds);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const rec::Rest rest{trigger_tag, 1};
  Trigger out;
  rec::Result<void> read;
  switch (*kind) {
    case 0: {
      Claim claim;
      const rec::Field fields[] = {rec::required("contains", claim.contains)};
      read = rec::read(value, {.name = "Trigger::Claim", .kind = "struct variant"}, fields, rest);
      out.form = std::move(claim);
      break;
    }
    case 1:
      read = rec::read(value, {.name = "Trigger::CommandFailed", .kind = "struct variant"},
                       std::span<const rec::Field>{}, rest);
      out.form = CommandFailed{};
      break;
    case 2: {
      Artifact artifact;
      const rec::Field fields[] = {rec::required("path", artifact.path)};
      read = rec::read(value, {.name = "Trigger::Artifact", .kind = "struct variant"}, fields, rest);
      out.form = std::move(artifact);
      break;
    }
    default: {
      std::uint64_t ms = 0;
      const rec::Field fields[] = {rec::required("ms", ms)};
      read = rec::read(value, {.name = *kind == 3 ? "Trigger::After" : "Trigger::Quiet", .kind = "struct variant"},
                       fields, rest);
      if (*kind == 3) {
        out.form = After{ms};
      } else {
        out.form = Quiet{ms};
      }
      break;
    }
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Trigger::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["on"] = kind();
  if (const auto* claim = std::get_if<Claim>(&form)) out["contains"] = claim->contains;
  if (const auto* artifact = std::get_if<Artifact>(&form)) out["path"] = artifact->path;
  if (const auto* after = std::get_if<After>(&form)) out["ms"] = after->ms;
  if (const auto* quiet = std::get_if<Quiet>(&form)) out["ms"] = quiet->ms;
  return out;
}

std::expected<Steer, std::string> Steer::from_json(const nlohmann::ordered_json& value) {
  namespace rec = platform::record;
  Steer out;
  auto read = rec::read(value, {.name = "Steer"},
                        {rec::required("when", out.when, Trigger::from_json), rec::required("message", out.message)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Steer::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["when"] = when.to_json();
  out["message"] = message;
  return out;
}

}  // namespace quorb_delegate::session

// The trigger union's copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<quorb_delegate::session::Trigger::Claim,
                                 quorb_delegate::session::Trigger::CommandFailed,
                                 quorb_delegate::session::Trigger::Artifact, quorb_delegate::session::Trigger::After,
                                 quorb_delegate::session::Trigger::Quiet>;
