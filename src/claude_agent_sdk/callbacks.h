#pragma once
// The callbacks a query answers Claude Code's questions with, besides tool
// permissions (claude_agent_sdk/permissions.h): hook callbacks registered per hook
// event, and the elicitation and user-dialog handlers.
//
// Every callback is a shared object called from the thread that answers one
// control request, so it must be safe to call from any thread and for several
// requests at once. A call gets a stop token that is requested when Claude Code
// withdraws the request or the query ends; a callback that waits for a person
// should return once it is requested (its answer is not sent then).
//
// `HookRegistry::register_hooks` gives each callback an id ("hook_0", "hook_1", ...)
// in a fixed order: events by the bytes of their names, then matchers and
// callbacks in list order. The registry is made once per query and only read
// afterwards, so any thread may use it.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/protocol/control.h"
#include "claude_agent_sdk/protocol/value.h"

namespace claude_agent_sdk::callbacks {

using protocol::JsonValue;
using protocol::control::HookEvent;

class HookCallback {
 public:
  virtual ~HookCallback() = default;
  // The hook's input and tool-use id as Claude Code sent them.
  virtual std::expected<protocol::control::HookJSONOutput, error::Error> call(JsonValue input,
                                                                              std::optional<std::string> tool_use_id,
                                                                              std::stop_token stop) = 0;
};

class ElicitationHandler {
 public:
  virtual ~ElicitationHandler() = default;
  // None: the request stays unanswered.
  virtual std::expected<std::optional<protocol::control::ElicitationResult>, error::Error> elicit(
      const protocol::control::ElicitationRequest& request, std::stop_token stop) = 0;
};

class UserDialogHandler {
 public:
  virtual ~UserDialogHandler() = default;
  // The answer's body; none: the request stays unanswered.
  virtual std::expected<std::optional<JsonValue>, error::Error> ask(
      const protocol::control::RequestUserDialogRequest& request, std::stop_token stop) = 0;
};

// One entry of a hook event's list: the pattern Claude Code matches first (for tool
// events, which tools), the callbacks to run in order, and the time limit Claude
// Code applies to them, passed on unchanged.
struct HookMatcher {
  std::optional<std::string> matcher;
  std::vector<std::shared_ptr<HookCallback>> hooks;
  std::optional<double> timeout;
};

using HookMap = std::map<HookEvent, std::vector<HookMatcher>>;
using WireHooks = std::map<HookEvent, std::vector<protocol::control::SdkHookCallbackMatcher>>;

class HookRegistry {
 public:
  struct Registered;

  // Ids for every callback of `hooks` and the initialize request's hook section:
  // none when `hooks` is empty; events with an empty matcher list are left out.
  static Registered register_hooks(const HookMap& hooks);

  // The callback under `id`, or null.
  std::shared_ptr<HookCallback> find(const std::string& id) const;
  std::size_t size() const { return callbacks_.size(); }

  // Looks `request.callback_id` up and calls it with copies of the input and the
  // tool-use id; "no hook callback found for ID: {}" (HookCallbackFailed) when no
  // callback has that id.
  std::expected<protocol::control::HookJSONOutput, error::Error> run(
      const protocol::control::HookCallbackRequest& request, std::stop_token stop) const;

 private:
  std::map<std::string, std::shared_ptr<HookCallback>> callbacks_;
};

struct HookRegistry::Registered {
  HookRegistry registry;
  std::optional<WireHooks> hooks;
};

}  // namespace claude_agent_sdk::callbacks
