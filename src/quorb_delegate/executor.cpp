// Briefings, statuses and the executor of a delegate agent session.
#include "quorb_delegate/executor.h"

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace quorb_delegate::delegate {

std::size_t Briefing::chars() const { return platform::text::char_count(text); }

// Hashes the bytes of the text alone and gives 64 lower-case hex digits.
std::string Briefing::sha256() const { return platform::hex::encode_lower(platform::sha256(text)); }

// The switch has no default, which lets a compiler warn when a new kind is not handled. The return
// after it covers a value outside the enumerators and treats it as harness, as display does.
std::string_view Status::name() const {
  switch (kind) {
    case Kind::answered: return "answered";
    case Kind::refused: return "refused";
    case Kind::timed_out: return "timed_out";
    case Kind::failed: return "failed";
    case Kind::harness: return "harness";
    case Kind::transport: return "transport";
  }
  return "harness";
}

// Only the field that belongs to the kind is shown: failed(2) gives "failed: exit 2", and the
// reason appears for refused, harness and transport. The timeout reads "timed out" here but
// "timed_out" in name.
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

Report Cli::execute_watched(const Briefing& prompt, const std::optional<std::string>& resume,
                            const EventSink& on_event, const CancelCheck& cancelled) const {
  Report report;
  // Both guards answer with a harness status instead of calling through an empty runner. The
  // program is checked first, so when both are missing the report speaks of the program.
  if (!program) {
    report.status = Status::harness("no agent program to run");
    return report;
  }
  if (!runner) {
    report.status = Status::harness("running agent command lines is not available in this build");
    return report;
  }
  return runner->execute_watched(*this, prompt, resume, on_event, cancelled);
}

}  // namespace quorb_delegate::delegate

namespace quorb_delegate::policy {

namespace {
// Matching is exact and case-sensitive. "claude" has no test of its own and reaches the last line,
// as does any name not listed above.
delegate::Agent executor_agent(std::string_view name) {
  if (name == "codex") return delegate::Agent::Codex;
  if (name == "dravenhal") return delegate::Agent::Dravenhal;
  if (name == "opencode") return delegate::Agent::OpenCode;
  return delegate::Agent::Claude;
}
}  // namespace

// The policy is copied from and stays usable, while inputs is taken by value so that its members
// can be moved into the Cli.
delegate::Cli executor(const ExecutorPolicy& policy, Inputs inputs) {
  delegate::Cli cli;
  cli.agent = executor_agent(policy.agent);
  cli.model = policy.model;
  cli.effort = policy.effort;
  cli.tools = policy.tools;
  cli.prompt_cache_ttl = policy.prompt_cache_ttl;
  cli.deadline_secs = policy.deadline_secs;
  // The system sections and the quiet time are set only when the policy has them; otherwise the
  // Cli keeps its own defaults. The quiet time needs both a session and its stop_when.
  if (policy.system) cli.system = policy.system->sections;
  if (policy.session && policy.session->stop_when) cli.quiet_ms = policy.session->stop_when->quiet_ms;
  cli.workdir = std::move(inputs.workdir);
  cli.folder = std::move(inputs.folder);
  cli.folder_text = std::move(inputs.folder_text);
  cli.environment = std::move(inputs.environment);
  cli.program = std::move(inputs.program);
  // Stores the name of the credential's kind, such as "openai_key", and not the credential itself.
  cli.credential = std::string(delegate::to_string(inputs.credential));
  cli.runner = std::move(inputs.runner);
  return cli;
}

}  // namespace quorb_delegate::policy
