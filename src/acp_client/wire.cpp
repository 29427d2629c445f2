/*
 * Turns lines of JSON-RPC text into typed values and builds the messages that go back. An incoming
 * line goes through `classify`, which reads it into a frame and sorts it into a request, a
 * notification or a reply; parameters and results stay JSON until the reader for the expected
 * answer, update or permission request takes them. The readers share one pattern: a list of fields
 * bound to local variables is filled by `platform::record::read`, and a failure is handed up as
 * text. Nothing is kept between calls.
 */
#include "acp_client/wire.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"

namespace acp_client::wire {

namespace wire_reading {

namespace record = platform::record;
using record::Field;
using record::Presence;
using record::Shape;

// A free JSON value taken out of a line: a key given twice keeps its later value.
Box free_value(const Json& value) {
  // Folding works in place, so it is done on a copy and the parsed line keeps its duplicates.
  Json copy = value;
  platform::json::fold_duplicates(copy);
  return Box(std::move(copy));
}

// An optional member that may also be left off the end of the array form: absent
// or null reads as none.
template <class T, class F>
Field maybe(std::string_view name, std::optional<T>& out, F read) {
  // The field is built as an ordinary optional one; replacing its presence is what lets it be
  // missing from the end of an array.
  Field f = record::optional(name, out, std::move(read));
  f.presence = Presence::Default;
  return f;
}
template <class T>
Field maybe(std::string_view name, std::optional<T>& out) {
  return maybe(name, out, &record::Reader<T>::read);
}
Field maybe_free(std::string_view name, std::optional<Box>& out) {
  // The return type is spelled out because `free_value` cannot fail and gives a bare Box, while a
  // field's reader has to return a Read.
  return maybe(name, out, [](const Json& v) -> Read<Box> { return free_value(v); });
}

constexpr Shape shape(std::string_view name) { return Shape{name, true, false, 0}; }

}  // namespace wire_reading

namespace wr = wire_reading;

std::optional<Json> read_json(std::string_view text, bool* duplicates) {
  nostr::contracts::json::StrictOptions options;
  // The ceiling is the text's own length, so size sets no separate limit here; nesting is still
  // capped, at 128.
  options.ceiling = text.size();
  options.wide_integers = true;
  options.keep_duplicates = true;
  options.max_depth = 128;
  auto parsed = nostr::contracts::json::parse_strict_with(text, options, duplicates);
  // The reason for a refusal is dropped: the caller learns only that the text did not parse. Keys
  // given twice are still in a parsed value, and `folded` resolves them when a caller wants one
  // value per key.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Json folded(const Json& value) {
  Json copy = value;
  platform::json::fold_duplicates(copy);
  return copy;
}

// ---- errors ----

Read<ErrorData> read_error_data(const Json& value) {
  ErrorData data;
  auto r = platform::record::read(value, wr::shape("ErrorData"), {wr::maybe("retryable", data.retryable)});
  if (!r) return std::unexpected(std::move(r.error()));
  return data;
}

RpcError::RpcError(std::int64_t code_, std::string message_) : code(code_), message(std::move(message_)) {}

RpcError RpcError::method_not_found(std::string_view method) {
  // -32601 is the code JSON-RPC reserves for an unknown method.
  return RpcError(-32601, fmt::format("method not found: {}", method));
}

// Either the code or the wording is enough, since a limit may be reported under another code. A
// message "Weekly limit reached" with code -32000 is found through its lowercased text. Only the
// message is searched, not `data`.
bool RpcError::limited() const {
  if (code == 429) return true;
  const std::string lower = platform::text::lower_for_ascii_search(message);
  static constexpr std::array<std::string_view, 10> phrases = {
      "usage limit", "session limit", "weekly limit",      "hit your limit", "rate limit",
      "rate_limit",  "usage_limit",   "too many requests", "status: 429",    "status 429"};
  for (const auto phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Missing data, data that does not fit the record and an absent `retryable` member all count as
// not retryable; only an explicit true gives true.
bool RpcError::retryable() const {
  if (!data) return false;
  auto read = read_error_data(**data);
  return read && read->retryable == true;
}

// Builds one readable line from the message and the texts nested in `data`, leaving out pieces
// that another piece already contains. With the message "Internal error" and data {"message":
// "Internal error: quota."}, the first piece is kept, then replaced by the longer one, and the
// result is "Internal error: quota". Distinct pieces are joined with ": " in the order found. The
// result is empty when no piece has any text.
std::string RpcError::reason() const {
  std::vector<std::string> candidates;
  candidates.emplace_back(platform::text::trim_white_space(message));
  if (data) collect_messages(**data, 0, candidates);
  std::vector<std::string> kept;
  for (const auto& candidate : candidates) {
    // Pieces are views into `candidates`, which must not change during this loop. Final full stops
    // are removed so that "Failed." and "Failed" compare as the same text.
    std::string_view piece = platform::text::trim_white_space(candidate);
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (piece.empty()) continue;
    bool covered = false;
    for (const auto& k : kept) {
      if (k.find(piece) != std::string::npos) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    // The opposite case of the check above: the new piece contains older ones, so those are
    // removed before it is added.
    std::erase_if(kept, [piece](const std::string& k) { return piece.find(k) != std::string_view::npos; });
    kept.emplace_back(piece);
  }
  return fmt::format("{}", fmt::join(kept, ": "));
}

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  // The member is left out when there is no data, rather than written as null.
  if (data) out["data"] = **data;
  return out;
}

// Code and message are required, while `data` is taken as free JSON and examined only by
// `retryable` and `reason`. Data of an unexpected form therefore does not make the error itself
// unreadable.
Read<RpcError> read_rpc_error(const Json& value) {
  RpcError error;
  std::optional<Box> data;
  auto r = platform::record::read(value, wr::shape("RpcError"),
                                  {platform::record::required("code", error.code),
                                   platform::record::required("message", error.message), wr::maybe_free("data", data)});
  if (!r) return std::unexpected(std::move(r.error()));
  error.data = std::move(data);
  return error;
}

// Appends the texts found in an error value to `out`, depth first. Objects are searched under the
// listed keys, then under "data", whatever order they were written in: {"data": {"detail": "x"},
// "message": "m"} yields "m", then "x". Arrays, numbers and other values add nothing.
void collect_messages(const Json& value, std::size_t depth, std::vector<std::string>& out) {
  // Bounds the recursion for nested objects and for JSON inside strings; values at depths 0 to 6
  // are looked at.
  if (depth >= 7) return;
  if (value.is_object()) {
    for (const char* key : {"message", "error", "details", "detail"}) {
      if (auto it = value.find(key); it != value.end()) collect_messages(*it, depth + 1, out);
    }
    if (auto it = value.find("data"); it != value.end()) collect_messages(*it, depth + 1, out);
    return;
  }
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  nostr::contracts::json::StrictOptions options;
  options.wide_integers = true;
  options.ceiling = max_line;
  // An error text may itself be a serialized object, such as a passed-on response body. It is then
  // searched like a nested object. Text that does not parse, or parses to something else such as
  // "42", is kept as written.
  auto parsed = nostr::contracts::json::parse_strict_with(text, options);
  if (parsed && parsed->is_object()) {
    collect_messages(*parsed, depth + 1, out);
  } else {
    out.push_back(text);
  }
}

// ---- lines ----

Read<Frame> read_frame(std::string_view line) {
  nostr::contracts::json::StrictOptions options;
  options.ceiling = max_line + 4;
  options.wide_integers = true;
  options.keep_duplicates = true;
  // The depth limit is given to the parser, so a line nested too deeply is refused there, before
  // the recursive work of the readers.
  options.max_depth = max_depth;
  auto parsed = nostr::contracts::json::parse_strict_with(line, options);
  if (!parsed) {
    // Nesting past the limit and text after the value have fixed refusals.
    using nostr::contracts::json::Refusal;
    const auto& error = parsed.error();
    if (error.refusal == Refusal::nesting) return std::unexpected(std::string("recursion limit exceeded"));
    if (error.refusal == Refusal::trailing_data) return std::unexpected(std::string("trailing characters"));
    return std::unexpected(std::move(parsed.error().message));
  }
  Frame frame;
  // Parameters and results stay as written (keys given twice included) for the
  // record readers that read them; the id is only echoed and compared.
  auto raw = [](const Json& v) -> Read<Box> { return Box(v); };
  // The fields are all optional at this stage; `classify` decides which combinations mean
  // something. An `error` member that is present but unreadable fails the whole frame.
  auto r = platform::record::read(
      *parsed, wr::Shape{"Frame", false, false, 0},
      {wr::maybe_free("id", frame.id), wr::maybe("method", frame.method), wr::maybe("params", frame.params, raw),
       wr::maybe("result", frame.result, raw), wr::maybe("error", frame.error, &read_rpc_error)});
  if (!r) return std::unexpected(std::move(r.error()));
  return frame;
}

// Sorts a line by the members it has. A method with an id is a request, and a method without one
// is a notification, even if a result is also present. An id without a method is a reply. Other
// lines, and lines that cannot be read, give none, so the caller does not learn why a line was
// unusable.
std::optional<Incoming> classify(std::string_view line) {
  const std::string_view text = platform::text::trim_white_space(line);
  // Requiring a brace passes over blank lines and plain log text before parsing, and also rules
  // out the array form of a frame.
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto frame = read_frame(text);
  if (!frame) return std::nullopt;
  Box params = frame->params ? std::move(*frame->params) : Box();
  if (frame->method) {
    if (frame->id) return Request{std::move(*frame->method), std::move(*frame->id), std::move(params)};
    return Notification{std::move(*frame->method), std::move(params)};
  }
  if (!frame->id) return std::nullopt;
  // An error wins over a result when both are present.
  if (frame->error) return Reply{std::move(*frame->id), std::move(*frame->error)};
  // A null result reads as none, so {"id": 1, "result": null} and {"id": 1} both become a reply
  // with a default Box.
  return Reply{std::move(*frame->id), frame->result ? std::move(*frame->result) : Box()};
}

// Compares a received id with a number this side has sent. The library stores integers as signed
// or unsigned, so both forms are handled; a string "1" or a floating-point 1.0 does not match 1.
bool id_is(const Json& id, std::uint64_t number) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == number;
  if (id.is_number_integer()) {
    const auto value = id.get<std::int64_t>();
    // Without the sign check, -1 would convert to the largest 64-bit value and could match that
    // number.
    return value >= 0 && static_cast<std::uint64_t>(value) == number;
  }
  return false;
}

// ---- outgoing ----

Json request(std::uint64_t id, std::string_view method, const Json& params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = std::string(method);
  out["params"] = params;
  return out;
}

// Carries no id, which in JSON-RPC marks a message that gets no answer.
Json notification(std::string_view method, const Json& params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = params;
  return out;
}

// Answers a request by echoing its id with its JSON type unchanged, so that the sender can match
// it. The variant ensures that exactly one of `result` and `error` is written.
Json reply(const Json& id, std::variant<Json, RpcError> outcome) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (auto* result = std::get_if<Json>(&outcome)) {
    out["result"] = std::move(*result);
  } else {
    out["error"] = std::get<RpcError>(outcome).to_json();
  }
  return out;
}

// ---- opening ----

namespace opening_reading {

using platform::record::defaulted;
using platform::record::list;
using platform::record::required;

Read<AuthMethod> read_auth_method(const Json& v) {
  AuthMethod out;
  auto r = platform::record::read(v, wr::shape("AuthMethod"), {required("id", out.id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// `Session::open` tries to load a session only when this flag was read as true.
Read<AgentCapabilities> read_capabilities(const Json& v) {
  AgentCapabilities out;
  auto r = platform::record::read(v, wr::shape("AgentCapabilities"), {defaulted("loadSession", out.load_session)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<AgentInfo> read_agent_info(const Json& v) {
  AgentInfo out;
  auto r = platform::record::read(
      v, wr::shape("AgentInfo"),
      {wr::maybe("name", out.name), wr::maybe("title", out.title), wr::maybe("version", out.version)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<Mode> read_mode(const Json& v) {
  Mode out;
  auto r = platform::record::read(v, wr::shape("Mode"), {required("id", out.id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The current mode has to be named once modes are given at all; the list of available ones may be
// left out.
Read<Modes> read_modes(const Json& v) {
  Modes out;
  auto r = platform::record::read(
      v, wr::shape("Modes"),
      {required("currentModeId", out.current_mode_id),
       defaulted("availableModes", out.available_modes, [](const Json& x) { return list<Mode>(x, read_mode); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<ConfigValue> read_config_value(const Json& v) {
  ConfigValue out;
  auto r = platform::record::read(v, wr::shape("ConfigValue"), {required("value", out.value)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The id and the category matter to `Opened::model`, which looks for the option that holds the
// model.
Read<ConfigOption> read_config_option(const Json& v) {
  ConfigOption out;
  auto r = platform::record::read(
      v, wr::shape("ConfigOption"),
      {required("id", out.id), wr::maybe("category", out.category), wr::maybe("currentValue", out.current_value),
       defaulted("options", out.options, [](const Json& x) { return list<ConfigValue>(x, read_config_value); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<Models> read_models(const Json& v) {
  Models out;
  auto r = platform::record::read(v, wr::shape("Models"), {wr::maybe("currentModelId", out.current_model_id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace opening_reading

Json to_json(const AgentInfo& info) {
  Json out = Json::object();
  auto put = [&out](const char* key, const std::optional<std::string>& value) {
    // Writes an explicit null for a missing value, so the object has all three keys whatever the
    // agent told.
    out[key] = value ? Json(*value) : Json(nullptr);
  };
  put("name", info.name);
  put("title", info.title);
  put("version", info.version);
  return out;
}

// Only the protocol version is required. An agent that leaves out its capabilities or
// authentication methods is still accepted, with the defaults of those members.
Read<Initialized> read_initialized(const Json& value) {
  namespace o = opening_reading;
  Initialized out;
  auto r = platform::record::read(
      value, wr::shape("Initialized"),
      {o::required("protocolVersion", out.protocol_version),
       o::defaulted("agentCapabilities", out.agent_capabilities, o::read_capabilities),
       o::defaulted("authMethods", out.auth_methods,
                    [](const Json& x) { return o::list<AuthMethod>(x, o::read_auth_method); }),
       wr::maybe("agentInfo", out.agent_info, o::read_agent_info)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// `sessionId` may be left out, so a successful read does not prove that the answer named a
// session.
Read<Opened> read_opened(const Json& value) {
  namespace o = opening_reading;
  Opened out;
  auto r = platform::record::read(
      value, wr::shape("Opened"),
      {o::defaulted("sessionId", out.session_id), wr::maybe("modes", out.modes, o::read_modes),
       o::defaulted("configOptions", out.config_options,
                    [](const Json& x) { return o::list<ConfigOption>(x, o::read_config_option); }),
       wr::maybe("models", out.models, o::read_models)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Finds the current model in the configuration options first and in the older-style `models`
// member second. The returned view points into this object and lasts only as long as its strings
// stay unchanged.
std::optional<std::string_view> Opened::model() const {
  for (const auto& option : config_options) {
    if (option.id == "model" || option.category == std::optional<std::string>("model")) {
      if (option.current_value) return std::string_view(*option.current_value);
      // The first matching option settles the search through the options. If it has no current
      // value, later options are not tried, and `models` is asked next.
      break;
    }
  }
  if (models && models->current_model_id) return std::string_view(*models->current_model_id);
  return std::nullopt;
}

// ---- prompt turns ----

std::string_view to_string(StopReason reason) {
  // There is no default label, so a compiler can warn when a new enumerator is not handled here.
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
    case StopReason::Cancelled: return "cancelled";
    case StopReason::Unknown: break;
  }
  return "unknown";
}

namespace prompt_reading {

// Compares the text with the spellings from `to_string`, so each is written down once. "end_turn"
// gives EndTurn; an unfamiliar text gives Unknown instead of failing the turn, while a value that
// is not a string is an error. A new reason has to be added to this list as well as to the switch.
Read<StopReason> read_stop_reason(const Json& v) {
  auto text = platform::record::string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  for (auto reason : {StopReason::EndTurn, StopReason::MaxTokens, StopReason::MaxTurnRequests, StopReason::Refusal,
                      StopReason::Cancelled}) {
    if (*text == to_string(reason)) return reason;
  }
  return StopReason::Unknown;
}

// Each count is separately optional, so a count that was not reported stays distinct from a
// reported 0.
Read<TurnUsage> read_turn_usage(const Json& v) {
  TurnUsage out;
  auto r = platform::record::read(
      v, wr::shape("TurnUsage"),
      {wr::maybe("totalTokens", out.total_tokens), wr::maybe("inputTokens", out.input_tokens),
       wr::maybe("outputTokens", out.output_tokens), wr::maybe("cachedReadTokens", out.cached_read_tokens)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace prompt_reading

// `Session::prompt` passes this function on as the reader of the turn's result. The stop reason is
// required, the usage is not.
Read<Prompted> read_prompted(const Json& value) {
  Prompted out;
  auto r = platform::record::read(
      value, wr::shape("Prompted"),
      {platform::record::required("stopReason", out.stop_reason, prompt_reading::read_stop_reason),
       wr::maybe("usage", out.usage, prompt_reading::read_turn_usage)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- session updates ----

Json to_json(const PlanEntry& entry) {
  Json out = Json::object();
  out["content"] = entry.content;
  // A missing status is written as null, keeping the key in the output.
  out["status"] = entry.status ? Json(*entry.status) : Json(nullptr);
  return out;
}

namespace update_reading {

using platform::record::defaulted;
using platform::record::list;
using platform::record::required;

// The text is optional so that content without text still reads successfully; the callers decide
// what its absence means.
struct Content {
  std::optional<std::string> text;
};
Read<Content> read_content(const Json& v) {
  Content out;
  auto r = platform::record::read(v, wr::shape("Content"), {wr::maybe("text", out.text)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

struct ToolContent {
  std::optional<Content> content;
};
Read<ToolContent> read_tool_content(const Json& v) {
  ToolContent out;
  auto r = platform::record::read(v, wr::shape("ToolContent"), {wr::maybe("content", out.content, read_content)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

struct ToolMeta {
  std::optional<std::string> tool;
};
Read<ToolMeta> read_tool_meta(const Json& v) {
  ToolMeta out;
  auto r = platform::record::read(v, wr::shape("ToolMeta"), {wr::maybe("tool", out.tool)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<PlanEntry> read_plan_entry(const Json& v) {
  PlanEntry out;
  auto r = platform::record::read(v, wr::shape("PlanEntry"),
                                  {required("content", out.content), wr::maybe("status", out.status)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

struct Cost {
  double amount = 0;
  std::optional<std::string> currency;
};
Read<Cost> read_cost(const Json& v) {
  Cost out;
  auto r = platform::record::read(v, wr::shape("Cost"),
                                  {required("amount", out.amount), wr::maybe("currency", out.currency)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// These keys are stored as strings at namespace level because the field helpers take names as
// views, and the text behind a view has to stay alive while it is used.
const std::string vendor_input = fmt::format("{}/inputTokens", devin_vendor);
const std::string vendor_output = fmt::format("{}/outputTokens", devin_vendor);
const std::string vendor_subagent = fmt::format("{}/subagent_context", devin_vendor);

// The same counts can arrive under a vendor's own keys or under plain ones. Both are kept apart
// here, and `usage` chooses between them.
struct UsageMeta {
  std::optional<std::uint64_t> vendor_input_tokens;
  std::optional<std::uint64_t> vendor_output_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<Box> subagent_context;
};
Read<UsageMeta> read_usage_meta(const Json& v) {
  UsageMeta out;
  auto r = platform::record::read(
      v, wr::shape("UsageMeta"),
      {wr::maybe(vendor_input, out.vendor_input_tokens), wr::maybe(vendor_output, out.vendor_output_tokens),
       wr::maybe("inputTokens", out.input_tokens), wr::maybe("outputTokens", out.output_tokens),
       wr::maybe_free(vendor_subagent, out.subagent_context)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The update itself (null when a message chunk carries no text, which drops it).
using Built = std::optional<Update>;

// Reads the three kinds of message chunk, which differ only in the type they produce: `which` is 0
// for the agent's message, 1 for its thought and anything else for the user's message.
Read<Built> chunk(const Json& v, const wr::Shape& s, int which) {
  Content content;
  auto r = platform::record::read(v, s, {required("content", content, read_content)});
  if (!r) return std::unexpected(std::move(r.error()));
  // An empty Built is a success without an update; `parse_update` turns it into none. A chunk
  // whose text is the empty string is still delivered.
  if (!content.text) return Built{};
  switch (which) {
    case 0: return Built{update::AgentMessage{std::move(*content.text)}};
    case 1: return Built{update::AgentThought{std::move(*content.text)}};
    default: return Built{update::UserMessage{std::move(*content.text)}};
  }
}

Read<Built> tool_call(const Json& v, const wr::Shape& s) {
  update::ToolCall out;
  std::optional<std::string> kind, status;
  std::optional<Box> raw_input;
  std::optional<ToolMeta> meta;
  auto r = platform::record::read(
      v, s,
      {defaulted("toolCallId", out.id), defaulted("title", out.title), wr::maybe("kind", kind),
       wr::maybe("status", status), wr::maybe_free("rawInput", raw_input), wr::maybe("_meta", meta, read_tool_meta)});
  if (!r) return std::unexpected(std::move(r.error()));
  // A receiver can rely on kind and status having a value for a new call: "other" and "pending"
  // stand in when the agent gave none.
  out.kind = kind ? std::move(*kind) : "other";
  out.status = status ? std::move(*status) : "pending";
  if (raw_input) out.raw_input = std::move(*raw_input);
  if (meta) out.tool = std::move(meta->tool);
  return Built{std::move(out)};
}

// Unlike a new call, an update leaves status and title empty when they are absent, so a receiver
// can tell "not mentioned" from a new value.
Read<Built> tool_call_update(const Json& v, const wr::Shape& s) {
  update::ToolCallUpdate out;
  std::optional<std::vector<ToolContent>> content;
  std::optional<Box> raw_input, raw_output;
  auto r = platform::record::read(
      v, s,
      {defaulted("toolCallId", out.id), wr::maybe("status", out.status), wr::maybe("title", out.title),
       wr::maybe("content", content, [](const Json& x) { return list<ToolContent>(x, read_tool_content); }),
       wr::maybe_free("rawInput", raw_input), wr::maybe_free("rawOutput", raw_output)});
  if (!r) return std::unexpected(std::move(r.error()));
  // Views into `content`, which stays alive and unchanged until they are joined.
  std::vector<std::string_view> texts;
  if (content) {
    for (const auto& item : *content) {
      if (item.content && item.content->text) texts.push_back(*item.content->text);
    }
  }
  // Content texts come before the raw output: texts "a" and "b" with raw output "c" give "a" and
  // "b" on two lines, without "c". A content text that is empty still counts as one, so the raw
  // output is then not used. A raw output that is not a string leaves the text unset.
  if (!texts.empty()) {
    out.text = fmt::format("{}", fmt::join(texts, "\n"));
  } else if (raw_output && (*raw_output)->is_string()) {
    out.text = (*raw_output)->get<std::string>();
  }
  // Only an object with members counts as input here; an empty {} or a value of another type
  // leaves `raw_input` unset. `tool_call` keeps whatever value was given.
  if (raw_input && (*raw_input)->is_object() && !(*raw_input)->empty()) out.raw_input = std::move(*raw_input);
  return Built{std::move(out)};
}

Read<Built> usage(const Json& v, const wr::Shape& s) {
  update::Usage out;
  std::optional<Cost> cost;
  std::optional<UsageMeta> meta;
  auto r = platform::record::read(v, s,
                                  {wr::maybe("used", out.used), wr::maybe("size", out.size),
                                   wr::maybe("cost", cost, read_cost), wr::maybe("_meta", meta, read_usage_meta)});
  if (!r) return std::unexpected(std::move(r.error()));
  // An amount without a currency is taken as dollars. An amount in another currency is dropped,
  // not converted: 0.5 with "EUR" leaves the cost unset.
  if (cost && (!cost->currency || *cost->currency == "USD")) out.cost_usd = cost->amount;
  if (meta) {
    // The vendor's key wins for each count on its own: 100 under it and 40 under the plain key
    // give 100. Input may therefore come from one key and output from the other.
    out.input_tokens = meta->vendor_input_tokens ? meta->vendor_input_tokens : meta->input_tokens;
    out.output_tokens = meta->vendor_output_tokens ? meta->vendor_output_tokens : meta->output_tokens;
    // Only the presence of the member matters, not its content; a null reads as absent.
    out.subagent = meta->subagent_context.has_value();
  }
  return Built{std::move(out)};
}

// Finds the kind of an update first, then reads the remaining fields with the reader for that
// kind. The kind is the "sessionUpdate" member of an object or the first element of an array.
Read<Built> raw_update(const Json& v) {
  std::string kind;
  wr::Shape s = wr::shape("Update");
  if (v.is_object()) {
    auto tag = platform::record::tag(v, "sessionUpdate", "SessionUpdate");
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto text = platform::record::string(**tag);
    if (!text) return std::unexpected(std::move(text.error()));
    kind = std::move(*text);
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(platform::record::missing_field("sessionUpdate"));
    auto text = platform::record::string(v.front());
    if (!text) return std::unexpected(std::move(text.error()));
    kind = std::move(*text);
    // In the array form the kind takes up element 0, so the fields start after it: in ["plan",
    // [...]] the entries are element 1.
    s.leading = 1;
  } else {
    return std::unexpected(platform::record::invalid_type(v, "struct Update"));
  }
  if (kind == "agent_message_chunk") return chunk(v, s, 0);
  if (kind == "agent_thought_chunk") return chunk(v, s, 1);
  if (kind == "user_message_chunk") return chunk(v, s, 2);
  if (kind == "tool_call") return tool_call(v, s);
  if (kind == "tool_call_update") return tool_call_update(v, s);
  if (kind == "usage_update") return usage(v, s);
  if (kind == "plan") {
    update::Plan out;
    auto r = platform::record::read(
        v, s, {defaulted("entries", out.entries, [](const Json& x) { return list<PlanEntry>(x, read_plan_entry); })});
    if (!r) return std::unexpected(std::move(r.error()));
    return Built{std::move(out)};
  }
  if (kind == "current_mode_update") {
    update::CurrentMode out;
    auto r = platform::record::read(v, s, {required("currentModeId", out.mode_id)});
    if (!r) return std::unexpected(std::move(r.error()));
    return Built{std::move(out)};
  }
  if (kind == "session_info_update") {
    std::optional<std::string> title;
    auto r = platform::record::read(v, s, {wr::maybe("title", title)});
    if (!r) return std::unexpected(std::move(r.error()));
    // A title that is missing or null becomes an empty string, so a receiver cannot tell the two
    // cases from an empty title.
    return Built{update::SessionInfo{title.value_or("")}};
  }
  // An unfamiliar kind succeeds without its fields being read, so a new kind of update does not
  // count as a malformed one.
  return Built{update::Other{}};
}

}  // namespace update_reading

// Gives the session id, if one was named, and the update. Unreadable parameters and a chunk
// without text both give none, so a caller can only pass over them.
std::optional<std::pair<std::optional<std::string>, Update>> parse_update(const Json& params) {
  namespace u = update_reading;
  std::optional<std::string> session_id;
  u::Built built;
  auto r = platform::record::read(params, wr::shape("UpdateParams"),
                                  {wr::maybe("sessionId", session_id), u::required("update", built, u::raw_update)});
  // The read is checked first, since after a failed one `built` holds nothing to rely on.
  if (!r || !built) return std::nullopt;
  return std::pair{std::move(session_id), std::move(*built)};
}

// ---- permission requests ----

namespace permission_reading {

using platform::record::defaulted;
using platform::record::list;
using platform::record::required;

Read<PermissionLocation> read_location(const Json& v) {
  PermissionLocation out;
  auto r = platform::record::read(v, wr::shape("PermissionLocation"), {defaulted("path", out.path)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<PermissionTool> read_tool(const Json& v) {
  PermissionTool out;
  auto r = platform::record::read(
      v, wr::shape("PermissionTool"),
      {wr::maybe("toolCallId", out.tool_call_id), wr::maybe("kind", out.kind), wr::maybe("title", out.title),
       wr::maybe_free("rawInput", out.raw_input), defaulted("locations", out.locations, [](const Json& x) {
         return list<PermissionLocation>(x, read_location);
       })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The option id is required because it is what an answer sends back. An option without a kind
// reads successfully but is not picked by `first_of`.
Read<PermissionOption> read_option(const Json& v) {
  PermissionOption out;
  auto r = platform::record::read(v, wr::shape("PermissionOption"),
                                  {required("optionId", out.option_id), wr::maybe("kind", out.kind)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Picks the first option, in the agent's order, whose kind is `a` or `b`; the order of the two
// arguments gives no preference. The view points into `options`, so the request has to outlive it.
std::optional<std::string_view> first_of(const std::vector<PermissionOption>& options, std::string_view a,
                                         std::string_view b) {
  for (const auto& option : options) {
    if (option.kind && (*option.kind == a || *option.kind == b)) return std::string_view(option.option_id);
  }
  return std::nullopt;
}

}  // namespace permission_reading

Read<PermissionRequest> read_permission_request(const Json& value) {
  namespace p = permission_reading;
  PermissionRequest out;
  auto r = platform::record::read(
      value, wr::shape("PermissionRequest"),
      {p::defaulted("toolCall", out.tool_call, p::read_tool), p::defaulted("options", out.options, [](const Json& x) {
         return p::list<PermissionOption>(x, p::read_option);
       })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Searches for one kind at a time, so a single permission is preferred wherever it stands in the
// list. Given "allow_always" before "allow_once", this picks the second option, while `allow`
// picks the first.
std::optional<std::string_view> PermissionRequest::allow_once() const {
  if (auto once = permission_reading::first_of(options, "allow_once", "allow_once")) return once;
  return permission_reading::first_of(options, "allow_always", "allow_always");
}

std::optional<std::string_view> PermissionRequest::allow() const {
  return permission_reading::first_of(options, "allow_once", "allow_always");
}

std::optional<std::string_view> PermissionRequest::reject() const {
  return permission_reading::first_of(options, "reject_once", "reject_always");
}

// Collects the paths that a changing call names, first from its locations and then from known keys
// of its raw input. Locations ["a.txt"] with the input {"path": "a.txt", "destination": "b.txt"}
// give "a.txt" and "b.txt". Paths are returned as written, neither resolved nor normalized.
std::vector<std::string> PermissionTool::written_paths() const {
  std::vector<std::string> paths;
  // A missing kind differs from all three strings, so it gives an empty list, like the other
  // kinds.
  if (kind != "edit" && kind != "delete" && kind != "move") return paths;
  for (const auto& location : locations) {
    if (!location.path.empty()) paths.push_back(location.path);
  }
  if (raw_input && (*raw_input)->is_object()) {
    for (const char* key : {"path", "file_path", "filePath", "target_file", "destination", "new_path"}) {
      auto it = (*raw_input)->find(key);
      if (it == (*raw_input)->end() || !it->is_string()) continue;
      const auto& path = it->get_ref<const std::string&>();
      // Duplicates are found by exact text, so "./a.txt" and "a.txt" are both listed. Repeats
      // within the locations themselves are kept.
      if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
      paths.push_back(path);
    }
  }
  return paths;
}

// The outcome is nested: choosing "x" gives {"outcome": {"outcome": "selected", "optionId": "x"}}.
// An answer with nothing selected is sent as "cancelled", so declining through a reject option
// needs that option's id in `selected`.
Json PermissionAnswer::to_value() const {
  Json outcome = Json::object();
  if (selected) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = *selected;
  } else {
    outcome["outcome"] = "cancelled";
  }
  Json out = Json::object();
  out["outcome"] = std::move(outcome);
  return out;
}

}  // namespace acp_client::wire
