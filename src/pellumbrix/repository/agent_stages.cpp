// The agent stages of this build in the stage table.
// stages.h holds JSON values by value: the full JSON header comes first.
#include <nlohmann/json.hpp>

#include "pellumbrix/repository/agent_stages.h"
#include "pellumbrix/repository/grok.h"
#include "pellumbrix/repository/opencode.h"

namespace pellumbrix::repository {

// Each entry is a callable that keeps its own copy of the services it uses, so nothing stored in
// `engines` refers back to `services` once this returns. The host, route and recipe arrive with
// each call instead.
void add_agent_stages(Engines& engines, const AgentStageServices& services) {
  engines.turns[Kind::quorb_v1] = [v1 = services.v1](const TurnCall& call) -> TurnResult {
    return quorb_v1::turn(call.program, call.host, call.route, call.recipe, v1);
  };
  engines.turns[Kind::devin] = [acp = services.acp](const TurnCall& call) -> TurnResult {
    return devin::turn(call.program, call.host, call.route, call.recipe, acp);
  };
  engines.turns[Kind::opencode] = [acp = services.acp](const TurnCall& call) -> TurnResult {
    return opencode::turn(call.program, call.host, call.route, call.recipe, acp);
  };
  engines.turns[Kind::grok] = [acp = services.acp](const TurnCall& call) -> TurnResult {
    return grok::turn(call.program, call.host, call.route, call.recipe, acp);
  };
  // The optional is tested once here and its value copied into the entry, so the stage itself
  // never meets an empty one.
  if (services.claude) {
    engines.turns[Kind::claude_sdk] = [claude = *services.claude](const TurnCall& call) -> TurnResult {
      return claude_sdk::turn(call.program, call.host, call.route, call.recipe, claude);
    };
  }
  // Everything below this return needs the runner. A stage that can work without one has to be
  // added above it.
  if (!services.lean.runner) return;
  // Both lean sessions run the same turn function and differ only in the agent description passed
  // as its second argument.
  engines.turns[Kind::codex_session] = [lean = services.lean](const TurnCall& call) -> TurnResult {
    return lean_session::turn(call.program, lean_session::codex(), call.host, call.route, call.recipe, lean);
  };
  engines.turns[Kind::claude_session] = [lean = services.lean](const TurnCall& call) -> TurnResult {
    return lean_session::turn(call.program, lean_session::claude(), call.host, call.route, call.recipe, lean);
  };
}

}  // namespace pellumbrix::repository
