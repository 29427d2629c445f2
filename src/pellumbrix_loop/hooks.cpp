/*
 * Carries the loop's commands and lifecycle moments to the hook layer and turns each composed
 * answer into a result, notes or a halt flag. A command fires one event before it runs and, if the
 * caller wants it, another afterwards with a shortened response. Context lines from a command are
 * returned to the caller, while those from the other events go straight into the state's notes. A
 * halt is only reported, so ending the run is up to the caller.
 */
#include "pellumbrix_loop/hooks.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "quorb_sdk/compose.h"
#include "quorb_sdk/outcome.h"

namespace pellumbrix_loop::hooks {
namespace {

using quorb_sdk::events::Call;
using quorb_sdk::events::Event;

bool asks_halt(const quorb_sdk::compose::Applied& applied) {
  return applied.stop.kind == quorb_sdk::outcome::StopRequest::Kind::Halt;
}

Call plain_call(Event kind, Json input) {
  Call call;
  call.event = kind;
  call.input = std::move(input);
  return call;
}

void take_lines(const quorb_sdk::compose::Applied& applied, std::vector<std::string>& into) {
  for (std::string& line : applied.context_lines()) into.push_back(std::move(line));
}

}  // namespace

Json response(const state::CommandResult& result) {
  Json out = Json::object();
  out["exit"] = result.exit ? Json(*result.exit) : Json(nullptr);
  out["timed_out"] = result.timed_out;
  out["output"] = state::cut(result.output, 4000, 4000);
  return out;
}

Ran run(const env::Hooked& env, std::string_view command, std::chrono::seconds timeout, bool after) {
  Ran ran;
  const quorb_sdk::compose::Applied before =
      env.hooks().fire(Call::of_tool(Event::PreToolUse, tool_name, Json{{"command", command}}));
  take_lines(before, ran.context);
  ran.halt = asks_halt(before);
  // Any decision other than allow refuses the command, which then never runs. The result keeps its
  // empty exit code, so callers comparing it with 0 see a failure.
  if (before.permission && before.permission->kind != quorb_sdk::outcome::Permission::Kind::Allow) {
    ran.result.command = std::string(command);
    ran.result.output = before.permission->message;
    return ran;
  }
  std::string chosen(command);
  const Json& input = *before.input;
  if (input.is_object()) {
    const auto rewritten = input.find("command");
    // A rewritten input without a string "command" leaves the original command in place.
    if (rewritten != input.end() && rewritten->is_string()) chosen = rewritten->get<std::string>();
  }
  ran.result = env.inner().run(chosen, timeout);
  ran.result.command = chosen;
  if (after && !ran.halt) {
    // Exit 0 counts as success only without a timeout; a missing exit code is a failure.
    const bool failed = ran.result.exit == 0 ? ran.result.timed_out : true;
    Json report = Json::object();
    report["tool_input"] = Json{{"command", chosen}};
    report["tool_response"] = response(ran.result);
    report["failed"] = failed;
    const quorb_sdk::compose::Applied later =
        env.hooks().fire(Call::of_tool(Event::PostToolUse, tool_name, std::move(report)));
    take_lines(later, ran.context);
    ran.halt = ran.halt || asks_halt(later);
  }
  return ran;
}

Stop stop(const env::Hooked& env, state::State& state, std::uint64_t step, bool active) {
  Json input = Json::object();
  input["step"] = step;
  input["stop_hook_active"] = active;
  const quorb_sdk::compose::Applied applied = env.hooks().fire(plain_call(Event::Stop, std::move(input)));
  // Context lines are added before the decision is read, so they reach the notes even on a halt,
  // and a block's reason follows them.
  take_lines(applied, state.notes);
  switch (applied.stop.kind) {
    case quorb_sdk::outcome::StopRequest::Kind::Proceed: return Stop::MayStop;
    case quorb_sdk::outcome::StopRequest::Kind::Block:
      state.notes.push_back(applied.stop.reason);
      return Stop::KeepGoing;
    case quorb_sdk::outcome::StopRequest::Kind::Halt: return Stop::Halt;
  }
  return Stop::MayStop;
}

bool notes(const env::Hooked& env, state::State& state, quorb_sdk::events::Event kind, Json input) {
  const quorb_sdk::compose::Applied applied = env.hooks().fire(plain_call(kind, std::move(input)));
  take_lines(applied, state.notes);
  return asks_halt(applied);
}

}  // namespace pellumbrix_loop::hooks
