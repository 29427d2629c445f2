#pragma once
// One repository turn in Claude Code through the agent client: follows the
// configuration's session start when it names this route (a strict resume of the
// saved session, a fresh start, or a context transfer; another engine or a changed
// login ends the turn at once), else resumes the noted session (once more in a
// new session when the resume gives nothing), carries the
// person's answer to the approval the last turn left waiting into the gate,
// records the attempt as a write-ahead effect, and ends with the reply, the
// waiting questions, the approval request, a capacity refusal, or an error. Runs
// on the caller's thread.
#include <filesystem>
#include <functional>

#include "pellumbrix/repository/claude_sdk.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/stages.h"

namespace pellumbrix::repository::recipe {
class Recipe;
}  // namespace pellumbrix::repository::recipe

namespace pellumbrix::repository::claude_sdk {

struct TurnServices {
  // How the person's words read as a verdict; empty: nothing but a standing rule
  // approves, and every other reply approves nothing.
  VerdictOf verdict_of;
  // The clock of the agent client's waits; none: the system clock.
  std::shared_ptr<platform::clock::Clock> clock;
  // How long an attempt keeps reading once a person request waits.
  platform::clock::Duration person_grace = std::chrono::seconds(10);
};

TurnResult turn(const std::filesystem::path& program, Host& host, const Route& route, const recipe::Recipe* recipe,
                const TurnServices& services = {});

}  // namespace pellumbrix::repository::claude_sdk
