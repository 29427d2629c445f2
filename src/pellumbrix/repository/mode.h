#pragma once
// The repository mode as this build wires it: the decision input a grant resolves
// to and the services `execute` runs with. `pellumbrix repository` calls exactly
// these; a caller in the same process (a test driving a run with its own clock or
// trusted roots) gets the same run. Each call builds afresh from the process
// environment and the user's folder; any thread may call them. Defined with the
// command line (pellumbrix/entry.cpp), which wires the mode.
#include <expected>
#include <memory>
#include <string_view>

#include "pellumbrix/repository/decision.h"
#include "pellumbrix/repository/execute.h"
#include "pellumbrix/repository/failure.h"
#include "platform/clock.h"

namespace pellumbrix::repository {

// The decision input of a run: the client that the grant's decision door and model
// resolve to, or the reason why the run has none. A configuration error of this
// computer's own key is a failure of the run.
std::expected<Decision, Failure> repository_decision(std::string_view grant_bytes);

// What this build offers the repository mode: the task adapter host, the agent
// turns (the lean command-line sessions run through the delegated turn), the
// native step loop, the delegate recipe's preparer, the independent checks and the
// worktree retirement. `sessions` is the clock the lean agent sessions are driven
// on: the machine's, or a test's.
Services repository_services(std::shared_ptr<platform::clock::Clock> sessions = platform::clock::system());

}  // namespace pellumbrix::repository
