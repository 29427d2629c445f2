// The shell command reader of `quorb_sdk::floors`, shared by every built-in guard.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors {
namespace {

constexpr std::string_view own_tool_prefix = "mcp__quorb__";

constexpr std::array<std::string_view, 6> posix_shells = {"sh", "bash", "dash", "zsh", "ksh", "fish"};
constexpr std::array<std::string_view, 9> wrapper_programs = {"env",  "npx",   "sudo",  "time",   "exec",
                                                              "bunx", "pnpx", "nohup", "command"};
constexpr std::array<std::string_view, 16> powershell_value_options = {
    "v",           "w",           "ex",           "ep",           "if",
    "of",          "wd",          "version",      "windowstyle",  "inputformat",
    "outputformat", "settingsfile", "psconsolefile", "executionpolicy", "workingdirectory",
    "configurationname"};
constexpr std::array<std::string_view, 6> unreadable_checked_tools = {"Run",     "Bash",       "shell",
                                                                     "Monitor", "local_shell", "exec_command"};

template <std::size_t N>
bool one_of_names(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::string_view name : names) {
    if (name == word) return true;
  }
  return false;
}

bool plain_quote_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '_';
}

bool assignment_word(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  for (char c : word.substr(0, equals)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// The cutter of `simple_commands`: the current word, whether it was quoted, the
// current command and the commands so far.
struct CommandCutter {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> command;
  std::string word;
  bool quoted = false;

  void end_word() {
    if (!word.empty() || quoted) command.push_back(std::move(word));
    word.clear();
    quoted = false;
  }
  void end_command() {
    end_word();
    if (!command.empty()) commands.push_back(std::move(command));
    command.clear();
  }
};

bool powershell_reading_text(std::string_view joined, PowerShellReading& reading) {
  const std::string_view trimmed = platform::text::trim_white_space(joined);
  if (trimmed.empty()) {
    reading = {PowerShellReading::Kind::Empty, {}};
  } else if (trimmed == "-") {
    reading = {PowerShellReading::Kind::Unreadable, {}};
  } else {
    reading = {PowerShellReading::Kind::Script, std::string(joined)};
  }
  return true;
}

}  // namespace

std::string_view own_tool_name(std::string_view tool) {
  if (tool.starts_with(own_tool_prefix)) tool.remove_prefix(own_tool_prefix.size());
  return tool;
}

std::optional<std::string> command_text(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find("command");
  if (found == input.end()) found = input.find("cmd");
  if (found == input.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (!found->is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& element : *found) {
    if (!element.is_string()) continue;
    if (!first) text += ' ';
    first = false;
    text += quote_word(element.get_ref<const std::string&>());
  }
  return text;
}

std::string quote_word(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && plain_quote_char(c);
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string join_continued_lines(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t backslashes = 0;  // the run of backslashes just copied
  for (char c : text) {
    if (c == '\n' && backslashes % 2 == 1) {
      joined.pop_back();
      backslashes = 0;
      continue;
    }
    joined += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return joined;
}

std::vector<std::vector<std::string>> simple_commands(std::string_view text) {
  CommandCutter cut;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      cut.end_word();
      ++i;
    } else if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      cut.end_command();
      ++i;
    } else if (c == '"') {
      cut.quoted = true;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') {
          // A backslash takes the next character; before a line break both go.
          if (i + 1 < text.size() && text[i + 1] != '\n') cut.word += text[i + 1];
          i += 2;
        } else {
          cut.word += text[i++];
        }
      }
      ++i;  // the closing quote, or past the end
    } else if (c == '\'') {
      cut.quoted = true;
      const std::size_t close = text.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      cut.word.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] != '\n') cut.word += text[i + 1];
      i += 2;
    } else {
      cut.word += c;
      ++i;
    }
  }
  cut.end_command();
  return std::move(cut.commands);
}

std::string program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name = platform::text::ascii_lower(word);
  if (name.size() > 4) {
    const std::string_view tail = std::string_view(name).substr(name.size() - 4);
    if (tail == ".exe" || tail == ".cmd" || tail == ".bat" || tail == ".com") name.resize(name.size() - 4);
  }
  return name;
}

std::optional<Program> argv(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (one_of_names(wrapper_programs, program_name(word))) continue;
    if ((word == "pnpm" || word == "yarn") && i + 1 < words.size() && (words[i + 1] == "dlx" || words[i + 1] == "exec")) {
      ++i;
      continue;
    }
    if (assignment_word(word)) continue;
    if (i > 0 && word.starts_with('-')) {
      const std::string previous = program_name(words[i - 1]);
      if (previous == "env" || previous == "sudo") continue;
    }
    return Program{program_name(word), std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end())};
  }
  return std::nullopt;
}

std::optional<std::string> wrapped_script(const std::vector<std::string>& words) {
  auto program = argv(words);
  if (!program) return std::nullopt;
  const std::vector<std::string>& args = program->arguments;
  if (!args.empty() && args[0] == "quorb-squeeze") {
    if (args.size() < 2) return std::nullopt;
    return args[1];
  }
  if (one_of_names(posix_shells, program->name)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.empty() || !arg.starts_with('-')) return std::nullopt;
      if (arg == "-" || arg.starts_with("--")) continue;
      if (arg.find('c', 1) != std::string::npos) {
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
      }
      if (arg.ends_with('o') || arg.ends_with('O')) ++i;
    }
    return std::nullopt;
  }
  if (program->name == "cmd") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string lowered = platform::text::ascii_lower(args[i]);
      if (lowered == "/c" || lowered == "/k" || lowered == "/r") {
        std::string script = join_words(args, i + 1);
        if (script.empty()) return std::nullopt;
        return script;
      }
    }
    return std::nullopt;
  }
  if (program->name == "pwsh" || program->name == "powershell") {
    PowerShellReading reading = powershell_script(program->name, args);
    if (reading.kind == PowerShellReading::Kind::Script) return std::move(reading.script);
  }
  return std::nullopt;
}

PowerShellReading powershell_script(std::string_view program, const std::vector<std::string>& arguments) {
  PowerShellReading reading;
  if (arguments.empty()) return reading;
  std::size_t i = 0;
  while (i < arguments.size()) {
    std::string option = platform::text::ascii_lower(arguments[i]);
    if (const std::size_t slash = option.find('/'); slash != std::string::npos) option[slash] = '-';
    const std::string_view name = std::string_view(option).substr(0, option.find(':'));
    if (name.empty() || !name.starts_with('-')) {
      if (program == "pwsh") return {PowerShellReading::Kind::Unreadable, {}};
      powershell_reading_text(join_words(arguments, i), reading);
      return reading;
    }
    if (name != "-") {
      const std::string_view command_option = "-command";
      const std::string_view encoded_option = "-encodedcommand";
      const std::string_view file_option = "-file";
      if (name.size() <= 8 && command_option.starts_with(name)) {
        powershell_reading_text(join_words(arguments, i + 1), reading);
        return reading;
      }
      if (name == "-ec" || (name.size() <= 15 && encoded_option.starts_with(name))) {
        return {PowerShellReading::Kind::Unreadable, {}};
      }
      if (name.starts_with("-f") && name.size() < 6 && file_option.starts_with(name)) {
        return {PowerShellReading::Kind::Unreadable, {}};
      }
    }
    const std::size_t dashes = std::min(name.find_first_not_of('-'), name.size());
    const std::string_view bare = name.substr(dashes);
    i += one_of_names(powershell_value_options, bare) ? 2 : 1;
  }
  powershell_reading_text("", reading);
  return reading;
}

std::vector<std::string> scripts(std::string_view text) {
  std::vector<std::string> list{std::string(text)};
  for (std::size_t taken = 0; taken < list.size() && list.size() < script_limit; ++taken) {
    for (const auto& words : simple_commands(list[taken])) {
      if (auto inner = wrapped_script(words)) list.push_back(std::move(*inner));
    }
  }
  return list;
}

bool unreadable(std::string_view text) {
  for (const std::string& script : scripts(text)) {
    for (const auto& words : simple_commands(script)) {
      auto program = argv(words);
      if (!program || (program->name != "pwsh" && program->name != "powershell")) continue;
      if (powershell_script(program->name, program->arguments).kind == PowerShellReading::Kind::Unreadable) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string_view> unreadable_refusal(std::string_view tool, const nlohmann::ordered_json& input) {
  if (!one_of_names(unreadable_checked_tools, own_tool_name(tool))) return std::nullopt;
  auto text = command_text(input);
  if (!text || !unreadable(*text)) return std::nullopt;
  return unreadable_refusal_text;
}

}  // namespace quorb_sdk::floors
