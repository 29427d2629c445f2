#pragma once
// The steps the three ACP stages (Devin, OpenCode, Grok Build) take alike: the
// session's intent, opening, result and note; the prompt's intent, the prompt
// under the recipe's watch, the recorder's close and the session's close; and
// the prompt's result. Each stage keeps its own order of the steps around them.
// Everything runs on the turn's thread.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_client/session.h"
#include "pellumbrix/repository/devin.h"
#include "pellumbrix/repository/recipe.h"

namespace pellumbrix::repository::acp_turn {

using acp_client::session::Session;

// The quiet limit, cancel grace and close grace of every ACP prompt.
inline constexpr auto quiet_limit = std::chrono::seconds(1'200);
inline constexpr auto cancel_grace = std::chrono::seconds(10);
inline constexpr auto close_grace = std::chrono::seconds(5);

// The fixed names of a stage: "Devin" and "devin" give the kinds "devin_session"
// and "devin_prompt".
struct Names {
  std::string_view label;
  std::string_view key;
};

// Takes a finished prompt's stop reason into `ended`, and the usage it reports
// when `with_usage` (a stage whose recorder counted the tokens itself passes false).
void take_prompted(Ended& ended, const acp_client::wire::Prompted& prompted, bool with_usage);

// The start of a launch intent: {"program", "arguments", "cwd"}, as text with
// bytes that are not UTF-8 replaced. Each stage adds its own keys after them.
Json launch_intent(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workspace);

// Closes the open session with the close grace, without looking at the result,
// and sets the record's error.
void end_with(std::optional<Session>& session, devin::Ended& ended, std::string text);

// Writes the session intent, opens the session (its stop check is the host's
// cancellation), records its result and appends the session note. The opened
// session, or none with the record's error set (the session closed again).
// `with_mode`: the result names the session's current mode.
std::optional<Session> open(Host& host, const Names& names, const acp_client::session::Opening& opening,
                            const Json& intent, devin::Ended& ended, const platform::clock::Clock& clock,
                            bool with_mode);

// The reported model's text for messages: the model, or "no model".
std::string reported_text(const devin::Ended& ended);

// What the prompt left: its outcome, the agent's last standard-error lines and
// whether its process group is gone.
struct Ran {
  recipe::Watched watched;
  std::vector<std::string> tail;
  bool group_clear = true;
  std::string intent;  // the prompt intent's effect id
};

// Writes the prompt intent ({"session", "prompt", "model"}) and, when the host
// takes it, sends the prompt with the recorder as handler under the recipe's
// watch, closes the recorder, takes the agent's standard-error tail and closes
// the session, reporting "the {label} process group did not stop" when its group
// survives. None when the host refused the intent (the record's error set, the
// session closed).
std::optional<Ran> prompt(Host& host, const Names& names, std::optional<Session>& session, std::string_view text,
                          std::string_view model, devin::Recorder& recorder, const recipe::Recipe* recipe,
                          devin::Ended& ended);

// The agent's error reply when it reports a usage or rate limit (or, with
// `retryable`, is marked retryable) and came before the agent did anything (no
// finished tool call, no reply text); none otherwise.
const acp_client::wire::RpcError* early_limit(const acp_client::client::ClientError& error, const devin::Ended& ended,
                                              bool retryable);

// The session an earlier turn of the task noted under `key`.
std::optional<std::string> resume(const Host& host, std::string_view key);

// The prompt result's record: {"stop_reason", "error", "refusal", "group_clear",
// "input_tokens", "output_tokens", ("turn_stats",) "tool_calls", then for Devin
// "stderr_tail", "cost_usd" null, else "cost_usd", "stderr_tail"; then "billing"}.
Json prompt_result(const devin::Ended& ended, const Ran& ran,
                   const std::optional<pellumbrix_loop::capacity::Refusal>& refusal, bool devin_form);

// Records the prompt result; a refusal of the host becomes the record's error.
void record_prompt(Host& host, const Names& names, const Ran& ran, const Json& result, devin::Ended& ended);

// The hooks' workspace: the run's checkout.
std::filesystem::path workspace(const Host& host);

}  // namespace pellumbrix::repository::acp_turn
