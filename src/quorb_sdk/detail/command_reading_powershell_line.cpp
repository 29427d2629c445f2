// How PowerShell reads its command line: what "pwsh" and "powershell" run
// ("-Command" text, an encoded command, a "-File" script, their first plain
// argument), and where a PowerShell statement starts a program rather than an
// expression.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {

namespace {

constexpr std::array<std::string_view, 16> powershell_value_options = {"v",
                                                                       "w",
                                                                       "ex",
                                                                       "ep",
                                                                       "if",
                                                                       "of",
                                                                       "wd",
                                                                       "version",
                                                                       "windowstyle",
                                                                       "inputformat",
                                                                       "outputformat",
                                                                       "settingsfile",
                                                                       "psconsolefile",
                                                                       "executionpolicy",
                                                                       "workingdirectory",
                                                                       "configurationname"};

void powershell_reading_text(std::string_view joined, PowerShellReading& reading) {
  const std::string_view trimmed = platform::text::trim_white_space(joined);
  if (trimmed.empty()) {
    reading = {PowerShellReading::Kind::Empty, {}};
  } else if (trimmed == "-") {
    reading = {PowerShellReading::Kind::Unreadable, {}};
  } else {
    reading = {PowerShellReading::Kind::Script, std::string(joined)};
  }
}

}  // namespace

namespace {

// How PowerShell reads its command line: what it runs, and where its script
// file is named (the value of "-File", pwsh's first plain argument).
struct PowerShellCall {
  PowerShellReading reading;
  std::optional<std::size_t> file;
};

PowerShellCall powershell_call(std::string_view program, WordSpan arguments) {
  PowerShellCall call;
  if (arguments.empty()) return call;
  const ProgramRow* row = program_row(program);
  const bool pwsh = row != nullptr && row->shell == Shell::Pwsh;
  const PowerShellReading unreadable{PowerShellReading::Kind::Unreadable, {}};
  std::size_t i = 0;
  while (i < arguments.size()) {
    std::string option = platform::text::ascii_lower(arguments[i]);
    if (const std::size_t slash = option.find('/'); slash != std::string::npos) option[slash] = '-';
    const std::string_view name = std::string_view(option).substr(0, option.find(':'));
    if (name.empty() || !name.starts_with('-')) {
      if (pwsh) return {unreadable, i};  // its script file
      powershell_reading_text(join_words(arguments, i), call.reading);
      return call;
    }
    if (name != "-") {
      const std::string_view command_option = "-command";
      const std::string_view encoded_option = "-encodedcommand";
      const std::string_view file_option = "-file";
      if (name.size() <= 8 && command_option.starts_with(name)) {
        powershell_reading_text(join_words(arguments, i + 1), call.reading);
        return call;
      }
      if (name == "-ec" || (name.size() <= 15 && encoded_option.starts_with(name))) return {unreadable, {}};
      if (name.starts_with("-f") && name.size() < 6 && file_option.starts_with(name)) {
        return {unreadable, i + 1 < arguments.size() ? std::optional<std::size_t>(i + 1) : std::nullopt};
      }
    }
    const std::size_t dashes = std::min(name.find_first_not_of('-'), name.size());
    i += named_in(powershell_value_options, name.substr(dashes)) ? 2 : 1;
  }
  powershell_reading_text("", call.reading);
  return call;
}


}  // namespace

// Where the script file PowerShell is given stands among its arguments: the
// value of "-File" (or a prefix of it), or pwsh's first plain argument.
std::optional<std::size_t> powershell_file_at(std::string_view program, WordSpan arguments) {
  return powershell_call(program, arguments).file;
}

PowerShellReading powershell_reading(std::string_view program, WordSpan arguments) {
  return powershell_call(program, arguments).reading;
}

namespace {

// Whether a word as written begins a PowerShell expression: a variable or
// subexpression ("$"), a quoted string, an array or hash table ("@"), a number.
bool powershell_expression_word(std::string_view raw) {
  if (raw.empty()) return false;
  const char c = raw.front();
  return c == '$' || c == '\'' || c == '"' || c == '@' || (c >= '0' && c <= '9');
}

// Whether a word as written may name a program for PowerShell: anything that
// begins no expression, operator, group or script block.
bool powershell_command_word(std::string_view raw) {
  if (raw.starts_with('[') && raw.find("]::") != std::string_view::npos) return true;  // a .NET call
  return !raw.empty() && !powershell_expression_word(raw) && std::string_view("(-[{").find(raw.front()) == raw.npos;
}

// Whether the call operator "&" stands before a command of the script ("& $exe
// args"), or the reader cannot tell (the command is not in the script's own text).
bool powershell_called(std::string_view text, const Command& command) {
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(command.text.data());
  if (at < base || at > base + text.size()) return true;
  std::size_t k = static_cast<std::size_t>(at - base);
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  return k > 0 && text[k - 1] == '&';
}

}  // namespace

// Where PowerShell finds the program of a statement: at its first word, or
// none where the statement is an expression ("$env:PATH -split ';'",
// "$PSVersionTable.PSVersion", "'text'") or assigns one ("$env:RUST_LOG =
// 'debug'"); an assignment of a command's output ("$x = gh pr view 3") runs the
// command its value begins with. A value joined to its "=" that may be a
// command ("$x=gh ...") is left as the program word, which the reader cannot
// resolve.
std::optional<std::size_t> powershell_program_at(std::string_view text, const Command& command) {
  const std::vector<Word>& words = command.words;
  if (words.empty() || !powershell_expression_word(words[0].raw) || powershell_called(text, command)) return 0;
  constexpr std::array<std::string_view, 7> assignments = {"=", "+=", "-=", "*=", "/=", "%=", "?\?="};
  const auto value_at = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k < words.size() && powershell_command_word(words[k].raw)) return k;
    return std::nullopt;
  };
  const std::string_view first = words[0].raw;
  if (const std::size_t equals = first.find('='); equals != std::string_view::npos) {
    const std::string_view value = first.substr(equals + 1);
    if (value.empty()) return value_at(1);
    return powershell_command_word(value) ? std::optional<std::size_t>(0) : std::nullopt;
  }
  if (words.size() > 1 && named_in(assignments, words[1].raw)) return value_at(2);
  return std::nullopt;
}

}  // namespace quorb_sdk::floors::detail
