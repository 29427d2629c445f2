/*
 * Gives hook callbacks the ids that stand for them in the initialize request, and later leads a
 * request's id back to its callback. `register_hooks` fills the registry and the wire section in
 * one pass, so both hold the same ids.
 */
#include "claude_agent_sdk/callbacks.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace claude_agent_sdk::callbacks {

HookRegistry::Registered HookRegistry::register_hooks(const HookMap& hooks) {
  Registered out;
  // `hooks` stays unset here. A map whose events all have empty lists gives a section that is set
  // but empty.
  if (hooks.empty()) return out;
  // Events in the byte order of their names, so the ids do not depend on how the
  // map happens to order its keys.
  std::vector<const HookMap::value_type*> events;
  for (const auto& entry : hooks) {
    if (!entry.second.empty()) events.push_back(&entry);
  }
  std::sort(events.begin(), events.end(), [](const auto* a, const auto* b) {
    return protocol::control::to_string(a->first) < protocol::control::to_string(b->first);
  });
  WireHooks wire;
  // One counter runs across all events, so ids never repeat: if the first event has matchers with
  // two callbacks and one, they get hook_0 to hook_2, and the next event starts at hook_3.
  std::size_t counter = 0;
  for (const auto* event : events) {
    auto& matchers = wire[event->first];
    for (const HookMatcher& matcher : event->second) {
      protocol::control::SdkHookCallbackMatcher made;
      made.matcher = matcher.matcher;
      made.timeout = matcher.timeout;
      for (const auto& callback : matcher.hooks) {
        std::string id = fmt::format("hook_{}", counter++);
        out.registry.callbacks_[id] = callback;
        made.hook_callback_ids.push_back(std::move(id));
      }
      matchers.push_back(std::move(made));
    }
  }
  out.hooks = std::move(wire);
  return out;
}

std::shared_ptr<HookCallback> HookRegistry::find(const std::string& id) const {
  const auto it = callbacks_.find(id);
  return it == callbacks_.end() ? nullptr : it->second;
}

std::expected<protocol::control::HookJSONOutput, error::Error> HookRegistry::run(
    const protocol::control::HookCallbackRequest& request, std::stop_token stop) const {
  // A null callback that was registered ends in the same error as an unknown id.
  const auto callback = find(request.callback_id);
  if (!callback) {
    return std::unexpected(
        error::Error::hook_callback_failed(fmt::format("no hook callback found for ID: {}", request.callback_id)));
  }
  return callback->call(request.input, request.tool_use_id, std::move(stop));
}

}  // namespace claude_agent_sdk::callbacks
