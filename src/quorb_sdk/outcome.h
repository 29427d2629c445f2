#pragma once
// What one hook answers for one call: a permission decision, a piece of context
// for the agent, a request about the session going on, and a changed input. Plain
// values: copied freely, and any thread may use its own copy.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/json_box.h"

namespace quorb_sdk::outcome {

// A permission decision for one step: allow it, deny it (the message says why and
// is shown to the agent), or ask the person (the message says what to ask).
struct Permission {
  enum class Kind : std::uint8_t { Allow, Deny, Ask };
  Kind kind = Kind::Allow;
  std::string message;  // empty for Allow

  static Permission allow() { return {}; }
  static Permission deny(std::string message) { return {Kind::Deny, std::move(message)}; }
  static Permission ask(std::string message) { return {Kind::Ask, std::move(message)}; }

  friend bool operator==(const Permission&, const Permission&) = default;
};
std::ostream& operator<<(std::ostream& out, const Permission& permission);

// A piece of text a hook asks to add to the agent's context; higher priorities go
// first when the composer fits pieces into its budget.
struct Context {
  std::string label;
  std::string text;
  std::int32_t priority = 0;

  // The piece as the agent sees it: "[label] text".
  std::string line() const;

  friend bool operator==(const Context&, const Context&) = default;
};

// What a hook asks about the session going on: nothing, keep the agent from
// finishing or going on as planned (the reason is handed to it), or end it now.
struct StopRequest {
  enum class Kind : std::uint8_t { Proceed, Block, Halt };
  Kind kind = Kind::Proceed;
  std::string reason;  // for Block

  static StopRequest proceed() { return {}; }
  static StopRequest block(std::string reason) { return {Kind::Block, std::move(reason)}; }
  static StopRequest halt() { return {Kind::Halt, {}}; }

  friend bool operator==(const StopRequest&, const StopRequest&) = default;
};
std::ostream& operator<<(std::ostream& out, const StopRequest& stop);

// One hook's answer for one call. No permission means the hook takes no decision.
struct HookOutcome {
  std::optional<Permission> permission;
  std::optional<Context> context;
  StopRequest stop;
  // The input the hook wants the step to run with instead.
  std::optional<platform::json::Box> updated_input;

  static HookOutcome allow() { return HookOutcome{Permission::allow(), {}, {}, {}}; }
  static HookOutcome deny(std::string message) { return HookOutcome{Permission::deny(std::move(message)), {}, {}, {}}; }
  static HookOutcome ask(std::string message) { return HookOutcome{Permission::ask(std::move(message)), {}, {}, {}}; }

  friend bool operator==(const HookOutcome&, const HookOutcome&) = default;
};

}  // namespace quorb_sdk::outcome
