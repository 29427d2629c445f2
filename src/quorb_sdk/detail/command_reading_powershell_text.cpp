// PowerShell's text made readable by the shell's grammar: its "param(...)"
// blocks made into the assignments they stand for, its "<# ... #>" comments and
// attributes blanked, its escapes, backslashes and here-strings made the
// shell's, a loop's items and their paths and a command's arguments written as
// the shell reads them (a message still shows the text as written); and the
// items its "foreach" loops take from the listings they are given.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/detail/word_values.h"

namespace quorb_sdk::floors::detail {
namespace {

// PowerShell's text as the reader reads it: where a quoted string, a comment and
// a group ("(...)", "[...]", "{...}") that begins at `at` end.
std::size_t powershell_string_end(std::string_view text, std::size_t at) {
  const char quote = text[at];
  // A here-string ("@'" or "@\"" at a line's end) runs to a line that begins
  // with its quote and "@".
  if (at > 0 && text[at - 1] == '@') {
    const std::size_t line = text.find('\n', at);
    const std::string_view rest = text.substr(at + 1, line == std::string_view::npos ? 0 : line - at - 1);
    if (line != std::string_view::npos && rest.find_first_not_of(" \t\r") == std::string_view::npos) {
      const std::size_t end = text.find("\n" + std::string(1, quote) + "@", line);
      return end == std::string_view::npos ? text.size() : end + 3;
    }
  }
  for (std::size_t k = at + 1; k < text.size(); ++k) {
    if (quote == '"' && text[k] == '`') {
      ++k;
    } else if (text[k] == quote) {
      if (k + 1 < text.size() && text[k + 1] == quote) {
        ++k;  // a quote written twice is one
      } else {
        return k + 1;
      }
    }
  }
  return text.size();
}

std::size_t powershell_comment_end(std::string_view text, std::size_t at) {
  if (text.substr(at).starts_with("<#")) {
    const std::size_t end = text.find("#>", at + 2);
    return end == std::string_view::npos ? text.size() : end + 2;
  }
  return std::min(text.find('\n', at), text.size());
}

// Whether a comment begins at `at`: "<#", or "#" where a word may begin.
bool powershell_comment_at(std::string_view text, std::size_t at) {
  if (text.substr(at).starts_with("<#")) return true;
  return text[at] == '#' && (at == 0 || std::string_view(" \t\r\n;({").find(text[at - 1]) != std::string_view::npos);
}

std::size_t powershell_group_end(std::string_view text, std::size_t at) {
  std::string closing(1, text[at] == '(' ? ')' : text[at] == '[' ? ']' : '}');
  for (std::size_t k = at + 1; k < text.size();) {
    const char c = text[k];
    if (c == '\'' || c == '"') {
      k = powershell_string_end(text, k);
    } else if (powershell_comment_at(text, k)) {
      k = powershell_comment_end(text, k);
    } else if (c == '`') {
      k += 2;
    } else if (c == '(' || c == '[' || c == '{') {
      closing += c == '(' ? ')' : c == '[' ? ']' : '}';
      ++k;
    } else if (c == closing.back()) {
      closing.pop_back();
      ++k;
      if (closing.empty()) return k;
    } else {
      ++k;
    }
  }
  return text.size();
}

std::size_t powershell_blank_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (std::string_view(" \t\r\n").find(text[at]) != std::string_view::npos) {
      ++at;
    } else if (powershell_comment_at(text, at)) {
      at = powershell_comment_end(text, at);
    } else {
      break;
    }
  }
  return at;
}

// Blanks the text from `from` to `to`, its line breaks kept.
void blank_text(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to && k < text.size(); ++k) {
    if (text[k] != '\n') text[k] = ' ';
  }
}

// Blanks an attribute or a type ("[Parameter(Mandatory)]", "[string]"), but for
// the script blocks in it, which run ("[ValidateScript({ Test-Path $_ })]"):
// their text stays, as statements of their own.
void blank_attribute(std::string& text, std::size_t from, std::size_t to) {
  const std::string_view view = text;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t k = from + 1; k < to;) {
    const char c = view[k];
    if (c == '\'' || c == '"') {
      k = powershell_string_end(view, k);
    } else if (c == '{') {
      const std::size_t end = std::min(powershell_group_end(view, k), to);
      blocks.emplace_back(k, end);
      k = end;
    } else {
      ++k;
    }
  }
  std::size_t at = from;
  for (const auto& [start, end] : blocks) {
    blank_text(text, at, start);
    text[start] = ';';
    if (end > start + 1 && text[end - 1] == '}') text[end - 1] = ';';
    at = end;
  }
  blank_text(text, at, to);
}

// Where a "param(...)" block begins at `at`, past the attributes before it
// ("[CmdletBinding()]"): the position of its "(".
std::optional<std::size_t> param_block_at(std::string_view text, std::size_t at) {
  std::size_t k = at;
  while (k < text.size() && text[k] == '[') k = powershell_blank_end(text, powershell_group_end(text, k));
  if (!platform::text::ascii_iequals(text.substr(k, 5), "param")) return std::nullopt;
  const std::size_t open = k + 5;
  std::size_t paren = open;
  while (paren < text.size() && (text[paren] == ' ' || text[paren] == '\t')) ++paren;
  if (paren >= text.size() || text[paren] != '(') return std::nullopt;
  return paren;
}

// A "param(...)" block made into the statements it stands for: each parameter
// ("[Parameter(Mandatory)] [string]$Configuration = 'Debug'") an assignment of
// its default to its variable, its attributes and type left out, as a statement
// of its own ("$Configuration = 'Debug'", "$Clean"), and the block's end one
// too ("{ param($x) gh pr view $x }"). A default that runs a command ("$Commit
// = (git rev-parse HEAD)") and an attribute's script block still run.
void param_block_statements(std::string& text, std::size_t from, std::size_t open) {
  const std::string_view view = text;
  const std::size_t close = powershell_group_end(view, open);
  std::vector<std::size_t> separators;
  std::vector<std::pair<std::size_t, std::size_t>> types;
  bool in_name = false;  // past the attributes and type of the parameter
  for (std::size_t k = open + 1; k + 1 < close;) {
    const char c = view[k];
    if (c == '\'' || c == '"') {
      k = powershell_string_end(view, k);
    } else if (powershell_comment_at(view, k)) {
      k = powershell_comment_end(view, k);
    } else if (c == '[' && !in_name) {
      const std::size_t end = powershell_group_end(view, k);
      types.emplace_back(k, end);
      k = end;
    } else if (c == '(' || c == '[' || c == '{') {
      k = powershell_group_end(view, k);
    } else if (c == ',') {
      separators.push_back(k++);
      in_name = false;
    } else {
      in_name = in_name || c == '$';
      ++k;
    }
  }
  // The attributes before "param" ("[CmdletBinding()]"), the word and its "(".
  for (std::size_t k = from; k < open;) {
    if (text[k] == '[') {
      const std::size_t end = powershell_group_end(view, k);
      blank_attribute(text, k, end);
      k = end;
    } else {
      const std::size_t end = std::max(powershell_blank_end(view, k), k + 1);
      blank_text(text, k, end);
      k = end;
    }
  }
  blank_text(text, open, open + 1);
  if (close > open + 1 && close <= text.size() && text[close - 1] == ')') text[close - 1] = ';';
  for (const auto& [start, end] : types) blank_attribute(text, start, end);
  for (std::size_t separator : separators) text[separator] = ';';
}

}  // namespace

namespace {

// The "param(...)" blocks and "<# ... #>" comments of PowerShell's text, made
// into statements and blanks in `out`.
void powershell_blocks(std::string_view text, std::string& out) {
  bool statement = true;  // a statement may begin here
  for (std::size_t k = 0; k < text.size();) {
    const char c = text[k];
    if (text.substr(k).starts_with("<#")) {
      const std::size_t end = powershell_comment_end(text, k);
      blank_text(out, k, end);
      k = end;
    } else if (c == '\'' || c == '"') {
      k = powershell_string_end(text, k);
      statement = false;
    } else if (powershell_comment_at(text, k)) {
      k = powershell_comment_end(text, k);
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++k;
    } else if (c == '\n' || c == ';' || c == '{' || c == '}') {
      statement = true;
      ++k;
    } else if (const std::optional<std::size_t> open = statement ? param_block_at(text, k) : std::nullopt) {
      param_block_statements(out, k, *open);
      k = powershell_group_end(text, *open);
    } else {
      statement = false;
      k += c == '`' ? 2 : 1;
    }
  }
}

// PowerShell's quoting made the shell's, so that the shell's grammar finds the
// same strings and words: its escape character (the backquote, which joins a
// line to the next) left out with the character it escapes, a backslash (a
// folder's separator to PowerShell) made a slash, and a here-string's inner
// quotes blanked. Single-quoted strings stay as they are.
void powershell_quoting(std::string& out) {
  const std::string text = out;
  const std::string_view view = text;
  for (std::size_t k = 0; k < view.size();) {
    const char c = view[k];
    if (powershell_comment_at(view, k)) {
      k = powershell_comment_end(view, k);
    } else if (c == '\'' || c == '"') {
      const std::size_t end = powershell_string_end(view, k);
      const bool here = k > 0 && view[k - 1] == '@' && end >= k + 3 &&
                        view.substr(end - 3, 2) == "\n" + std::string(1, c);
      const std::size_t inner_end = here ? end - 2 : (end > k + 1 && view[end - 1] == c ? end - 1 : end);
      for (std::size_t j = k + 1; j < inner_end; ++j) {
        if (here && view[j] == c) {
          out[j] = ' ';
        } else if (c == '"' && view[j] == '`') {
          out[j] = ' ';
          if (j + 1 < inner_end && view[j + 1] != '\n') out[j + 1] = ' ';
          ++j;
        } else if (c == '"' && view[j] == '\\') {
          out[j] = '/';
        }
      }
      k = end;
    } else if (c == '\\') {
      out[k++] = '/';
    } else if (c == '`') {
      out[k] = ' ';
      if (k + 1 < view.size() && (view[k + 1] == '\n' || view[k + 1] == '\r')) {
        out[k + 1] = ' ';
        if (view[k + 1] == '\r' && k + 2 < view.size() && view[k + 2] == '\n') out[k + 2] = ' ';
      }
      k += 2;
    } else {
      ++k;
    }
  }
}

// The variables of PowerShell's "foreach ($f in LIST)" loops, each as "$f.".
std::vector<std::string> powershell_loop_items(std::string_view text) {
  std::vector<std::string> items;
  auto blanks = [&](std::size_t k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    return k;
  };
  for (std::size_t k = 0; k + 7 <= text.size(); ++k) {
    if (!platform::text::ascii_iequals(text.substr(k, 7), "foreach") || (k > 0 && reader_name_char(text[k - 1]))) {
      continue;
    }
    std::size_t at = blanks(k + 7);
    if (at >= text.size() || text[at] != '(') continue;
    at = blanks(at + 1);
    if (at >= text.size() || text[at] != '$') continue;
    std::size_t end = at + 1;
    while (end < text.size() && reader_name_char(text[end])) ++end;
    const std::size_t in = blanks(end);
    if (end == at + 1 || in == end || !platform::text::ascii_iequals(text.substr(in, 2), "in")) continue;
    items.push_back(std::string(text.substr(at, end - at)) + ".");
  }
  return items;
}

// The path or name of a block's item ("$_.FullName", "$PSItem.Name"), or of a
// "foreach" loop's ("$f.FullName"), written as the item itself, which stands
// for its path: the property blanked.
void powershell_item_paths(std::string& out) {
  constexpr std::array<std::string_view, 5> properties = {"fullname", "name", "pspath", "path", "fullpath"};
  std::vector<std::string> items = {"$_.", "$PSItem."};
  for (std::string& loop : powershell_loop_items(out)) items.push_back(std::move(loop));
  for (std::string_view item : items) {
    for (std::size_t k = 0; k + item.size() <= out.size(); ++k) {
      if (!platform::text::ascii_iequals(std::string_view(out).substr(k, item.size()), item)) continue;
      std::size_t end = k + item.size();
      while (end < out.size() && reader_name_char(out[end])) ++end;
      const std::string property =
          platform::text::ascii_lower(std::string_view(out).substr(k + item.size(), end - k - item.size()));
      if (named_in(properties, property)) blank_text(out, k + item.size() - 1, end);
    }
  }
}

// The words that begin PowerShell's statements that are no command, after which
// a "(...)" is the statement's condition or list, never an argument.
constexpr std::array<std::string_view, 19> powershell_keywords = {
    "if",   "elseif",  "else",  "while",  "for",   "foreach", "switch", "until",   "do",      "catch",
    "trap", "finally", "param", "return", "throw", "filter",  "begin",  "process", "function"};

// PowerShell's expressions that stand where a command's words do, written as
// the shell's: a "(...)" after a command's word, or after the call operator
// "&", is a value PowerShell works out before it runs the command ("gc
// ('.e'+'nv')", "& (gcm gh) pr merge 3"), a substitution ("$(...)") to the
// shell; "@name" alone hands on an array's elements as words ("gh @a"),
// "$name" to the shell.
std::string powershell_arguments(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool statement = true;  // no word of the statement yet
  bool keyword = false;   // the statement begins with a keyword
  bool after_word = false;
  bool called = false;  // after "&" as the call operator
  for (std::size_t k = 0; k < text.size();) {
    const char c = text[k];
    if (c == '\'' || c == '"') {
      const std::size_t end = powershell_string_end(text, k);
      out.append(text.substr(k, end - k));
      k = end;
      statement = false;
      after_word = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      out += c;
      ++k;
      continue;
    }
    if (c == '\n' || c == ';' || c == '|' || c == '{' || c == '}' || c == '=' || c == ',') {
      const bool separator = c != '=' && c != ',';
      out += c;
      ++k;
      if (separator) statement = true;
      if (separator) keyword = false;
      after_word = false;
      called = false;
      continue;
    }
    if (c == '&' && (k + 1 >= text.size() || text[k + 1] != '&')) {
      out += c;
      ++k;
      called = true;
      after_word = false;
      continue;
    }
    if (c == '(' && (after_word || called) && !keyword && k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) {
      out += '$';
      const std::size_t end = powershell_group_end(text, k);
      out.append(text.substr(k, end - k));
      k = end;
      statement = false;
      after_word = true;
      called = false;
      continue;
    }
    if (c == '@' && (k == 0 || text[k - 1] == ' ' || text[k - 1] == '\t') && k + 1 < text.size() &&
        reader_name_start(text[k + 1])) {
      // A splat is the variable's name alone ("@a"); "@types/node" is a word.
      std::size_t end = k + 1;
      while (end < text.size() && reader_name_char(text[end])) ++end;
      if (end == text.size() || std::string_view(" \t\r\n;|)}").find(text[end]) != std::string_view::npos) {
        out += '$';
        ++k;
        continue;
      }
    }
    // A word, to its end.
    std::size_t end = k;
    while (end < text.size() && std::string_view(" \t\r\n;|{}=,'\"(").find(text[end]) == std::string_view::npos) {
      if (text[end] == '`') ++end;
      ++end;
    }
    if (end == k) end = k + 1;
    const std::string_view word = text.substr(k, end - k);
    if (statement) keyword = named_in(powershell_keywords, platform::text::ascii_lower(word));
    out.append(word);
    k = end;
    statement = false;
    after_word = true;
    called = false;
  }
  return out;
}

// PowerShell's own number of its process ("$PID") and its redirection of
// every stream ("*> FILE", "*>> FILE"), outside single quotes, written as the
// shell's ("$$", "&> FILE"): a number, as a name made with it is, and a file
// the command writes.
void powershell_shell_spellings(std::string& out) {
  std::string made;
  made.reserve(out.size());
  const std::string_view view = out;
  for (std::size_t k = 0; k < view.size();) {
    if (view[k] == '\'') {
      const std::size_t end = powershell_string_end(view, k);
      made.append(view.substr(k, end - k));
      k = end;
      continue;
    }
    if (view[k] == '$' && k + 4 <= view.size() && platform::text::ascii_iequals(view.substr(k + 1, 3), "pid") &&
        (k + 4 == view.size() || !reader_name_char(view[k + 4]))) {
      made += "$$";
      k += 4;
      continue;
    }
    if (view[k] == '*' && k + 1 < view.size() && view[k + 1] == '>' &&
        (k == 0 || view[k - 1] == ' ' || view[k - 1] == '\t')) {
      made += '&';
      ++k;
      continue;
    }
    made += view[k++];
  }
  out = std::move(made);
}

}  // namespace

std::optional<std::string> powershell_statements(std::string_view text) {
  std::string out(text);
  powershell_blocks(text, out);
  powershell_quoting(out);
  powershell_item_paths(out);
  powershell_shell_spellings(out);
  out = powershell_arguments(out);
  if (out == text) return std::nullopt;
  return out;
}

bool powershell_variable_kept(std::string_view text, std::string_view name, std::size_t assigned) {
  std::size_t assignments = 0;
  for (std::size_t k = 0; k + name.size() <= text.size(); ++k) {
    if (!platform::text::ascii_iequals(text.substr(k, name.size()), name)) continue;
    const std::size_t end = k + name.size();
    if ((k > 0 && reader_name_char(text[k - 1])) || (end < text.size() && reader_name_char(text[end]))) continue;
    if (k == 0 || text[k - 1] != '$') return false;
    std::size_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    const std::string_view rest = text.substr(after);
    const bool assigns = (rest.starts_with('=') && !rest.starts_with("==")) || rest.starts_with("++") ||
                         rest.starts_with("--") || rest.starts_with("?\?=") ||
                         (rest.size() > 1 && rest[1] == '=' &&
                          std::string_view("+-*/%").find(rest[0]) != std::string_view::npos);
    if (assigns && ++assignments > assigned) return false;
  }
  return true;
}

namespace {

// The items a PowerShell listing gives ("Get-ChildItem -Recurse -Filter *.py"
// from `words[from]` on), each a value that stands for the names it matches;
// none where the words are no listing, or where one that shows hidden items
// ("-Force", "-Hidden") gives a folder whole, whose every file it may be.
std::optional<std::vector<std::string>> powershell_listing_values(const std::vector<Word>& words, std::size_t from,
                                                                  const Variables& variables) {
  if (from >= words.size()) return std::nullopt;
  ScriptCommand command;
  command.words = expand_words(std::span<const Word>(words).subspan(from), variable_lookups(variables));
  for (const Expanded& word : command.words) command.views.push_back(word.text);
  command.program = find_program(command.views);
  if (!command.program) return std::nullopt;
  command.program->row = powershell_row(command.program->name);
  std::vector<std::string> values = found_values(command);
  if (values.empty()) return std::nullopt;
  const bool hidden = std::any_of(command.views.begin(), command.views.end(), [&](std::string_view word) {
    const std::optional<std::string> bound = bound_parameter(command.program->row, word);
    return bound == "force" || bound == "hidden" || bound == "attributes";
  });
  const bool whole = std::any_of(values.begin(), values.end(), [](const std::string& value) {
    return value.find_first_of("*?[") == std::string::npos;
  });
  if (hidden && whole) return std::nullopt;
  return values;
}

// What PowerShell's "foreach ($f in $files)" gives its variable, the loop's
// list read as a pipe's items are ("Get-ChildItem ... | ForEach-Object"): the
// items of the listing the list's variable is assigned ("$files =
// Get-ChildItem -Filter *.py"), or of the listing written as the list itself.
// The statement reads as the commands "foreach" and "$f in $files", the list's
// words, at `index`. None where the reader cannot know every item: a list of
// anything else, a variable assigned otherwise, or named where it may change
// unseen.
}  // namespace

std::optional<std::vector<std::string>> powershell_loop_values(const Reading& reading, std::size_t index,
                                                               const Variables& variables) {
  const auto& commands = reading.commands();
  const std::vector<Word>& list = commands[index].words;
  const std::string_view text = reading.text();
  const std::string_view item = std::string_view(list[0].text).substr(1);
  if (!powershell_variable_kept(text, item, 0)) return std::nullopt;
  if (list.size() > 3 || !list[2].text.starts_with('$')) return powershell_listing_values(list, 2, variables);
  const std::string_view listed = std::string_view(list[2].text).substr(1);
  if (listed.empty() || !std::all_of(listed.begin(), listed.end(), reader_name_char)) return std::nullopt;
  std::vector<std::string> values;
  std::size_t assigned = 0;
  for (const Command& command : commands) {
    const std::vector<Word>& words = command.words;
    if (command.kind != Command::Kind::Simple || words.size() < 3 || words[0].text.size() != listed.size() + 1 ||
        !words[0].text.starts_with('$') || !platform::text::ascii_iequals(words[0].text.substr(1), listed) ||
        (words[1].text != "=" && words[1].text != "+=")) {
      continue;
    }
    const auto found = powershell_listing_values(words, 2, variables);
    if (!found) return std::nullopt;
    values.insert(values.end(), found->begin(), found->end());
    ++assigned;
  }
  if (assigned == 0 || !powershell_variable_kept(text, listed, assigned)) return std::nullopt;
  return values;
}


}  // namespace quorb_sdk::floors::detail
