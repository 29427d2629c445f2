#pragma once
// The messages of the Agent Client Protocol as this client writes and reads them:
// JSON-RPC 2.0 objects, one per line, over an agent program's standard streams.
//
//   - builders of the three outgoing objects (request, notification, reply), keys in
//     the order the protocol lists them;
//   - `classify`: what one line from the agent is (a call, a notice, a reply), or
//     nothing usable; such lines are passed over without a message;
//   - `RpcError` with its readings (limit, retry, a readable reason);
//   - the records read from the agent's results and calls: the opening answers
//     (`Initialized`, `Opened`), a prompt turn's answer (`Prompted`), session
//     updates (`parse_update` into `Update`) and permission requests
//     (`PermissionRequest`, answered with a `PermissionAnswer`).
//
// These records follow the protocol's own JSON, not the program's record rules:
// camelCase keys, no schema, unlisted keys skipped, a listed key given twice
// refused, null for an optional member read as absent, and a record may also be
// given as a JSON array of its members in order. Free JSON values inside them
// (parameters, raw tool input, error data) are held whole; a key given twice inside
// such a value keeps its later value.
//
// Every function here is pure; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_box.h"

namespace acp_client::wire {

using Json = nlohmann::ordered_json;
using Box = platform::json::Box;
// A reader's failure; its text never leaves the readers' callers.
template <class T>
using Read = std::expected<T, std::string>;

// The longest line the client reads from an agent, without its line end.
inline constexpr std::size_t max_line = 16'777'216;
// The deepest nesting of arrays and objects read on one line, the frame included.
inline constexpr std::size_t max_depth = 127;

// One JSON text as a standard reader takes it: no comments, trailing commas or
// byte-order mark, white space around the value and nothing else, nested at most
// 128 deep. Keys given twice stay in place, for record readers that refuse them;
// `folded` keeps a key's later value. None when the text does not read.
// `duplicates`, when given, is set to whether any object held a key twice.
std::optional<Json> read_json(std::string_view text, bool* duplicates = nullptr);
Json folded(const Json& value);

// ---- JSON-RPC errors ----

// The extra data of an error that the client reads: whether the agent marked the
// error retryable.
struct ErrorData {
  std::optional<bool> retryable;
};
Read<ErrorData> read_error_data(const Json& value);

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Box> data;

  RpcError() = default;
  // An error without data.
  RpcError(std::int64_t code, std::string message);
  // -32601 "method not found: {method}".
  static RpcError method_not_found(std::string_view method);

  // Whether the error reports a usage or rate limit: code 429, or one of the limit
  // phrases in the lower-cased message (the data is not searched).
  bool limited() const;
  // Whether the data marks the error retryable.
  bool retryable() const;
  // The message and the texts gathered from the data, trimmed, without trailing
  // full stops, each kept once, joined with ": ".
  std::string reason() const;

  // {"code", "message", "data" when present}.
  Json to_json() const;
  bool operator==(const RpcError&) const = default;
};
Read<RpcError> read_rpc_error(const Json& value);

// The texts under "message", "error", "details" and "detail" of an object (then its
// "data"), depth first; a text that holds a JSON object is searched in turn; values
// at depth 7 or deeper add nothing.
void collect_messages(const Json& value, std::size_t depth, std::vector<std::string>& out);

// ---- lines ----

// One incoming JSON-RPC object as read, before it is classified.
struct Frame {
  std::optional<Box> id;
  std::optional<std::string> method;
  std::optional<Box> params;
  std::optional<Box> result;
  std::optional<RpcError> error;
};
// Reads one line (white space at either end allowed) as one frame: one JSON object
// and nothing after it, nested at most `max_depth` deep.
Read<Frame> read_frame(std::string_view line);

// A call from the agent that expects a reply with the same id.
struct Request {
  std::string method;
  Box id;      // never null
  Box params;  // null when absent
};
// A notice from the agent; nothing is sent back.
struct Notification {
  std::string method;
  Box params;  // null when absent
};
// The answer to one of the client's requests: the result (null when absent) or the
// error.
struct Reply {
  Box id;  // never null
  std::variant<Box, RpcError> outcome;
};
using Incoming = std::variant<Request, Notification, Reply>;

std::optional<Incoming> classify(std::string_view line);

// Whether a reply's id is the non-negative JSON integer `number` (no fraction, no
// exponent, not a string).
bool id_is(const Json& id, std::uint64_t number);

// ---- outgoing objects ----
Json request(std::uint64_t id, std::string_view method, const Json& params);
Json notification(std::string_view method, const Json& params);
Json reply(const Json& id, std::variant<Json, RpcError> outcome);

// ---- opening a session ----

struct AuthMethod {
  std::string id;
};
struct AgentCapabilities {
  bool load_session = false;
};
struct AgentInfo {
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> version;
};
// {"name", "title", "version"}, each null when absent.
Json to_json(const AgentInfo& info);

// The result of "initialize".
struct Initialized {
  std::uint64_t protocol_version = 0;
  AgentCapabilities agent_capabilities;
  std::vector<AuthMethod> auth_methods;
  std::optional<AgentInfo> agent_info;
};
Read<Initialized> read_initialized(const Json& value);

struct Mode {
  std::string id;
};
struct Modes {
  std::string current_mode_id;
  std::vector<Mode> available_modes;
};
struct ConfigValue {
  std::string value;
};
struct ConfigOption {
  std::string id;
  std::optional<std::string> category;
  std::optional<std::string> current_value;
  std::vector<ConfigValue> options;
};
struct Models {
  std::optional<std::string> current_model_id;
};

// The result of "session/new" and "session/load".
struct Opened {
  std::string session_id;  // may be empty as read
  std::optional<Modes> modes;
  std::vector<ConfigOption> config_options;
  std::optional<Models> models;

  // The model the agent reports: the current value of the first option whose id or
  // category is "model" when it has one, else the models' current model id.
  std::optional<std::string_view> model() const;
};
Read<Opened> read_opened(const Json& value);

// ---- prompt turns ----

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled, Unknown };
std::string_view to_string(StopReason reason);

struct TurnUsage {
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_read_tokens;
};

// The result of "session/prompt".
struct Prompted {
  StopReason stop_reason = StopReason::Unknown;
  std::optional<TurnUsage> usage;
};
Read<Prompted> read_prompted(const Json& value);

// ---- session updates ----

// The vendor domain that namespaces Devin's members of a usage update's "_meta".
inline constexpr std::string_view devin_vendor = "cognition.ai";

struct PlanEntry {
  std::string content;
  std::optional<std::string> status;
};
// {"content", "status" (null when absent)}.
Json to_json(const PlanEntry& entry);

namespace update {
struct AgentMessage {
  std::string text;
};
struct AgentThought {
  std::string text;
};
struct UserMessage {
  std::string text;
};
struct ToolCall {
  std::string id;
  std::string title;
  std::string kind;    // "other" when the agent gave none
  std::string status;  // "pending" when the agent gave none
  Box raw_input;       // null when absent
  std::optional<std::string> tool;
};
struct ToolCallUpdate {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> title;
  std::optional<std::string> text;
  std::optional<Box> raw_input;  // an object with at least one member
};
struct Plan {
  std::vector<PlanEntry> entries;
};
struct Usage {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
  bool subagent = false;
};
struct CurrentMode {
  std::string mode_id;
};
struct SessionInfo {
  std::string title;
};
struct Other {};
}  // namespace update

using Update = std::variant<update::AgentMessage, update::AgentThought, update::UserMessage, update::ToolCall,
                            update::ToolCallUpdate, update::Plan, update::Usage, update::CurrentMode,
                            update::SessionInfo, update::Other>;

// The session id (when given) and the update of one "session/update" notice; none
// when the params do not read or a message chunk carries no text.
std::optional<std::pair<std::optional<std::string>, Update>> parse_update(const Json& params);

// ---- permission requests ----

struct PermissionLocation {
  std::string path;
};
struct PermissionTool {
  std::optional<std::string> tool_call_id;
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<Box> raw_input;
  std::vector<PermissionLocation> locations;

  // The paths the call would write (edit, delete and move only): the locations'
  // non-empty paths, then the path-like members of the raw input not yet listed.
  std::vector<std::string> written_paths() const;
};
struct PermissionOption {
  std::string option_id;
  std::optional<std::string> kind;
};
struct PermissionRequest {
  PermissionTool tool_call;
  std::vector<PermissionOption> options;

  // The first "allow_once" option, else the first "allow_always".
  std::optional<std::string_view> allow_once() const;
  // The first option of either allowing kind.
  std::optional<std::string_view> allow() const;
  // The first option of either refusing kind.
  std::optional<std::string_view> reject() const;
};
Read<PermissionRequest> read_permission_request(const Json& value);

struct PermissionAnswer {
  // The chosen option; none: the request is cancelled.
  std::optional<std::string> selected;

  static PermissionAnswer select(std::string option_id) { return {std::move(option_id)}; }
  static PermissionAnswer cancelled() { return {}; }
  // {"outcome": {"outcome": "selected", "optionId"}} or {"outcome": {"outcome": "cancelled"}}.
  Json to_value() const;
  bool operator==(const PermissionAnswer&) const = default;
};

}  // namespace acp_client::wire
