// The variables of a script: the values its commands give them (assignments,
// "for" lists, "read" from a literal input, "set --" and its own functions'
// calls, eval's text, Git's lists of the files it tracks) over those the
// scripts that handed it on give, the positional parameters each of its
// commands and functions sees and a new shell is given, how a word is expanded
// with them, and the aliases a script defines.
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
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"

namespace quorb_sdk::floors::detail {
namespace {

constexpr std::size_t variable_value_limit = 16;

}  // namespace

bool positional_name(std::string_view name) {
  return name == "@" || name == "*" || name == call_words_key ||
         (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos);
}

void add_value(Variables& variables, std::string_view name, std::optional<std::string> value, bool globbed) {
  VariableValues& values = variables[std::string(name)];
  values.globbed = values.globbed || globbed;
  if (!value || values.values.size() >= variable_value_limit) {
    values.unknown = true;
    values.unlisted = true;
    values.unwritten = true;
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

// The positional parameters $1, $2, ..., "$@" and "$*" given by ARGS. A
// file-name pattern among them stands for the names bash matches it with
// before the script is given them.
template <class Arg>
void add_positional(Variables& variables, std::span<const Arg> args) {
  std::string all;
  std::string words;
  bool known = true;
  bool globbed = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::optional<std::string> value = literal_value(args[k]);
    if (k < 9) add_value(variables, std::to_string(k + 1), value, args[k].pattern);
    known = known && value.has_value();
    globbed = globbed || args[k].pattern;
    all += (k > 0 ? " " : "") + args[k].text;
    if (value) words += (k > 0 ? " " : "") + quote_word(*value);
  }
  for (const char* name : {"@", "*"})
    add_value(variables, name, known ? std::optional<std::string>(all) : std::nullopt, globbed);
  add_value(variables, call_words_key, known && !globbed ? std::optional<std::string>(words) : std::nullopt);
}

// The positional parameters of a call of the script's own function: its
// arguments, "$@" among them standing for the caller's parameters (`inherited`),
// which are no word where the caller has none ("log starting \"$@\"").
// The values of an argument that is one quoted reference to a variable of the
// caller ("run make \"$t\"" of "for t in build test"), where the caller gives it
// a few literal values and no other: the call is one call with each.
const VariableValues* enumerated_argument(const Word& arg, const Variables& inherited) {
  constexpr std::size_t value_limit = 16;
  if (arg.expansions.size() != 1 || arg.expansions[0].kind != Expansion::Kind::Parameter ||
      arg.expansions[0].size != arg.text.size() || !arg.expansions[0].quoted) {
    return nullptr;
  }
  const std::string_view name = arg.expansions[0].name;
  if (name.empty() || positional_name(name) || name.ends_with("[@]")) return nullptr;
  const auto found = inherited.find(name);
  if (found == inherited.end()) return nullptr;
  const VariableValues& values = found->second;
  if (values.unknown || values.globbed || values.from_listings || !values.written.empty() || values.values.size() < 2 ||
      values.values.size() > value_limit) {
    return nullptr;
  }
  return &values;
}

void add_call_positional(Variables& variables, std::span<const Word> args, const Variables& inherited,
                         const Variables* named = nullptr) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const VariableValues* choices = enumerated_argument(args[k], named != nullptr ? *named : inherited);
    if (choices == nullptr) continue;
    std::vector<Word> one(args.begin(), args.end());
    for (const std::string& value : choices->values) {
      one[k] = Word{.text = value, .raw = {}, .expansions = {}, .mask = std::string(value.size(), 'q'), .quoted = true};
      add_call_positional(variables, one, inherited, named);
    }
    return;
  }
  std::vector<std::optional<std::string>> values;
  std::string all;
  bool known = true;
  // One of the caller's own parameters ("show \"$1\""): its one value, where the
  // caller's is known; a value of no word where it is empty counts as an
  // empty word.
  auto caller_parameter = [&inherited](const Word& arg) -> std::optional<std::string> {
    if (arg.expansions.size() != 1 || arg.expansions[0].kind != Expansion::Kind::Parameter ||
        arg.expansions[0].size != arg.text.size() || !arg.expansions[0].quoted) {
      return std::nullopt;
    }
    const std::string_view name = arg.expansions[0].name;
    if (name.size() != 1 || name[0] < '1' || name[0] > '9') return std::nullopt;
    const auto found = inherited.find(name);
    return found != inherited.end() ? found->second.single() : std::nullopt;
  };
  // The words as the call writes them, each quoted ("$@" the caller's own).
  std::optional<std::string> words = std::string();
  auto add_words = [&words](const std::optional<std::string>& more) {
    if (!words || !more) {
      words.reset();
    } else if (!more->empty()) {
      *words += (words->empty() ? "" : " ") + *more;
    }
  };
  std::vector<bool> globbed;
  for (const Word& arg : args) {
    if (!all_parameters_word(arg)) {
      values.push_back(arg.literal() ? literal_value(arg) : caller_parameter(arg));
      globbed.push_back(arg.pattern);
      known = known && values.back().has_value();
      all += (all.empty() ? "" : " ") + arg.text;
      add_words(values.back() && !arg.pattern ? std::optional<std::string>(quote_word(*values.back())) : std::nullopt);
      continue;
    }
    const auto caller = inherited.find("@");
    const std::optional<std::string> given = caller != inherited.end() ? caller->second.single() : std::string();
    const auto caller_words = inherited.find(call_words_key);
    add_words(caller_words != inherited.end() ? caller_words->second.single()
              : caller != inherited.end()     ? std::nullopt
                                              : std::optional<std::string>(std::string()));
    if (!given) {
      values.emplace_back();
      known = false;
      break;
    }
    for (std::size_t at = given->find_first_not_of(' '); at != std::string::npos;) {
      const std::size_t end = std::min(given->find(' ', at), given->size());
      values.push_back(given->substr(at, end - at));
      globbed.push_back(caller->second.globbed);
      all += (all.empty() ? "" : " ") + values.back().value();
      at = given->find_first_not_of(' ', end);
    }
  }
  // Past parameters the reader cannot know, any may be given.
  const std::size_t given = known ? values.size() : 9;
  for (std::size_t k = 0; k < given && k < 9; ++k) {
    add_value(variables, std::to_string(k + 1), k < values.size() ? values[k] : std::nullopt,
              k < globbed.size() && globbed[k]);
  }
  const bool any_globbed = std::find(globbed.begin(), globbed.end(), true) != globbed.end();
  for (const char* name : {"@", "*"})
    add_value(variables, name, known ? std::optional<std::string>(all) : std::nullopt, any_globbed);
  add_value(variables, call_words_key, known ? words : std::nullopt);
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

namespace {

// A call of one of the script's own functions, and the function whose body
// makes it (none: the script's own command).
struct FunctionCall {
  std::string callee;
  std::span<const Word> args;
  std::optional<std::string> caller;
};

// What one reading of a script's commands gathers: every value its variables
// take, the positional parameters its own commands and each function's body
// set, the values to expand again, and the calls of its functions.
struct Gathered {
  Variables own;
  Variables script_positional;
  std::map<std::string, Variables, std::less<>> function_positional;
  // The variables of the functions that only run in subshells, each its own.
  std::map<std::string, Variables, std::less<>> locals;
  // What each of the script's own "set --" and "shift" makes of the positional
  // parameters, by its command.
  std::vector<std::pair<std::size_t, Variables>> script_changes;
  std::vector<PendingValue> pending;
  std::vector<FunctionCall> calls;
  std::vector<OptionParser> option_parsers;
};

// The word "$@" a "for" loop without a list takes its values from.
const Word& all_parameters_list() {
  static const Word word = [] {
    Word made;
    made.text = "$@";
    made.raw = "\"$@\"";
    made.expansions.push_back(Expansion{Expansion::Kind::Parameter, true, 0, 1, 2, "@"});
    made.mask = "xx";
    made.quoted = true;
    return made;
  }();
  return word;
}

// Whether a command stands inside another simple command's substitution: in
// its text, or in a backquoted body the reading keeps apart.
bool in_substitution(const Reading& reading, const Command& command) {
  const auto base = reinterpret_cast<std::uintptr_t>(command.text.data());
  const auto text = reinterpret_cast<std::uintptr_t>(reading.text().data());
  if (base < text || base + command.text.size() > text + reading.text().size()) return true;
  return std::any_of(reading.commands().begin(), reading.commands().end(), [&](const Command& other) {
    const auto at = reinterpret_cast<std::uintptr_t>(other.text.data());
    return other.kind == Command::Kind::Simple && &other != &command && base >= at &&
           base + command.text.size() <= at + other.text.size();
  });
}

// The functions of a reading that only run in subshells: each call of it
// stands inside a substitution, and there is one.
std::vector<std::string> subshell_functions(const Reading& reading) {
  std::vector<std::string> called;
  std::vector<std::string> elsewhere;
  const auto& functions = reading.functions();
  for (const Command& command : reading.commands()) {
    if (command.kind != Command::Kind::Simple) continue;
    for (const Word& word : command.words) {
      if (std::find(functions.begin(), functions.end(), word.text) == functions.end()) continue;
      std::vector<std::string>& into = in_substitution(reading, command) ? called : elsewhere;
      if (std::find(into.begin(), into.end(), word.text) == into.end()) into.push_back(word.text);
    }
  }
  std::erase_if(called, [&](const std::string& name) {
    return std::find(elsewhere.begin(), elsewhere.end(), name) != elsewhere.end();
  });
  return called;
}

// The variables `own` gives over `inherited`: a value set anew replaces one
// that only stands until the script sets it.
Variables merged_variables(const Variables& inherited, const Variables& own) {
  Variables merged = inherited;
  for (const auto& [name, values] : own) {
    VariableValues& into = merged[name];
    // A "shift" alone sets nothing: what it moves is joined later.
    const bool only_shifted = values.shifted && values.values.empty() && !values.unknown;
    if (into.until_set && !only_shifted) into = VariableValues{};
    into.unknown = into.unknown || values.unknown;
    into.globbed = into.globbed || values.globbed;
    into.unlisted = into.unlisted || values.unlisted;
    into.from_listings = into.from_listings || values.from_listings;
    into.unwritten = into.unwritten || values.unwritten;
    into.fresh = into.fresh || values.fresh;
    into.names = into.names || values.names;
    into.quoted_words = into.quoted_words || values.quoted_words;
    into.numbers = into.numbers || values.numbers;
    into.shifted = into.shifted || values.shifted;
    if (into.given.empty()) {
      into.given = values.given;
      into.given_shown = values.given_shown;
    }
    into.listed.insert(into.listed.end(), values.listed.begin(), values.listed.end());
    for (const std::string& value : values.values) {
      if (std::find(into.values.begin(), into.values.end(), value) == into.values.end()) into.values.push_back(value);
    }
    for (const std::string& text : values.written) {
      if (std::find(into.written.begin(), into.written.end(), text) == into.written.end()) into.written.push_back(text);
    }
    for (const std::string& text : values.appended) {
      if (std::find(into.appended.begin(), into.appended.end(), text) == into.appended.end()) {
        into.appended.push_back(text);
      }
    }
  }
  return merged;
}

// The positional parameters among the variables.
Variables positional_part(const Variables& variables) {
  Variables part;
  for (const auto& [name, values] : variables) {
    if (positional_name(name)) part.emplace(name, values);
  }
  return part;
}

// "set -- ARGS" and "shift": what they make of the positional parameters.
// "\"$@\"" among the words of "set --" stands for the parameters the script is
// given (`given`, where the command is the script's own rather than a
// function's): "set -- \"$@\" --verbose".
void note_positional_change(Variables& variables, Builtin builtin, std::span<const Word> args,
                            const Variables* given = nullptr) {
  if (builtin == Builtin::Set) {
    const std::optional<std::size_t> from = set_arguments_at(args);
    if (!from) return;
    const std::span<const Word> words = args.subspan(*from);
    if (add_listed_parameters(variables, words)) return;
    if (given != nullptr && std::any_of(words.begin(), words.end(), all_parameters_word)) {
      add_call_positional(variables, words, *given);
    } else {
      add_positional(variables, words);
    }
  } else if (builtin == Builtin::Shift) {
    // Each parameter may then hold what a later one held: the values are
    // joined once every part of the script is read (`shifted_parameters`).
    for (const char* name : {"@", "*", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) variables[name].shifted = true;
  }
}

// Whether an assignment gives a variable its own value as another spelling of
// the same path ("JAVACMD=$(cygpath --unix \"$JAVACMD\")" on Windows): it keeps
// the values it has.
bool converts_own_path(const Word& word, std::string_view name) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Command) return false;
  const std::string_view value = std::string_view(word.text).substr(name.size() + 1);
  const bool backquoted = value.size() > 1 && value.starts_with('`') && value.ends_with('`');
  if (!(backquoted || (value.starts_with("$(") && value.ends_with(')'))) || word.expansions[0].size != value.size()) {
    return false;
  }
  const std::string_view inner = backquoted ? value.substr(1, value.size() - 2) : value.substr(2, value.size() - 3);
  if (!platform::text::trim_white_space(inner).starts_with("cygpath ")) return false;
  const Reading reading(inner);
  if (reading.commands().size() != 1 || reading.commands()[0].kind != Command::Kind::Simple) return false;
  const std::vector<Word>& words = reading.commands()[0].words;
  for (std::size_t k = 1; k + 1 < words.size(); ++k) {
    if (!words[k].literal() || !words[k].text.starts_with('-')) return false;
  }
  const Word& last = words.back();
  return words.size() >= 2 && last.expansions.size() == 1 && last.expansions[0].name == name &&
         last.expansions[0].size == last.text.size();
}

// The "for" and "select" lists: their words' values, Git's listings, and the
// words to expand again.
void gather_loop_values(const Command& command, std::size_t c, Variables& own, const std::string& local,
                        Gathered& gathered) {
  const auto& words = command.words;
  if (words.size() < 2 || words[1].text.starts_with("((")) return;
  if (words.size() < 3 || words[2].text != "in") {
    // The positional parameters.
    gathered.pending.push_back({words[1].text, &all_parameters_list(), c, 0, true, local});
    return;
  }
  for (std::size_t k = 3; k < words.size(); ++k) {
    if (auto pathspecs = listing_word(words[k])) {
      VariableValues& values = own[words[1].text];
      values.unknown = true;
      values.unwritten = true;
      values.from_listings = true;
      values.listed.insert(values.listed.end(), pathspecs->begin(), pathspecs->end());
      continue;
    }
    if (!words[k].literal()) {
      gathered.pending.push_back({words[1].text, &words[k], c, 0, true, local});
      continue;
    }
    add_value(own, words[1].text, words[k].text, words[k].pattern);
  }
}

// What "eval ARGS" sets in the shell that runs it: the variables its text
// assigns (a value the reader cannot know unknown) and the positional
// parameters its "set --" and "shift" make ("eval 'set -- .env'"), read from
// the words it is given as eval joins them.
void note_eval_effects(std::span<const Word> args, std::size_t c, Variables& own,
                       const std::optional<std::string>& in_function, Gathered& gathered) {
  std::string text;
  for (const Word& arg : args) text += (text.empty() ? "" : " ") + arg.text;
  const Reading inner(text);
  for (const Command& command : inner.commands()) {
    if (command.kind != Command::Kind::Simple) continue;
    const CommandAssignments assignments = variable_assignments(command);
    for (const Word& word : assignments.words) {
      const std::size_t equals = word.text.find('=');
      std::string_view name = std::string_view(word.text).substr(0, equals);
      if (name.ends_with('+')) name.remove_suffix(1);
      add_value(own, name,
                word.literal() && !word.text.substr(0, equals).ends_with('+')
                    ? std::optional<std::string>(word.text.substr(equals + 1))
                    : std::nullopt);
    }
    if (assignments.program >= command.words.size()) continue;
    const ProgramRow* row = program_row(command.words[assignments.program].text);
    const Builtin builtin = row != nullptr ? row->builtin : Builtin::None;
    if (builtin != Builtin::Set && builtin != Builtin::Shift) continue;
    const std::span<const Word> set_args = std::span<const Word>(command.words).subspan(assignments.program + 1);
    note_positional_change(gathered.own, builtin, set_args);
    note_positional_change(in_function ? gathered.function_positional[*in_function] : gathered.script_positional,
                           builtin, set_args);
    if (!in_function)
      note_positional_change(gathered.script_changes.emplace_back(c, Variables{}).second, builtin, set_args);
  }
}

// What "read" and "mapfile" give the names they are given: a line of Git's
// listing of tracked files each, for "read" with one name ("git ls-files |
// while IFS= read -r f") and for "mapfile"'s array; otherwise what
// `add_read_values` gives, and nothing the reader knows for "mapfile".
void add_input_values(const Reading& reading, std::size_t c, Builtin builtin, std::span<const Word> args,
                      const Variables& inherited, Variables& own) {
  const Command& command = reading.commands()[c];
  std::vector<std::string_view> names;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].text;
    if (!arg.starts_with('-')) {
      names.push_back(arg);
    } else if (const std::string_view letters = builtin == Builtin::Mapfile ? mapfile_value_letters
                                                                            : read_value_letters;
               arg.size() == 2 && letters.find(arg[1]) != std::string_view::npos) {
      ++k;
    }
  }
  if (names.empty()) names.push_back(builtin == Builtin::Mapfile ? "MAPFILE" : "REPLY");
  const std::optional<std::vector<std::string>> listed = names.size() == 1 ? listed_input_pathspecs(reading, c)
                                                                           : std::nullopt;
  if (listed) {
    add_listed_values(own, names[0], *listed);
    if (builtin == Builtin::Mapfile) add_listed_values(own, std::string(names[0]) + "[@]", *listed);
    return;
  }
  if (builtin == Builtin::Read) {
    add_read_values(own, command, args, found_input_values(reading, c, inherited));
    return;
  }
  // "mapfile -t files < <(find src -name '*.py' | sort)": each path find prints
  // is an element (joined by blanks, as an array's elements are kept).
  if (const auto found = names.size() == 1 ? found_input_values(reading, c, inherited) : std::nullopt) {
    std::string elements;
    for (const std::string& value : *found) elements += (elements.empty() ? "" : " ") + value;
    add_value(own, names[0], found->front(), true);
    add_value(own, std::string(names[0]) + "[@]", std::move(elements), true);
    return;
  }
  for (std::string_view name : names) {
    add_value(own, name, std::nullopt);
    add_value(own, std::string(name) + "[@]", std::nullopt);
  }
}

// Reads the commands once: the values written out, and what must wait.
void gather_variables(const Reading& reading, const Variables& inherited, bool powershell, Gathered& gathered) {
  const auto& functions = reading.functions();
  const auto& commands = reading.commands();
  const std::vector<std::string> subshells = subshell_functions(reading);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const Command& command = commands[c];
    // What a function that only runs in subshells sets is its own.
    const std::optional<std::string> in_function = enclosing_function(reading, command);
    const std::string local =
        in_function && std::find(subshells.begin(), subshells.end(), *in_function) != subshells.end() ? *in_function
                                                                                                      : std::string();
    Variables& own = local.empty() ? gathered.own : gathered.locals[local];
    if (command.kind == Command::Kind::Header && (command.keyword == "for" || command.keyword == "select")) {
      gather_loop_values(command, c, own, local, gathered);
      continue;
    }
    if (command.kind != Command::Kind::Simple) continue;
    if (!powershell) add_assigned_defaults(command, inherited, own);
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
    // PowerShell's "$name = VALUE" of one string or number: the variable holds
    // it. Any other value is an expression PowerShell works out ("'g' + 'h'",
    // "'a', 'b'"), which the shell's words do not say.
    if (powershell && command.words.size() == 3 && command.words[1].literal() && command.words[1].text == "=" &&
        command.words[0].raw.size() > 1 && command.words[0].raw.starts_with('$') &&
        std::all_of(command.words[0].raw.begin() + 1, command.words[0].raw.end(), reader_name_char)) {
      const std::string name(command.words[0].raw.substr(1));
      const Word& value = command.words[2];
      const std::string_view raw = value.raw;
      const bool one_string = raw.size() >= 2 && (raw.front() == '\'' || raw.front() == '"') &&
                              raw.back() == raw.front() &&
                              raw.substr(1, raw.size() - 2).find(raw.front()) == std::string_view::npos;
      const bool number = !raw.empty() && raw.find_first_not_of("0123456789") == std::string_view::npos;
      // Assigned once, and named in no other spelling that may change it.
      if (!powershell_variable_kept(reading.text(), name, 1) || value.pattern || !(one_string || number)) {
        add_value(own, name, std::nullopt);
      } else if (value.literal()) {
        add_value(own, name, value.text);
      } else {
        gathered.pending.push_back({name, &value, c, 0, false, local});
      }
      continue;
    }
    const CommandAssignments assignments = variable_assignments(command);
    for (const Word& word : assignments.words) {
      const std::size_t equals = word.text.find('=');
      std::string_view name = std::string_view(word.text).substr(0, equals);
      const bool appends = name.ends_with('+');
      if (appends) name.remove_suffix(1);
      if (appends) {
        if (!add_array_append(own, inherited, name, word, equals)) {
          append_value(own, inherited, name, literal_value(word), equals + 1);
        }
      } else if (arguments_array(word, equals)) {
        // Its elements are the positional parameters where it runs, each a
        // word of its own, as "$@" holds them.
        gathered.pending.push_back({std::string(name) + "[@]", &all_parameters_list(), c, 0, false, local});
        add_value(own, name, std::nullopt);
      } else if (word.literal()) {
        add_value(own, name, word.text.substr(equals + 1));
      } else if (add_array_words(own, name, word, equals) || add_own_default(own, inherited, name, word, equals + 1)) {
        // Its elements are the words it is given; its default is its value.
      } else if (!converts_own_path(word, name)) {
        gathered.pending.push_back({std::string(name), &word, c, equals + 1, false, local});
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
    if (row != nullptr && row->output == Output::Printf) add_printed_value(command, first, own);
    if (row != nullptr && row->scripts == eval_scripts) {
      note_eval_effects(args, c, own, in_function, gathered);
    } else if (builtin == Builtin::Set || builtin == Builtin::Shift) {
      const Variables* given = in_function ? nullptr : &inherited;
      note_positional_change(gathered.own, builtin, args, given);
      note_positional_change(in_function ? gathered.function_positional[*in_function] : gathered.script_positional,
                             builtin, args, given);
      if (!in_function)
        note_positional_change(gathered.script_changes.emplace_back(c, Variables{}).second, builtin, args, given);
    } else if (builtin == Builtin::Read || builtin == Builtin::Mapfile) {
      add_input_values(reading, c, builtin, args, inherited, own);
    } else if (builtin == Builtin::Getopts) {
      gathered.option_parsers.emplace_back(c, args);
    } else if (std::find(functions.begin(), functions.end(), program) != functions.end()) {
      gathered.calls.push_back({program, args, in_function});
      if (!hands_on_parameters(args)) add_call_positional(gathered.own, args, inherited);
    }
  }
}

// The positional parameters of each function whose every call the reader
// follows: the arguments of its calls, the caller's own parameters where a
// call hands them on ("main \"$@\""), a caller's first (the script's, or a
// function's already known). A function called from one whose parameters
// cannot be known (or from itself) has none of its own.
std::map<std::string, Variables, std::less<>> function_parameters(const Gathered& gathered, const Variables& script,
                                                                  const Variables& named) {
  constexpr int rounds = 8;
  std::map<std::string, Variables, std::less<>> known;
  std::vector<std::string> callees;
  for (const FunctionCall& call : gathered.calls) {
    if (std::find(callees.begin(), callees.end(), call.callee) == callees.end()) callees.push_back(call.callee);
  }
  for (int round = 0; round < rounds; ++round) {
    bool progress = false;
    for (const std::string& callee : callees) {
      if (known.contains(callee)) continue;
      bool ready = true;
      for (const FunctionCall& call : gathered.calls) {
        ready = ready &&
                (call.callee != callee || !call.caller || (*call.caller != callee && known.contains(*call.caller)));
      }
      if (!ready) continue;
      Variables parameters;
      // What the function's own "set --" and "shift" make of each call's
      // parameters: a "shift" moves that call's later words into "$1" and
      // "$@" ("run() { name=$1; shift; \"$@\"; }; run lint ruff check src").
      const auto set = gathered.function_positional.find(callee);
      const bool shifts = set != gathered.function_positional.end() &&
                          std::any_of(set->second.begin(), set->second.end(),
                                      [](const auto& variable) { return variable.second.shifted; });
      bool called = false;
      for (const FunctionCall& call : gathered.calls) {
        if (call.callee != callee) continue;
        const Variables& caller = call.caller ? known.at(*call.caller) : script;
        Variables given;
        if (hands_on_parameters(call.args)) {
          given = caller;
        } else {
          add_call_positional(given, call.args, caller, &named);
        }
        if (shifts) {
          given = merged_variables(given, set->second);
          shifted_parameters(given);
          for (auto& [name, values] : given) values.shifted = false;
        }
        parameters = merged_variables(parameters, given);
        called = true;
      }
      if (set != gathered.function_positional.end() && (!shifts || !called)) {
        parameters = merged_variables(parameters, set->second);
      }
      known.emplace(callee, std::move(parameters));
      progress = true;
    }
    if (!progress) break;
  }
  return known;
}

}  // namespace

std::optional<std::string> enclosing_function(const Reading& reading, const Command& command) {
  const auto& scopes = reading.scopes();
  for (std::optional<std::size_t> at = command.scope; at && *at < scopes.size(); at = scopes[*at].parent) {
    if (scopes[*at].kind == Scope::Kind::Function) return scopes[*at].function;
  }
  return std::nullopt;
}

Variables script_variables(const Reading& reading, const Variables& inherited, bool powershell, Parameters* parameters,
                           const PathFunctions* functions) {
  Gathered gathered;
  gather_variables(reading, inherited, powershell, gathered);
  Variables merged = merged_variables(inherited, gathered.own);
  shifted_parameters(merged);
  Parameters found;
  found.script = merged_variables(positional_part(inherited), gathered.script_positional);
  shifted_parameters(found.script);
  // A function's own variables are seen in its body, beside its parameters;
  // one whose calls the reader cannot follow shares them with the script.
  auto add_function_parameters = [&](const Variables& named) {
    found.functions = function_parameters(gathered, found.script, named);
    for (auto& [name, own] : found.functions) shifted_parameters(own);
    for (auto& [name, locals] : gathered.locals) {
      const auto parameters = found.functions.find(name);
      if (parameters != found.functions.end()) {
        parameters->second = merged_variables(parameters->second, locals);
      } else {
        merged = merged_variables(merged, locals);
      }
    }
  };
  add_function_parameters(merged);
  // A value of the script's own is expanded with the positional parameters as
  // they may be where it is: those the script is given, as the "set --" that
  // may run before it make them.
  std::vector<std::optional<Variables>> positional(gathered.pending.size());
  for (std::size_t k = 0; k < gathered.pending.size(); ++k) {
    PendingValue& one = gathered.pending[k];
    if (!one.function.empty() && !found.functions.contains(one.function)) one.function.clear();
    if (enclosing_function(reading, reading.commands()[one.command])) continue;
    Variables seen = positional_part(inherited);
    for (const auto& [at, change] : gathered.script_changes) {
      if (reading.may_run_before(at, one.command)) seen = merged_variables(seen, change);
    }
    shifted_parameters(seen);
    positional[k] = std::move(seen);
  }
  for (const auto& [name, values] :
       option_values(reading, positional_part(inherited), gathered.script_changes, gathered.option_parsers)) {
    merged[name] = values;
  }
  const Variables before_pending = merged;
  resolve_pending(reading, gathered.pending, found, functions, merged, positional);
  // A call's argument whose values a loop over an array gives ("run make
  // \"$t\"" of "for t in \"${targets[@]}\"") is known once they are.
  const bool enumerated_later = std::any_of(
      gathered.calls.begin(), gathered.calls.end(), [&](const FunctionCall& call) {
        return std::any_of(call.args.begin(), call.args.end(), [&](const Word& arg) {
          return enumerated_argument(arg, before_pending) == nullptr && enumerated_argument(arg, merged) != nullptr;
        });
      });
  if (enumerated_later) add_function_parameters(merged);
  forget_changed_arrays(reading.text(), merged);
  for (auto& [name, own] : found.functions) forget_changed_arrays(reading.text(), own);
  if (parameters != nullptr) *parameters = std::move(found);
  return merged;
}

Lookups variable_lookups(const Variables& variables, const Variables* parameters, const PathFunctions* functions) {
  // A positional parameter from `parameters` where they are given ($0 is the
  // script's everywhere).
  auto values_of = [&variables, parameters](std::string_view name) -> const VariableValues* {
    if (parameters != nullptr && name != "0") {
      const auto own = parameters->find(name);
      if (own != parameters->end()) return &own->second;
      if (positional_name(name)) return nullptr;
    }
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : &found->second;
  };
  return Lookups{[values_of](std::string_view name) -> std::optional<std::string> {
                   const VariableValues* values = values_of(name);
                   if (values == nullptr) return unassigned_value(name);
                   return values->single();
                 },
                 {},
                 [values_of](std::string_view name) {
                   const VariableValues* values = values_of(name);
                   return values != nullptr && values->globbed;
                 },
                 [&variables, parameters, functions](std::string_view inner) {
                   return known_output(inner, variable_lookups(variables, parameters, functions), functions);
                 },
                 [values_of](std::string_view name) { return values_of(name) != nullptr; }};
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
  note_given_words(parameters, args);
  if (args.empty()) {
    for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) add_value(parameters, name, std::string());
    for (auto& [name, values] : parameters) values.until_set = name != "0";
  }
  return parameters;
}

// The variables of a new shell started by a script: what the script knew, with
// the shell's own positional parameters in place of the script's.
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

const Variables* ReadScript::parameters_of(const ScriptCommand& command) const {
  if (!command.function) return &parameters.script;
  const auto found = parameters.functions.find(*command.function);
  return found != parameters.functions.end() ? &found->second : nullptr;
}

Variables ReadScript::variables_at(const ScriptCommand& command) const {
  const Variables* own = parameters_of(command);
  if (own == nullptr) return variables;
  Variables seen = variables;
  std::erase_if(seen, [](const auto& variable) { return variable.first != "0" && positional_name(variable.first); });
  for (const auto& [name, values] : *own) {
    if (name != "0") seen[name] = values;
  }
  return seen;
}

}  // namespace quorb_sdk::floors::detail
