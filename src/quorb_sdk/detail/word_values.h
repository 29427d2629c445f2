#pragma once
// What a word holds: the values the reader knows a script's variables and
// positional parameters to take while it runs, as far as the script and the
// scripts that handed it on tell (assignments, "for" lists, "read", "set --",
// the calls of its own functions, the defaults, arrays and names people's
// scripts write, what "getopts" gives), the output of the substitutions it
// works out without running them, and the variants of a command whose words
// take one of a few such values. A word of a command is expanded with them
// (`variable_lookups`); a value the reader cannot know stays as written, with
// what the reader knows of its kind. The parts are word_values/*.cpp, which
// share word_values/parts.h.
//
// Internal to the reader (quorb_sdk/detail/command_reading.h, whose scripts
// keep these values). Pure functions of what they are given; any thread may
// call them.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

struct ReadScript;
struct ScriptCommand;

// The values a variable may hold while a script runs, as far as the script (and
// the scripts that handed it on) tell: the literal values it is given by
// assignments, "for" lists and "read" from a literal input, and for the
// positional parameters by "set --" and calls of the script's own functions.
// `unknown` when it may also hold a value the reader cannot know.
struct VariableValues {
  std::vector<std::string> values;
  bool unknown = false;
  bool globbed = false;  // a value is a file-name pattern ("for f in *.c"): it stands for the names it matches
  // Values it takes from Git's list of the files it tracks ("for f in $(git
  // ls-files '*.md')"): the lists' pathspecs (none: every tracked file), and
  // whether every value the reader cannot know comes from such a list.
  std::vector<std::string> listed;
  bool from_listings = false;
  bool unlisted = false;
  // A positional parameter of a shell given no arguments: empty, unless the
  // script's own "set --" or function calls give it values, which then stand
  // alone as they do for a script handed no parameters at all.
  bool until_set = false;
  // A positional parameter the script's "shift" moves: it may also hold what a
  // later one holds, or nothing (`shifted_parameters`).
  bool shifted = false;
  // The values it may hold that the reader cannot know but sees written: an
  // assignment's value with the references it cannot resolve as written
  // ("$JAVA_HOME/bin/java"), which a variant of a command that names the
  // variable puts in its place; `unwritten` when it may hold one the reader
  // neither knows nor sees written (what "read" gets, another command's
  // output).
  std::vector<std::string> written;
  bool unwritten = false;
  // Values the reader cannot know but knows the kind of: a folder "mktemp -d"
  // makes, new and empty (`fresh`); one name, with no "/" in it, such as
  // "${url##*/}" leaves (`names`).
  bool fresh = false;
  bool names = false;
  // Values that are words quoted for the shell: what a shell that reads them as
  // code reads as those words ("APP_ARGS=`save \"$@\"`" of a function that
  // quotes each argument it is given).
  bool quoted_words = false;
  // Values that are whole numbers ("i=`expr $i + 1`", "$((n + 1))").
  bool numbers = false;
  // What the script appends to the value the variable has where it may come
  // from the environment ("GRADLE_OPTS=\"$GRADLE_OPTS -Xdock:name=$APP_NAME\""),
  // as written.
  std::vector<std::string> appended;
  // A value the reader cannot know that a word of the call running the script
  // gives it (a positional parameter, or a variable, an array or OPTARG set from
  // one): the words' text as a shell that reads them as code reads them
  // (`given`), and the first the reader cannot know as the call shows it
  // (`given_shown`), for what runs it as code to stand for the caller's words.
  // Empty for any other value.
  std::string given;
  std::string given_shown;
  bool only_listed() const { return from_listings && !unlisted; }
  // Whether every value it may hold is known or written out.
  bool enumerable() const {
    return !unwritten && !fresh && !names && !quoted_words && !numbers && appended.empty() &&
           (!values.empty() || !written.empty());
  }
  // Whether every value it may hold is a whole number.
  bool only_numbers() const {
    return !unwritten && !fresh && !names && !quoted_words && written.empty() && (numbers || !values.empty()) &&
           std::all_of(values.begin(), values.end(), [](const std::string& value) {
             const std::string_view digits = value.starts_with('-') ? std::string_view(value).substr(1) : value;
             return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
           });
  }
  // Whether every value it may hold is words quoted for the shell.
  bool only_quoted_words() const {
    return quoted_words && !unwritten && !fresh && !names && !numbers && values.empty() && written.empty();
  }
  // Whether every value it may hold is a folder "mktemp -d" makes.
  bool only_fresh() const {
    return fresh && !unwritten && !names && !quoted_words && !numbers && values.empty() && written.empty();
  }
  // Whether every value it may hold is one name (no "/" in it).
  bool only_names() const {
    return only_names_or_empty() &&
           std::none_of(values.begin(), values.end(), [](const std::string& value) { return value.empty(); });
  }
  // The same, or empty.
  bool only_names_or_empty() const {
    return !unwritten && !fresh && !quoted_words && !numbers && written.empty() &&
           std::none_of(values.begin(), values.end(),
                        [](const std::string& value) { return value.find('/') != std::string::npos; });
  }
  // The one value it can hold, if that is all the script tells.
  std::optional<std::string> single() const {
    if (unknown || values.size() != 1) return std::nullopt;
    return values.front();
  }
};
using Variables = std::map<std::string, VariableValues, std::less<>>;

// Whether a name is a positional parameter's ("1", "@", "*"; "0" too).
bool positional_name(std::string_view name);

// The positional parameters a command sees, where they differ from the values
// its script's variables gather from every part of it: the script's own
// commands see those the script is given and sets itself ("set --"), a
// function's body those its calls give it (by the function's name; a function
// some call of which the reader cannot follow is not named, and sees every
// value). A function that only runs in subshells ("ARGS=`save \"$@\"`") keeps
// the variables it sets to itself: they are among its own here, not the
// script's.
struct Parameters {
  Variables script;
  std::map<std::string, Variables, std::less<>> functions;
};

// The aliases a script defines ("alias NAME=VALUE"), with those of the scripts
// that handed it on: a value the reader cannot know is none.
using Aliases = std::map<std::string, std::optional<std::string>, std::less<>>;

// The functions a script defines (with those of the scripts that handed it on)
// that print the path they are given, as it is or in another spelling of it
// ("native_path() { printf %s\\n \"$1\"; }", "{ cygpath --windows \"$1\"; }"):
// what a substitution of one prints names what its argument names.
using PathFunctions = std::vector<std::string>;

// ---- The variables of a script (word_values/variables.cpp) ----

// Adds a value the variable may hold (none: one the reader cannot know).
void add_value(Variables& variables, std::string_view name, std::optional<std::string> value, bool globbed = false);
// The variables a reading gives values to; `inherited` from the script that
// handed it on. In PowerShell (`powershell`) "$_" and "$PSItem" are the items a
// block that runs for each of them is given.
// `parameters` gets the positional parameters where a command's place in the
// text decides them (`Parameters`).
Variables script_variables(const Reading& reading, const Variables& inherited, bool powershell = false,
                           Parameters* parameters = nullptr, const PathFunctions* functions = nullptr);
// The lookups of the variables; a positional parameter's from `parameters`
// where it is given, and the output of the path functions `functions` names.
Lookups variable_lookups(const Variables& variables, const Variables* parameters = nullptr,
                         const PathFunctions* functions = nullptr);
// The function whose body holds the command, where one does (empty for one the
// text does not name).
std::optional<std::string> enclosing_function(const Reading& reading, const Command& command);
// The aliases a command defines ("alias NAME=VALUE", "hash -p FILE NAME").
void add_aliases(const ScriptCommand& command, Aliases& aliases);
// The positional parameters of a new shell: $0, when given, then `args`.
Variables shell_parameters(const Expanded* zero, std::span<const Expanded> args);
// The variables of a new shell started by a script: what the script knew, with
// the shell's own positional parameters in place of the script's.
Variables with_parameters(Variables variables, const Variables& parameters);

// ---- The caller's words (word_values/arguments.cpp) ----

// Whether a word is one or all of the positional parameters whole ("$@",
// "${1}", "$*"), as a script or a function hands on what it is given.
bool forwarded_parameter(const Expanded& word);

// Notes on the positional parameters `args` give a shell (`parameters`) the
// words among them the reader cannot know (`VariableValues::given`).
void note_given_words(Variables& parameters, std::span<const Expanded> args);

// The caller's word (`VariableValues::given_shown`) behind a reference of
// `word` to a value the reader cannot know, where one stands behind it.
std::optional<std::string> given_word(const ReadScript& script, const ScriptCommand& command, const Expanded& word);

// The text of `word` with each such reference put as the caller's word: what a
// shell that reads the word as code runs, in its own parameters' place.
std::string with_given_words(const ReadScript& script, const ScriptCommand& command, const Expanded& word);

// ---- What a substitution prints (word_values/substitutions.cpp) ----

// Notes in a script file's `variables` the real path of the file, by the path
// it is run by ("$0" where the shell runs it as its own script, and
// BASH_SOURCE): `file` as the command places it, resolved through the links on
// its way as the file system has them now. None where a link on the way may
// change before the file runs (a command of `script` before `command` may write
// files), or where the path leads into a private place of the home folder.
void note_real_script_path(const Place& place, const ReadScript& script, const ScriptCommand& command,
                           std::string_view file, Variables& variables);
// The place a reading of this thread reads in, while it lives: the folder Git
// names as its work tree's top ("git rev-parse --show-toplevel") is looked up
// from it only where a script asks.
class ReadingPlace {
 public:
  explicit ReadingPlace(const Place& place);
  ~ReadingPlace();
  ReadingPlace(const ReadingPlace&) = delete;
  ReadingPlace& operator=(const ReadingPlace&) = delete;

 private:
  const Place* outer_;
};
// Whether a substitution's text prints words quoted for the shell, which a
// shell that reads its output as code reads as those words: lines escaped by
// sed for the shell ("... | sed 's~[^-[:alnum:]+,./:=@_]~\\&~g' | tr '\n' ' '"),
// or a call of one of `script`'s functions that quotes each argument it is
// given.
bool prints_quoted_words(std::string_view inner, const Reading& script);
// Whether a substitution's text prints only plain text, which a shell that
// reads it as code reads as text: "echo" of plain words and whole numbers
// ("`echo args$i`" of a counter), "cygpath" of a known plain path.
// The plain text it prints, where numbers stand as "0".
std::optional<std::string> prints_plain_text(std::string_view inner, const Variables& variables,
                                             const Lookups& lookups);
// Whether a program word is a substitution that prints the path of a program
// it names ("$(command -v java)", "`which java`"): it runs that program.
bool names_looked_up_program(const Expanded& word);
// The path functions of a reading, with those `inherited` that it does not
// define anew.
PathFunctions path_functions_of(const Reading& reading, const PathFunctions& inherited);

// ---- The values of people's scripts (word_values/script_values.cpp) ----

// Whether a word names a folder or a file that "mktemp" made new for the
// command, one name inside it ("$tmp", "$tmp/x.zip", "$tmp/$name") or its own
// name with a suffix ("$tmp.log"): nothing of the person's lies there.
bool in_fresh_folder(const Expanded& word, const Variables& variables);
// Whether a command moves to the folder the shell is in already ("cd
// \"$(pwd)\"", "cd \"$olddir\"" of "olddir=`pwd`", "cd ."): no move at all.
bool moves_to_own_folder(const ReadScript& script, const ScriptCommand& command);

// ---- Variants (word_values/variants.cpp) ----

// A word of a command that stands for one of the few values the script gives a
// variable where its value decides the program, or may split or vanish ("$x"
// unquoted, "${x:+\"$x\"}"): the texts a variant of the command puts in its
// place, each value the reader knows (quoted where the word is) or sees written.
struct VariantWord {
  std::size_t word = 0;  // among the command's words as written
  std::vector<std::string> texts;
};
// The command's variant words; none where there are too many variants to read.
// With `every_reference`, every word whose references the reader can tell all
// values of is one, quoted or not ("git ls-files \"*.$ext\"" of "for ext in c h").
std::vector<VariantWord> variant_words(const ReadScript& script, const ScriptCommand& command,
                                       bool every_reference = false);
// The command once with each choice of its variant words' texts, as scripts: it
// runs as one of them.
void command_variants(const ReadScript& script, const ScriptCommand& command, std::vector<std::string>& scripts,
                      bool every_reference = false);
// A command whose program cannot be read, with a word that is one variable of
// several literal values (a "for" list, two assignments, "set --", "read"): the
// command once with each value in its place, as scripts of their own.
void variable_variants(const ReadScript& script, const ScriptCommand& command, std::vector<std::string>& scripts);

}  // namespace quorb_sdk::floors::detail
