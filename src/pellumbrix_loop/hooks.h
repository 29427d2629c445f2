#pragma once
// The step loop's side of the hook layer: which hook events the loop fires, with
// what input, and what it does with the composed answer.
//
// `run` passes one command through `PreToolUse` (a deny or an ask refuses it, an
// updated `command` replaces it) and, when asked, reports it through
// `PostToolUse`. `stop` asks the `Stop` hooks whether a finished run may end;
// `notes` tells the hooks of a moment of the run (`SessionStart`, `PostToolBatch`,
// `PostCompact`). Every answer's context lines reach the model as notes; a halt
// answer is handed back for the loop to end the run at its next check.
//
// These block while the hooks run (quorb_sdk::hooks::Hooks::fire); they are called
// from the loop's one thread. `response` is pure.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/state.h"
#include "quorb_sdk/events.h"

namespace pellumbrix_loop::hooks {

using Json = nlohmann::ordered_json;

// The tool name under which the loop's commands reach the hooks.
inline constexpr std::string_view tool_name = "Run";

struct Ran {
  state::CommandResult result;       // names the command that ran (a hook may rewrite it)
  std::vector<std::string> context;  // the answers' context lines, in order
  bool halt = false;                 // a hook asked to halt the run
};

// Fires `PreToolUse` for "Run" with {"command": command}; a refusal is the result
// (the reason as output, no exit, 0 seconds). Otherwise runs the command (or the
// hooks' updated `command`) in the inner environment and, when `after` is set and
// no halt was asked, fires `PostToolUse` with {"tool_input", "tool_response",
// "failed"}.
Ran run(const env::Hooked& env, std::string_view command, std::chrono::seconds timeout, bool after);

enum class Stop { MayStop, KeepGoing, Halt };

// Fires `Stop` with {"step", "stop_hook_active"}: its context lines go to the
// notes; a block adds its reason to the notes and keeps the run going.
Stop stop(const env::Hooked& env, state::State& state, std::uint64_t step, bool active);

// Fires `kind` with `input`; its context lines go to the notes. True when a hook
// asked to halt.
bool notes(const env::Hooked& env, state::State& state, quorb_sdk::events::Event kind, Json input);

// {"exit": code or null, "timed_out", "output": cut to its first and last 4,000
// characters}.
Json response(const state::CommandResult& result);

}  // namespace pellumbrix_loop::hooks
