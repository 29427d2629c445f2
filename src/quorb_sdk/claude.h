#pragma once
// Claude Code reaches a session's hooks in two ways, both bound here to the
// composer:
//   - as the Claude agent SDK's permission handler: each "can_use_tool" request is
//     fired as a PreToolUse call and the verdict becomes the permission result; a
//     step that needs the person goes to the asker that the person-asker gives for
//     that request;
//   - as Claude Code's command hooks through the hook bridge: `call` turns a hook
//     input into a call and `output` turns the verdict into Claude Code's hook
//     output.
//
// A `Claude` is a `hooks::Hooks` made for the Claude Code backend, which keeps
// every floor natively. Copies share the runner; the handler it gives may be called
// from several threads at once (verdicts are computed one at a time under the
// runner's mutex, while the askers' waits run side by side). The free functions
// are pure.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "claude_agent_sdk/permissions.h"
#include "claude_agent_sdk/protocol/control.h"
#include "platform/clock.h"
#include "quorb_sdk/compose.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/hooks.h"
#include "quorb_sdk/outcome.h"
#include "quorb_sdk/registry.h"

namespace quorb_sdk::claude {

// Who a permission request is.
struct PermissionIdentity {
  std::string tool_use_id;
  std::optional<std::string> agent_id;

  friend bool operator==(const PermissionIdentity&, const PermissionIdentity&) = default;
};

// Gives the asker for one permission request; the repository stage's asker records
// a pending approval for the person and waits for the answer. Shared; called from
// the threads of the requests.
using PersonAsker = std::shared_ptr<const std::function<hooks::Hooks::Asker(const PermissionIdentity&)>>;

// The text a hook-ended session reports when no deny message says more.
inline constexpr std::string_view ended_text = "A Quorb hook ended the session.";

class Claude {
 public:
  // `Hooks::make` of the registry and limits for the Claude Code backend.
  static std::expected<Claude, std::vector<compose::Refused>> make(
      registry::Registry registry, std::size_t event_limit, std::size_t session_limit,
      std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system());

  // `handler` with a person-asker.
  std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> permission_handler_with_asker(
      PersonAsker asker) const;
  // The permission handler: each request is fired on PreToolUse and answered with
  // `permission_result` of the verdict. An ask goes to the asker that the
  // person-asker gives for the request; without a person-asker it is a deny.
  std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> handler(std::optional<PersonAsker> asker) const;

  // The verdict for one call (`Hooks::fire`).
  compose::Applied fire(events::Call call) const { return hooks_.fire(std::move(call)); }

  const hooks::Hooks& hooks() const { return hooks_; }

 private:
  explicit Claude(hooks::Hooks hooks) : hooks_(std::move(hooks)) {}
  hooks::Hooks hooks_;
};

// The permission result for a verdict: a deny (interrupting on a halt) for Deny, a
// deny for Ask, otherwise an allow with the verdict's input.
claude_agent_sdk::protocol::control::PermissionResult permission_result(const compose::Applied& applied);

// The call for one Claude Code hook input of `event`.
events::Call call(events::Event event, const nlohmann::ordered_json& input);

// Claude Code's synchronous hook output for a verdict.
claude_agent_sdk::protocol::control::SyncHookJSONOutput output(const compose::Applied& applied);

// The pieces as "[label] text" joined by an empty line; none without a piece.
std::optional<std::string> context_text(const std::vector<outcome::Context>& pieces);

}  // namespace quorb_sdk::claude
