#pragma once
// The reading every built-in guard judges: a tool call's shell text and the
// scripts it hands to other shells, each read once by the shell reader, with the
// program of each simple command found behind wrappers ("sudo", "env",
// "timeout", "xargs", ...), their options and assignments, the script files its
// shells run, and what the reader could not read. It decides no verdict: the
// floors judge a reading (quorb_sdk/floors_judge.h), and so do the Git
// guard and the fence, each from the one reading of the call.
//
// What a word of a script holds (its variables, parameters and substitutions)
// is quorb_sdk/detail/word_values.h's; the reading's parts share
// quorb_sdk/detail/command_reading_parts.h, and the readers of one program
// quorb_sdk/detail/program_readers.h.
//
// Internal to quorb_sdk; the public forms are in quorb_sdk/reader.h. A reading
// is read-only once made: any thread may judge it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

struct PatternOption;
struct ProgramRow;

using WordSpan = std::span<const std::string_view>;

// The program of a simple command: its `program_name`, where its word stands,
// and the folders its wrappers move it to, each from the one before ("env -C
// DIR", "sudo -D DIR", "unshare --wd=DIR").
struct ProgramAt {
  std::string name;
  std::size_t index = 0;
  std::vector<std::string_view> folders;
  const ProgramRow* row = nullptr;  // its row of the program table; none for a program no row names
};
// The program behind wrappers, their options and operands, and variable
// assignments; the scripts that the wrappers' own options run ("env -S",
// "flock -c", "npx -c") are added to `option_scripts` when it is given.
std::optional<ProgramAt> find_program(WordSpan words, std::vector<std::string_view>* option_scripts = nullptr);


std::optional<std::string> wrapped_script_of(WordSpan words);
// The same, for a command whose program is already found.
std::optional<std::string> wrapped_script_of(WordSpan words, const std::optional<ProgramAt>& program);
PowerShellReading powershell_reading(std::string_view program, WordSpan arguments);

// One simple command as the floors and the Git guard read it: its words with the
// script's literal variables expanded.
struct ScriptCommand {
  std::size_t command = 0;  // index in the reading
  std::vector<Expanded> words;
  std::vector<std::string_view> views;  // the words' texts
  std::optional<ProgramAt> program;
  std::vector<std::string_view> option_scripts;  // scripts its wrappers' options run
  // The function whose body holds it, where one does (empty for one the text
  // does not name).
  std::optional<std::string> function = std::nullopt;
  // Whether it runs as one of its variants (`command_variants`), each read as a
  // script of its own: the words that decide which are known, and it is judged
  // as its variants are.
  bool varies = false;
};

// A command of the read scripts: the script, and the command's index in its reading.
struct CommandAt {
  std::size_t script = 0;
  std::size_t command = 0;

  friend bool operator==(const CommandAt&, const CommandAt&) = default;
};

// A value a program's reader wrote into a script it made, which it cannot know
// (make's "$(SRC)" of a function it cannot evaluate): the reference the script
// holds for it, a variable nobody sets ("${MAKE_VALUE_1}"), the environment's
// ("${PYTHON}") or a substitution ("$(git describe)"), and the words a message
// shows for it, the program's own ("$(SRC)"). `judged`: a command that crosses
// a floor only for what it may hold is one the floors cannot tell, where the
// value is no secret's text the script reads.
struct StoodFor {
  std::string reference;
  std::string shown;
  bool judged = true;
};

struct ReadScript {
  Reading reading;
  Variables variables;
  std::vector<ScriptCommand> commands;  // the simple commands, in the reading's order
  Aliases aliases;
  PathFunctions path_functions;
  // A script read from a file: its path as the command wrote it, and what a
  // message shows for it (the command that ran it, never the file's text). A
  // script that runs inside a command of another (a subscript a builtin
  // evaluates) is shown as that script.
  std::optional<std::string> file;
  std::string shown;
  // A script the reader made from what a file the command feeds its program
  // asks of it (the objects of "git cat-file --batch < q.txt", curl's "-K"
  // options), which the agent never wrote: what the file asks, in words a
  // message adds to the command it shows ("q.txt asks for HEAD:.env").
  std::string asked = {};
  // The folders besides the call's that it may run in: those it may start in,
  // and those it moves to (`follow_folder_change`).
  std::vector<std::string> folders;
  // The command that hands it on, where it runs; none for the text itself and
  // for another shell's reading of a script.
  std::optional<CommandAt> origin = std::nullopt;
  // A script file read as one of the files a command may run (the same name
  // from each folder it may run in): the scripts of one such choice share a
  // number other than 0, and only one of them runs.
  std::size_t alternatives = 0;
  // How many scripts hand it on from the text: the text's is 0.
  std::size_t depth = 0;
  // A shell's startup file of the home folder that the call runs
  // (`home_startup_file`: "source ~/.bashrc"), or a script it hands on: the
  // person's own settings, of which only what the reader surely knows it does
  // is judged; what it cannot read there is left to the sandbox.
  bool home_startup = false;
  // A script PowerShell runs (a "-Command" text, a "-File" script): a statement
  // that begins with an expression starts no program (`ScriptCommand::program`).
  bool powershell = false;
  Parameters parameters = {};
  // The values its maker could not know, as the script holds them (`StoodFor`).
  std::vector<StoodFor> stood_for = {};

  std::string_view text() const { return reading.text(); }
  const Command& command_of(const ScriptCommand& command) const { return reading.commands()[command.command]; }
  // What a message shows of the script: its text, or the command that holds it.
  std::string_view show() const { return file || !shown.empty() ? std::string_view(shown) : text(); }
  // A word of the script with the script's variables expanded.
  Expanded expanded(const Word& word) const;
  // The positional parameters the command sees where they are its own (the
  // script's, a function's); none where it sees every value `variables` holds.
  const Variables* parameters_of(const ScriptCommand& command) const;
  // The variables as the command sees them.
  Variables variables_at(const ScriptCommand& command) const;
};

// A word of a script as a message quotes it: as the agent wrote it. In
// PowerShell, whose "(...)" after a command's word the reader reads as the
// shell's "$(...)", that "(...)" ("& (gcm $t)" is quoted "(gcm $t)").
std::string written_word(const ReadScript& script, std::string shown);

// A text the reader could not read as commands, and why: what a refusal of it
// names.
struct Unread {
  enum class Why : std::uint8_t {
    Source,      // a script a shell reads from a source the reader cannot follow; `what` is the source
    Word,        // a word the reader cannot know where it decides what runs; `what` is the word
    ScriptName,  // a word the reader cannot know that names a script a shell runs
    CodeText,    // a word the reader cannot know that is an interpreter's code; `detail` is the program
    GitValue,    // a value the reader cannot know of a Git setting that runs a command; `detail` the setting
    File,        // a script file the reader cannot read; `what` is its path, `detail` why
    Missing,     // a script file that does not exist yet; `what` is its path
    Changed,     // a script file the command itself may change before a shell reads it
    GitFiles,    // a file of settings or a folder of hooks Git reads; `detail` is the setting
    Code,        // inline code that builds the command it runs while it runs; `what` is the program
    Input,       // a program that runs its input, which the reader cannot see; `what` is the program
    Depth,       // scripts nested or handed on past the reader's bounds
    // What a program takes from a file or its input that the reader cannot
    // read (the objects "git cat-file --batch" prints, curl's "-K" options):
    // `what` is the source, `detail` what the program takes from it, `reason`
    // why it cannot be read
    Requests,
    // The members of an archive a program prints that the reader cannot read:
    // `what` is the archive, `detail` the program, `reason` why
    Archive,
    // A script file sourced into the call's shell that crosses a floor only for
    // what that shell's $0 may be: `what` is the file, `detail` the command
    // that sources it as written, `reason` its builtin (the floors note it,
    // quorb_sdk/floors.cpp)
    CallerZero,
    // A command that runs code which a search runs on each file it reads (rg's
    // "--pre sh"): `what` is the command, `detail` the search
    EachFile,
  };
  std::string text;  // what the reader left unread
  Why why = Why::Source;
  std::string what;
  std::string detail;
  std::string reason = {};

  static Unread source(std::string text) {
    Unread unread{text, Why::Source, std::move(text), {}};
    return unread;
  }
  static Unread word(std::string shown, Why why = Why::Word, std::string detail = {}) {
    return Unread{shown, why, std::move(shown), std::move(detail)};
  }
  static Unread depth(std::string text) { return Unread{std::move(text), Why::Depth, {}, {}}; }
  static Unread requests(std::string text, std::string source, std::string taken, std::string reason) {
    return Unread{std::move(text), Why::Requests, std::move(source), std::move(taken), std::move(reason)};
  }
  static Unread git_files(std::string path, std::string setting) {
    return Unread{path, Why::GitFiles, std::move(path), std::move(setting)};
  }
};

struct ReadScripts {
  // `scripts` of the text, breadth first, each read once.
  std::vector<ReadScript> scripts;
  // Texts handed to a shell that the reader could not read as commands: a
  // script fed from a source it cannot follow (a program's output, a file it may
  // not or cannot read), nesting past its depth, scripts past the limit.
  // What a guard makes of them is the guard's (the floors: quorb_sdk/floors_judge.h).
  std::vector<Unread> unread;
  // The shell options that widen file-name patterns, when some script sets them.
  GlobOptions glob;
  Place place;
  // The PowerShell commands whose "-File" script was read (as a script of its
  // own): their content is no longer unreadable.
  std::vector<CommandAt> powershell_files;
  // The files programs read as they are now before they run the scripts they
  // hand on (make's makefiles), by the command that reads each: reading one
  // changes nothing of it.
  std::vector<std::pair<CommandAt, std::string>> read_first;
};
// The scripts the guards read of one call at most: a script file's own reading
// (its variants, the scripts it hands on) counts, so that a generated wrapper
// is read whole; the bytes read are bounded apart. The public `scripts` stops
// at `script_limit`.
inline constexpr std::size_t reading_script_limit = 8 * script_limit;
ReadScripts read_scripts(std::string_view text, const Place& place = {}, std::size_t limit = reading_script_limit);

// How many texts `read_scripts` has read in this process: a count the tests read
// to show that the guards judge each call from one reading of it.
std::size_t readings_made();

// A text of the script (a word, a command, what a message quotes) with each
// value its maker could not know as the maker's words for it (`StoodFor`).
std::string shown_as_written(const ReadScript& script, std::string text);
// The same with each such value as `replacement` gives it; one it gives none
// for stays as it is.
std::string with_stood_for(const ReadScript& script, std::string_view text,
                           const std::function<std::optional<std::string_view>(const StoodFor&)>& replacement);

// Whether some read script runs PowerShell whose content cannot be read.
bool powershell_unreadable(const ReadScripts& scripts);

// Whether a word is a process substitution alone ("<(sort a)"): the name of a
// pipe.
bool process_substitution(const Expanded& word);

// ---- Interpreter code ----

// Whether the program is an interpreter whose code the reader reads.
bool code_interpreter(std::string_view program);

// The strings interpreter code makes by joining string literals (".e" + "nv",
// Perl's and PHP's "." too), as they are once joined: a name the code gives a
// file or a program in pieces.
std::vector<std::string> code_joined_strings(std::string_view program, std::string_view code);

// The words of `args` that are inline code of the interpreter `program`
// ("python3 -c CODE", "perl -e CODE", "node -e CODE", awk's and sed's
// scripts), as indices into `args`.
std::vector<std::size_t> inline_code_at(std::string_view program, WordSpan args);

// The files a command's awk or sed code writes by their names (awk's "print >
// FILE", sed's "w FILE" and the "s" command's "w" flag), and whether it may write
// one whose name the reader cannot see (a name the code builds, a word it cannot
// read, code from a file). Nothing for any other program.
struct CodeWrites {
  std::vector<std::string> files;
  bool unknown = false;
};
CodeWrites code_writes(const ScriptCommand& command);

// The paths a command that prints names of files finds them by, when it is one:
// the pathspecs of Git's lists of the files it tracks ("git ls-files
// [PATHSPEC...]", "git diff --name-only [REV...] [-- PATHSPEC...]", "git ls-tree
// TREE [PATH...]" in any of its forms, whose objects "git cat-file" prints, ...),
// the paths "grep -l", "rg -l" and "rg --files" search, and the folders a "find"
// with no test of the names it takes walks (`find_listing`). An empty list
// names every tracked file, or the current folder. A file such a command lists
// is a secret it names where one of these paths may be one; the files it lists
// below them are judged by the last pathspec, which stands for the listing
// itself (`listing_walk`). Given a place, a "find" that chooses the names it
// prints by its tests is the listing alone where a walk there finds its files
// (`walked_listing_paths`).
std::optional<std::vector<std::string>> listing_pathspecs(std::string_view command, const Place* walked = nullptr);
// The listing a pathspec of `listing_pathspecs` stands for: the command that
// lists, which the floors judge by the files it names as its program finds
// them (the tracked files its pathspecs take, a search's walk, find's); none
// for a pathspec that is a path.
std::optional<std::string_view> listing_walk(std::string_view pathspec);

// The parameter of the PowerShell command of `row` that a word names, as
// PowerShell binds it: in any letter case, its value joined by ":" or not, the
// parameter whose name or alias the word writes out whole, else the one
// parameter of the command (its common parameters among them) whose name or an
// alias begins with what the word writes ("-Me" of Invoke-RestMethod is
// -Method; "-M" is none, for -MaximumRedirection begins so too, and PowerShell
// refuses the command); the parameters the file system's provider adds bind
// only a word none of the others takes ("gci -r" is -Recurse, though -ReadOnly
// begins so too). Of a command whose parameters the floors do not list,
// the name the word writes. In lower case, without its dash; none for a word
// that names no parameter. The one binder of every command's parameters the
// guards read (quorb_sdk/detail/command_reading_powershell_parameters.cpp).
std::optional<std::string> bound_parameter(const ProgramRow* row, std::string_view word);
// Whether a word binds the parameter `name` (in lower case, without its dash).
bool powershell_parameter(const ProgramRow* row, std::string_view word, std::string_view name);

// A PowerShell parameter joined to its value by ":" ("-Path:.env",
// "-Filter:*.py", "-Recurse:$false"), which PowerShell binds as the parameter
// and its value written as two words: the parameter's word ("-Path") and the
// value (".env", empty for "-Path:" whose value is the next word). None for a
// word that is no parameter so joined.
struct JoinedParameter {
  std::string_view parameter;
  std::string_view value;
};
std::optional<JoinedParameter> joined_parameter(std::string_view word);

// Whether a joined parameter's value is one that sets a switch ("-Recurse:$true",
// "-Force:$false") rather than giving a value.
bool switch_value(std::string_view value);

// A pattern a word gives one of a row's pattern options: the option, and the
// pattern ("-g GLOB" with the next word, "--glob=GLOB", "-gGLOB", PowerShell's
// "-Filter:GLOB" and "-fi GLOB", its parameters bound as PowerShell binds them);
// `takes_next` when the word is the option alone. None for a word that gives
// no pattern. The pattern is read in its option's language
// (quorb_sdk/detail/patterns.h).
struct GivenPattern {
  const PatternOption* option = nullptr;
  std::string_view pattern;
  bool takes_next = false;  // the pattern is the next word
};
std::optional<GivenPattern> given_pattern(const ProgramRow& row, std::string_view word);

// The words as views.
std::vector<std::string_view> word_views(const std::vector<std::string>& words);

// Where a path a command names lies: "~/" in the user's folder, an absolute path
// as written, a relative one in the call's folder; none when the place lets no
// file be looked at, or names no folder a relative path starts from.
std::optional<std::filesystem::path> place_path(const Place& place, std::string_view written);
// The same for a path a guard judges as written: none for an empty path or one
// that holds an expansion ("$", "`") the reader does not know.
std::optional<std::filesystem::path> placed_file(const Place& place, std::string_view written);

// The path inside the virtual environment a project runner prints the folder
// of, when a word names one ("$(poetry env info --path)/bin/activate" is
// "/bin/activate"): the runner made it, as venv makes its own, and it is no
// secret. None for any other word.
std::optional<std::string_view> runner_venv_path(const Expanded& word);

// A word whose only expansions are "$HOME" or "${HOME}", each followed by "/" or
// the word's end, as a path under "~" ("$HOME/.ssh" is "~/.ssh"); none for any
// other word the reader cannot read.
std::optional<std::string> home_written(const Expanded& word);

// The path a word names where a program writes it: its text where the reader
// knows it, or one written from the home folder (`home_written`). A folder the
// reader cannot resolve ("$(cd ~ && pwd)", "$DIR") before an SSH folder's login
// file ("/.ssh/authorized_keys") may be the home folder, and is taken for it
// ("~/.ssh/authorized_keys"); any text before a "=" that ends before the folder
// is kept ("of="). None for any other word the reader cannot read.
std::optional<std::string> written_path(const Expanded& word);

// The folders a script may run in besides the call's own, as relative paths
// from it or under "~", in the order it moves to them, each also from the ones
// before. "cd DIR" and "pushd DIR" add the folder they move to; a folder the
// reader cannot know is not followed.
void follow_folder_change(const ScriptCommand& command, std::vector<std::string>& folders);
// The same for the folders the command's wrappers move its program to ("env -C
// DIR", "sudo -D DIR"), which hold for that program alone.
void follow_wrapper_folders(const ScriptCommand& command, std::vector<std::string>& folders);

// Whether the file system that holds `folder` folds letter case, so that names
// that differ only in it are one file ("S.SH" is "s.sh"), as the folder shows
// it: its path with a letter in the other case names it too.
bool folds_case(const std::filesystem::path& folder);

// What a test stands in for that probe while the object lives: every folder
// folds case, or none does. One at a time, made and ended on one thread while
// no guard runs; the product never makes one.
class FoldedCaseStandIn {
 public:
  explicit FoldedCaseStandIn(bool folds);
  ~FoldedCaseStandIn();
  FoldedCaseStandIn(const FoldedCaseStandIn&) = delete;
  FoldedCaseStandIn& operator=(const FoldedCaseStandIn&) = delete;
};

// A path as the names a command gives files are compared: without a leading
// "./" or a trailing "/".
std::string_view plain_place(std::string_view path);

// The last component of a path (trailing "/" apart), as a command that writes
// the file would name it.
std::string_view file_base_name(std::string_view path);

}  // namespace quorb_sdk::floors::detail
