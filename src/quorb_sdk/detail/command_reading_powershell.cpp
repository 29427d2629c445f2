// The command reading's PowerShell readers and runners, the handlers of their
// rows (quorb_sdk/detail/programs.h): what Invoke-Expression, Start-Process and
// the commands given script blocks (Start-Job, ForEach-Object, Invoke-Command)
// run, and the files .NET's readers and Get-Content fed by Get-Item read. Each
// hands on a PowerShell script that says the same in the words the floors judge
// ("Get-Content '.env'", "gh pr merge 3"), shown as the command that holds it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {
namespace {

// A script the command hands on to run inside itself: as PowerShell, or as a
// program and its arguments.
void hand_on_inside(std::string script, bool powershell, Handed& handed) {
  if (powershell) handed.powershell.push_back(handed.scripts.size());
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(std::move(script));
}

// The text of the script at `from` in `text` up to the end of its expression: a
// "(...)" or "{...}" group to its closing bracket (nested groups and quotes
// inside are passed over), or what is left of the text where it is not closed.
std::string_view group_text(std::string_view text, std::size_t from, char open, char close) {
  int depth = 0;
  char quote = 0;
  for (std::size_t k = from; k < text.size(); ++k) {
    const char c = text[k];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return text.substr(from + 1, k - from - 1);
    }
  }
  return from < text.size() ? text.substr(from + 1) : std::string_view();
}

// Where the command's own text begins in the script's text, when it lies there.
std::optional<std::size_t> command_offset(const ReadScript& script, const ScriptCommand& command) {
  const std::string_view text = script.text();
  const std::string_view own = script.command_of(command).text;
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(own.data());
  if (at < base || at + own.size() > base + text.size()) return std::nullopt;
  return static_cast<std::size_t>(at - base);
}

// The elements of a PowerShell array as written ("'pr','merge','3'", "@('a',
// 'b')"), each without its quotes; a word that is no array is its one element.
std::vector<std::string> array_elements(std::string_view raw) {
  if (raw.starts_with("@(") && raw.ends_with(')')) raw = raw.substr(2, raw.size() - 3);
  std::vector<std::string> elements;
  std::string element;
  char quote = 0;
  for (char c : raw) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        element += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      elements.push_back(std::move(element));
      element.clear();
    } else {
      element += c;
    }
  }
  elements.push_back(std::move(element));
  return elements;
}

// The script blocks a command is given ("{ gh pr merge $_ }"), each to its
// closing brace or to the end of the command's text where the shell reader cut
// it before (a ";" or "|" inside the block); a hash table ("@{...}") or a
// variable's braces ("${x}") are no block.
std::vector<std::string_view> script_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  char quote = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '{' && (k == 0 || (text[k - 1] != '$' && text[k - 1] != '@'))) {
      const std::string_view block = group_text(text, k, '{', '}');
      blocks.push_back(block);
      k += block.size() + 1;
    }
  }
  return blocks;
}

}  // namespace

std::optional<JoinedParameter> joined_parameter(std::string_view word) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (word.size() < 3 || word[0] != '-' || !letter(word[1])) return std::nullopt;
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = word.substr(1, colon - 1);
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; })) {
    return std::nullopt;
  }
  return JoinedParameter{word.substr(0, colon), word.substr(colon + 1)};
}

bool switch_value(std::string_view value) {
  return platform::text::ascii_iequals(value, "$true") || platform::text::ascii_iequals(value, "$false");
}

void powershell_block_scripts(const Handing& at, Handed& handed) {
  for (std::string_view block : script_blocks(at.script.command_of(at.command).text)) {
    if (!platform::text::trim_white_space(block).empty()) hand_on_inside(std::string(block), true, handed);
  }
  // A script file it runs ("Start-Job -FilePath x.ps1"), read as PowerShell.
  for (std::size_t k = 0; k + 1 < at.args.size(); ++k) {
    if (!powershell_parameter(at.command.program->row, at.args[k], "filepath")) continue;
    if (certain(at.command.words[at.program + 2 + k])) {
      handed.powershell_files.push_back(handed.files.size());
      handed.files.emplace_back(at.args[k + 1]);
    } else {
      handed.unread.push_back(Unread::word(at.command.words[at.program + 2 + k].shown(), Unread::Why::ScriptName));
    }
  }
}

void invoke_expression_scripts(const Handing& at, Handed& handed) {
  std::span<const Expanded> words = std::span<const Expanded>(at.command.words).subspan(at.program + 1);
  if (!words.empty() && powershell_parameter(at.command.program->row, at.args[0], "command")) words = words.subspan(1);
  // A command it is given whole from a variable or another command's output is
  // code the reader cannot read.
  if (!words.empty() && !words[0].literal && words[0].mask.starts_with('x')) {
    handed.unread.push_back(
        Unread::word(words[0].shown(), Unread::Why::CodeText, std::string(at.command.program->name)));
    return;
  }
  std::string script;
  for (const Expanded& word : words) {
    if (!script.empty()) script += ' ';
    script += word.text;
  }
  if (!script.empty()) {
    hand_on_inside(std::move(script), true, handed);
    return;
  }
  // "iex (Get-Content cmds.txt -Raw)": the text a command gives it while it runs.
  const Command& own = at.script.command_of(at.command);
  if (const auto offset = command_offset(at.script, at.command)) {
    const std::string_view text = at.script.text();
    std::size_t k = *offset + own.text.size();
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k < text.size() && text[k] == '(') {
      handed.unread.push_back(Unread::word(std::string(platform::text::trim_white_space(group_text(text, k, '(', ')'))),
                                           Unread::Why::CodeText, std::string(at.command.program->name)));
      return;
    }
  }
  // "'gh pr merge 3' | iex": the text its input gives it.
  if (!own.input) return;
  const Command& producer = at.script.reading.commands()[*own.input];
  const ScriptCommand* read = script_command_at(at.script, *own.input);
  const bool literal = std::all_of(producer.words.begin(), producer.words.end(),
                                   [](const Word& w) { return w.literal(); });
  if (read != nullptr && !read->program && literal && !producer.words.empty()) {
    for (const Word& word : producer.words) {
      if (!script.empty()) script += ' ';
      script += word.text;
    }
    hand_on_inside(std::move(script), true, handed);
    return;
  }
  handed.unread.push_back(Unread{std::string(platform::text::trim_white_space(own.text)),
                                 Unread::Why::Input,
                                 std::string(at.command.program->name),
                                 {}});
}

void start_process_scripts(const Handing& at, Handed& handed) {
  const std::span<const Expanded> words = std::span<const Expanded>(at.command.words).subspan(at.program + 1);
  constexpr std::array<std::string_view, 8> valued = {"workingdirectory",      "verb",
                                                      "windowstyle",           "credential",
                                                      "redirectstandardinput", "redirectstandardoutput",
                                                      "redirectstandarderror", "environment"};
  // The program ("-FilePath", or the first word that is no parameter) and its
  // arguments ("-ArgumentList", or the words after it, as cmd's "start" takes
  // them).
  const Expanded* program = nullptr;
  std::vector<const Expanded*> arguments;
  const ProgramRow* row = at.command.program->row;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view arg = at.args[k];
    const bool has_value = k + 1 < words.size();
    const std::optional<std::string> bound = words[k].literal ? bound_parameter(row, arg) : std::nullopt;
    if (bound == "filepath") {
      if (has_value) program = &words[++k];
    } else if (bound == "argumentlist") {
      if (has_value) arguments.push_back(&words[++k]);
    } else if (arg.starts_with('-') && words[k].literal) {
      if (bound && named_in(valued, *bound)) ++k;
    } else if (program == nullptr) {
      program = &words[k];
    } else {
      arguments.push_back(&words[k]);
    }
  }
  if (program == nullptr) return;
  std::string script = script_word(*program);
  for (const Expanded* argument : arguments) {
    script += ' ';
    if (!argument->literal) {
      script += argument->shown();
      continue;
    }
    for (const std::string& element : array_elements(argument->raw)) script += element + ' ';
  }
  hand_on_inside(std::move(script), false, handed);
}

namespace {

// The first argument of a .NET call the command's word begins, written after
// it ("[IO.File]::ReadAllText('.env')", "New-Object IO.StreamReader('.env')"),
// as written; none where no "(" follows the word.
std::optional<std::string_view> first_call_argument(const Handing& at) {
  const std::optional<std::size_t> at_offset = command_offset(at.script, at.command);
  if (!at_offset) return std::nullopt;
  const std::string_view text = at.script.text();
  std::size_t k = *at_offset + at.script.command_of(at.command).text.size();
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  if (k >= text.size() || text[k] != '(') return std::nullopt;
  const std::string_view inside = group_text(text, k, '(', ')');
  std::string_view first = inside;
  int depth = 0;
  char quote = 0;
  for (std::size_t n = 0; n < inside.size(); ++n) {
    const char c = inside[n];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      first = inside.substr(0, n);
      break;
    }
  }
  first = platform::text::trim_white_space(first);
  if (first.empty()) return std::nullopt;
  return first;
}

// The text of a PowerShell string written out ('...', or "..." that expands
// nothing); none for any other expression.
std::optional<std::string> literal_string(std::string_view written) {
  if (written.size() < 2 || (written.front() != '\'' && written.front() != '"') || written.back() != written.front()) {
    return std::nullopt;
  }
  const std::string_view inner = written.substr(1, written.size() - 2);
  if (inner.find(written.front()) != std::string_view::npos) return std::nullopt;
  if (written.front() == '"' && inner.find_first_of("$`") != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

}  // namespace

void dotnet_read_scripts(const Handing& at, Handed& handed) {
  // The path is the call's first argument: "[IO.File]::ReadAllText('.env')".
  if (const auto path = first_call_argument(at)) hand_on_inside("Get-Content " + std::string(*path), true, handed);
}

void scriptblock_scripts(const Handing& at, Handed& handed) {
  // "[scriptblock]::Create('gh pr merge 3')": a block of that text, which runs
  // wherever it is called; text the reader cannot see is code it cannot read.
  const auto code = first_call_argument(at);
  if (!code) return;
  if (auto text = literal_string(*code)) {
    hand_on_inside(std::move(*text), true, handed);
    return;
  }
  handed.unread.push_back(
      Unread::word(std::string(*code), Unread::Why::CodeText, std::string(at.command.program->name)));
}

void new_object_scripts(const Handing& at, Handed& handed) {
  // "New-Object System.IO.StreamReader('.env')" (or "-ArgumentList PATH", or the
  // path after the type) makes what "[System.IO.StreamReader]::new('.env')"
  // does: where that is a row that reads the file it is given, so does this.
  std::optional<std::size_t> type;
  std::optional<std::size_t> arguments;
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    if (powershell_parameter(at.command.program->row, at.args[k], "typename") && k + 1 < at.args.size()) {
      type = ++k;
    } else if (powershell_parameter(at.command.program->row, at.args[k], "argumentlist") && k + 1 < at.args.size()) {
      arguments = ++k;
    } else if (!at.args[k].starts_with('-')) {
      if (!type) {
        type = k;
      } else if (!arguments) {
        arguments = k;
      }
    }
  }
  if (!type) return;
  const ProgramRow* made = program_row("[" + platform::text::ascii_lower(at.args[*type]) + "]::new");
  if (made == nullptr || made->scripts != dotnet_read_scripts) return;
  if (*type + 1 == at.args.size() || arguments) {
    if (const auto path = first_call_argument(at)) {
      hand_on_inside("Get-Content " + std::string(*path), true, handed);
      return;
    }
  }
  if (arguments)
    hand_on_inside("Get-Content " + script_word(at.command.words[at.program + 1 + *arguments]), true, handed);
}

void powershell_item_scripts(const Handing& at, Handed& handed) {
  // Get-Content and Select-String given no path read the items their input
  // gives them ("Get-Item .env | Get-Content", "gci -Recurse | Select-String
  // KEY"); Select-String's first word of its own is its pattern.
  constexpr std::array<std::string_view, 11> valued = {"totalcount", "tail",    "encoding", "delimiter",
                                                       "readcount",  "stream",  "pattern",  "context",
                                                       "include",    "exclude", "culture"};
  const bool search = at.command.program->row->searches;
  bool pattern = false;
  // What Select-String shows of the files below, as rg's options: its
  // patterns (a list of them split at its commas), without letter case unless
  // told, as plain text with -SimpleMatch; every line with -NotMatch or a
  // pattern the reader cannot know, and those around with -Context.
  std::string patterns;
  std::string shows = " -i";
  bool every_line = !search;
  auto add_pattern = [&](std::size_t k) {
    if (!certain(at.command.words[at.program + 1 + k])) {
      every_line = true;
      return;
    }
    const std::string_view text = at.args[k];
    patterns += " -e " + quote_word(text);
    for (std::size_t from = 0; text.find(',') != std::string_view::npos && from <= text.size();) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      patterns += " -e " + quote_word(text.substr(from, comma - from));
      from = comma + 1;
    }
  };
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    const std::string_view arg = at.args[k];
    const std::optional<std::string> bound = bound_parameter(at.command.program->row, arg);
    if (bound == "path" || bound == "literalpath") return;
    if (!arg.starts_with('-')) {
      if (!search || pattern) return;
      pattern = true;
      add_pattern(k);
      continue;
    }
    if (bound == "casesensitive") shows.clear();
    if (bound == "simplematch") shows += " -F";
    if (bound == "notmatch") every_line = true;
    if (bound == "context") shows += " -C 1";
    pattern = pattern || bound == "pattern";
    if (bound && named_in(valued, *bound) && arg.find(':') == std::string_view::npos) {
      if (bound == "pattern" && k + 1 < at.args.size()) add_pattern(k + 1);
      ++k;
    }
  }
  const ScriptCommand* producer = piped_finder(at.script, at.script.command_of(at.command));
  if (producer == nullptr) return;
  hand_on_inside("Get-Content " + piped_item_words(*producer), false, handed);
  // What a listing gives from the folders below those it lists.
  const std::string shown = every_line || patterns.empty() ? std::string(" -e ''") : shows + patterns;
  if (auto below = recursive_listing_search(*producer, shown)) hand_on_inside(std::move(*below), false, handed);
}

void powershell_moved_item_scripts(const Handing& at, Handed& handed) {
  // Rename-Item and Move-Item: the script blocks they are given ("-NewName {
  // $_.Name -replace ... }") run for each item, and the items their input gives
  // them where no path is named ("Get-ChildItem -Filter *.md | Rename-Item
  // ...") are what they take the names of.
  powershell_block_scripts(at, handed);
  const ProgramRow* row = at.command.program->row;
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    const std::string_view arg = at.args[k];
    if (arg == "{") return;  // a block first is no path, but the reader does not follow what it binds to
    if (!arg.starts_with('-')) return;
    if (powershell_parameter(row, arg, "path") || powershell_parameter(row, arg, "literalpath")) return;
    if (arg.find(':') == std::string_view::npos &&
        std::any_of(row->valued.begin(), row->valued.end(), [&](const ValueOption& option) {
          return powershell_parameter(row, arg, platform::text::ascii_lower(option.name.substr(1)));
        })) {
      ++k;
      // A block given as the value runs as code, to its closing bracket.
      if (k < at.args.size() && at.args[k] == "{") {
        for (int depth = 1; depth > 0 && ++k < at.args.size();) {
          if (at.args[k] == "{") ++depth;
          if (at.args[k] == "}") --depth;
        }
      }
    }
  }
  const ScriptCommand* producer = piped_finder(at.script, at.script.command_of(at.command));
  if (producer == nullptr) return;
  hand_on_inside(
      std::string(row->name) + " " + found_words(*producer) + " " + std::string(row->destination_parameter) + " {}",
      false, handed);
}

}  // namespace quorb_sdk::floors::detail
