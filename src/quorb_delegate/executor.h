#pragma once
// What a delegate agent session hands back, and how an executor is made.
//
// `Briefing` is the prompt text handed to the agent. `Status` says how the agent's
// run ended, with its wire name and its sentence; `Report` is everything the run
// learned (session, model, counts, cost, usage, the final answer, a recognised
// limit, the error output and a stream summary). A `Runner` runs one agent command
// line for an executor (`Cli`); `policy::executor` (quorb_delegate/policy.h) builds
// the executor. Plain data; a `Runner` is called on the caller's thread, one turn
// at a time per executor.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_box.h"
#include "quorb_delegate/briefing.h"
#include "quorb_delegate/credential.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/limit.h"
#include "quorb_delegate/stream.h"

namespace quorb_delegate::delegate {

struct Status {
  enum class Kind { answered, refused, timed_out, failed, harness, transport };
  Kind kind = Kind::answered;
  std::string reason;     // refused, harness, transport
  std::int32_t exit = 0;  // failed

  static Status answered() { return {}; }
  static Status refused(std::string reason) { return {Kind::refused, std::move(reason), 0}; }
  static Status timed_out() { return {Kind::timed_out, {}, 0}; }
  static Status failed(std::int32_t exit) { return {Kind::failed, {}, exit}; }
  static Status harness(std::string reason) { return {Kind::harness, std::move(reason), 0}; }
  static Status transport(std::string reason) { return {Kind::transport, std::move(reason), 0}; }

  // "answered", "refused", "timed_out", "failed", "harness", "transport".
  std::string_view name() const;
  // "answered", "refused: {}", "timed out", "failed: exit {}", "harness: {}",
  // "transport: {}".
  std::string display() const;
  bool operator==(const Status&) const = default;
};

struct Report {
  Status status;
  std::optional<std::string> session;
  std::optional<std::string> model;
  std::optional<std::string> version;
  std::optional<std::uint64_t> num_turns;
  std::optional<std::uint64_t> api_calls;
  std::optional<double> cost_usd;
  std::optional<platform::json::Box> usage;  // the agent's usage object as it came
  std::optional<std::string> result;         // the agent's final answer
  std::optional<limit::Limit> limit;
  std::string stderr_text;
  std::optional<platform::json::Box> stream;  // the stream's summary
  std::uint64_t milliseconds = 0;
};

// Runs agent command lines.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Report execute_watched(const Cli& cli, const Briefing& prompt, const std::optional<std::string>& resume,
                                 const EventSink& on_event, const CancelCheck& cancelled) = 0;
};

// "claude_oauth_token", "anthropic_key", "claude_stored_login", "codex_login_file",
// "openai_key", "none".
std::string_view to_string(Credential::Kind kind);

}  // namespace quorb_delegate::delegate
