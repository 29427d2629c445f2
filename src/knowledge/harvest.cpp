/*
 * Reads run directories and trajectories as JSON and condenses them into a Record whose text a
 * model reads, along with the prompts and schema for that call. A run goes through record and
 * step_log, a trajectory through trace_text, and contrast_record joins the results of both. The
 * builders look members up with harvest_at, which gives null for anything absent, so a partly
 * filled document still yields a record. Lengths are cut with head and tail, which count
 * characters and leave a mark where text was dropped. The Record's two flags then choose the
 * system prompt and the heading, and read_reply turns the model's answer into proposals.
 */
#include "knowledge/harvest.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"

namespace knowledge::harvest {

namespace {

// The escapes are the UTF-8 bytes of one ellipsis, so the mark is three characters long but five
// bytes. head and tail add it on top of the characters they keep: a cut to 400 gives 403.
constexpr std::string_view harvest_mark = "[\xE2\x80\xA6]";

// ---- prompts ----

constexpr std::string_view harvest_rule_general =
    "- Make it general. Never name the task, its files, directories, datasets, or services. Never quote test code, "
    "test names, expected outputs, or any value specific to this task's data.";
constexpr std::string_view harvest_rule_cite =
    "- Cite a source for any definition: a textbook, a paper, a standard, or official documentation, by author, "
    "title, and section.";
// These five names must stay in step with the enum in schema() and with the shorter kind rule in
// the contrast prompt.
constexpr std::string_view harvest_rule_kind =
    "- kind is method (a standard definition and its variants), edge-case (an input that breaks common code), slip "
    "(a mistake agents make), environment (how a class of environment behaves), or tool (how to use a command or "
    "library correctly).";
// The 600 is only asked of the model: schema() sets no maximum length. The contrast prompt repeats
// the number in its own wording, so a change belongs in both places.
constexpr std::string_view harvest_rule_summary =
    "- summary is one or two sentences, under 600 characters: what the entry is about and when it applies. "
    "applies_when says what code or state it bears on.";
constexpr std::string_view harvest_rule_body =
    "- body is Markdown with a `## Details` section and a `## How to check` section that gives a property or a "
    "runnable snippet.";
constexpr std::string_view harvest_rule_updates =
    "- If an existing entry already teaches the same lesson, set updates to its id and write the improved version: "
    "its whole body with your change folded in, dropping nothing it already says; otherwise leave updates empty and "
    "give the entry a new id.";

std::string harvest_prompt_of(std::array<std::string_view, 9> lines) {
  std::string out(lines[0]);
  out += "\n\nRules for every entry:";
  for (std::size_t i = 1; i < 8; ++i) {
    out += "\n";
    out += lines[i];
  }
  out += "\n\n";
  out += lines[8];
  return out;
}

// Built once, on first use, and kept for the life of the program. That is what lets run_prompt()
// return a view of it; the other two prompts work the same way.
const std::string& harvest_run_prompt() {
  static const std::string text = harvest_prompt_of(
      {"You write entries for a knowledge base that coding agents search while they work. You read the record of one "
       "agent's run on one task and propose general entries that would help a future agent on a different task of "
       "the same kind: a mistake the agent made and how to notice it, what finally fixed the problem, or what would "
       "have saved steps.",
       harvest_rule_general, harvest_rule_cite,
       "- The id is `<topic>.<short-name>` in lowercase letters, digits, dots, and hyphens, such as "
       "`statistics.welch-t-test` or `slip.editing-the-wrong-copy`.",
       harvest_rule_kind, harvest_rule_summary, harvest_rule_body, harvest_rule_updates,
       "Propose at most three entries, and none when the run teaches nothing general. Fewer, sharper entries are "
       "better than many."});
  return text;
}

// Has its own rule on generality, with an added sentence about describing the method, in place of
// the shared one. A change to harvest_rule_general therefore doesn't reach this prompt.
const std::string& harvest_trace_prompt() {
  static const std::string text = harvest_prompt_of(
      {"You write entries for a knowledge base that coding agents search while they work. You read the trajectory of "
       "a strong agent that solved one task: its messages, the commands it ran, and what they printed. A weaker, "
       "cheaper agent will later face tasks of the same kind. Propose general entries that carry what the strong "
       "agent knew or did that the weaker one would likely miss: the domain method and its exact conventions, how a "
       "tool is really used and read, the checks that caught its mistakes, and the order of work that got it there.",
       "- Make it general. Never name the task, its files, directories, datasets, or services. Never quote test code, "
       "test names, expected outputs, or any value specific to this task's data. Describe the method so it applies "
       "to any task of the kind.",
       harvest_rule_cite,
       "- The id is `<topic>.<short-name>` in lowercase letters, digits, dots, and hyphens, such as "
       "`statistics.welch-t-test` or `tool.gsea-cli`.",
       harvest_rule_kind, harvest_rule_summary, harvest_rule_body, harvest_rule_updates,
       "Propose at most three entries, and none when the trajectory teaches nothing general. Fewer, sharper entries "
       "are better than many."});
  return text;
}

// Shares only the generality and citation rules with the run prompt. The id, kind, summary, body
// and updates rules are written out here, so edits to the shared constants for those must be
// repeated by hand.
const std::string& harvest_contrast_prompt() {
  static const std::string text = harvest_prompt_of(
      {"You write entries for a knowledge base that coding agents search while they work. You read two records of the "
       "same task: a cheap agent's run that failed, with the task verifier's last lines, and a strong agent's "
       "trajectory that passed. Find the decisions where they differ that explain the failure: a definition, "
       "convention, parameter, data preparation step, tool usage, or check the winner got right and the failed run "
       "got wrong or skipped. Propose general entries that would have led the cheap agent to the winner's choice on "
       "any task of the same kind. Be precise about the decisive detail; a broad description of the method is not "
       "enough.",
       harvest_rule_general, harvest_rule_cite,
       "- The id is `<topic>.<short-name>` in lowercase letters, digits, dots, and hyphens.",
       "- kind is method, edge-case, slip, environment, or tool.",
       "- summary is one or two sentences, under 600 characters. applies_when says what code or state it bears on.",
       "- body is Markdown with a `## Details` section and a `## How to check` section.",
       "- If an existing entry already teaches the lesson but misses the decisive detail, set updates to its id and "
       "write the improved version: its whole body with your change folded in, dropping nothing it already says; "
       "otherwise give the entry a new id.",
       "Propose at most three entries, and none when the difference teaches nothing general."});
  return text;
}

// ---- the reply reader ----

platform::record::Result<Proposal> harvest_read_proposal(const Json& value) {
  namespace rec = platform::record;
  // Filled in place: the field list below binds each member by reference, and p is returned only
  // when the whole read succeeded.
  Proposal p;
  // The nine names are the ones schema() lists as required, so a field added here must be added
  // there too. updates is required like the rest; a proposal that rewrites nothing carries it as
  // an empty string.
  auto done = rec::read(value, {"Proposal"},
                        {rec::required("id", p.id), rec::required("kind", p.kind), rec::required("title", p.title),
                         rec::required("summary", p.summary), rec::required("tags", p.tags),
                         rec::required("applies_when", p.applies_when), rec::required("body", p.body),
                         rec::required("cites", p.cites), rec::required("updates", p.updates)});
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// ---- evidence texts ----

const Json& harvest_at(const Json& value, std::string_view key) {
  // One shared null gives the function something to refer to when a member is absent. Lookups can
  // therefore be chained without checks: a missing level gives null, and looking inside null gives
  // null again. A found member is a reference into the document, which must outlive it.
  static const Json null_value;
  if (!value.is_object()) return null_value;
  const auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string harvest_json(const Json& value) { return platform::json::compact(value); }

// The view points into the JSON value's own string, so the value must outlive it. A number, null
// or other type reads as empty, the same as a missing member.
std::string_view harvest_string(const Json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A trailing slash leaves a path without a file name, so the loop steps up until there is one:
// `runs/a/` becomes `runs/a` and gives `a`. The root has no relative part, which ends the loop
// with an empty name.
std::string harvest_name_of(const std::filesystem::path& dir) {
  std::filesystem::path p = dir;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::string name = p.filename().native();
  // The name identifies the run in its record, and `..` names no particular directory. The empty
  // result is what record() reports as an error.
  if (name.empty() || name == "..") return {};
  return platform::text::utf8_lossy(name);
}

// The text in shown stands for the file in messages, so a caller decides how the path is spelled
// there, apart from how it is opened.
std::expected<std::string, std::string> harvest_read(const std::filesystem::path& path, std::size_t limit,
                                                     const std::string& shown) {
  auto bytes = platform::files::read_file(path, limit, platform::files::Links::follow, platform::files::Wipe::never);
  if (!bytes)
    return std::unexpected(fmt::format("can't read {}: {}", shown, platform::files::io_error_text(bytes.error())));
  // The explicit move is needed because the string sits inside the expected; without it a log of
  // up to 128 MiB would be copied.
  return std::move(*bytes);
}

// Keeps the given number of characters at each end, with the mark between. The callers use it only
// on text longer than both ends together, since on shorter text the two ends would overlap and
// repeat characters.
std::string harvest_fit(std::string_view text, std::size_t keep, std::string_view mark) {
  std::string out = head(text, keep);
  out += mark;
  out += tail(text, keep);
  return out;
}

// One step as text, in the order message, tool calls, results. Parts that are absent or blank add
// nothing, so a step without content gives an empty string.
std::string harvest_trace_chunk(const Json& step, std::string_view message) {
  std::string chunk;
  const std::string trimmed(platform::text::trim_white_space(message));
  if (!trimmed.empty()) {
    chunk += head(trimmed, 1200);
    chunk += "\n";
  }
  if (const Json& calls = harvest_at(step, "tool_calls"); calls.is_array()) {
    for (const Json& call : calls) {
      const Json& name = harvest_at(call, "function_name");
      const Json& arguments = harvest_at(call, "arguments");
      std::string argument;
      // The argument is the plain command if there is one, else the plain content, and only then
      // the whole arguments object as JSON. The first two avoid JSON escapes in shell lines and
      // file text.
      if (const Json& command = harvest_at(arguments, "command"); command.is_string()) {
        argument = command.get<std::string>();
      } else if (const Json& content = harvest_at(arguments, "content"); content.is_string()) {
        argument = content.get<std::string>();
      } else {
        argument = harvest_json(arguments);
      }
      // A call whose function name is missing or not a string is still shown, as `[tool]`.
      chunk += fmt::format("[{}] {}\n", name.is_string() ? name.get<std::string>() : std::string("tool"),
                           head(argument, 1500));
    }
  }
  if (const Json& results = harvest_at(harvest_at(step, "observation"), "results"); results.is_array()) {
    for (const Json& result : results) {
      // r owns its characters, so it doesn't depend on the temporary string from text_of, which is
      // gone after this statement.
      const std::string r(platform::text::trim_white_space(text_of(harvest_at(result, "content"))));
      // The two cuts work one after the other. A result of 5000 characters becomes its first 2000
      // plus the three-character mark, and the last 700 of those 2003 are kept: characters 1304 to
      // 2000 and the mark, behind a leading mark. A result of up to 700 characters passes whole.
      if (!r.empty()) chunk += fmt::format("\u2192 {}\n", tail(head(r, 2000), 700));
    }
  }
  return chunk;
}

}  // namespace

Json schema() {
  const Json text = {{"type", "string"}};
  const Json texts = {{"type", "array"}, {"items", text}};
  // Json is the ordered variant, so members come out in the order they are added here.
  Json properties = Json::object();
  properties["id"] = text;
  properties["kind"] = {{"type", "string"}, {"enum", {"method", "edge-case", "slip", "environment", "tool"}}};
  properties["title"] = text;
  properties["summary"] = text;
  properties["tags"] = texts;
  properties["applies_when"] = text;
  properties["body"] = text;
  properties["cites"] = texts;
  properties["updates"] = text;
  Json entry = Json::object();
  entry["type"] = "object";
  entry["additionalProperties"] = false;
  // Each property is listed as required, and additional ones are forbidden, which matches the
  // field list that harvest_read_proposal reads. The three lists have to change together.
  entry["required"] = {"id", "kind", "title", "summary", "tags", "applies_when", "body", "cites", "updates"};
  entry["properties"] = std::move(properties);
  Json entries = Json::object();
  entries["type"] = "array";
  entries["items"] = std::move(entry);
  Json out = Json::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  // Braces around a single string build a one-element array here, the form JSON Schema wants for
  // required; a bare string would be stored as a string.
  out["required"] = {"entries"};
  out["properties"] = Json::object();
  out["properties"]["entries"] = std::move(entries);
  return out;
}

std::string_view run_prompt() { return harvest_run_prompt(); }
std::string_view trace_prompt() { return harvest_trace_prompt(); }
std::string_view contrast_prompt() { return harvest_contrast_prompt(); }

std::expected<Proposals, std::string> read_reply(std::string_view text, ReplyText mode) {
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  options.refuse_bom = true;
  // Whole rejects a reply with anything but white space after the value, while First takes the
  // value and ignores the rest. With `{"entries":[]} done`, Whole fails and First gives an empty
  // list.
  options.rest = mode == ReplyText::Whole ? platform::json::Rest::WhiteSpace : platform::json::Rest::Unread;
  // Receives where the value ended in the text, which the error for a well-formed value of the
  // wrong shape needs further down.
  std::size_t end = 0;
  auto value = platform::json::read_text(text, options, nullptr, &end);
  if (!value) return std::unexpected(std::move(value.error().message));
  namespace rec = platform::record;
  Proposals out;
  auto done = rec::read(*value, {"Proposals"}, {rec::required("entries", out.entries, [](const Json& v) {
    return rec::list<Proposal>(v, harvest_read_proposal);
  })});
  // The JSON was valid but its members were not as expected, so the position comes from end and
  // not from the parser.
  if (!done) return std::unexpected(platform::json::at_end_of(std::move(done.error()), text, end));
  return out;
}

std::string head(std::string_view text, std::size_t n) {
  const std::string_view kept = platform::text::first_chars(text, n);
  // first_chars gives a prefix, so equal byte sizes mean nothing was cut. This avoids counting the
  // characters of the whole text.
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out += harvest_mark;
  return out;
}

std::string tail(std::string_view text, std::size_t n) {
  // There is no way to take the last characters directly, so the ones to skip are measured from
  // the front. For `abcdef` and n = 2 the count is 6, the first 4 characters take 4 bytes, and the
  // result is the mark and `ef`.
  const std::size_t count = platform::text::char_count(text);
  if (count <= n) return std::string(text);
  // The early return above guarantees count > n, so this unsigned subtraction can't wrap.
  const std::size_t skip = platform::text::first_chars(text, count - n).size();
  std::string out(harvest_mark);
  out += text.substr(skip);
  return out;
}

std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    // A flag and not a test for empty output, so that an empty first part still gets its line
    // feed: `["", "a"]` gives an empty line and then `a`.
    bool first = true;
    for (const Json& part : value) {
      if (!first) out += "\n";
      first = false;
      const Json& text = harvest_at(part, "text");
      // A part without a string `text` goes through this function again: a plain string is taken
      // as it is, a nested array is joined, and another object becomes JSON. `["a", {"text":"b"},
      // {"x":1}]` gives the lines `a`, `b` and `{"x":1}`.
      out += text.is_string() ? text.get<std::string>() : text_of(part);
    }
    return out;
  }
  return harvest_json(value);
}

std::string step_log(std::string_view events) {
  std::string log;
  std::string chunk;
  // Events gather in chunk until the next step starts, so the commands and tests that follow a
  // reply stay under its heading.
  const auto close = [&] {
    log += chunk;
    chunk.clear();
  };
  platform::json::TextOptions options;
  options.max_depth = 128;
  // Only these members are read; the large ones of other events (prompts) are
  // checked for syntax and never built.
  static constexpr std::string_view step_log_members[] = {"event", "step", "generated", "result", "results"};
  // The filter names top-level members; nested ones such as action or exit are read below without
  // being listed. A new top-level member must be added to the list before harvest_at can find it.
  options.only_members = step_log_members;
  std::size_t start = 0;
  // The test includes equality so that start can reach the end once: after a final line feed one
  // empty line is seen and skipped, then start passes the size and the loop ends. Empty input
  // takes the same path and gives an empty log.
  while (start <= events.size()) {
    std::size_t end = events.find('\n', start);
    if (end == std::string_view::npos) end = events.size();
    std::string_view line = events.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto value = platform::json::read_text(line, options);
    // A line that can't be parsed is left out and the rest of the log is still used, for example
    // when the last line was only partly written.
    if (!value) continue;
    const std::string_view event = harvest_string(harvest_at(*value, "event"));
    if (event == "generated") {
      close();
      const Json& step_value = harvest_at(*value, "step");
      // Step numbers must be unsigned integers; a missing, negative or fractional one shows as
      // step 0.
      const std::uint64_t step = step_value.is_number_unsigned() ? step_value.get<std::uint64_t>() : 0;
      const Json& ok = harvest_at(harvest_at(harvest_at(*value, "generated"), "action"), "Ok");
      // Null here covers each way the chain can break off: no generated member, no action, or an
      // action without `Ok`.
      if (ok.is_null()) {
        chunk += fmt::format("Step {}: the reply missed the format.\n", step);
      } else {
        chunk += fmt::format("Step {}: {}\n", step, head(harvest_string(harvest_at(ok, "rationale")), 600));
        // The type is tested first because get<bool>() throws on any other type.
        if (const Json& finished = harvest_at(ok, "finished"); finished.is_boolean() && finished.get<bool>()) {
          chunk += "(said the task is finished)\n";
        }
      }
    } else if (event == "ran") {
      const Json& result = harvest_at(*value, "result");
      // The command keeps its beginning and the output its end, where a command's last messages
      // are. A missing exit is printed as JSON and not dropped.
      chunk += fmt::format("$ {}\n\u2192 exit {}: {}\n", head(harvest_string(harvest_at(result, "command")), 500),
                           harvest_json(harvest_at(result, "exit")),
                           tail(platform::text::trim_white_space(harvest_string(harvest_at(result, "output"))), 400));
    } else if (event == "tested") {
      std::size_t tests = 0;
      std::size_t passes = 0;
      if (const Json& results = harvest_at(*value, "results"); results.is_array()) {
        for (const Json& result : results) {
          ++tests;
          const Json& exit = harvest_at(result, "exit");
          // Only an unsigned zero counts as a pass, but each result counts as a test. Exits of 0,
          // 1 and null give `1 of 3 pass`.
          if (exit.is_number_unsigned() && exit.get<std::uint64_t>() == 0) ++passes;
        }
      }
      chunk += fmt::format("acceptance tests: {} of {} pass\n", passes, tests);
    }
  }
  // The last step has no following one to close it, so without this call it would be lost.
  close();
  return log;
}

std::expected<Record, std::string> record(const std::filesystem::path& dir) {
  Record out;
  // The name is checked before a file is opened, so a directory without one fails with that
  // message whatever it contains.
  out.run = harvest_name_of(dir);
  if (out.run.empty()) return std::unexpected(std::string("the run directory has no name"));
  const std::string shown = dir.string();
  auto summary_text = harvest_read(dir / "summary.json", summary_limit, shown + "/summary.json");
  if (!summary_text) return std::unexpected(std::move(summary_text.error()));
  auto summary = platform::json::read_text(*summary_text);
  if (!summary) return std::unexpected(fmt::format("{}/summary.json: {}", shown, summary.error().message));
  auto events = harvest_read(dir / "events.jsonl", log_limit, shown + "/events.jsonl");
  if (!events) return std::unexpected(std::move(events.error()));
  out.task = std::string(harvest_string(harvest_at(*summary, "task")));
  std::string log = step_log(*events);

  const Json& reward = harvest_at(*summary, "reward");
  const Json& outcome = harvest_at(*summary, "outcome");
  std::vector<std::string> shown_ids;
  if (const Json& knowledge = harvest_at(outcome, "knowledge"); knowledge.is_array()) {
    for (const Json& element : knowledge) {
      // Elements without a string id are passed over, so the list in the outcome can be shorter
      // than the knowledge array.
      if (const Json& id = harvest_at(element, "id"); id.is_string()) shown_ids.push_back(id.get<std::string>());
    }
  }
  // A reward of 1.0 or more counts as passed. 0.5, or a missing reward, doesn't, and the type test
  // keeps get<double>() from throwing on null.
  const bool passed = reward.is_number() && reward.get<double>() >= 1.0;
  const std::string outcome_section = fmt::format(
      "Outcome: reward {} ({}), {} steps, ended by {}.\nKnowledge entries shown: {}.\n", harvest_json(reward),
      passed ? "the task's tests passed" : "the task's tests did not all pass",
      harvest_json(harvest_at(outcome, "steps")), harvest_json(harvest_at(outcome, "ending")),
      shown_ids.empty() ? std::string("none") : fmt::format("{}", fmt::join(shown_ids, ", ")));
  const std::string verifier_section = fmt::format("\nThe task's verifier, last lines:\n{}\n",
                                                   tail(harvest_string(harvest_at(*summary, "verifier_output")), 1500));
  // Sizes in bytes are taken off a budget counted in characters. A character takes at least one
  // byte, so non-ASCII text in these sections makes the log shorter, never longer than planned.
  const std::size_t used = outcome_section.size() + verifier_section.size();
  // The comparison keeps the unsigned subtraction from wrapping to a huge budget when the fixed
  // sections alone exceed it.
  const std::size_t budget = used > 60'000 ? 0 : 60'000 - used;
  if (platform::text::char_count(log) > budget) {
    // The end gets the larger share. With 2,000 bytes used the budget is 58,000, and a log of
    // 80,000 characters keeps its first 23,200 and its last 34,800. The marks and the note come on
    // top of that.
    log = head(log, 2 * budget / 5) + "\n[\u2026 later steps omitted \u2026]\n" + tail(log, 3 * budget / 5);
  }
  // Only the log is cut to the budget, so the outcome at the top and the verifier's lines at the
  // bottom are kept as built above.
  out.text = outcome_section + "\n" + log + verifier_section;
  return out;
}

std::expected<Record, std::string> trace_record(const std::filesystem::path& path, std::string_view task) {
  const std::string shown = path.string();
  auto text = harvest_read(path, log_limit, shown);
  if (!text) return std::unexpected(std::move(text.error()));
  return trace_text(*text, shown, task);
}

std::expected<Record, std::string> trace_text(std::string_view text, std::string_view shown, std::string_view task) {
  auto document = platform::json::read_text(text);
  if (!document) return std::unexpected(fmt::format("{}: {}", shown, document.error().message));
  const Json& steps = harvest_at(*document, "steps");
  if (!steps.is_array()) return std::unexpected(fmt::format("{} has no steps; is it an ATIF trajectory?", shown));
  const Json& model = harvest_at(harvest_at(*document, "agent"), "model_name");
  const std::string agent = model.is_string() ? model.get<std::string>() : std::string("an agent");
  std::string statement;
  std::string body;
  for (const Json& step : steps) {
    const std::string message = text_of(harvest_at(step, "message"));
    // User messages don't go into the body. The first one that isn't empty becomes the task
    // statement in the header, and later ones are left out.
    if (harvest_string(harvest_at(step, "source")) == "user") {
      if (statement.empty()) statement = head(message, 6000);
      continue;
    }
    body += harvest_trace_chunk(step, message);
  }
  // The number of steps is that of the whole array, user messages included, so it can be larger
  // than the number of steps described below it.
  const std::string header = fmt::format(
      "A winning trajectory by {}, {} steps. The task it solved:\n\n{}\n\n# What it did\n\n", agent, steps.size(),
      statement);
  const std::size_t budget = header.size() > 60'000 ? 0 : 60'000 - header.size();
  if (platform::text::char_count(body) > budget) {
    // Both ends get the same share. A header of 4,000 bytes leaves 56,000, so a longer body keeps
    // 28,000 characters from each end.
    body = harvest_fit(body, budget / 2, "\n[\u2026 middle steps omitted \u2026]\n");
  }
  Record out;
  // A trajectory comes from a file and not from a run directory, so the task stands in as the
  // run's name.
  out.run = std::string(task);
  out.task = std::string(task);
  out.text = header + body;
  out.trajectory = true;
  return out;
}

std::expected<Record, std::string> contrast_record(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                   std::string_view task) {
  auto run = record(dir);
  if (!run) return std::unexpected(std::move(run.error()));
  auto trace = trace_record(path, task);
  if (!trace) return std::unexpected(std::move(trace.error()));
  // The texts were already bounded on their own; this halves the room so that the pair is about as
  // long as a single record. A text of 50,000 characters keeps its first and last 15,000.
  const auto fit = [](const std::string& text) {
    if (platform::text::char_count(text) <= 30'000) return text;
    return harvest_fit(text, 15'000, "\n[\u2026]\n");
  };
  Record out;
  out.run = std::move(run->run);
  // The task comes from the caller, also when the run's own summary names one.
  out.task = std::string(task);
  out.text = fmt::format("## The failed run\n\n{}\n\n## The winning trajectory\n\n{}", fit(run->text),
                         fit(trace->text));
  // trajectory stays false although a trajectory is part of the text, because a record carries at
  // most one flag.
  out.contrast = true;
  return out;
}

std::string_view system_prompt(const Record& record) {
  if (record.contrast) return contrast_prompt();
  if (record.trajectory) return trace_prompt();
  return run_prompt();
}

std::string prompt(const Record& record, const std::vector<xp_ledger::entry::Entry>& entries) {
  std::string list;
  for (const auto& entry : entries) {
    // The separator goes before each entry but the first, so the list has no trailing line feed.
    // Without entries the heading stays, with nothing under it.
    if (!list.empty()) list += "\n";
    list += fmt::format("- {} ({}): {}", entry.id, xp_ledger::entry::to_string(entry.kind), entry.title);
  }
  // Follows the same order of flags as system_prompt, so that the heading fits what the system
  // prompt says the model will read.
  const std::string_view word = record.contrast ? "two records" : record.trajectory ? "trajectory" : "run";
  return fmt::format("# Existing entries\n\n{}\n\n# The {}\n\n{}", list, word, record.text);
}

}  // namespace knowledge::harvest
