#pragma once
// Puts this build's agent stages into the stage table: Quorb V1 always, and the
// two lean command-line sessions only when something runs the agents' command
// lines (`lean_session::Services::runner`), and Claude Code through the agent
// client only when the run's host can open the pending book (`claude`); without
// them they stay out of the table, so the stage list says they are not available
// in this build. The ACP agents (Devin, OpenCode, Grok Build) are always in it.
#include <optional>

#include "pellumbrix/repository/claude_sdk/turn.h"
#include "pellumbrix/repository/devin.h"
#include "pellumbrix/repository/lean_session.h"
#include "pellumbrix/repository/quorb_v1_stage.h"
#include "pellumbrix/repository/stages.h"

namespace pellumbrix::repository {

struct AgentStageServices {
  lean_session::Services lean;
  quorb_v1::Services v1;
  std::optional<claude_sdk::TurnServices> claude;
  devin::Services acp;  // the ACP stages (Devin, OpenCode, Grok Build), always in the table
};

void add_agent_stages(Engines& engines, const AgentStageServices& services);

}  // namespace pellumbrix::repository
