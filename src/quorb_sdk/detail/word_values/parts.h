#pragma once
// What the parts of the reader's values (quorb_sdk/detail/word_values/*.cpp)
// share beyond their face (quorb_sdk/detail/word_values.h): the values of
// assignments worked out once the variables they name are known, the forms of
// people's scripts, "read", arrays of the arguments and "getopts", and what a
// substitution prints. Internal to the values.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/detail/word_values.h"

namespace quorb_sdk::floors::detail {

// ---- substitutions.cpp ----

// The output of a command substitution the reader works out without running
// it, given the text inside it: "dirname PATH", "basename PATH [SUFFIX]", and
// "cd DIR && pwd" with its spellings ("cd -P DIR >/dev/null && printf '%s\n'
// \"$PWD\""), the folder DIR names as bash's "cd" would, relative where DIR is;
// "pwd" alone, the folder the shell is in, as "$PWD" names it ("."), and
// "git rev-parse --show-toplevel" there, the top of the work tree that holds
// it ("." where the folder is its top, "../.." two folders up).
// A call of one of the script's path functions prints the path it is given.
// "readlink -f PATH" and "realpath PATH" of the path a script file is run by
// ("$0", "${BASH_SOURCE[0]}") print its real path, as `note_real_script_path`
// found it.
std::optional<std::string> known_output(std::string_view inner, const Lookups& lookups,
                                        const PathFunctions* functions = nullptr);
// The text inside "$(...)" or "`...`".
std::optional<std::string_view> substitution_text(std::string_view value);
// The program a substitution's text prints the path of: "command -v NAME",
// "which NAME" or "type -P NAME" as its last command, after commands that
// print nothing ("'set' +e", "'unset' -f command 2>/dev/null"); none for any
// other text.
std::optional<std::string> looked_up_name(std::string_view inner);

// ---- pending.cpp ----

// An assignment whose value a first reading of the script cannot know: a word
// with expansions, expanded once the variables it names are known.
struct PendingValue {
  std::string name;
  const Word* word = nullptr;
  std::size_t command = 0;  // its command in the reading
  std::size_t from = 0;     // where the value begins in the word's text (past "NAME=")
  bool list = false;        // a "for" list's word: each word it expands to is a value
  // The function whose own variable it is, where the function only runs in
  // subshells (`Parameters`); empty: the script's.
  std::string function = {};
};
// Gives the pending values to `merged`, each expanded with the positional
// parameters of its command's place once every variable it names is known; a
// value the reader cannot work out, or one that waits on itself, is unknown.
// A value of the script's own commands is expanded with its `positional`
// parameters, where they are given.
void resolve_pending(const Reading& reading, const std::vector<PendingValue>& pending, Parameters& parameters,
                     const PathFunctions* functions, Variables& merged,
                     const std::vector<std::optional<Variables>>& positional = {});

// ---- script_values.cpp ----

// Where the reader keeps, among a shell's or a function's positional
// parameters, the words "$@" stands for as the call writes them, each quoted
// and joined by blanks (a value of "@" splits words that hold blanks): a
// positional parameter of its own, so that it goes where they go. None (an
// unknown value) where the reader cannot write out every word.
inline constexpr std::string_view call_words_key = "\x01words";
// "NAME=${NAME:-WORD}" (or "-", ":=", "=") whose WORD is plain text: the
// script's own default, which the reader takes for the value where the script
// that handed this one on gives NAME none, as it takes "${NAME:-WORD}" of a
// name no script assigns; given values where it does. False for another value.
bool add_own_default(Variables& own, const Variables& inherited, std::string_view name, const Word& word,
                     std::size_t from);
// The variables a command's "${NAME:=WORD}" (or "${NAME=WORD}") gives a value
// of plain text, in any of its words (": \"${CC:=cc}\""), as `add_own_default`.
void add_assigned_defaults(const Command& command, const Variables& inherited, Variables& own);
// The value from `from` of a word whose only expansions the reader cannot
// know are numbers the shell puts in ("/tmp/build.$$.log"), each as written,
// so that the name is the one a command that writes it out names; none for
// another word, for a whole number, or for a secret's name, which only its
// shape tells.
std::optional<std::string> with_numbers(const Expanded& word, std::size_t from);
// "printf -v NAME FORMAT ARGS" (the program's word at `program`): the text it
// gives NAME where its format is plain text with "%s" and "%d" and each
// argument is known or holds only numbers and names the shell puts in
// ("printf -v log 'build-%s.log' \"$(date +%s)\""), as `with_numbers` writes
// them; a value the reader cannot know otherwise. Nothing without "-v".
void add_printed_value(const Command& command, std::size_t program, Variables& own);
// An array assignment "NAME=(WORDS...)" of words the reader knows or
// file-name patterns, none with a blank in it: its elements as "NAME[@]"
// (joined by blanks, as "$@" is) and its first as NAME; false for any other.
bool add_array_words(Variables& own, std::string_view name, const Word& word, std::size_t equals);
// "NAME+=(WORDS...)": the elements added after those the array may hold
// before (unknown where a word or what it held is unknown); false for a word
// that adds no array elements.
bool add_array_append(Variables& own, const Variables& inherited, std::string_view name, const Word& word,
                      std::size_t equals);
// A word that is one command substitution of a Git listing of tracked files
// ("$(git ls-files '*.md')"): the listing's pathspecs.
std::optional<std::vector<std::string>> listing_word(const Word& word);
// "set -- $(git ls-files ...)": the positional parameters take the names Git's
// lists of the files it tracks print; false where the words are not all such
// lists, unquoted.
bool add_listed_parameters(Variables& variables, std::span<const Word> words);

// The place the reading of this thread reads in (`ReadingPlace`), if one is
// set (substitutions.cpp).
const Place* place_of_reading();

// ---- read.cpp ----

// "read NAMES" from a here-string or here-document: each name takes a word of
// its first line, the last one the rest; from a command that finds files, the
// paths it prints (`found`).
void add_read_values(Variables& variables, const Command& command, std::span<const Word> args,
                     const std::optional<std::vector<std::string>>& found);
// What "read" gives its names from a command that finds files through a pipe:
// each path it prints, a pattern that stands for the names it matches.
std::optional<std::vector<std::string>> found_input_values(const Reading& reading, std::size_t index,
                                                           const Variables& variables);
// The pathspecs of the Git listing of tracked files a command reads, through a
// pipe or a process substitution ("git ls-files '*.json' | while read -r f",
// "mapfile -t py < <(git ls-files '*.py')"), if it reads one.
std::optional<std::vector<std::string>> listed_input_pathspecs(const Reading& reading, std::size_t index);
// A name's values that come from such a listing, which a judge knows by the
// listing's pathspecs.
void add_listed_values(Variables& variables, std::string_view name, const std::vector<std::string>& pathspecs);

// ---- arguments.cpp ----

// Whether an assignment word gives an array the positional parameters alone:
// "NAME=(\"$@\")", whose elements the reader then keeps as "NAME[@]", joined
// by blanks as "$@" is.
bool arguments_array(const Word& word, std::size_t equals);
// The arrays whose elements the reader knows ("NAME[@]") are known no longer
// where `text` may change the array otherwise than by the assignment or the
// "mapfile" that makes it: another assignment, an element's, "+=", "read -a",
// "unset", "declare" (any mention where a name may refer to another, "-n").
void forget_changed_arrays(std::string_view text, Variables& variables);
// A "getopts OPTSTRING NAME [ARGS]" of a script: its command and its arguments.
using OptionParser = std::pair<std::size_t, std::span<const Word>>;
// The values the script's "getopts" (`parsers`) give OPTARG and NAME: the
// values of the options among the script's arguments (`given`), each a value
// OPTARG may take, or none. Unknown where the reader cannot know the
// arguments it parses: a function's, those it is given, or the script's where
// a "set --" or "shift" of `changes` may run before it.
Variables option_values(const Reading& reading, const Variables& given,
                        std::span<const std::pair<std::size_t, Variables>> changes,
                        std::span<const OptionParser> parsers);
// What "shift" makes of the positional parameters among `variables`, once the
// script's commands are read: each may also hold any later one's word, or none.
void shifted_parameters(Variables& variables);

}  // namespace quorb_sdk::floors::detail
