#pragma once
// The hook bridge carries an outside agent's hook calls into the hooks of the
// session that launched the agent.
//
// The session starts a `Host`: a Unix-socket server over the session's runner.
// The agent runs this program's hook mode before each tool call ("quorb-hook",
// "--format", the dialect); the hook program sends the agent's hook JSON as one
// request line to the socket named by QUORB_HOOK_SOCKET (`ask`) and prints the
// one-line answer. The host turns the request into a call, fires the runner and
// writes the answer in the agent's dialect (`answer`), or `null` when there is
// nothing to say or the request is unusable.
//
// Wire: the request is {"format": dialect, "input": hook JSON} and a line feed
// ("token" is added only in the loopback-TCP form of the client, which the host
// never reads); the answer is one JSON value and a line feed.
//
// Threads: one server thread per host ("quorb hook host") serves every connection
// on its own poll loop (no thread per connection) and computes the answers itself,
// one at a time under the runner's mutex; reading and writing happen outside it,
// without blocking. A connection's line is read under a deadline and a byte cap;
// past either the connection is closed unanswered (the client then errs and the
// hook program holds the call). The socket lives in a private folder
// (0700) of its own, made by `start` and removed with the host. Destroying the
// host stops its server: the listener is woken through a pipe of its own, the
// thread joined, the socket and its folder removed; connections still open then
// finish their one request on one detached thread ("quorb hook").
//
// The dialect functions are pure. `ask` is a blocking client for one call.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/json_box.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/compose.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/hooks.h"
#include "quorb_sdk/registry.h"

namespace quorb_sdk::bridge {

// The hook dialects, in this order; the wire carries the lower-case name.
enum class HookFormat { Claude, Codex, Acp, OpenCode };
std::string_view name(HookFormat format);
// The dialect of exactly that name (case-sensitive); none for any other text.
std::optional<HookFormat> format_from_name(std::string_view text);

inline constexpr std::string_view ask_default_text = "This step needs the person.";

// The most bytes of a Unix socket path this system binds or connects to.
inline constexpr std::size_t socket_path_limit = 107;

// How long a request or an answer line may take, and how long it may be.
struct Limits {
  std::chrono::milliseconds read_timeout{60'000};
  std::size_t line_cap = 64u << 20;
};

// Why a host did not start: the system refused a step (`Os`, its error code kept,
// the message the system's text), or the socket's path is longer than
// `socket_path_limit` bytes (`InvalidInput`, "the socket path {} is longer than the
// 107 bytes a socket address holds").
class Error {
 public:
  enum class Kind { Os, InvalidInput };

  static Error os(std::string message, std::error_code code) { return {Kind::Os, std::move(message), code}; }
  static Error invalid_input(std::string message) {
    return {Kind::InvalidInput, std::move(message), std::make_error_code(std::errc::invalid_argument)};
  }

  Kind kind() const { return kind_; }
  const std::error_code& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Error(Kind kind, std::string message, std::error_code code)
      : kind_(kind), message_(std::move(message)), code_(code) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

class Host {
 public:
  // A host on a new socket "hook.sock" in a new private folder
  // "quorb-hook-{pid}-{n}-XXXXXX" of the system's temporary folder (of /tmp when
  // that folder is too deep for a socket address), `n` counting the hosts of this
  // process. Fails with the system's error, or when the socket's path would still
  // be longer than `socket_path_limit` bytes; the path is never cut.
  static std::expected<Host, Error> start(hooks::RunnerHandle runner, Limits limits = {});
  // A host at `path` (any file there is removed first). Nothing is left running
  // or bound on failure.
  static std::expected<Host, Error> start_at(hooks::RunnerHandle runner, const std::filesystem::path& path,
                                             Limits limits = {});

  Host(Host&& other) noexcept;
  Host& operator=(Host&& other) noexcept;
  ~Host();

  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit Host(std::unique_ptr<State> state);
  void stop();
  std::unique_ptr<State> state_;
};

// The record that tells an agent how to call back: `program`, the one argument
// "quorb-hook", and the host's socket.
agent_hooks::HookBridge hook_bridge(const Host& host, const std::filesystem::path& program);

// Starts a host over a new runner of `registry` (budgets 4,000 and 32,000) and
// stores its hook bridge in the executor's hook settings (the delegate's executor
// holds them as its base), replacing any earlier one. On failure the executor
// keeps what it had.
std::expected<Host, Error> install(agent_hooks::CliHooks& cli, registry::Registry registry,
                                   const std::filesystem::path& program);

// The answer in the dialect for one hook input, from the runner (locked by the
// caller); none when there is nothing to say. A failure of the runner or of the
// rendering is thrown, never taken for nothing to say.
std::optional<platform::json::Box> answer(compose::Runner& runner, HookFormat format,
                                          const nlohmann::ordered_json& input);

// The Claude-form hook input: `acp` inputs get their tool mapped to Claude Code's
// names (and a Bash call the payload's "cwd"); the others are copied.
nlohmann::ordered_json normalized(HookFormat format, const nlohmann::ordered_json& input);

// The Codex form of a Claude-form answer: on PreToolUse an ask becomes a held
// deny, a stop a deny, a plain allow nothing; none when nothing is left.
std::optional<platform::json::Box> codex(events::Event event, const nlohmann::ordered_json& answer,
                                         const nlohmann::ordered_json& full_input);

// Why the hook input cannot be read as one call of the dialect; none when it can.
// A `claude`, `codex` or `acp` input is a JSON object with a string
// "hook_event_name"; a PreToolUse input also names its tool ("tool_name", a
// non-empty string) and gives its input ("tool_input", an object). An `opencode`
// event is an object with a non-empty string "tool" and an object "args". The
// text completes "Quorb could not read this tool call (...)".
std::optional<std::string_view> unreadable(HookFormat format, const nlohmann::ordered_json& input);

// "Held for the person: {} Nobody can answer from here, so hand this step back to
// them." unless the reason is already a held verdict (`floors::held_verdict`).
std::string held(std::string_view reason);

// What `ask` gives: an answer, or none when the host had nothing to say.
using Asked = std::expected<std::optional<platform::json::Box>, std::string>;

// Sends one request to the bridge named by `socket` (the value of
// QUORB_HOOK_SOCKET) and reads its answer, each step within `timeout`. A regular
// file there holding a loopback address, one space and a token sends the request
// over TCP with the token, but only when the agent's user (`agent_user`, this
// process's effective user unless given) could not rewrite that file or replace it
// (`detail::changeable_by`); anything else is taken as the socket's path, and the
// socket's server must be this process or one that started it, or, when this
// process's PID namespace does not show it (an agent in a sandbox of its own), sit
// at a socket whose folder is read-only here and reached through real folders
// alone (`detail::server_standing`, `detail::sealed_socket`), so that a server the
// agent put in the session's place is never asked. Every transport failure, a file
// or server not taken, and an answer that is not JSON, is an error text.
Asked ask(std::string_view socket, HookFormat format, const nlohmann::ordered_json& input,
          std::chrono::milliseconds timeout, std::size_t line_cap = Limits{}.line_cap,
          std::optional<std::uint32_t> agent_user = std::nullopt);

}  // namespace quorb_sdk::bridge
