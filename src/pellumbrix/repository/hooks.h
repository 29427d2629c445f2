#pragma once
// The repository mode's entry points into the hook layer. `main` is the hook
// program (`pellumbrix quorb-hook`): outside coding agents run it for every tool
// call; it reads the agent's hook payload on standard input and answers on
// standard output, by asking the run's hook bridge named in QUORB_HOOK_SOCKET or,
// without one (or when it cannot be reached), by the command floors alone.
//
// The hook program runs once per tool call, so it must start fast: the program's
// small front (pellumbrix/main.cpp) links `main` without the engine's libraries.
// Its source (hooks_main.cpp) therefore uses only the light parts of the hook
// layer: the bridge client, the dialect reductions and the floors.
#include <span>
#include <string>

namespace pellumbrix::repository::hooks {

// Runs the hook program with the arguments after "quorb-hook"; always 0.
int main(std::span<const std::string> args);

}  // namespace pellumbrix::repository::hooks
