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

}  // namespace

std::optional<std::string> powershell_statements(std::string_view text) {
  std::string out(text);
  powershell_blocks(text, out);
  powershell_quoting(out);
  powershell_item_paths(out);
  out = powershell_arguments(out);
  if (out == text) return std::nullopt;
  return out;
}

Expanded ReadScript::expanded(const Word& word) const { return expand_word(word, variable_lookups(variables)); }

}  // namespace quorb_sdk::floors::detail
