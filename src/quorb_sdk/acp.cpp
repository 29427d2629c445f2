// The ACP tool mapping: pure functions over tool names and inputs.
#include "quorb_sdk/acp.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::acp {

using Json = nlohmann::ordered_json;

namespace {

// Names in these tables must be lower case, because `claude_tool` lower-cases the agent's name
// first: "ReadFile" matches "readfile", but an entry spelled "readFile" could never match.
constexpr std::array<std::string_view, 9> acp_bash_names = {"exec",
                                                            "bash",
                                                            "shell",
                                                            "execute",
                                                            "terminal",
                                                            "run_command",
                                                            "shell_command",
                                                            "run_shell_command",
                                                            "run_terminal_command"};
constexpr std::array<std::string_view, 5> acp_read_names = {"read", "view", "readfile", "read_file", "view_file"};
constexpr std::array<std::string_view, 9> acp_edit_names = {"edit",          "edit_file",      "multiedit",
                                                            "multi_edit",    "apply_diff",     "str_replace",
                                                            "notebook_edit", "search_replace", "str_replace_editor"};
constexpr std::array<std::string_view, 4> acp_write_names = {"write", "write_file", "create_file", "write_to_file"};
// The order is the precedence in `field`: with both "file_path" and "path" holding strings,
// "file_path" decides.
constexpr std::array<const char*, 6> acp_path_keys = {"file_path",   "filePath", "filepath",
                                                      "target_file", "path",     "notebook_path"};

template <std::size_t N>
bool acp_listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view listed : names) {
    if (listed == name) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> command_text(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const Json& element : value) {
    if (element.is_string()) words.push_back(element.get<std::string>());
  }
  if (words.empty()) return std::nullopt;
  // Equal sizes mean that no element was skipped, so the array can be read as an argument list,
  // where ["bash", "-c", "ls"] gives the script "ls". With a gap, as in ["ls", 5, "-l"], the
  // positions are unreliable and the remaining words are just quoted and joined.
  if (words.size() == value.size()) return floors::argv_text(words);
  return floors::quoted_words(words);
}

std::optional<std::string> field(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : acp_path_keys) {
    auto found = input.find(key);
    // A null or a number under an earlier key does not end the search.
    if (found == input.end() || !found->is_string()) continue;
    const std::string& path = found->get_ref<const std::string&>();
    // An empty string does end it: {"file_path": "", "path": "a"} gives none, not "a".
    if (path.empty()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

Json with(const Json& input, const std::optional<std::string>& path) {
  Json object = input.is_object() ? input : Json::object();
  if (path) {
    auto present = object.find("file_path");
    // A string already there wins, even an empty one; a null or a number is replaced. The key the
    // path came from stays in the object beside "file_path".
    if (present == object.end() || !present->is_string()) object["file_path"] = *path;
  }
  return object;
}

Mapped claude_tool(std::string_view name, const Json& input) {
  const std::string lower = platform::text::ascii_lower(name);
  if (acp_listed(acp_bash_names, lower)) {
    Json object = input.is_object() ? input : Json::object();
    // The `contains` test must come first, since `[]` on a const object requires the key to exist.
    // Without a usable command the null value gives none, and the input's own "command", if there
    // is one, stays as it was.
    if (auto command = command_text(input.is_object() && input.contains("command") ? input["command"] : Json())) {
      object["command"] = *command;
    }
    return {"Bash", std::move(object)};
  }
  if (acp_listed(acp_read_names, lower)) return {"Read", with(input, field(input))};
  if (acp_listed(acp_edit_names, lower)) return {"Edit", with(input, field(input))};
  if (acp_listed(acp_write_names, lower)) return {"Write", with(input, field(input))};
  // Returns the name in its original case, not the lower-cased copy used for matching.
  return {std::string(name), input};
}

}  // namespace quorb_sdk::acp
