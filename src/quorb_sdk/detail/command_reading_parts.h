#pragma once
// The parts of the command reading (command_reading*.cpp) and what they share:
// what one command hands on beyond its own words (`Handed`), the handlers of the
// program table's rows that read it (quorb_sdk/detail/programs.h), and the
// helpers more than one part uses. Internal to the reader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {

// What a command hands on beyond its own words; `parameters` gives the
// positional parameters of the new shell that runs the script at that index.
struct Handed {
  std::vector<std::string> scripts;
  std::vector<Unread> unread;
  std::map<std::size_t, Variables> parameters;
  // Script files a shell runs, as the command wrote them, and the positional
  // parameters of those that a shell runs with its own ($0 and its arguments).
  std::vector<std::string> files;
  std::map<std::size_t, Variables> file_parameters;
  // Ranges of `files` that are one program word's files from each folder the
  // command may run in: it runs one of them.
  std::vector<std::pair<std::size_t, std::size_t>> same_word;
  // The scripts (indexes in `scripts`) that run inside the command itself, as
  // the subscript a builtin evaluates: a message shows the script that holds it.
  std::vector<std::size_t> inside;
  // What a file the command feeds its program asks of it, for the scripts
  // (indexes in `scripts`) the reader makes from it (`ReadScript::asked`).
  std::map<std::size_t, std::string> asked;
  // The scripts and script files (indexes in `scripts` and `files`) that
  // PowerShell runs: those a PowerShell program is given, whose content stays
  // unreadable where the file cannot be read, and those a PowerShell script runs
  // by their path.
  std::vector<std::size_t> powershell;
  std::vector<std::size_t> powershell_files;
  std::vector<std::size_t> powershell_run;
  // Where the command runs, for the files of words it reads.
  const Place* place = nullptr;
  // The folders besides the call's that the program may run in: the script's,
  // and its wrappers'.
  std::vector<std::string> folders;
  // A program run by its path ("./run.sh") that does not exist yet: a script if
  // the command itself writes it.
  std::optional<std::string> unmade;
  // Script files a shell runs that the reader knows without reading them, as
  // the command wrote them: a virtual environment's activate script that a
  // command of the script before makes (`maker`, its index in the reading), a
  // toolchain's own start-up script in the home folder. They are what they
  // are unless the command may change them before they run.
  struct KnownFile {
    std::string path;
    std::optional<std::size_t> maker;
  };
  std::vector<KnownFile> known_files;
  // Files a program reads its requests from, which the reader read as they are
  // now (the objects of "git cat-file --batch < q.txt", curl's "-K" file), and
  // what it takes from each: the command may not change one before it is read.
  struct RequestFile {
    std::string path;
    std::string taken;
  };
  std::vector<RequestFile> request_files;
  // The bytes of the files the handler read to make its scripts (a make
  // command's makefiles): the reading's bounds grow by them, as by a script
  // file's.
  std::size_t file_bytes = 0;
};

// One command whose program a row's handler reads: its script, where its
// program's word stands and the words after it, and whether its "-c" script is
// handed on already (`wrapped_script_of`).
struct Handing {
  const ReadScript& script;
  const ScriptCommand& command;
  std::size_t program = 0;
  WordSpan args;
  bool wrapped = false;
};

// ---- The rows' handlers ----

// command_reading_shells.cpp
void shell_scripts(const Handing& at, Handed& handed);
void powershell_file_scripts(const Handing& at, Handed& handed);
void eval_scripts(const Handing& at, Handed& handed);
void let_scripts(const Handing& at, Handed& handed);
void callback_scripts(const Handing& at, Handed& handed);
void trap_scripts(const Handing& at, Handed& handed);
void source_scripts(const Handing& at, Handed& handed);
void alias_word_scripts(const Handing& at, Handed& handed);
void su_scripts(const Handing& at, Handed& handed);
void script_scripts(const Handing& at, Handed& handed);
void sg_scripts(const Handing& at, Handed& handed);
void tmux_scripts(const Handing& at, Handed& handed);
void at_scripts(const Handing& at, Handed& handed);
// command_reading_git.cpp
void git_scripts(const Handing& at, Handed& handed);
void gh_alias_scripts(const Handing& at, Handed& handed);
// command_reading_files.cpp
void find_exec_scripts(const Handing& at, Handed& handed);
// command_reading_searches.cpp
void search_scripts(const Handing& at, Handed& handed);
// command_reading_make.cpp
void make_scripts(const Handing& at, Handed& handed);
// command_reading_writes.cpp: what commands write, by their programs' rules
bool first_operand_written(std::span<const std::string_view> words, WrittenPaths& written);
bool robocopy_written(std::span<const std::string_view> words, WrittenPaths& written);
bool rsync_written(std::span<const std::string_view> words, WrittenPaths& written);
bool in_place_written(std::span<const std::string_view> words, WrittenPaths& written);
bool sed_written(std::span<const std::string_view> words, WrittenPaths& written);
bool tar_written(std::span<const std::string_view> words, WrittenPaths& written);
bool unzip_written(std::span<const std::string_view> words, WrittenPaths& written);
bool unrar_written(std::span<const std::string_view> words, WrittenPaths& written);
bool powershell_path_written(std::span<const std::string_view> words, WrittenPaths& written);
bool powershell_moving_written(std::span<const std::string_view> words, WrittenPaths& written);
bool powershell_destination_written(std::span<const std::string_view> words, WrittenPaths& written);
bool cargo_written(std::span<const std::string_view> words, WrittenPaths& written);
bool git_written(std::span<const std::string_view> words, WrittenPaths& written);
bool find_written(std::span<const std::string_view> words, WrittenPaths& written);
bool sort_written(std::span<const std::string_view> words, WrittenPaths& written);
bool uniq_written(std::span<const std::string_view> words, WrittenPaths& written);
bool gh_written(std::span<const std::string_view> words, WrittenPaths& written);
bool xxd_written(std::span<const std::string_view> words, WrittenPaths& written);
bool compressor_written(std::span<const std::string_view> words, WrittenPaths& written);
bool cmake_written(std::span<const std::string_view> words, WrittenPaths& written);
// command_reading_curl.cpp
void curl_config_scripts(const Handing& at, Handed& handed);
// command_reading_tcl.cpp
void tcl_scripts(const Handing& at, Handed& handed);
// command_reading_sqlite.cpp
bool sqlite_written(std::span<const std::string_view> words, WrittenPaths& written);
bool sqlite_writes_by(std::span<const std::string_view> args);
void sqlite_scripts(const Handing& at, Handed& handed);
// command_reading_powershell.cpp
void powershell_block_scripts(const Handing& at, Handed& handed);
void invoke_expression_scripts(const Handing& at, Handed& handed);
void start_process_scripts(const Handing& at, Handed& handed);
void dotnet_read_scripts(const Handing& at, Handed& handed);
void scriptblock_scripts(const Handing& at, Handed& handed);
void new_object_scripts(const Handing& at, Handed& handed);
void powershell_item_scripts(const Handing& at, Handed& handed);
void powershell_moved_item_scripts(const Handing& at, Handed& handed);
// command_reading_wrappers.cpp
void xargs_script(const ReadScript& script, const ScriptCommand& command, std::size_t xargs_at, Handed& handed);
void watch_scripts(const ReadScript& script, const ScriptCommand& command, std::size_t watch_at, Handed& handed);
bool command_runs_command(std::span<const std::string_view> words, std::size_t from);
bool runuser_runs_command(std::span<const std::string_view> words, std::size_t from);

// ---- What the parts share ----

// The short options of "read" that take a value.
inline constexpr std::string_view read_value_letters = "adinNptu";

// command_reading.cpp
std::string join_words(std::span<const std::string_view> words, std::size_t from);
// What files a command feeds its program ask of it, as a message says it
// ("q.txt asks for HEAD:.env", "a.cfg and b.cfg ask for ...").
std::string files_ask(std::span<const std::string> files, std::string_view asked);
// A word of a script made from words already read: quoted when its value is
// known, as written otherwise (so that it stays unknown).
std::string script_word(const Expanded& word);
const ScriptCommand* script_command_at(const ReadScript& script, std::size_t index);
ReadScript read_script(std::string_view text, const Variables& inherited, const Aliases& aliases,
                       bool powershell = false, const PathFunctions& functions = {});

// command_reading_powershell_text.cpp
// PowerShell's text as the shell's grammar reads it alike: its "param(...)"
// blocks made into the assignments they stand for, its "<# ... #>" comments
// blanked, its escapes, backslashes and here-strings made the shell's; none
// when nothing had to change.
std::optional<std::string> powershell_statements(std::string_view text);
// What PowerShell's "foreach ($f in $files)" gives its variable, the loop's
// list read as a pipe's items are ("Get-ChildItem ... | ForEach-Object"): the
// items of the listing the list's variable is assigned ("$files =
// Get-ChildItem -Filter *.py"), or of the listing written as the list itself.
// The statement reads as the commands "foreach" and "$f in $files", the list's
// words, at `index`. None where the reader cannot know every item.
std::optional<std::vector<std::string>> powershell_loop_values(const Reading& reading, std::size_t index,
                                                               const Variables& variables);

// command_reading_values.cpp
// The output of a command substitution the reader works out without running
// it, given the text inside it: "dirname PATH", "basename PATH [SUFFIX]", and
// "cd DIR && pwd" with its spellings ("cd -P DIR >/dev/null && printf '%s\n'
// \"$PWD\""), the folder DIR names as bash's "cd" would, relative where DIR is;
// "pwd" alone, the folder the shell is in, as "$PWD" names it (".").
// A call of one of the script's path functions prints the path it is given.
// "readlink -f PATH" and "realpath PATH" of the path a script file is run by
// ("$0", "${BASH_SOURCE[0]}") print its real path, as `note_real_script_path`
// found it.
std::optional<std::string> known_output(std::string_view inner, const Lookups& lookups,
                                        const PathFunctions* functions = nullptr);
// Notes in a script file's `variables` the real path of the file, by the path
// it is run by ("$0" where the shell runs it as its own script, and
// BASH_SOURCE): `file` as the command places it, resolved through the links on
// its way as the file system has them now. None where a link on the way may
// change before the file runs (a command of `script` before `command` may write
// files), or where the path leads into a private place of the home folder.
void note_real_script_path(const Place& place, const ReadScript& script, const ScriptCommand& command,
                           std::string_view file, Variables& variables);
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

// A word of a command that stands for one of the few values the script gives a
// variable where its value decides the program, or may split or vanish ("$x"
// unquoted, "${x:+\"$x\"}"): the texts a variant of the command puts in its
// place, each value the reader knows (quoted where the word is) or sees written.
struct VariantWord {
  std::size_t word = 0;  // among the command's words as written
  std::vector<std::string> texts;
};
// The command's variant words; none where there are too many variants to read.
std::vector<VariantWord> variant_words(const ReadScript& script, const ScriptCommand& command);
// The command once with each choice of its variant words' texts, as scripts: it
// runs as one of them.
void command_variants(const ReadScript& script, const ScriptCommand& command, std::vector<std::string>& scripts);

// command_reading_script_values.cpp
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
// An array assignment "NAME=(WORDS...)" of words the reader knows or
// file-name patterns, none with a blank in it: its elements as "NAME[@]"
// (joined by blanks, as "$@" is) and its first as NAME; false for any other.
bool add_array_words(Variables& own, std::string_view name, const Word& word, std::size_t equals);
// A word that is one command substitution of a Git listing of tracked files
// ("$(git ls-files '*.md')"): the listing's pathspecs.
std::optional<std::vector<std::string>> listing_word(const Word& word);
// "set -- $(git ls-files ...)": the positional parameters take the names Git's
// lists of the files it tracks print; false where the words are not all such
// lists, unquoted.
bool add_listed_parameters(Variables& variables, std::span<const Word> words);
// command_reading_read.cpp
// "read NAMES" from a here-string or here-document: each name takes a word of
// its first line, the last one the rest; from a command that finds files, the
// paths it prints (`found`).
void add_read_values(Variables& variables, const Command& command, std::span<const Word> args,
                     const std::optional<std::vector<std::string>>& found);
// What "read" gives its names from a command that finds files through a pipe:
// each path it prints, a pattern that stands for the names it matches.
std::optional<std::vector<std::string>> found_input_values(const Reading& reading, std::size_t index,
                                                           const Variables& variables);

// command_reading_arguments.cpp
// Whether an assignment word gives an array the positional parameters alone:
// "NAME=(\"$@\")", whose elements the reader then keeps as "NAME[@]", joined
// by blanks as "$@" is.
bool arguments_array(const Word& word, std::size_t equals);
// The arrays whose elements the reader knows ("NAME[@]") are known no longer
// where `text` names the array otherwise than by "${NAME[@]...}",
// "${#NAME[@]}" or the assignment that makes it: another assignment, an
// element's, "+=", "read -a", "unset", "declare".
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

// command_reading_variables.cpp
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
void variable_variants(const ReadScript& script, const ScriptCommand& command, std::vector<std::string>& scripts);
void add_aliases(const ScriptCommand& command, Aliases& aliases);
// The positional parameters of a new shell: $0, when given, then `args`.
Variables shell_parameters(const Expanded* zero, std::span<const Expanded> args);
// The variables of a new shell started by a script: what the script knew, with
// the shell's own positional parameters in place of the script's.
Variables with_parameters(Variables variables, const Variables& parameters);

// The command a command's input comes from through filters of lines ("git
// ls-tree HEAD .env | awk '{print $3}' | ..."): the first that is not one, or
// a filter that reads no pipe; none where the input is no pipe.
const Command* lines_source(const ReadScript& script, const Command& command);

// command_reading_shells.cpp
// How a POSIX shell reads its arguments: whether "-c" (or "+c") is among its
// options, whether "-s" is, and where its first operand stands.
struct ShellCall {
  bool command = false;      // "-c"
  bool reads_input = false;  // "-s"
  std::size_t operand = 0;   // the first argument past the options
};
ShellCall shell_call(WordSpan args);
// What a command reads on its standard input, when a script can tell; `unknown`
// gets the text of a source the reader cannot follow, `files` the files a pipe
// of "cat" feeds it.
std::optional<std::string> standard_input(const ReadScript& script, const Command& command, std::string& unknown,
                                          std::vector<std::string>* files = nullptr, int depth = 0);
// command_reading_powershell_line.cpp
std::optional<std::size_t> powershell_program_at(std::string_view text, const Command& command);
// Where the script file PowerShell is given stands among its arguments: the
// value of "-File" (or a prefix of it), or pwsh's first plain argument.
std::optional<std::size_t> powershell_file_at(std::string_view program, WordSpan arguments);
// command_reading_shells.cpp
void assignment_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed);
void prompt_expansion_scripts(const ReadScript& script, std::string_view text, Handed& handed);
void unresolved_program_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed);
void alias_script(const ReadScript& script, const ScriptCommand& command, Handed& handed);
void subscript_scripts(const ScriptCommand& command, Handed& handed);
// A script file a shell runs, with its $0, positional parameters and BASH_SOURCE.
void run_script_file(std::string_view path, const Expanded* zero, std::span<const Expanded> args, Handed& handed);
// How a program named by its path runs, when it is a script the reader reads: in
// a POSIX shell, or in PowerShell; `from_powershell` when PowerShell runs it.
enum class ScriptLanguage : std::uint8_t { None, Posix, PowerShell };
ScriptLanguage script_program_language(const Place& place, std::string_view written, bool from_powershell);
// Text that bash expands once more inside the command itself, handed on as a
// script that expands it.
void expanded_again(std::string_view text, Handed& handed);

// command_reading_values.cpp
// What "shift" makes of the positional parameters among `variables`, once the
// script's commands are read: each may also hold any later one's word, or none.
void shifted_parameters(Variables& variables);

// command_reading_wrappers.cpp
void tar_option_scripts(const ScriptCommand& command, Handed& handed);

// command_reading_code_files.cpp
// Whether the interpreter reads its code from its standard input: no inline
// code and no script file, or "-".
bool code_from_input(std::string_view program, WordSpan args);
// The code of the script files an interpreter runs, or is fed on its input, as
// they are now; none where there is none the reader can read.
std::optional<std::string> interpreter_file_code(const ReadScript& script, const ScriptCommand& command,
                                                 std::string_view program, WordSpan args, const Place* place);

// The files Python runs for a module by its dotted name, from the folder it
// starts in: each package's "__init__.py" on the way, then the module's own
// file ("a/b.py"), or the package's "__init__.py" and "__main__.py".
std::vector<std::string> python_module_files(std::string_view module);

// command_reading_code.cpp
void interpreter_code_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed);

// command_reading_code_values.cpp
// A string literal at `at`: its value, and where it ends; none when the text
// there is not one, or when its value is built while the code runs (an
// f-string, an interpolating string with a variable in it).
struct CodeString {
  std::string value;
  std::size_t end = 0;
};
std::optional<CodeString> code_string_at(CodeLanguage language, std::string_view code, std::size_t at);
std::string_view code_trimmed(std::string_view text);
// Past the string at `at` (or one character when there is none), for scans that
// must not look inside strings.
std::size_t code_past_string(std::string_view code, std::size_t at);
// The text between the bracket at `open` and the one that closes it, and
// where that one ends.
std::pair<std::string_view, std::size_t> code_bracketed(std::string_view code, std::size_t open);
// The arguments of a call, split at the commas outside brackets and strings.
std::vector<std::string_view> code_arguments(std::string_view inside);
// The one string a whole argument is, if it is one.
std::optional<std::string> code_whole_string(CodeLanguage language, std::string_view argument);
// A value interpreter code's text shows: a string (one item), or a list of strings.
struct CodeValue {
  std::vector<std::string> items;
  bool list = false;
  // The command line it gives a call: a string as it is, a list's items quoted
  // as words.
  std::string command() const;
  friend bool operator==(const CodeValue&, const CodeValue&) = default;
};
// What the code's assignments give its names, in the order they run: the
// values each may hold (several where it is given several), or none where one
// of its assignments gives a value the reader cannot know.
class CodeNames {
 public:
  // "NAME = VALUE": one more value it may hold.
  void assign(std::string_view name, std::optional<std::vector<CodeValue>> values);
  // "NAME += VALUE", "NAME.append(ITEM)": each value it may hold, grown.
  void extend(std::string_view name, const std::optional<std::vector<CodeValue>>& values);
  // What may change a list it holds in place ("cmd.insert(...)", "f(cmd)"):
  // then it is a name the reader cannot know.
  void may_change(std::string_view name);
  // Its values; none for a name the reader cannot know.
  const std::vector<CodeValue>* values(std::string_view name) const;

 private:
  std::map<std::string, std::optional<std::vector<CodeValue>>, std::less<>> names_;
};
// The values an expression may have: strings, lists of strings and names the
// reader knows, joined by the language's operator; none for any other.
std::optional<std::vector<CodeValue>> code_value(CodeLanguage language, std::string_view expression,
                                                 const CodeNames& names);
// Notes in `names` what a statement that begins at `at` assigns, where it is
// an assignment the reader reads: "NAME = VALUE" (after "const", "let", "var",
// "my", "local"), "NAME += VALUE", Ruby's "NAME << ITEM", and the list methods
// that add to it ("append", "extend", "push", "concat") or change it otherwise.
void code_assignment(CodeLanguage language, std::string_view code, std::size_t at, CodeNames& names);
// Notes that a call of `function` (none that runs a command) may change the
// lists it is given by name, but for functions that only read them ("print",
// "len", "join").
void code_call_arguments(std::string_view function, std::string_view inside, CodeNames& names);

// command_reading_git.cpp
// The settings the environment gives Git ("GIT_CONFIG_COUNT", ...), read where
// they are assigned.
void git_environment_settings(const ReadScript& script, const ScriptCommand& command, std::string_view name,
                              std::string_view value, bool known, Handed& handed);

// command_reading_files.cpp
// What a command that finds files prints ("find", PowerShell's "Get-ChildItem"
// and "Get-Item", by their rows' `Output`): the words of a script that stand for
// the paths it finds, the patterns of its naming options written as the
// shell's patterns for the names their own language matches; and the same as
// values of a variable that stand for the names they match. Nothing for any
// other command.
std::string found_words(const ScriptCommand& command);
// Whether nothing the reading runs before a command may make a file: the
// commands before it in its script are the shell's own that write no file
// (what reads its output through a pipe and writes nothing apart, as "find
// -exec" runs it),
// without a redirection of their output, and the script is the call's text.
bool nothing_made_before(const ReadScript& script, const ScriptCommand& command);
// The files "find" prints, as words of a script, where the place lets the
// reader walk the folders it starts from as find walks them (links followed
// with "-L"), its expression only names them ("-name", "-iname", "-type f") and
// nothing the reading runs before it may make a file; none otherwise, or past
// the walk's bounds.
std::optional<std::string> walked_found_words(const ReadScript& script, const ScriptCommand& command,
                                              const Place& place);
std::vector<std::string> found_values(const ScriptCommand& command);
// The command that finds files whose output a command reads through a pipe, if
// it is one.
const ScriptCommand* piped_finder(const ReadScript& script, const Command& command);
// The text of a script file, where the place lets the reader read it, or why not.
std::expected<std::string, Unread> script_file_text(const Place& place, std::string_view written);
// The text of the files a command feeds a program ("< q.txt", "cat a b |"), in
// order, read as script files are (`script_file_text`); none but why not (the
// `Unread::reason` of a file it cannot read) where one cannot be read.
std::expected<std::string, std::string> fed_files_text(const Place* place, std::span<const std::string> files);
// Whether the command's standard input is a file it names ("<" a word).
bool input_from_file(const Command& command);
// The paths a relative path may stand for: from the call's folder, then from each
// folder the command may run in besides.
std::vector<std::string> folder_paths(std::string_view path, const std::vector<std::string>& folders);
// Whether the place shows that no file of that path is there.
bool file_missing(const Place& place, std::string_view path);
// A script file a command of the read scripts runs.
struct RunFile {
  std::size_t script;   // the script whose command runs it
  std::size_t command;  // that command's index in the script's reading
  std::size_t content;  // the script read from it; `unread_content` for a file known without reading it
  std::string path;
  std::string shown = {};                 // the command that runs it, as a message shows it
  std::optional<std::size_t> maker = {};  // the command of the same script that makes it, which writes it as it is
  std::string requests = {};              // a file of requests: what its program takes from it
  static constexpr std::size_t unread_content = SIZE_MAX;
};
bool file_may_change(const ReadScripts& read, const RunFile& run);
bool file_written_as_text(const ReadScripts& read, const RunFile& run);
void note_glob_options(const ReadScript& script, GlobOptions& glob);
std::vector<std::pair<std::string, std::size_t>> placed_files(const Handed& handed, const Place& place);

}  // namespace quorb_sdk::floors::detail
