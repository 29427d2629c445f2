/*
 * Defines the step record's JSON forms, the schema that asks a model for it, the readers that turn
 * text back into it, and the optional dump of exchanges to disk. A reply enters through
 * `parse_action`, which strips a code fence and reads one JSON value; `next_action_from_json` then
 * fills a `NextAction`, and each failure comes back as text in the `std::expected`.
 * `next_action_schema` is the single source for both the tool and the text format, so the two
 * can't drift apart. The only state held here is the atomic dump counter.
 */
#include "pellumbrix_loop/models.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace pellumbrix_loop::models {
namespace {

namespace record = platform::record;

// Indexed by the numeric value of `Ask`, in both directions: `to_string` turns an `Ask` into an
// entry, `read_ask` turns an entry's index into an `Ask`. The order and length must match the
// enum; "question" is entry 1 and `Ask::Question` is 1.
constexpr std::string_view kAskNames[] = {"none", "question", "approval"};

// The cast needs no range check of its own because the index comes from a search in `kAskNames`,
// which has one entry per enumerator.
record::Result<Ask> read_ask(const Json& v) {
  auto index = record::variant(v, kAskNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Ask>(*index);
}

Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Keys come out in the order they are set, since `Json` is an ordered object: type, then items for
// an array, then description.
Json schema_property(std::string_view type, std::string_view description) {
  Json property = Json::object();
  property["type"] = type;
  // An array gets an item type of string, which fits the record's three list fields; a list of
  // anything else would need another helper.
  if (type == "array") property["items"] = Json{{"type", "string"}};
  property["description"] = description;
  return property;
}

// Shared by the whole process and atomic, so threads dumping at the same moment get different
// numbers and thus different file names.
std::atomic<std::uint64_t> dump_counter{0};

}  // namespace

// The argument must be one of the three enumerators, as the table is indexed without a bounds
// check. The view points at a literal and stays valid for the program's life.
std::string_view to_string(Ask ask) { return kAskNames[static_cast<std::size_t>(ask)]; }

Json to_json(const NextAction& action) {
  Json out = Json::object();
  out["rationale"] = action.rationale;
  out["commands"] = string_list(action.commands);
  out["view"] = string_list(action.view);
  out["freeze_tests"] = action.freeze_tests;
  out["expand"] = string_list(action.expand);
  out["finished"] = action.finished;
  out["reply"] = action.reply;
  out["ask"] = to_string(action.ask);
  return out;
}

// The field list holds references into `action`, so the reader fills it in place, and a partly
// filled record is dropped on failure. Only rationale, commands and finished must be present; the
// others fall back to the struct's initial values, so a missing "ask" means `Ask::None`. Keep the
// list in declaration order, because a value may also be a positional array.
std::expected<NextAction, std::string> next_action_from_json(const Json& value) {
  NextAction action;
  auto read = record::read(
      value, {"NextAction"},
      {record::required("rationale", action.rationale), record::required("commands", action.commands),
       record::defaulted("view", action.view), record::defaulted("freeze_tests", action.freeze_tests),
       record::defaulted("expand", action.expand), record::required("finished", action.finished),
       record::defaulted("reply", action.reply), record::defaulted("ask", action.ask, read_ask)});
  if (!read) return std::unexpected(std::move(read.error()));
  return action;
}

std::expected<NextAction, std::string> next_action_from_text(std::string_view text) {
  platform::json::TextOptions options;
  // Repeated keys are kept in the value so that the record reader gets to see them.
  options.keep_duplicates = true;
  // Receives where the value ended in the text, which `at_end_of` uses below to complete the
  // record reader's message.
  std::size_t end = 0;
  auto value = platform::json::read_text(text, options, nullptr, &end);
  if (!value) return std::unexpected(std::move(value.error().message));
  auto action = next_action_from_json(*value);
  if (!action) {
    return std::unexpected(platform::json::at_end_of(std::move(action.error()), text, end));
  }
  return action;
}

Json next_action_schema() {
  Json properties = Json::object();
  properties["reply"] = schema_property(
      "string",
      "Your reply to the user, the only text they see. When finished is true: the answer to their message, or what "
      "you did and found, written to them directly in plain prose or Markdown. When ask is not none: your question, "
      "or the step you want approved and why. Never describe your process, the task, or being finished. Empty on "
      "every other step.");
  Json ask = Json::object();
  ask["type"] = "string";
  // "approval" is not offered to a model, although `read_ask` still accepts it, so the schema is
  // narrower than the reader.
  ask["enum"] = Json::array({"none", "question"});
  ask["description"] =
      "none on almost every step. question only when you cannot go on without an answer only the user has, such as a "
      "choice between approaches they must make. Every step is already approved, so never ask for permission or "
      "confirmation. Asking ends your turn with no commands; the reply holds the question, and the user's answer "
      "starts your next turn.";
  properties["ask"] = std::move(ask);
  properties["rationale"] = schema_property(
      "string", "Why these commands, in one or two sentences: a note for the loop that the user never sees.");
  properties["commands"] = schema_property(
      "array",
      "Bash scripts to run in order in the working directory, each written as is: never wrapped in sh -c or bash -c. "
      "Empty when finished.");
  properties["view"] = schema_property(
      "array",
      "Paths of files to show in full in the next step's Files section. The host reads them fresh after the commands "
      "run. A non-empty list replaces the files in view; an empty list keeps them. List every file you need to see or "
      "edit; don't cat them. At most 12.");
  properties["freeze_tests"] = schema_property(
      "boolean",
      "True once the acceptance tests are written, to freeze them after this step's commands run. They freeze once; "
      "later values are ignored.");
  properties["expand"] = schema_property(
      "array",
      "IDs of Knowledge base entries whose full bodies to show in the next step's Knowledge base section. A non-empty "
      "list replaces the bodies shown; an empty list keeps the current ones. At most 3 are shown.");
  properties["finished"] = schema_property(
      "boolean",
      "True only when the task is complete and nothing is left to run. With acceptance tests on, the host accepts it "
      "only when every frozen test passes.");
  Json required = Json::array();
  // Strict structured output wants each property listed as required, so all eight are, even those
  // `next_action_from_json` can default. Taking the keys from the object itself means a new
  // property is picked up without a second list. The loop has to run before `properties` is moved
  // into the schema.
  for (const auto& [key, unused] : properties.items()) {
    (void)unused;
    required.push_back(key);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  // Strict mode also demands that objects refuse unlisted keys.
  schema["additionalProperties"] = false;
  return schema;
}

// Name and parameters sit at the top level, as the Responses API expects, and not under a nested
// "function" object as in chat completions.
Json next_action_tool() {
  Json tool = Json::object();
  tool["type"] = "function";
  tool["name"] = "next_action";
  tool["description"] =
      "Give the next step: the commands to run and why, the files to keep in view, and whether the task is finished.";
  tool["parameters"] = next_action_schema();
  tool["strict"] = true;
  return tool;
}

Json next_action_format() {
  Json format = Json::object();
  format["type"] = "json_schema";
  format["name"] = "next_action";
  format["schema"] = next_action_schema();
  format["strict"] = true;
  return format;
}

std::expected<NextAction, std::string> parse_action(std::string_view reply) {
  const std::string_view trimmed = platform::text::trim_white_space(reply);
  // Taken before the fence is stripped, so an error shows the reply as the model wrote it. Both
  // views point into `reply`; `fmt::format` copies what the error keeps.
  const std::string_view excerpt = platform::text::first_chars(trimmed, 300);
  std::string_view body = trimmed;
  // For a reply of ```json, a line break, {"finished":true} and a closing ```, this drops 3
  // characters, then 4, then the last 3, and the trim removes the line breaks, leaving the bare
  // object. The closing fence is optional, and a reply of only ``` ends up empty and gets the "no
  // JSON value" error.
  if (body.starts_with("```")) {
    body.remove_prefix(3);
    if (body.starts_with("json")) body.remove_prefix(4);
    if (body.size() >= 3 && body.ends_with("```")) body.remove_suffix(3);
    body = platform::text::trim_white_space(body);
  }
  if (body.empty()) return std::unexpected(fmt::format("the reply holds no JSON value: {}", excerpt));
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  // Text after the first value is not an error here, so an object followed by a closing remark
  // still parses. `next_action_from_text` leaves this option alone and is stricter.
  options.rest = platform::json::Rest::Unread;
  std::size_t end = 0;
  auto value = platform::json::read_text(body, options, nullptr, &end);
  if (!value) {
    return std::unexpected(
        fmt::format("the reply doesn't match the requested shape: {}: {}", value.error().message, excerpt));
  }
  auto action = next_action_from_json(*value);
  if (!action) {
    return std::unexpected(fmt::format("the reply doesn't match the requested shape: {}: {}",
                                       platform::json::at_end_of(std::move(action.error()), body, end), excerpt));
  }
  return action;
}

// Serves the `action` field of `Generated`. The inner call picks the `NextAction` overload, an
// exact match, so this doesn't recurse.
Json to_json(const std::expected<NextAction, std::string>& parsed) {
  Json out = Json::object();
  if (parsed) {
    out["Ok"] = to_json(*parsed);
  } else {
    out["Err"] = parsed.error();
  }
  return out;
}

Json to_json(const Generated& generated) {
  Json out = Json::object();
  out["action"] = to_json(generated.action);
  out["model"] = generated.model;
  out["prompt_tokens"] = generated.prompt_tokens;
  out["completion_tokens"] = generated.completion_tokens;
  // Null and 0 mean different things: null is a cost that isn't known, 0 a call known to be free.
  // The same holds for the upper bound below.
  out["usd"] = generated.usd ? Json(*generated.usd) : Json(nullptr);
  out["known_usd"] = generated.known_usd;
  out["cost_unknown"] = generated.cost_unknown ? Json(*generated.cost_unknown) : Json(nullptr);
  out["usd_upper"] = generated.usd_upper ? Json(*generated.usd_upper) : Json(nullptr);
  out["cost_basis"] = codex_transport::price::to_string(generated.cost_basis);
  out["milliseconds"] = generated.milliseconds;
  return out;
}

// Applies the same test as `dump_request`; the two must stay in step, or callers would build
// values that are never written or skip dumps that are wanted.
bool dumps_enabled() {
  const char* folder = std::getenv("PELLUMBRIX_DUMP_REQUESTS");
  return folder != nullptr && *folder != '\0';
}

void dump_request(std::string_view label, const Json& request, Json reply) {
  const char* folder_text = std::getenv("PELLUMBRIX_DUMP_REQUESTS");
  if (folder_text == nullptr || *folder_text == '\0') return;
  // `fetch_add` returns the old value, so the first dump is number 1. With the label "codex" and
  // process 4242, the second dump is codex-4242-2.json. The process id keeps processes that run
  // side by side in one folder from overwriting each other. A number is used up even when the
  // write then fails.
  const std::uint64_t number = dump_counter.fetch_add(1) + 1;
  const std::filesystem::path folder(folder_text);
  const std::filesystem::path file = folder / fmt::format("{}-{}-{}.json", label,
                                                          static_cast<long long>(platform::process::own_id()), number);
  Json dump = Json::object();
  dump["provider"] = label;
  dump["request"] = request;
  dump["reply"] = std::move(reply);
  // The folder has to exist before the file is written; if that step fails the write is skipped,
  // and the one check below reports whichever error came first.
  auto written = platform::files::ensure_private_dir(folder);
  if (written) written = platform::files::write_json_record(file, dump);
  if (!written) {
    (void)platform::stream::write_line(stderr, fmt::format("pellumbrix: can't write {}: {}", file.string(),
                                                           platform::files::io_error_text(written.error())));
  }
}

}  // namespace pellumbrix_loop::models
