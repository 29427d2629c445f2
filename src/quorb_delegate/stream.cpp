// The agents' JSON lines turned into session events.
#include "quorb_delegate/stream.h"
#include "platform/variant_members.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace quorb_delegate::stream {

namespace {

using Json = nlohmann::ordered_json;

// The limit leaves out the mark that clip adds, so a cut claim comes to 4001 characters.
constexpr std::size_t claim_chars = 4000;
constexpr std::size_t output_chars = 2000;

// Folds a missing value and a non-string into the same empty text; callers that must tell absence
// from emptiness use stream_text_at instead.
std::string stream_text_or_empty(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> stream_text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const auto* at = platform::json::member_at(value, path);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::int64_t> stream_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because the library's is_number_integer is also true for unsigned numbers.
  // Without the range check, 9223372036854775808 would turn negative on conversion; here it yields
  // nothing, as does a fraction such as 1.0.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

Json stream_copy_or_null(const Json* value) { return value != nullptr ? *value : Json(nullptr); }

// Works from the command text alone, whatever the exit code, and keeps just each write's path; the
// content is dropped.
void append_shell_writes(std::vector<Kind>& kinds, std::string_view command) {
  for (auto& write : shell_writes(command)) kinds.emplace_back(kind::ArtifactChanged{std::move(write.path), "write"});
}

// The path of a Claude Code file tool's input.
std::string claude_tool_path(const Json* input) {
  // The empty Json used for a missing input lives only until this initializer ends, which is
  // enough because stream_text_at returns its own string. If neither member is a string the path
  // is empty, and the caller still emits its event.
  if (auto path = stream_text_at(input != nullptr ? *input : Json(), {"file_path"})) return *path;
  if (auto path = stream_text_at(input != nullptr ? *input : Json(), {"notebook_path"})) return *path;
  return {};
}

// The text of a Claude Code tool result: a string, or the string `text` members of
// an array joined by line feeds.
std::string claude_result_text(const Json* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (!content->is_array()) return out;
  // A flag rather than a test for empty output, so that an empty first text still gets its
  // separator: texts "" and "a" give a line feed followed by "a". Elements without a string text
  // add neither text nor separator.
  bool first = true;
  for (const auto& element : *content) {
    const auto* text = platform::json::member_at(element, {"text"});
    if (text == nullptr || !text->is_string()) continue;
    if (!first) out.push_back('\n');
    out.append(text->get_ref<const std::string&>());
    first = false;
  }
  return out;
}

void claude_assistant_block(std::vector<Kind>& kinds, const Json& block) {
  const auto type = stream_text_at(block, {"type"});
  // An absent type compares unequal to every literal, so a block without one falls through to the
  // return below.
  if (type == "text") {
    kinds.emplace_back(
        kind::AssistantClaim{clip(stream_text_or_empty(platform::json::member_at(block, {"text"})), claim_chars)});
    return;
  }
  if (type != "tool_use") return;
  const auto name = stream_text_at(block, {"name"});
  const auto* input = platform::json::member_at(block, {"input"});
  // These events come from the tool request, before its result is known; the outcome arrives in a
  // later "user" line. Tools not named here yield nothing.
  if (name == "Bash") {
    kinds.emplace_back(
        kind::CommandStarted{stream_text_or_empty(input ? platform::json::member_at(*input, {"command"}) : nullptr)});
  } else if (name == "Write") {
    kinds.emplace_back(kind::ArtifactChanged{claude_tool_path(input), "write"});
  } else if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
    kinds.emplace_back(kind::ArtifactChanged{claude_tool_path(input), "update"});
  }
}

}  // namespace

std::string_view kind_name(const Kind& kind) {
  // Indexed by the variant's active alternative, so the order must follow the list in Kind:
  // AssistantClaim is alternative 4 and gives "assistant_claim". Adding or moving an alternative
  // means changing this table too.
  static constexpr std::string_view names[] = {"session_started",  "command_started", "command_completed",
                                               "artifact_changed", "assistant_claim", "usage_update",
                                               "session_ended"};
  return names[kind.index()];
}

nlohmann::ordered_json to_json(const Event& event) {
  Json out = Json::object();
  out["seq"] = event.seq;
  out["line"] = event.line;
  if (event.offset) out["offset"] = *event.offset;
  out["kind"] = kind_name(event.kind);
  const auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::SessionStarted>) {
          out["session_id"] = optional_text(k.session_id);
        } else if constexpr (std::is_same_v<K, kind::CommandStarted>) {
          out["command"] = k.command;
        } else if constexpr (std::is_same_v<K, kind::CommandCompleted>) {
          out["command"] = k.command;
          out["exit_code"] = k.exit_code ? Json(*k.exit_code) : Json(nullptr);
          out["output"] = k.output;
        } else if constexpr (std::is_same_v<K, kind::ArtifactChanged>) {
          out["path"] = k.path;
          out["change"] = k.change;
        } else if constexpr (std::is_same_v<K, kind::AssistantClaim>) {
          out["text"] = k.text;
        } else if constexpr (std::is_same_v<K, kind::UsageUpdate>) {
          out["usage"] = *k.usage;
        } else {
          // The last branch stands for SessionEnded without naming it. A new kind lacking error
          // and result members would fail to compile here until it gets a branch of its own.
          out["error"] = k.error;
          out["result"] = optional_text(k.result);
        }
      },
      event.kind);
  return out;
}

nlohmann::ordered_json tally(std::span<const Event> events) {
  Json out = Json::object();
  for (const auto& event : events) {
    const std::string name(kind_name(event.kind));
    auto found = out.find(name);
    if (found != out.end() && found->is_number_unsigned()) {
      *found = found->get<std::uint64_t>() + 1;
    } else {
      // Stored as unsigned on purpose: a plain int 1 would fail the is_number_unsigned test on the
      // next match, and the count would restart at 1 each time. Two starts around one completion
      // give command_started 2, then command_completed 1.
      out[name] = std::uint64_t{1};
    }
  }
  return out;
}

std::optional<Format> detect(std::string_view text) {
  for (const auto line : platform::text::split_lines(text)) {
    auto value = platform::json::read_text(line);
    // Text that does not parse, such as a banner printed before the stream, is passed over; the
    // first line that parses settles the answer, even when that answer is none.
    if (!value) continue;
    // Must come before the type tests, since OpenCode lines also carry a type, such as "text" or
    // "tool_use", which would end the search below without a format.
    if (value->is_object() && value->contains("sessionID") && value->contains("timestamp")) return Format::OpenCode;
    const auto type = stream_text_at(*value, {"type"});
    if (!type) return std::nullopt;
    // Codex types are dotted, as in "thread.started", while the Claude types accepted below have
    // no dot.
    if (type->find('.') != std::string::npos) return Format::Codex;
    if (*type == "assistant" || *type == "system" || *type == "user" || *type == "result") return Format::Claude;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const nlohmann::ordered_json& value, std::string_view name) {
  return stream_text_at(value, {name});
}

std::vector<Kind> codex(const nlohmann::ordered_json& value) {
  std::vector<Kind> kinds;
  const auto type = stream_text_at(value, {"type"});
  if (!type) return kinds;
  const auto* item = platform::json::member_at(value, {"item"});
  const auto item_type = stream_text_at(value, {"item", "type"});
  // Returns a pointer into the parsed line, or null when the line has no item, which the text and
  // integer helpers accept.
  const auto item_member = [&](std::string_view name) {
    return item != nullptr ? platform::json::member_at(*item, {name}) : nullptr;
  };
  if (*type == "thread.started") {
    kinds.emplace_back(kind::SessionStarted{stream_text_at(value, {"thread_id"})});
  } else if (*type == "item.started") {
    if (item_type == "command_execution")
      kinds.emplace_back(kind::CommandStarted{stream_text_or_empty(item_member("command"))});
  } else if (*type == "item.completed") {
    if (item_type == "command_execution") {
      auto command = stream_text_or_empty(item_member("command"));
      // The command is copied into the event, not moved, because append_shell_writes still needs
      // it. The completion comes first and the files it wrote follow.
      kinds.emplace_back(
          kind::CommandCompleted{command, stream_integer(item_member("exit_code")),
                                 clip(stream_text_or_empty(item_member("aggregated_output")), output_chars)});
      append_shell_writes(kinds, command);
    } else if (item_type == "file_change") {
      const auto* changes = item_member("changes");
      if (changes != nullptr && changes->is_array()) {
        for (const auto& change : *changes) {
          // One event per listed change, in the line's order; a change without a kind counts as
          // "update".
          kinds.emplace_back(kind::ArtifactChanged{stream_text_or_empty(platform::json::member_at(change, {"path"})),
                                                   stream_text_at(change, {"kind"}).value_or("update")});
        }
      }
    } else if (item_type == "agent_message") {
      kinds.emplace_back(kind::AssistantClaim{clip(stream_text_or_empty(item_member("text")), claim_chars)});
    }
  } else if (*type == "turn.completed") {
    // Emitted even without usage, which is then null. A completed turn gives no session_ended in
    // this dialect; only a failed turn does.
    kinds.emplace_back(kind::UsageUpdate{stream_copy_or_null(platform::json::member_at(value, {"usage"}))});
  } else if (*type == "turn.failed") {
    kinds.emplace_back(kind::SessionEnded{true, stream_text_at(value, {"error", "message"})});
  }
  return kinds;
}

std::vector<Kind> claude(const nlohmann::ordered_json& value) {
  std::vector<Kind> kinds;
  const auto type = stream_text_at(value, {"type"});
  if (!type) return kinds;
  if (*type == "system") {
    // Other system subtypes yield nothing, so they cannot look like further session starts.
    if (stream_text_at(value, {"subtype"}) == "init")
      kinds.emplace_back(kind::SessionStarted{stream_text_at(value, {"session_id"})});
  } else if (*type == "assistant") {
    const auto* content = platform::json::member_at(value, {"message", "content"});
    if (content != nullptr && content->is_array()) {
      for (const auto& block : *content) claude_assistant_block(kinds, block);
    }
    const auto* usage = platform::json::member_at(value, {"message", "usage"});
    // Follows the events of the message's blocks. Unlike in the Codex reader, missing usage
    // produces no event at all.
    if (usage != nullptr && usage->is_object()) kinds.emplace_back(kind::UsageUpdate{*usage});
  } else if (*type == "user") {
    const auto* content = platform::json::member_at(value, {"message", "content"});
    if (content != nullptr && content->is_array()) {
      for (const auto& block : *content) {
        // The tool behind a result is not looked at, so the result of a Write also becomes a
        // command_completed.
        if (stream_text_at(block, {"type"}) != "tool_result") continue;
        const auto* is_error = platform::json::member_at(block, {"is_error"});
        std::optional<std::int64_t> exit;
        // There is no real exit code to read here, so the error flag becomes 1 or 0; without a
        // boolean flag the code stays unset, meaning unknown rather than success.
        if (is_error != nullptr && is_error->is_boolean()) exit = is_error->get<bool>() ? 1 : 0;
        kinds.emplace_back(kind::CommandCompleted{
            stream_text_or_empty(platform::json::member_at(block, {"tool_use_id"})), exit,
            clip(claude_result_text(platform::json::member_at(block, {"content"})), output_chars)});
      }
    }
  } else if (*type == "result") {
    const auto* is_error = platform::json::member_at(value, {"is_error"});
    std::optional<std::string> result;
    if (auto text = stream_text_at(value, {"result"})) result = clip(*text, claim_chars);
    // Only a boolean true counts as an error; a missing or oddly typed flag ends the session
    // without one.
    kinds.emplace_back(
        kind::SessionEnded{is_error != nullptr && is_error->is_boolean() && is_error->get<bool>(), std::move(result)});
  }
  return kinds;
}

std::vector<Kind> opencode(const nlohmann::ordered_json& value) {
  std::vector<Kind> kinds;
  const auto type = stream_text_at(value, {"type"});
  if (!type) return kinds;
  const auto* part = platform::json::member_at(value, {"part"});
  const auto part_member = [&](std::initializer_list<std::string_view> path) {
    return part != nullptr ? platform::json::member_at(*part, path) : nullptr;
  };
  if (*type == "text") {
    kinds.emplace_back(kind::AssistantClaim{clip(stream_text_or_empty(part_member({"text"})), claim_chars)});
  } else if (*type == "error") {
    std::optional<std::string> result;
    // The choice rests on whether the message exists, not on its type: a message that is not a
    // string leaves the result empty and does not fall back to the error's name.
    if (const auto* message = platform::json::member_at(value, {"error", "data", "message"})) {
      if (message->is_string()) result = clip(message->get<std::string>(), claim_chars);
    } else if (auto name = stream_text_at(value, {"error", "name"})) {
      result = clip(*name, claim_chars);
    }
    kinds.emplace_back(kind::SessionEnded{true, std::move(result)});
  } else if (*type == "step_finish") {
    // Gathers two separate members into one object, so both keys are present even when the line
    // lacks them, with null as the value.
    Json usage = Json::object();
    usage["tokens"] = stream_copy_or_null(part_member({"tokens"}));
    usage["cost"] = stream_copy_or_null(part_member({"cost"}));
    kinds.emplace_back(kind::UsageUpdate{std::move(usage)});
  } else if (*type == "tool_use") {
    const auto tool = stream_text_at(part != nullptr ? *part : Json(), {"tool"});
    const auto* state = part_member({"state"});
    // A named null value, so that st can refer to it for the rest of the branch without copying
    // the state; lookups below then go through one reference in both cases.
    const Json no_state;
    const Json& st = state != nullptr ? *state : no_state;
    const bool failed = stream_text_at(st, {"status"}) == "error";
    if (tool == "bash") {
      auto command = stream_text_or_empty(platform::json::member_at(st, {"input", "command"}));
      auto exit = stream_integer(platform::json::member_at(st, {"metadata", "exit"}));
      // A reported code wins, so a failed command with exit 127 keeps 127; the 1 only fills in
      // when the status says error and no integer code was given.
      if (!exit && failed) exit = 1;
      std::string output;
      if (auto text = stream_text_at(st, {"output"})) {
        output = std::move(*text);
      } else if (auto error = stream_text_at(st, {"error"})) {
        output = std::move(*error);
      }
      // One line covers the whole run of the tool, so start and completion are emitted together,
      // followed by the files written. Both events copy the command because the last call still
      // reads it.
      kinds.emplace_back(kind::CommandStarted{command});
      kinds.emplace_back(kind::CommandCompleted{command, exit, clip(output, output_chars)});
      append_shell_writes(kinds, command);
    } else if (!failed && tool == "write") {
      kinds.emplace_back(
          kind::ArtifactChanged{stream_text_or_empty(platform::json::member_at(st, {"input", "filePath"})), "write"});
    } else if (!failed && (tool == "edit" || tool == "multiedit")) {
      kinds.emplace_back(
          kind::ArtifactChanged{stream_text_or_empty(platform::json::member_at(st, {"input", "filePath"})), "update"});
    }
  }
  return kinds;
}

std::vector<Event> normalize_line(Format format, std::string_view text, std::uint64_t line, std::uint64_t& counter) {
  std::vector<Event> events;
  const auto value = platform::json::read_text(text);
  if (!value) return events;
  std::vector<Kind> kinds;
  switch (format) {
    case Format::Codex: kinds = codex(*value); break;
    case Format::Claude: kinds = claude(*value); break;
    case Format::OpenCode:
      // A zero counter means that nothing has been emitted yet. This event raises it, so the start
      // appears once per stream, even if the line yields nothing else or has no session id. The
      // caller must therefore keep one counter per stream, starting at 0.
      if (counter == 0) kinds.emplace_back(kind::SessionStarted{stream_text_at(*value, {"sessionID"})});
      for (auto& k : opencode(*value)) kinds.push_back(std::move(k));
      break;
  }
  events.reserve(kinds.size());
  // Raised before use, so numbering starts at 1: a first OpenCode line with a bash call that
  // writes no files gives session_started 1, command_started 2 and command_completed 3, and leaves
  // the counter at 3. All events of the line share its line number.
  for (auto& k : kinds) events.push_back(Event{++counter, line, std::nullopt, std::move(k)});
  return events;
}

}  // namespace quorb_delegate::stream

// The event kinds's copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<
    quorb_delegate::stream::kind::SessionStarted, quorb_delegate::stream::kind::CommandStarted,
    quorb_delegate::stream::kind::CommandCompleted, quorb_delegate::stream::kind::ArtifactChanged,
    quorb_delegate::stream::kind::AssistantClaim, quorb_delegate::stream::kind::UsageUpdate,
    quorb_delegate::stream::kind::SessionEnded>;
