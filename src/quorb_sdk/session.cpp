/*
 * Turns a session start into the options and the prompt text of a Claude query, and describes a
 * backend and its hook support in the route contract's terms. `claude_start` and `context_prompt`
 * both go by the start's mode: the first settles which saved session is resumed, the second
 * whether earlier context is put before the prompt. A start that cannot be honoured comes back as
 * an Error, whose kind selects its sentence.
 */
#include "quorb_sdk/session.h"

#include <utility>

namespace quorb_sdk::session {

namespace control = route_contract::session::control;
using claude_agent_sdk::options::Effort;
using claude_agent_sdk::options::QueryOptions;

namespace {

// Matches the exact lower-case words only; for any other text `claude_start` answers
// UnsupportedEffort.
std::optional<Effort> claude_effort(std::string_view text) {
  if (text == "low") return Effort::Low;
  if (text == "medium") return Effort::Medium;
  if (text == "high") return Effort::High;
  if (text == "xhigh") return Effort::XHigh;
  return std::nullopt;
}

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case Kind::UnsupportedStart: return std::string(unsupported_start_text);
    case Kind::UnsupportedEffort: return std::string(unsupported_effort_text);
    case Kind::NoSavedSession: return std::string(no_saved_session_text);
    case Kind::NoSummary: break;
  }
  return std::string(no_summary_text);
}

// Works on its own copy of the options, so a refusal never hands back half-changed ones. A
// selection without an effort keeps the effort the caller set.
std::expected<QueryOptions, Error> claude_start(const control::Start& start, QueryOptions options) {
  const route_contract::session::Selection& selection = start.selection;
  const bool accepted =
      selection.provider == "claude" && (!start.request || start.request->adapter == control::sdk_adapter) &&
      start.valid_for("claude", selection.model,
                      selection.effort ? std::optional<std::string_view>(*selection.effort) : std::nullopt);
  if (!accepted) return std::unexpected(Error(Error::Kind::UnsupportedStart));
  options.model = selection.model;
  if (selection.effort) {
    const std::optional<Effort> effort = claude_effort(*selection.effort);
    if (!effort) return std::unexpected(Error(Error::Kind::UnsupportedEffort));
    options.effort = *effort;
  }
  switch (start.mode()) {
    // Continue keeps whatever resume value the caller put in the options.
    case control::Mode::Continue: break;
    case control::Mode::NativeResume:
      if (!start.native) return std::unexpected(Error(Error::Kind::NoSavedSession));
      options.resume = start.native->session;
      break;
    case control::Mode::New:
    // A resume value left in the options is cleared, or the query would pick up an old session;
    // for a transfer, `context_prompt` carries the earlier context in the text instead.
    case control::Mode::ContextTransfer: options.resume.reset(); break;
  }
  return options;
}

std::expected<std::string, Error> context_prompt(const control::Start& start, std::string_view prompt) {
  const bool transfer = start.mode() == control::Mode::ContextTransfer;
  // Context and the transfer mode must come together. With neither, the prompt passes unchanged;
  // with only one of them, or with a context that is not valid, the answer is NoSummary.
  if (!start.context && !transfer) return std::string(prompt);
  if (start.context && transfer && start.context->valid()) {
    return "Earlier task context:\n" + start.context->text + "\n\nNew message:\n" + std::string(prompt);
  }
  return std::unexpected(Error(Error::Kind::NoSummary));
}

route_contract::session::HookSupport hook_support(agent_hooks::HookTier tier) {
  using agent_hooks::HookTier;
  using route_contract::session::HookSupport;
  switch (tier) {
    case HookTier::Native: return HookSupport::Native;
    case HookTier::Command: return HookSupport::Command;
    case HookTier::Emulated: return HookSupport::Emulated;
    // None shares the final return with any value outside the enumerators, so an unknown tier
    // counts as Unsupported.
    case HookTier::None: break;
  }
  return HookSupport::Unsupported;
}

route_contract::session::Backend backend(route_contract::session::Selection selection, std::string_view adapter,
                                         std::optional<agent_hooks::HookBackend> hook_backend,
                                         route_contract::session::NativeSupport native) {
  route_contract::session::Backend described;
  described.selection = std::move(selection);
  described.adapter = std::string(adapter);
  described.native = native;
  // Without a hook backend no hook entries are added.
  if (hook_backend) {
    for (const auto& [event, tier] : agent_hooks::hook_tiers(*hook_backend)) {
      described.hooks.emplace(std::string(event), hook_support(tier));
    }
  }
  return described;
}

}  // namespace quorb_sdk::session
