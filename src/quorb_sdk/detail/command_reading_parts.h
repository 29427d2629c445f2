#pragma once
// The parts of the command reading (command_reading*.cpp) and what they share:
// what one command hands on beyond its own words (`Handed`), the handlers of the
// program table's rows that read it (quorb_sdk/detail/programs.h; those of the
// readers of one program are quorb_sdk/detail/program_readers.h's), and the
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
    // The command of the same script that writes it whole before it is read,
    // whose text the reader took for the file's: it may not change otherwise.
    std::optional<std::size_t> maker = std::nullopt;
  };
  std::vector<RequestFile> request_files;
  // The bytes of the files the handler read to make its scripts (a make
  // command's makefiles): the reading's bounds grow by them, as by a script
  // file's.
  std::size_t file_bytes = 0;
  // Files the handler read as they are now to make its scripts (a make
  // command's makefiles, the files its functions read): the command may not
  // change one before its program reads it.
  std::vector<std::string> read_files;
  // The same for files it read as a here-document of the call writes them
  // first ("./configure" writing config.mk by "cat > config.mk <<EOF"): the
  // path and the here-document as written. Only that command may write one.
  struct WrittenFile {
    std::string path;
    std::string here_document;
  };
  std::vector<WrittenFile> written_files;
  // The values the handler could not know in the scripts it made (indexes in
  // `scripts`), as each holds them (`ReadScript::stood_for`).
  std::map<std::size_t, std::vector<StoodFor>> stood_for;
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
// command_reading_eval.cpp
void eval_scripts(const Handing& at, Handed& handed);
// command_reading_found.cpp
void find_exec_scripts(const Handing& at, Handed& handed);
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
// The letters of mapfile's options that take a value.
inline constexpr std::string_view mapfile_value_letters = "dnOsuCc";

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
// Whether PowerShell's text names the variable only where it reads its value
// ("$name", "$name.FullName", in any letter case) and assigns it ("$name =
// ...", "$name += ...") at most `assigned` times: no other spelling
// ("-OutVariable name", "Set-Variable name", "$script:name", "${name}") may
// change it unseen.
bool powershell_variable_kept(std::string_view text, std::string_view name, std::size_t assigned);
// What PowerShell's "foreach ($f in $files)" gives its variable, the loop's
// list read as a pipe's items are ("Get-ChildItem ... | ForEach-Object"): the
// items of the listing the list's variable is assigned ("$files =
// Get-ChildItem -Filter *.py"), or of the listing written as the list itself.
// The statement reads as the commands "foreach" and "$f in $files", the list's
// words, at `index`. None where the reader cannot know every item.
std::optional<std::vector<std::string>> powershell_loop_values(const Reading& reading, std::size_t index,
                                                               const Variables& variables);

// command_reading_shells.cpp
// How a POSIX shell reads its arguments: whether "-c" (or "+c") is among its
// options, whether "-s" is, and where its first operand stands.
struct ShellCall {
  bool command = false;      // "-c"
  bool reads_input = false;  // "-s"
  std::size_t operand = 0;   // the first argument past the options
};
ShellCall shell_call(WordSpan args);
// command_reading_input.cpp
// The command a command's input comes from through filters of lines ("git
// ls-tree HEAD .env | awk '{print $3}' | ..."): the first that is not one, or
// a filter that reads no pipe; none where the input is no pipe.
const Command* lines_source(const ReadScript& script, const Command& command);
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

// command_reading_code_files.cpp
// Whether the interpreter reads its code from its standard input: no inline
// code and no script file, or "-".
bool code_from_input(std::string_view program, WordSpan args);
// A script file of an interpreter's code: its path as the command names it
// (empty for files fed on its input together) and its text.
struct CodeFile {
  std::string path;
  std::string text;
};
// The script files an interpreter runs, or is fed on its input, as they are
// now, each package's of a module first; none where it runs none (inline code,
// a module installed elsewhere), or none the reader can read.
std::optional<std::vector<CodeFile>> interpreter_code_files(const ReadScript& script, const ScriptCommand& command,
                                                            std::string_view program, WordSpan args,
                                                            const Place* place);

// The files Python runs for a module by its dotted name, from the folder it
// starts in: each package's "__init__.py" on the way, then the module's own
// file ("a/b.py"), or the package's "__init__.py" and "__main__.py".
std::vector<std::string> python_module_files(std::string_view module);
// Whether the command is Python running a module by "-m" that has no file in
// the folder it starts in: one installed elsewhere, a program of its own as its
// command ("python3 -m pytest" as "pytest") rather than code of the workspace.
bool runs_installed_module(const ScriptCommand& command, const Place& place);

// command_reading_code.cpp
void interpreter_code_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed);
// Whether an interpreter runs inline code alone that writes no file as far as
// its text shows (Python's and Node's): "python3 -c 'print(1)'", "node -p
// \"require('./package.json').version\"". It imports or requires only modules
// that write nothing by it, calls nothing by which code writes, removes or
// moves files or runs other code, and opens files to read alone.
bool inline_code_keeps_files(const ScriptCommand& command);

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
// One piece of a format whose conversions are "%s" and "%d" alone, as printf and
// the "%" of Python and Ruby read one: a text, or the place of the next value.
struct PercentPiece {
  std::string text;
  bool value = false;
};
// The pieces of `format` given `values` values, "%%" a "%" of its text; none where it
// holds another conversion or takes another number of values.
std::optional<std::vector<PercentPiece>> percent_pieces(std::string_view format, std::size_t values);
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
  // then it is a name the reader cannot know. A dictionary's entries
  // ("NAME[KEY]") may change with it.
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
// The first words of the command line an expression gives a call (at most
// three), as far as the code writes them out before what it builds while it
// runs ("[\"gh\", \"pr\", action]", "\"gh pr \" + action", "f\"gh {action}\""):
// the program it runs first. Empty where that word is itself built.
std::vector<std::string> code_leading_words(CodeLanguage language, std::string_view expression, const CodeNames& names);
// Notes that a call of `function` (none that runs a command) may change the
// lists it is given by name, but for functions that only read them ("print",
// "len", "join").
void code_call_arguments(std::string_view function, std::string_view inside, CodeNames& names);

// command_reading_found.cpp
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
// The commands whose text is `listing` (a substitution's find) are left out.
bool nothing_made_before(const ReadScript& script, const ScriptCommand& command, std::string_view listing = {});
// The files "find" prints, as words of a script, where the place lets the
// reader walk the folders it starts from as find walks them (links followed
// with "-L"), its expression only names them ("-name", "-iname", "-type f") and
// nothing the reading runs before it may make a file; none otherwise, or past
// the walk's bounds.
std::optional<std::string> walked_found_words(const ReadScript& script, const ScriptCommand& command,
                                              const Place& place);
// The same files as paths, whatever runs before find.
std::optional<std::vector<std::string>> walked_find_paths(const ScriptCommand& command, const Place& place);
// Whether all a "find" prints is the paths it finds, as its expression reads:
// no action of its prints text of its own ("-printf", "-ls") or runs a
// command whose output joins them ("-exec", "-ok"), and no word of it is one
// the reader cannot tell.
bool find_prints_paths(const ScriptCommand& command);
// The paths a listing's text prints where it is a "find" of literal words
// that chooses names by its tests and runs and changes nothing, as a walk of
// its folders finds them now; none for any other text.
std::optional<std::vector<std::string>> walked_listing_paths(std::string_view listing, const Place& place);
// Whether a path holds one of `marks`, at which the reader of the paths splits
// a name into others or takes it as more than its text.
bool names_split(std::span<const std::string> paths, std::string_view marks);
std::vector<std::string> found_values(const ScriptCommand& command);
// The paths a "find" finds where it finds every path below the folders it
// starts from (the current folder where it names none): no test of its own
// chooses the names it takes. Its folders, and whether it follows links ("-L",
// "-follow"); none for any other command.
struct FindListing {
  std::vector<std::string> folders;
  bool follow = false;
};
std::optional<FindListing> find_listing(const ScriptCommand& command);
// A word of a script that stands for what such a find prints, given to the
// command whose words are `given` (xargs's, "-exec"'s): the listing itself as a
// substitution ("$(find deploy)"), which the floors judge by the files a walk
// of its folders finds (`listing_pathspecs`); none for any other finder, or a
// command that writes the files it is given (which is given the folders).
std::optional<std::string> find_listing_word(const ScriptCommand& finder, WordSpan given);
// The words of `found_words` for a reader that takes a listing's items through
// a pipe ("gci deploy | gc"): the items of each folder it lists too.
std::string piped_item_words(const ScriptCommand& command);
// What a listing that recurses ("Get-ChildItem -Recurse", "-Depth") gives a
// reader of its items, as a search of each file below the folders it starts
// from that shows what the reader does (`shown`, rg's options and patterns:
// " -e ''" for every line): "rg --no-ignore -e '' -- deploy", with the names
// its patterns choose as globs, hidden files where "-Force" lists them; none
// for any other command.
std::optional<std::string> recursive_listing_search(const ScriptCommand& command, std::string_view shown);
// The command that finds files whose output a command reads through a pipe, if
// it is one.
const ScriptCommand* piped_finder(const ReadScript& script, const Command& command);

// command_reading_files.cpp
// Whether a file (its real path) is a shell's startup file in the home folder
// ("~/.bashrc", "~/.profile", "~/.zshrc", "~/.bash_aliases"): the person's own
// settings, which the reader reads from there though they lie outside the
// workspace.
bool home_startup_file(const std::filesystem::path& real);
// Whether a file's name is one of those startup files' ("~/.bashrc"'s ".bashrc").
bool home_startup_name(std::string_view name);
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
  // Its program reads it before it runs any script it hands on (make's
  // makefiles): what those scripts write comes after.
  bool read_first = false;
  // The here-document as written of the command that writes it as it was read,
  // which changes nothing of what was read.
  std::string written_by = {};
  static constexpr std::size_t unread_content = SIZE_MAX;
};
bool file_may_change(const ReadScripts& read, const RunFile& run);
bool file_written_as_text(const ReadScripts& read, const RunFile& run);
void note_glob_options(const ReadScript& script, GlobOptions& glob);
std::vector<std::pair<std::string, std::size_t>> placed_files(const Handed& handed, const Place& place);

}  // namespace quorb_sdk::floors::detail
