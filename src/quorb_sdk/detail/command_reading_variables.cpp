// The command reading's variables: the values a script gives them (assignments,
// "for" lists, "read" from a literal input, "set --" and its own functions'
// calls, Git's lists of the files it tracks), how a word is expanded with them,
// the output of the few commands that only work on their words' text, and the
// aliases a script defines.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {
namespace {

constexpr std::size_t variable_value_limit = 16;

}  // namespace

void add_value(Variables& variables, std::string_view name, std::optional<std::string> value, bool globbed) {
  VariableValues& values = variables[std::string(name)];
  values.globbed = values.globbed || globbed;
  if (!value || values.values.size() >= variable_value_limit) {
    values.unknown = true;
    values.unlisted = true;
  } else if (std::find(values.values.begin(), values.values.end(), *value) == values.values.end()) {
    values.values.push_back(std::move(*value));
  }
}

namespace {

// The literal value of a word, or none.
std::optional<std::string> literal_value(const Word& word) {
  return word.literal() ? std::optional<std::string>(word.text) : std::nullopt;
}

std::optional<std::string> literal_value(const Expanded& word) {
  return word.literal ? std::optional<std::string>(word.text) : std::nullopt;
}

// A word that is one command substitution of a Git listing of tracked files:
// the listing's pathspecs.
std::optional<std::vector<std::string>> listing_word(const Word& word) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Command) return std::nullopt;
  const Expansion& expansion = word.expansions[0];
  if (expansion.at != 0 || expansion.size != word.text.size()) return std::nullopt;
  const std::string_view written = word.text;
  if (!written.starts_with("$(") || !written.ends_with(')')) return std::nullopt;
  return listing_pathspecs(written.substr(2, written.size() - 3));
}

// Whether bash reads a word before the program as an assignment: its name and
// its "=" (or "+=") written unquoted ('x=1' and x"="1 are a program's name).
bool written_assignment(const Word& word) {
  if (!assignment_word(word.text)) return false;
  const std::size_t equals = word.text.find('=');
  return word.mask.size() != word.text.size() || word.mask.find_first_not_of('u') > equals;
}

// "NAME+=VALUE": each value the variable holds so far (its own before those
// handed on; none when it is unset) with the appended text after it. `word` is
// the whole assignment word's literal text, the value from `from`.
void append_value(Variables& own, const Variables& inherited, std::string_view name,
                  const std::optional<std::string>& word, std::size_t from) {
  const VariableValues* before = nullptr;
  if (auto found = own.find(name); found != own.end()) {
    before = &found->second;
  } else if (auto handed = inherited.find(name); handed != inherited.end()) {
    before = &handed->second;
  }
  if (!word || (before != nullptr && before->unknown)) {
    add_value(own, name, std::nullopt);
    return;
  }
  const std::string part = word->substr(from);
  std::vector<std::string> made;
  if (before == nullptr || before->values.empty()) {
    made.push_back(part);
  } else {
    for (const std::string& value : before->values) made.push_back(value + part);
  }
  for (std::string& value : made) add_value(own, name, std::move(value));
}

// Whether a word is the caller's positional parameters alone ("$@").
bool all_parameters_word(const Word& arg) {
  return arg.expansions.size() == 1 && arg.expansions[0].kind == Expansion::Kind::Parameter &&
         arg.expansions[0].name == "@" && arg.expansions[0].size == arg.text.size();
}

// Whether a function's call hands it the caller's own positional parameters
// and nothing else ("main \"$@\"", the common last line of a script): the
// function's parameters are then those the caller has.
bool hands_on_parameters(std::span<const Word> args) {
  return !args.empty() && std::all_of(args.begin(), args.end(), all_parameters_word);
}

// The positional parameters $1, $2, ..., "$@" and "$*" given by ARGS.
template <class Arg>
void add_positional(Variables& variables, std::span<const Arg> args) {
  std::string all;
  bool known = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::optional<std::string> value = literal_value(args[k]);
    if (k < 9) add_value(variables, std::to_string(k + 1), value);
    known = known && value.has_value();
    all += (k > 0 ? " " : "") + args[k].text;
  }
  for (const char* name : {"@", "*"})
    add_value(variables, name, known ? std::optional<std::string>(all) : std::nullopt);
}

// The positional parameters of a call of the script's own function: its
// arguments, "$@" among them standing for the caller's parameters (`inherited`),
// which are no word where the caller has none ("log starting \"$@\"").
void add_call_positional(Variables& variables, std::span<const Word> args, const Variables& inherited) {
  std::vector<std::optional<std::string>> values;
  std::string all;
  bool known = true;
  for (const Word& arg : args) {
    if (!all_parameters_word(arg)) {
      values.push_back(literal_value(arg));
      known = known && values.back().has_value();
      all += (all.empty() ? "" : " ") + arg.text;
      continue;
    }
    const auto caller = inherited.find("@");
    const std::optional<std::string> given = caller != inherited.end() ? caller->second.single() : std::string();
    if (!given) {
      values.emplace_back();
      known = false;
      break;
    }
    for (std::size_t at = given->find_first_not_of(' '); at != std::string::npos;) {
      const std::size_t end = std::min(given->find(' ', at), given->size());
      values.push_back(given->substr(at, end - at));
      all += (all.empty() ? "" : " ") + values.back().value();
      at = given->find_first_not_of(' ', end);
    }
  }
  // Past parameters the reader cannot know, any may be given.
  const std::size_t given = known ? values.size() : 9;
  for (std::size_t k = 0; k < given && k < 9; ++k) {
    add_value(variables, std::to_string(k + 1), k < values.size() ? values[k] : std::nullopt);
  }
  for (const char* name : {"@", "*"})
    add_value(variables, name, known ? std::optional<std::string>(all) : std::nullopt);
}

// Where the arguments of "set" that become the positional parameters begin, as
// bash reads its options: clusters of letters after "-" or "+", each "o" of
// which takes the next word as an option's name ("-euo pipefail", "+o
// posix"). "--" makes the words after it the parameters, none included ("set
// --" clears them); a lone "-" ends the options too but leaves the parameters
// as they are when nothing follows it. None when "set" only sets options, or
// lists them ("set -o").
std::optional<std::size_t> set_arguments_at(std::span<const Word> args) {
  std::size_t k = 0;
  while (k < args.size()) {
    const std::string& word = args[k].text;
    if (word == "--") return k + 1;
    if (word == "-") return k + 1 < args.size() ? std::optional<std::size_t>(k + 1) : std::nullopt;
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) return k;
    k += 1 + static_cast<std::size_t>(std::count(word.begin() + 1, word.end(), 'o'));
  }
  return std::nullopt;
}

// "read NAMES" from a here-string or here-document: each name takes a word of
// its first line, the last one the rest; from a command that finds files, the
// paths it prints (`found`).
void add_read_values(Variables& variables, const Command& command, std::span<const Word> args,
                     const std::optional<std::vector<std::string>>& found) {
  std::vector<std::string_view> names;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].text;
    if (arg.starts_with('-')) {
      if (arg.size() == 2 && read_value_letters.find(arg[1]) != std::string_view::npos) ++k;
      continue;
    }
    names.push_back(arg);
  }
  if (names.empty()) names.push_back("REPLY");
  std::optional<std::string> input;
  bool redirected = false;
  for (const Redirection& redirection : command.redirections) {
    if (redirection.kind == Redirection::Kind::HereString && redirection.target.literal())
      input = redirection.target.text;
    if (redirection.kind == Redirection::Kind::HereDocument && !redirection.body_expands) input = redirection.body;
    redirected = redirected || redirection.kind == Redirection::Kind::HereString ||
                 redirection.kind == Redirection::Kind::HereDocument || redirection.kind == Redirection::Kind::Input;
  }
  if (found && !redirected) {
    for (std::string_view name : names) {
      for (const std::string& value : *found) add_value(variables, name, value, true);
    }
    return;
  }
  if (!input) {
    for (std::string_view name : names) add_value(variables, name, std::nullopt);
    return;
  }
  std::string_view rest = std::string_view(*input).substr(0, input->find('\n'));
  for (std::size_t n = 0; n < names.size(); ++n) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::size_t end = n + 1 == names.size() ? rest.size() : std::min(rest.find_first_of(" \t"), rest.size());
    add_value(variables, names[n], std::string(rest.substr(0, end)));
    rest.remove_prefix(end);
  }
}

// The command whose output a command reads through a pipe: its own input, or
// that of the innermost compound command holding it that is fed by one ("find
// ... | while read -r f; do ...; done").
std::optional<std::size_t> piped_input(const Reading& reading, std::size_t index) {
  const auto& commands = reading.commands();
  if (commands[index].input) return commands[index].input;
  const auto inside = [](std::string_view outer, std::string_view inner) {
    const auto base = reinterpret_cast<std::uintptr_t>(outer.data());
    const auto at = reinterpret_cast<std::uintptr_t>(inner.data());
    return at >= base && at + inner.size() <= base + outer.size();
  };
  for (std::size_t k = index + 1; k < commands.size(); ++k) {
    if (commands[k].kind != Command::Kind::Compound || !inside(commands[k].text, commands[index].text)) continue;
    if (commands[k].input) return commands[k].input;
  }
  return std::nullopt;
}

// What "read" gives its names from a command that finds files through a pipe:
// each path it prints, a pattern that stands for the names it matches.
std::optional<std::vector<std::string>> found_input_values(const Reading& reading, std::size_t index,
                                                           const Variables& variables) {
  const std::optional<std::size_t> producer = piped_input(reading, index);
  if (!producer) return std::nullopt;
  const Command& finder = reading.commands()[*producer];
  if (finder.kind != Command::Kind::Simple) return std::nullopt;
  ScriptCommand command;
  command.command = *producer;
  command.words = expand_words(finder.words, variable_lookups(variables));
  for (const Expanded& word : command.words) command.views.push_back(word.text);
  command.program = find_program(command.views);
  std::vector<std::string> values = found_values(command);
  if (values.empty()) return std::nullopt;
  return values;
}

// Whether PowerShell's text names the variable only where it reads its value
// ("$name", "$name.FullName") and assigns it ("$name = ...", "$name += ...")
// at most `assigned` times: no other spelling ("-OutVariable name",
// "Set-Variable name", "$script:name", "${name}") may change it unseen.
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
  const bool hidden = std::any_of(command.views.begin(), command.views.end(), [](std::string_view word) {
    return powershell_parameter(word, "force", 3) || powershell_parameter(word, "hidden", 2) ||
           powershell_parameter(word, "attributes", 2);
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

// The words of a simple command that assign shell variables, as bash reads
// them, and where its program stands: the assignments before the program, and
// the arguments of a builtin that declares variables, which it reads itself,
// quoted or not ("export x=1", "local 'x=$y'"). A program's other arguments
// ("echo x=1") assign nothing.
struct CommandAssignments {
  std::vector<std::reference_wrapper<const Word>> words;
  std::size_t program = 0;  // the first word that is no assignment
};

CommandAssignments variable_assignments(const Command& command) {
  CommandAssignments found;
  std::size_t& first = found.program;
  while (first < command.words.size() && written_assignment(command.words[first])) {
    found.words.emplace_back(command.words[first++]);
  }
  const ProgramRow* row = first < command.words.size() ? program_row(command.words[first].text) : nullptr;
  if (row == nullptr || !row->declares) return found;
  for (std::size_t k = first + 1; k < command.words.size(); ++k) {
    if (assignment_word(command.words[k].text)) found.words.emplace_back(command.words[k]);
  }
  return found;
}

}  // namespace

Variables script_variables(const Reading& reading, const Variables& inherited, bool powershell) {
  Variables own;
  const auto& functions = reading.functions();
  const auto& commands = reading.commands();
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const Command& command = commands[c];
    if (command.kind == Command::Kind::Header && (command.keyword == "for" || command.keyword == "select")) {
      const auto& words = command.words;
      if (words.size() < 2 || words[1].text.starts_with("((")) continue;
      if (words.size() < 3 || words[2].text != "in") {
        add_value(own, words[1].text, std::nullopt);  // the positional parameters
        continue;
      }
      for (std::size_t k = 3; k < words.size(); ++k) {
        if (auto pathspecs = listing_word(words[k])) {
          VariableValues& values = own[words[1].text];
          values.unknown = true;
          values.from_listings = true;
          values.listed.insert(values.listed.end(), pathspecs->begin(), pathspecs->end());
          continue;
        }
        add_value(own, words[1].text, literal_value(words[k]), words[k].pattern);
      }
      continue;
    }
    if (command.kind != Command::Kind::Simple) continue;
    // PowerShell's "foreach ($f in LIST)": the commands "foreach" and "$f in LIST".
    if (powershell && command.words.size() == 1 && platform::text::ascii_iequals(command.words[0].text, "foreach") &&
        c + 1 < commands.size() && commands[c + 1].kind == Command::Kind::Simple) {
      const std::vector<Word>& list = commands[c + 1].words;
      if (list.size() >= 3 && list[0].text.size() > 1 && list[0].text.starts_with('$') &&
          platform::text::ascii_iequals(list[1].text, "in")) {
        const std::string name = list[0].text.substr(1);
        const auto values = powershell_loop_values(reading, c + 1, inherited);
        if (!values) add_value(own, name, std::nullopt);
        for (const std::string& value : values ? *values : std::vector<std::string>())
          add_value(own, name, value, true);
      }
    }
    const CommandAssignments assignments = variable_assignments(command);
    for (const Word& word : assignments.words) {
      const std::size_t equals = word.text.find('=');
      std::string_view name = std::string_view(word.text).substr(0, equals);
      const bool appends = name.ends_with('+');
      if (appends) name.remove_suffix(1);
      if (appends) {
        append_value(own, inherited, name, literal_value(word), equals + 1);
      } else {
        add_value(own, name, word.literal() ? std::optional<std::string>(word.text.substr(equals + 1)) : std::nullopt);
      }
    }
    const std::size_t first = assignments.program;
    if (first == command.words.size()) continue;
    const std::string& program = command.words[first].text;
    const std::span<const Word> args = std::span<const Word>(command.words).subspan(first + 1);
    const ProgramRow* row = program_row(program);
    const Builtin builtin = row != nullptr ? row->builtin : Builtin::None;
    if (const ProgramRow* each = powershell ? powershell_row(program_name(program)) : nullptr;
        each != nullptr && each->each_item) {
      // The items its input gives, or items the reader cannot know.
      const std::optional<std::vector<std::string>> found = found_input_values(reading, c, inherited);
      for (const char* name : {"_", "PSItem"}) {
        if (!found) add_value(own, name, std::nullopt);
        for (const std::string& value : found ? *found : std::vector<std::string>()) add_value(own, name, value, true);
      }
    }
    if (builtin == Builtin::Set) {
      if (const std::optional<std::size_t> from = set_arguments_at(args)) add_positional(own, args.subspan(*from));
    } else if (builtin == Builtin::Read) {
      add_read_values(own, command, args, found_input_values(reading, c, inherited));
    } else if (builtin == Builtin::Shift) {
      // The reader does not follow the shift: the parameters are unknown.
      for (const char* name : {"@", "*", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
        add_value(own, name, std::nullopt);
    } else if (std::find(functions.begin(), functions.end(), program) != functions.end() &&
               !hands_on_parameters(args)) {
      add_call_positional(own, args, inherited);
    }
  }
  Variables merged = inherited;
  for (auto& [name, values] : own) {
    VariableValues& into = merged[name];
    if (into.until_set) into = VariableValues{};
    into.unknown = into.unknown || values.unknown;
    into.globbed = into.globbed || values.globbed;
    into.unlisted = into.unlisted || values.unlisted;
    into.from_listings = into.from_listings || values.from_listings;
    into.listed.insert(into.listed.end(), values.listed.begin(), values.listed.end());
    for (std::string& value : values.values) {
      if (std::find(into.values.begin(), into.values.end(), value) == into.values.end()) into.values.push_back(value);
    }
  }
  return merged;
}

namespace {

// POSIX "dirname" and "basename" of a path.
std::string path_dirname(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

std::string path_basename(std::string_view path, std::string_view suffix) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  if (!suffix.empty() && path.size() > suffix.size() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

// The output of a command substitution whose one command only works on the
// text of its words: "dirname PATH" and "basename PATH [SUFFIX]".
std::optional<std::string> known_output(std::string_view inner, const Variables& variables) {
  // One level: a substitution inside it stays unknown, so that nesting costs
  // the reader no more than reading it.
  if (inner.find("$(") != std::string_view::npos || inner.find('`') != std::string_view::npos) return std::nullopt;
  const std::string_view first = platform::text::trim_white_space(inner);
  const std::size_t space = first.find(' ');
  const ProgramRow* row = space == std::string_view::npos ? nullptr : program_row(first.substr(0, space));
  const Builtin builtin = row != nullptr ? row->builtin : Builtin::None;
  if (builtin != Builtin::Dirname && builtin != Builtin::Basename) return std::nullopt;
  const Reading reading(inner);
  if (reading.commands().size() != 1 || !reading.unread().empty()) return std::nullopt;
  const Command& command = reading.commands().front();
  if (command.kind != Command::Kind::Simple || command.words.size() < 2 || command.words.size() > 3) {
    return std::nullopt;
  }
  const std::vector<Expanded> words = expand_words(command.words, variable_lookups(variables));
  if (words.size() != command.words.size() ||
      !std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
    return std::nullopt;
  }
  if (words[0].text == row->name && builtin == Builtin::Dirname && words.size() == 2 &&
      !words[1].text.starts_with('-')) {
    return path_dirname(words[1].text);
  }
  if (words[0].text == row->name && builtin == Builtin::Basename && !words[1].text.starts_with('-')) {
    return path_basename(words[1].text, words.size() == 3 ? std::string_view(words[2].text) : std::string_view());
  }
  return std::nullopt;
}

}  // namespace

Lookups variable_lookups(const Variables& variables) {
  return Lookups{[&variables](std::string_view name) -> std::optional<std::string> {
                   auto found = variables.find(name);
                   if (found == variables.end()) return unassigned_value(name);
                   return found->second.single();
                 },
                 {},
                 [&variables](std::string_view name) {
                   auto found = variables.find(name);
                   return found != variables.end() && found->second.globbed;
                 },
                 [&variables](std::string_view inner) { return known_output(inner, variables); },
                 [&variables](std::string_view name) { return variables.contains(name); }};
}

// A command whose program cannot be read, with a word that is one variable of
// several literal values (a "for" list, two assignments, "set --", "read"): the
// command once with each value in its place, as scripts of their own.
void variable_variants(const ReadScript& script, const Command& command, std::vector<std::string>& scripts) {
  constexpr std::size_t variant_limit = 16;
  std::size_t made = 0;
  for (const Word& word : command.words) {
    if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Parameter) continue;
    const Expansion& expansion = word.expansions[0];
    if (expansion.name.empty() || expansion.size != word.text.size()) continue;
    auto found = script.variables.find(expansion.name);
    if (found == script.variables.end() || found->second.single() || found->second.values.empty()) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(command.text.data());
    const auto start = reinterpret_cast<std::uintptr_t>(word.raw.data());
    if (start < base || start + word.raw.size() > base + command.text.size()) continue;
    const std::size_t at = static_cast<std::size_t>(start - base);
    for (const std::string& value : found->second.values) {
      if (made++ == variant_limit) return;
      scripts.push_back(std::string(command.text.substr(0, at)) + value +
                        std::string(command.text.substr(at + word.raw.size())));
    }
  }
}

namespace {

// "hash -p FILE NAME...": each NAME then runs FILE, as if it were an alias of it.
void add_hashed_names(const ScriptCommand& command, Aliases& aliases) {
  std::optional<std::optional<std::string>> file;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    const Expanded& word = command.words[k];
    if (!file && word.text.starts_with("-p")) {
      std::optional<std::string> value;
      if (word.text.size() > 2) {
        if (word.literal) value = quote_word(word.text.substr(2));
      } else if (k + 1 < command.words.size()) {
        const Expanded& next = command.words[++k];
        if (next.literal) value = quote_word(next.text);
      }
      file = value;
      continue;
    }
    if (!file || !word.literal || word.text.starts_with('-')) continue;
    aliases[word.text] = *file;
  }
}

}  // namespace

// "alias NAME=VALUE ...": each definition, over those handed on.
void add_aliases(const ScriptCommand& command, Aliases& aliases) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row != nullptr && row->builtin == Builtin::Hash) {
    add_hashed_names(command, aliases);
    return;
  }
  if (row == nullptr || row->builtin != Builtin::Alias) return;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    const Expanded& word = command.words[k];
    const std::size_t equals = word.text.find('=');
    if (word.text.starts_with('-') || equals == 0 || equals == std::string::npos) continue;
    aliases[word.text.substr(0, equals)] = word.literal ? std::optional<std::string>(word.text.substr(equals + 1))
                                                        : std::nullopt;
  }
}

// The positional parameters of a new shell: $0, when given, then `args`. Without
// arguments there are none ("$@" is no word, "$1" empty), until the script's own
// "set --" or function calls give them the values they take.
Variables shell_parameters(const Expanded* zero, std::span<const Expanded> args) {
  Variables parameters;
  if (zero != nullptr) add_value(parameters, "0", literal_value(*zero));
  add_positional(parameters, args);
  if (args.empty()) {
    for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) add_value(parameters, name, std::string());
    for (auto& [name, values] : parameters) values.until_set = name != "0";
  }
  return parameters;
}

namespace {

// The variables of a new shell started by a script: what the script knew, with
// the shell's own positional parameters in place of the script's.
bool positional_name(std::string_view name) {
  return name == "@" || name == "*" || name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Variables with_parameters(Variables variables, const Variables& parameters) {
  const bool sets = std::any_of(parameters.begin(), parameters.end(),
                                [](const auto& parameter) { return positional_name(parameter.first); });
  for (auto it = variables.begin(); it != variables.end() && sets;) {
    it = positional_name(it->first) ? variables.erase(it) : std::next(it);
  }
  for (const auto& [name, values] : parameters) variables[name] = values;
  return variables;
}

Expanded ReadScript::expanded(const Word& word) const { return expand_word(word, variable_lookups(variables)); }

}  // namespace quorb_sdk::floors::detail
