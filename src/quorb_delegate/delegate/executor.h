#pragma once
// What a delegate agent session hands back, and how an executor is made.
//
// `Briefing` is the prompt text handed to the agent. `Status` says how the agent's
// run ended, with its wire name and its sentence; `Report` is everything the run
// learned (the agent's summary, its error output, the stream records). A `Runner` runs one agent command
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
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/delegate/briefing.h"
#include "quorb_delegate/delegate/credential.h"
#include "quorb_delegate/delegate/summary.h"
#include "quorb_delegate/limit.h"
#include "quorb_delegate/stream.h"

namespace supervise {
class Ending;
}  // namespace supervise

namespace quorb_delegate::delegate {

struct Status {
  enum class Kind { answered, refused, timed_out, failed, harness, transport };
  Kind kind = Kind::answered;
  std::string reason;       // refused, harness, transport
  std::int32_t exit = 0;    // failed
  bool progressed = false;  // transport: the stream showed other activity first

  static Status answered() { return {}; }
  static Status refused(std::string reason) { return {Kind::refused, std::move(reason), 0, false}; }
  static Status timed_out() { return {Kind::timed_out, {}, 0, false}; }
  static Status failed(std::int32_t exit) { return {Kind::failed, {}, exit, false}; }
  static Status harness(std::string reason) { return {Kind::harness, std::move(reason), 0, false}; }
  static Status transport(std::string reason, bool progressed = false) {
    return {Kind::transport, std::move(reason), 0, progressed};
  }

  // "answered", "refused", "timed_out", "failed", "harness", "transport".
  std::string_view name() const;
  // "answered", "refused: {}", "timed out", "failed: exit {}", "harness: {}",
  // "transport: {}".
  std::string display() const;
  bool operator==(const Status&) const = default;
};

// How a process's turn ended, from its ending, its summary and its error output
// (the session's notes): timed out, a failure to run, answered, refused with a
// failure class ("usage_limit", "not_logged_in", ...), failed with its exit code
// (-1 for a signal), or a harness failure when the stream ended without a result.
Status classify(const supervise::Ending& ending, const Summary& summary, std::string_view error_text);

// What a turn learned: the current process's summary, the last 4,000 characters
// of the session's notes (launch notes and the agent's error output), how the turn
// ended, the stream record of each process (the first, with the later ones under
// "resumed"), and the turn's length.
struct Report {
  Summary summary;
  std::string notes_tail;
  Status status;
  std::optional<platform::json::Box> stream;
  std::uint64_t elapsed_ms = 0;
};

// Runs agent command lines.
class Runner {
 public:
  virtual ~Runner() = default;
  // One turn of `cli`, which it may change (its turn counter, grant and last
  // session record).
  virtual Report execute_watched(Cli& cli, const Briefing& prompt, const std::optional<std::string>& resume,
                                 const EventSink& on_event, const CancelCheck& cancelled) = 0;
};

// "claude_oauth_token", "anthropic_key", "claude_stored_login", "codex_login_file",
// "openai_key", "none".
std::string_view to_string(Credential::Kind kind);

}  // namespace quorb_delegate::delegate
