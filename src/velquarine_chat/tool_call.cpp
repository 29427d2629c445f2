// One short line and a call record for each tool call an agent made, read from the
// call's arguments alone.
#include <nlohmann/json.hpp>

#include <string>

#include <fmt/format.h>

#include "atif/document.h"
#include "platform/text.h"
#include "velquarine_chat/detail/lenient.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat::quorb_events {
namespace {

using detail::member;

constexpr std::size_t clip_chars = 120;
constexpr std::size_t tool_name_bytes = 40;

constexpr std::string_view directory_keys[] = {"target_directory", "directory", "dir_path"};
constexpr std::string_view command_keys[] = {"command", "cmd"};
constexpr std::string_view search_keys[] = {"pattern", "query", "regex"};
constexpr std::string_view address_keys[] = {"url"};
constexpr std::string_view file_keys[] = {"target_file", "file_path", "filePath", "path"};
constexpr std::string_view description_keys[] = {"description"};

// The value of a group of argument keys: the first key whose value is a string,
// trimmed; none when that value is blank or no key holds a string.
template <std::size_t N>
std::optional<std::string_view> argument_group(const Json& args, const std::string_view (&keys)[N]) {
  for (std::string_view key : keys) {
    if (auto value = detail::text(member(args, key))) {
      const std::string_view trimmed = platform::text::trim_white_space(*value);
      if (trimmed.empty()) return std::nullopt;
      return trimmed;
    }
  }
  return std::nullopt;
}

// Without control characters; more than 120 characters kept as the first 120 and "…".
std::string clip(std::string_view text) { return detail::clipped(text, clip_chars); }

std::string without_char(std::string_view text, char drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != drop) out += c;
  }
  return out;
}

// The kind of tool from the first extension member named "..._tool" whose "kind" is
// a string; empty when there is none.
std::string_view tool_kind(const Json& step_extra) {
  if (!step_extra.is_object()) return {};
  for (const auto& [key, value] : step_extra.get_ref<const Json::object_t&>()) {
    if (!key.ends_with("_tool")) continue;
    if (auto kind = detail::text(member(value, "kind"))) return *kind;
  }
  return {};
}

// A first line that can stand for the call: not empty, not the start of JSON.
bool usable_line(std::string_view line) { return !line.empty() && line[0] != '[' && line[0] != '{'; }

struct Described {
  std::string text;
  Verb verb = Verb::Other;
  std::string target;
};

std::optional<Described> described_by_arguments(const Json& args, std::string_view kind,
                                                const std::optional<std::string>& file) {
  if (auto d = argument_group(args, directory_keys)) {
    if (*d == "." || *d == "./") return Described{"Listed the project", Verb::List, "."};
    std::string where = shown(*d);
    return Described{fmt::format("Listed {}", where), Verb::List, where};
  }
  if (auto c = argument_group(args, command_keys)) {
    return Described{fmt::format("Ran {}", detail::first_line(*c)), Verb::Run, std::string(*c)};
  }
  if (auto q = argument_group(args, search_keys)) {
    return Described{fmt::format("Searched for {}", *q), Verb::Search, std::string(*q)};
  }
  if (auto u = argument_group(args, address_keys)) {
    return Described{fmt::format("Fetched {}", *u), Verb::Fetch, std::string(*u)};
  }
  if (file) {
    std::string_view word = "Read";
    Verb verb = Verb::Read;
    if (kind == "edit") {
      word = "Edited";
      verb = Verb::Edit;
    } else if (kind == "delete") {
      word = "Deleted";
      verb = Verb::Delete;
    } else if (kind == "move") {
      word = "Moved";
      verb = Verb::Move;
    }
    return Described{fmt::format("{} {}", word, *file), verb, *file};
  }
  return std::nullopt;
}

// The line of a call that no argument describes.
std::string fallback_line(const Json& call, const Json& args, const Json& step_extra) {
  std::optional<std::string_view> name = detail::text(member(call, "function_name"));
  if (name && (name->empty() || name->size() > tool_name_bytes || *name == "other")) name.reset();

  if (auto purpose = detail::text(member(step_extra, "purpose"))) {
    const std::string plain = without_char(detail::first_line(*purpose), '`');
    const std::string_view trimmed = platform::text::trim_white_space(plain);
    if (usable_line(trimmed)) return std::string(trimmed);
  }
  if (args.is_string()) {
    const std::string_view line =
        platform::text::trim_white_space(detail::first_line(args.get_ref<const Json::string_t&>()));
    if (usable_line(line)) return fmt::format("{} {}", name ? *name : std::string_view("tool"), line);
  }
  if (name) return fmt::format("Used {}", *name);
  return "Used a tool";
}

}  // namespace

std::string shown(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::string(path);
  // The last component as the file system names it: empty and "." components are
  // no components; a path ending in ".." or the root alone has no last name.
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::string(path);
  return platform::text::utf8_lossy(last);
}

bool is_decision_call(const Json& call) {
  auto schema = detail::text(detail::at_path(call, {"extra", "schema"}));
  return schema && *schema == atif::document::decision_schema;
}

ToolLine tool_call(const Json& call, const Json& step_extra) {
  const Json& args = detail::recorded_arguments(call);
  const std::string_view kind = tool_kind(step_extra);
  std::optional<std::string> file;
  if (auto f = argument_group(args, file_keys)) file = shown(*f);

  if (auto described = described_by_arguments(args, kind, file)) {
    ToolLine line;
    line.text = clip(described->text);
    line.call.verb = described->verb;
    if (described->verb == Verb::Run) {
      line.call.target = without_char(described->target, '\r');
      if (auto about = argument_group(args, description_keys)) line.call.about = clip(detail::first_line(*about));
    } else {
      line.call.target = clip(described->target);
    }
    return line;
  }

  ToolLine line;
  line.text = clip(fallback_line(call, args, step_extra));
  line.call.verb = Verb::Other;
  line.call.target = line.text;
  return line;
}

}  // namespace velquarine_chat::quorb_events
