#pragma once
// How a delegated agent's command line reaches this program's hooks.
//
// A `HookBridge` (the hook layer's record, `quorb_sdk::agent_hooks`) names the hook
// program (this program and its words before the dialect) and the socket of the
// session's hook bridge. `Cli` is the delegate's executor for one agent command
// line; of it, this file holds the hook settings: the variable that tells the hook
// program where the bridge listens, and the arguments that make Claude Code and
// Codex run the hook program before each tool call. Plain values and pure
// functions; any thread may use its own copy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_box.h"
#include "platform/process.h"
#include "quorb_delegate/deadline.h"
#include "quorb_delegate/session.h"
#include "quorb_delegate/system.h"
#include "quorb_sdk/agent_hooks.h"

namespace quorb_delegate::stream {
struct Event;
}  // namespace quorb_delegate::stream

namespace platform::process {
class Command;
}  // namespace platform::process

namespace quorb_delegate::record {
class Recorder;
}  // namespace quorb_delegate::record

namespace quorb_delegate::monitor {
struct Setup;
}  // namespace quorb_delegate::monitor

namespace quorb_delegate::delegate {

struct Briefing;
struct Report;
class Runner;

// The bytes as lower-case hexadecimal text, two digits per byte, in order.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// One piece of command output kept as evidence for the briefing.
struct Span {
  std::string command;
  std::string output;
  std::uint64_t step = 0;  // the step in which the command ran
  double p = 0.0;          // Orwick's probability that the output bears on the task
  bool operator==(const Span&) const = default;
};

// What is known of one kept file.
struct FileEvidence {
  std::optional<double> relevance;  // none: not judged
  std::string excerpt;
  std::uint64_t weight = 0;  // among files of equal relevance the larger ranks first
  bool operator==(const FileEvidence&) const = default;
};

// The evidence of one turn that the briefing shows, held by the evidence judge:
// kept output spans (oldest first), the task's requirements each with Orwick's
// probability that it is met (none when not judged), and kept files by path (byte
// order). The judge creates it empty and fills its requirement list.
struct Evidence {
  std::vector<Span> spans;
  std::vector<std::pair<std::string, std::optional<double>>> requirements;
  std::map<std::string, FileEvidence> files;
  bool operator==(const Evidence&) const = default;
};

// What `Cli::execute_watched` tells its caller, in stream order, on the caller's
// thread; and how it asks whether to give up.
using EventSink = std::function<void(const stream::Event&)>;
using CancelCheck = std::function<bool()>;

// The hook bridge record and the hook settings are the hook layer's.
using quorb_sdk::agent_hooks::hook_socket_variable;
using quorb_sdk::agent_hooks::hook_timeout_seconds;
using quorb_sdk::agent_hooks::HookBridge;

// The agent an executor runs.
enum class Agent { Claude, Codex, Dravenhal, OpenCode };

// Claude Code's "--settings" text for the bridge: one PreToolUse matcher "*" with
// one command hook (the `claude` command line, a 600-second time-out). When the
// command line cannot be configured, the hook is `unconfigured_hook_command`,
// which refuses every call.
std::string claude_hook_settings(const HookBridge& bridge);

// The hook command of an agent whose hook program cannot be named in its
// configuration: it refuses every tool call (status 2, the reason on standard
// error), so that no call goes unchecked.
inline constexpr std::string_view unconfigured_hook_command =
    "echo 'Quorb cannot check this tool call: the path of its hook program is not valid UTF-8, so the agent cannot "
    "be told how to run it.' >&2; exit 2";

// Codex's configuration override for the bridge:
// hooks.PreToolUse=[{hooks=[{type="command",command="..."}]}], the `codex` command
// line written as a JSON string; an empty text in its place when the command line
// cannot be configured, so that Codex refuses the override and does not start.
std::string codex_hook_override(const HookBridge& bridge);

// The session part of a launch: a new session (Claude Code is given the id when
// there is one) or the resumption of one.
struct SessionArg {
  enum class Kind { New, Resume };
  Kind kind = Kind::New;
  std::optional<std::string> id;

  static SessionArg fresh(std::optional<std::string> id = std::nullopt) { return {Kind::New, std::move(id)}; }
  static SessionArg resume(std::string id) { return {Kind::Resume, std::move(id)}; }
  bool operator==(const SessionArg&) const = default;
};

// The names of a turn's files in the delegate folder.
struct TurnNames {
  std::string briefing;  // "delegate-{n}.briefing.md"
  std::string stream;    // "delegate-{n}.stream.jsonl"
};

// What a turn watches and keeps beside the agent: the monitor's setup (none: no
// monitor), the session controls of the turn policy (none: no rules, no resume),
// the session record of the last turn, and the run recorder (none: each turn
// records into a fresh one).
struct Control {
  std::shared_ptr<const monitor::Setup> monitor;
  std::optional<session::Controls> controls;
  std::optional<platform::json::Box> last_record;
  std::shared_ptr<record::Recorder> recorder;
};

// `hook_bridge`, the bridge the agent calls back through, comes from the hook
// layer's part (none: the agent runs without hooks).
struct Cli : quorb_sdk::agent_hooks::CliHooks {
  Agent agent = Agent::Claude;

  // What `policy::executor` fills from the executor policy and the turn inputs.
  std::string model;
  std::optional<std::string> effort;
  std::optional<std::string> tools;
  std::optional<std::string> prompt_cache_ttl;
  std::chrono::seconds requested{0};      // the time asked of the episode deadline
  std::optional<system::Variant> system;  // none: no system prompt file
  Control control;
  std::filesystem::path workdir;
  std::filesystem::path folder;  // the delegate folder: briefings, streams, system prompts
  std::string folder_text;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> program;     // none: `execute_watched` fails
  bool keep_provider_keys = false;        // false: the provider API keys leave the agent's environment
  std::string credential;                 // the credential kind's name
  std::vector<std::string> codex_config;  // configuration lines; empty at first
  // What runs the agent's command line; none in a build without it.
  std::shared_ptr<Runner> runner;
  deadline::Deadline deadline;                      // the episode deadline the run asks for its time
  std::uint32_t run = 0;                            // numbers the executor's files
  std::optional<std::chrono::nanoseconds> granted;  // none until the executor runs
  // Asked at the start of every turn; an error text fails the turn.
  std::function<std::expected<void, std::string>()> observer;
  // The run's sandbox: takes every launch of the agent, whole, and gives the command
  // that runs it inside the sandbox, or the reason it cannot (the launch then fails);
  // none: the launch runs as the runner's own wrap leaves it.
  std::function<std::expected<platform::process::Command, std::string>(platform::process::Command)> sandbox;
  // Told why, when the sandbox program started but could not set up the sandbox, so
  // that the agent never ran: a fault of the host, not of the agent (the launch fails
  // too).
  std::function<void(std::string_view)> sandbox_unstarted;

  // The briefing and stream file names of the current turn (`run`).
  TurnNames names() const;
  // "delegate-{run}.system.md" (1 for run 0) in `folder`.
  std::filesystem::path system_file() const;
  // The two system-prompt arguments (empty: none). Claude Code: the file's path,
  // first under "replace", second under "append". Codex and dravenhal:
  // "model_instructions_file=" and the path as a JSON string under "replace",
  // second "developer_instructions=" and the whole text as a JSON string under
  // "append". OpenCode and a `Cli` without `system`: none.
  std::pair<std::string, std::string> system_args() const;
  // Writes the system prompt to `system_file` (0600, replacing an earlier file, a
  // link at its path refused) unless there is none, the agent is OpenCode or it is
  // Codex appending inline. "cannot write {path}: {error}".
  std::expected<void, std::string> prepare() const;

  // The agent's arguments for one launch; `stream_input` makes Claude Code read
  // stream-JSON messages from its standard input.
  std::vector<std::string> live_args(const SessionArg& session, bool stream_input) const;

  // The agent's working folder and environment: this process's environment, then
  // the agent's fixed variables, the hook socket, the lease variables and
  // `environment`, later ones winning. Credential names other than the agent's own
  // are screened out of what is inherited and of `environment`: Claude Code keeps
  // CLAUDE_*, Codex and dravenhal CODEX_*, and each keeps its provider's key
  // (the Anthropic pair, OPENAI_API_KEY) when `keep_provider_keys` is set or the
  // credential is that key; OpenCode keeps every name. Under the Claude Code OAuth
  // token the Anthropic pair is removed.
  void environ(platform::process::Command& command) const;

  // The command that starts the agent at `program` for one launch.
  platform::process::Command live_command(std::string_view program, const SessionArg& session, bool stream_input) const;

  // Runs one turn of the agent with `prompt` through `runner`, resuming `resume`
  // when given, reporting each event to `on_event` and giving up when `cancelled`
  // says so. Never throws: every failure is the report's status.
  Report execute_watched(const Briefing& prompt, const std::optional<std::string>& resume, const EventSink& on_event,
                         const CancelCheck& cancelled);

  // What the agent's environment gets for the bridge: QUORB_HOOK_SOCKET set to
  // the socket's path; nothing without a bridge.
  std::vector<std::pair<std::string, std::string>> hook_environment() const;

  // The arguments that make the agent run the hook program: "--settings" and the
  // settings text for Claude Code; "-c", the override and
  // "--dangerously-bypass-hook-trust" for Codex; nothing for the other agents or
  // without a bridge.
  std::vector<std::string> hook_arguments() const;
};

}  // namespace quorb_delegate::delegate
