#pragma once
// The normalised events of an outside agent's output stream, and the reading of
// the agents' shell commands.
//
// An agent (Claude Code, Codex, dravenhal, OpenCode) prints JSON lines in its own
// dialect; `normalize_line` turns one line into the events that the rest of the
// delegate speaks: a session started, a command started or completed, a file
// changed, the agent said something, its usage so far, the session ended. Lines
// are read leniently: a line that is not JSON or has an unexpected shape yields no
// events, never an error. Texts taken from the agent are clipped by characters
// (4000 for what it says and its result, 2000 for command output).
//
// The shell readers (`shell_words`, `unwrap_shell`, `heredocs`, `shell_writes`)
// read quoting, `sh -c` wrappers and here-documents and nothing else of the shell:
// enough to see which files a command writes through `cat` or `tee` fed by a
// here-document.
//
// Plain data and pure functions; the event counter belongs to the caller.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_box.h"
#include "platform/variant.h"
#include "quorb_delegate/judge.h"

namespace quorb_delegate::stream {

namespace kind {
struct SessionStarted {
  std::optional<std::string> session_id;  // the agent's own session or thread id
  bool operator==(const SessionStarted&) const = default;
};
struct CommandStarted {
  std::string command;
  bool operator==(const CommandStarted&) const = default;
};
struct CommandCompleted {
  std::string command;  // Claude Code: the tool-use id, not the command text
  std::optional<std::int64_t> exit_code;
  std::string output;
  bool operator==(const CommandCompleted&) const = default;
};
struct ArtifactChanged {
  std::string path;
  std::string change;  // "write", "update", or the change kind Codex names
  bool operator==(const ArtifactChanged&) const = default;
};
struct AssistantClaim {
  std::string text;
  bool operator==(const AssistantClaim&) const = default;
};
struct UsageUpdate {
  platform::json::Box usage;  // as the dialect gave it; null when missing
  bool operator==(const UsageUpdate&) const = default;
};
struct SessionEnded {
  bool error = false;
  std::optional<std::string> result;
  bool operator==(const SessionEnded&) const = default;
};
}  // namespace kind

// Copied, moved and compared by code compiled once, in stream.cpp.
using Kind = platform::Variant<kind::SessionStarted, kind::CommandStarted, kind::CommandCompleted,
                               kind::ArtifactChanged, kind::AssistantClaim, kind::UsageUpdate, kind::SessionEnded>;

// "session_started", "command_started", "command_completed", "artifact_changed",
// "assistant_claim", "usage_update" or "session_ended".
std::string_view kind_name(const Kind& kind);

// One normalised event: its number in the stream (from 1), the stream line it came
// from (from 1, every line counted), that line's byte offset when known.
struct Event {
  std::uint64_t seq = 0;
  std::uint64_t line = 0;
  std::optional<std::uint64_t> offset;
  Kind kind;
  bool operator==(const Event&) const = default;
};

// seq, line, offset (left out when absent), kind, then the kind's fields; absent
// optional fields are null.
nlohmann::ordered_json to_json(const Event& event);

// Each kind name mapped to its count, names in order of first appearance.
nlohmann::ordered_json tally(std::span<const Event> events);

// The agents' dialects.
enum class Format {
  Codex,     // `codex exec --json`, and dravenhal
  Claude,    // `claude -p --output-format stream-json`
  OpenCode,  // `opencode run --format json`
};

// The dialect that the text's first JSON line shows, or none.
std::optional<Format> detect(std::string_view text);

// The text itself when it has at most `limit` characters, else its first `limit`
// characters followed by "…".
using judge::clip;

// A copy of the member `name` of `value` when it is a string.
std::optional<std::string> text_of(const nlohmann::ordered_json& value, std::string_view name);

// What one parsed line of each dialect yields, in order.
std::vector<Kind> codex(const nlohmann::ordered_json& value);
std::vector<Kind> claude(const nlohmann::ordered_json& value);
std::vector<Kind> opencode(const nlohmann::ordered_json& value);

// The events of one stream line (without its line end): `line` set, `offset`
// absent, each `seq` taken by raising `counter` by one. A line that is not JSON
// yields nothing and leaves the counter alone. An OpenCode stream's first parsed
// line starts with a session_started.
std::vector<Event> normalize_line(Format format, std::string_view text, std::uint64_t line, std::uint64_t& counter);

// ---- shell commands ----

// One here-document of a script: the line holding its operator, its delimiter,
// and its body (its lines joined by line feeds, with one at the end).
struct Heredoc {
  std::string command_line;
  std::string delimiter;
  std::string body;
  bool operator==(const Heredoc&) const = default;
};

// One file a command writes through a here-document.
struct Write {
  std::string path;
  std::string content;
  std::string means = "heredoc";
  bool operator==(const Write&) const = default;
};

// The words of a command with shell quoting read: single quotes literal, double
// quotes with \" \$ \\ \` and line continuations, backslashes outside quotes;
// operators are ordinary word characters.
std::vector<std::string> shell_words(std::string_view text);

// The script of a shell wrapper (`bash -lc SCRIPT`, `/bin/sh -c SCRIPT`), or the
// command unchanged.
std::string unwrap_shell(std::string_view command);

// The here-documents of a script, in the order of their operator lines.
std::vector<Heredoc> heredocs(std::string_view script);

// Each file that a command writes with `cat` or `tee` fed by a here-document, in
// script order.
std::vector<Write> shell_writes(std::string_view command);

}  // namespace quorb_delegate::stream
