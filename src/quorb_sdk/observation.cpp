/*
 * Turns decoded stream messages into numbered observations, tolerating members that are absent or
 * of the wrong type. The readers pick fields out of the JSON through one lookup that never fails,
 * build a body for each item of interest, and pass it to the recorder. The recorder bounds the
 * body, advances its counter and stamps the scope and native session on the result. Numbering
 * therefore follows the order of those calls, and a skipped block uses up no number. The session
 * id has to be read before other messages if their observations are to carry it.
 */
#include "quorb_sdk/observation.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "platform/json_text.h"
#include "platform/text.h"

namespace quorb_sdk::observation {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t name_chars = 256;
constexpr std::size_t item_bytes = 256;
constexpr std::size_t plan_items = 64;
constexpr std::size_t plan_chars = 300;
constexpr std::size_t choice_count = 64;

// Cuts a text to the byte bound; tells whether it was longer.
bool bound_text(std::string& text) {
  // A text of exactly the bound is kept whole and not reported as cut, so the truncated flags mean
  // that bytes were really lost.
  if (text.size() <= rc::text_bound) return false;
  text = rc::bounded(text);
  return true;
}

std::string chars_cut(std::string_view text, std::size_t count) {
  return std::string(platform::text::first_chars(text, count));
}

// Bounds the body in place, by the kind it holds. The branches are chosen at compile time because
// the kinds have different fields; a kind without a branch passes through unchanged, so a new kind
// with long text needs a branch here.
void bound_body(rc::Body& body) {
  std::visit(
      [](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, rc::Body::Text>) {
          if (bound_text(value.text)) value.truncated = true;
        } else if constexpr (std::is_same_v<T, rc::Body::ToolStarted>) {
          value.name = chars_cut(value.name, name_chars);
          bound_text(value.input);
        } else if constexpr (std::is_same_v<T, rc::Body::ToolResult>) {
          if (bound_text(value.text)) value.truncated = true;
        } else if constexpr (std::is_same_v<T, rc::Body::Plan>) {
          // The list is shortened before its texts are cut, so no work goes into items that are
          // dropped.
          if (value.items.size() > plan_items) value.items.resize(plan_items);
          for (rc::PlanItem& item : value.items) item.text = chars_cut(item.text, plan_chars);
        } else if constexpr (std::is_same_v<T, rc::Body::Request>) {
          bound_text(value.text);
          if (value.choices.size() > choice_count) value.choices.resize(choice_count);
          for (std::string& choice : value.choices) choice = chars_cut(choice, plan_chars);
        } else if constexpr (std::is_same_v<T, rc::Body::Ended>) {
          if (value.message) bound_text(*value.message);
        }
      },
      body.value);
}

// Looks up a member without throwing: a non-object or an absent key gives a shared null value.
// Callers can therefore chain lookups and test just the final type. The result is a reference into
// the object, valid while that object lives and is not changed.
const Json& observed_member(const Json& object, const char* key) {
  // Static, so that the reference returned for an absent member outlives the call.
  static const Json missing;
  if (!object.is_object()) return missing;
  auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

bool non_empty_string(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Folds several spellings of a status into three states; an absent, non-string or unknown status
// counts as pending.
rc::PlanStatus plan_status(const Json& status) {
  if (!status.is_string()) return rc::PlanStatus::Pending;
  const std::string& text = status.get_ref<const std::string&>();
  if (text == "done" || text == "complete" || text == "completed") return rc::PlanStatus::Completed;
  if (text == "active" || text == "inProgress" || text == "in_progress") return rc::PlanStatus::InProgress;
  return rc::PlanStatus::Pending;
}

std::optional<rc::PlanItem> plan_item(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  // The presence of "content" decides, not its type: an element with a numeric "content" and a
  // good "step" yields no item. The key is checked first because indexing a const object needs an
  // existing key.
  const Json& text = element.contains("content") ? element["content"] : observed_member(element, "step");
  if (!text.is_string()) return std::nullopt;
  return rc::PlanItem{chars_cut(text.get_ref<const std::string&>(), plan_chars),
                      plan_status(observed_member(element, "status"))};
}

bool plan_tool(std::string_view name) {
  return name == "TodoWrite" || name == "todowrite" || name == "todo_write" || name == "update_plan";
}

// Reads a count held as either unsigned or signed integer. Negative numbers, fractions and
// non-numbers give no count rather than zero, so unknown stays distinct from none used.
std::optional<std::uint64_t> token_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

rc::Observation Recorder::next(std::optional<std::string> item, rc::Body body) {
  bound_body(body);
  // The limit is in bytes, unlike the character limits on names, and an item of exactly 256 bytes
  // is kept. A longer one is dropped, not cut, since two cut names could become equal.
  if (item && item->size() > item_bytes) {
    item.reset();
    // Read before the increment, so the gap holds the number of the observation before it: with
    // count at 7, the gap carries 7 and is itself recorded as 8.
    body = rc::Body{rc::Body::Gap{count}};
  }
  ++count;
  rc::Observation made;
  made.schema = std::string(rc::schema);
  made.scope = rc::Scope{host, task, turn, generation};
  made.seq = count;
  made.native_session = native_session;
  made.item = std::move(item);
  made.body = std::move(body);
  return made;
}

std::vector<rc::Observation> Claude::assistant(const Json& message) {
  ++messages;
  std::vector<rc::Observation> made;
  const Json& id_member = observed_member(message, "id");
  // The fallback uses the running message count, which also advances for messages that have an id:
  // a third message without one is named "message-3", and its second block, if thinking,
  // "message-3:1".
  const std::string id = id_member.is_string() ? id_member.get<std::string>() : fmt::format("message-{}", messages);
  const Json& content = observed_member(message, "content");
  // All text blocks are joined up front, since the reply is recorded as one snapshot at the place
  // of the first text block. For text "a", a tool call and text "b", the observation "ab" comes
  // before the tool call.
  std::string reply;
  if (content.is_array()) {
    for (const Json& block : content) {
      if (observed_member(block, "type") == "text" && observed_member(block, "text").is_string()) {
        reply += block["text"].get_ref<const std::string&>();
      }
    }
  }
  if (const Json& model = observed_member(message, "model"); model.is_string()) {
    made.push_back(next(std::nullopt, rc::Body{rc::Body::Session{model.get<std::string>(), std::nullopt}}));
  }
  if (!content.is_array()) return made;
  bool text_seen = false;
  // The index counts blocks of every type, so a thinking block's item name depends on its position
  // in the content.
  for (std::size_t index = 0; index < content.size(); ++index) {
    const Json& block = content[index];
    const Json& type = observed_member(block, "type");
    if (type == "thinking") {
      const Json& thinking = observed_member(block, "thinking");
      if (!non_empty_string(thinking)) continue;
      rc::Body::Text text{rc::Channel::Reasoning, rc::TextMode::Snapshot, thinking.get<std::string>(), true, false};
      made.push_back(next(fmt::format("{}:{}", id, index), rc::Body{std::move(text)}));
    } else if (type == "tool_use") {
      const Json& tool_id = observed_member(block, "id");
      // Without an id a later result could not be matched to this call, so the block is skipped,
      // including any plan in it.
      if (!non_empty_string(tool_id)) continue;
      const Json& name_member = observed_member(block, "name");
      const std::string name = chars_cut(name_member.is_string() ? name_member.get_ref<const std::string&>() : "Tool",
                                         name_chars);
      const Json& input = observed_member(block, "input");
      std::string input_text = platform::json::compact(input);
      made.push_back(next(tool_id.get<std::string>(), rc::Body{rc::Body::ToolStarted{name, std::move(input_text)}}));
      if (plan_tool(name)) {
        const Json& list = input.is_object() && input.contains("todos") ? input["todos"]
                                                                        : observed_member(input, "plan");
        if (list.is_array()) {
          rc::Body::Plan plan;
          // The limit applies to elements looked at, not items kept: of 70 elements with two
          // unreadable among the first 64, 62 items remain. An empty list still records an empty
          // plan.
          for (std::size_t at = 0; at < list.size() && at < plan_items; ++at) {
            if (auto item = plan_item(list[at])) plan.items.push_back(std::move(*item));
          }
          made.push_back(next(std::nullopt, rc::Body{std::move(plan)}));
        }
      }
    } else if (type == "text" && !text_seen) {
      // Set even when the joined reply is empty, as later text blocks have nothing to add.
      text_seen = true;
      if (reply.empty()) continue;
      rc::Body::Text text{rc::Channel::Text, rc::TextMode::Snapshot, reply, true, false};
      made.push_back(next(id + ":text", rc::Body{std::move(text)}));
    }
  }
  return made;
}

std::vector<rc::Observation> Claude::user(const Json& message) {
  std::vector<rc::Observation> made;
  const Json& content = observed_member(message, "content");
  if (!content.is_array()) return made;
  for (const Json& block : content) {
    if (observed_member(block, "type") != "tool_result") continue;
    const Json& tool_id = observed_member(block, "tool_use_id");
    if (!non_empty_string(tool_id)) continue;
    const Json& result = observed_member(block, "content");
    std::string text;
    if (result.is_string()) {
      text = result.get<std::string>();
    } else if (result.is_array()) {
      // Tracks whether a text part was seen, not whether text is non-empty, so parts "" and "a"
      // join to a line break and "a", while parts without text add no break.
      bool first = true;
      for (const Json& part : result) {
        const Json& part_text = observed_member(part, "text");
        if (!part_text.is_string()) continue;
        if (!first) text += '\n';
        first = false;
        text += part_text.get_ref<const std::string&>();
      }
    }
    const Json& error = observed_member(block, "is_error");
    // Content that is neither string nor array still records a result with empty text, so the call
    // is seen to end. An error flag counts only as a boolean true.
    rc::Body::ToolResult body{std::move(text), error.is_boolean() && error.get<bool>(), false};
    made.push_back(next(tool_id.get<std::string>(), rc::Body{std::move(body)}));
  }
  return made;
}

// Each count is read on its own, so one that is missing stays absent without affecting the others.
rc::Observation Claude::usage(const Json& usage) {
  rc::Usage counts;
  counts.input = token_count(observed_member(usage, "input_tokens"));
  counts.output = token_count(observed_member(usage, "output_tokens"));
  counts.cache_read = token_count(observed_member(usage, "cache_read_input_tokens"));
  counts.cache_write = token_count(observed_member(usage, "cache_creation_input_tokens"));
  return next(std::nullopt, rc::Body{rc::Body::Usage{counts}});
}

rc::Observation Claude::session(std::string_view id) {
  // Stored before the call to next, so that this observation already carries the new id.
  recorder.native_session = chars_cut(id, name_chars);
  return next(std::nullopt, rc::Body{rc::Body::Session{std::nullopt, std::nullopt}});
}

}  // namespace quorb_sdk::observation
