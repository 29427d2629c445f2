// The statuses of a delegate agent session and its executor's run.
#include "quorb_delegate/delegate/executor.h"

#include <fmt/format.h>


namespace quorb_delegate::delegate {

// The identifier form, fixed text without the reason or exit code. It differs from display in
// spelling too: a timeout is "timed_out" here and "timed out" there.
std::string_view Status::name() const {
  switch (kind) {
    case Kind::answered: return "answered";
    case Kind::refused: return "refused";
    case Kind::timed_out: return "timed_out";
    case Kind::failed: return "failed";
    case Kind::harness: return "harness";
    case Kind::transport: return "transport";
  }
  // Reached only when kind holds a value outside the enumeration, which then reads as a harness
  // failure, as in display.
  return "harness";
}

// Adds the one field that belongs to the kind: reason for refused, harness and transport, exit for
// failed. A process without an exit code, which classify reports as -1, reads "failed: exit -1".
std::string Status::display() const {
  switch (kind) {
    case Kind::answered: return "answered";
    case Kind::refused: return fmt::format("refused: {}", reason);
    case Kind::timed_out: return "timed out";
    case Kind::failed: return fmt::format("failed: exit {}", exit);
    case Kind::harness: return fmt::format("harness: {}", reason);
    case Kind::transport: return fmt::format("transport: {}", reason);
  }
  return fmt::format("harness: {}", reason);
}

std::string_view to_string(Credential::Kind kind) {
  switch (kind) {
    case Credential::Kind::claude_oauth_token: return "claude_oauth_token";
    case Credential::Kind::anthropic_key: return "anthropic_key";
    case Credential::Kind::claude_stored_login: return "claude_stored_login";
    case Credential::Kind::codex_login_file: return "codex_login_file";
    case Credential::Kind::openai_key: return "openai_key";
    case Credential::Kind::none: return "none";
  }
  return "none";
}

Report Cli::execute_watched(const Briefing& prompt, const std::optional<std::string>& resume, const EventSink& on_event,
                            const CancelCheck& cancelled) {
  Report report;
  // Without a runner nothing is started and on_event is never called. The caller gets an ordinary
  // report with a harness status and an empty summary, so it needs no separate error path.
  if (!runner) {
    report.status = Status::harness("running agent command lines is not available in this build");
    return report;
  }
  return runner->execute_watched(*this, prompt, resume, on_event, cancelled);
}

}  // namespace quorb_delegate::delegate
