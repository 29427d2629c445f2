#pragma once
// The one table of the programs the shell reader and the command floors know.
// A row names a program once (with the other names it goes by, and whether its
// versioned names are it) and says everything the two know of it: how it runs
// a command it is given as words (a wrapper's options), the scripts or code it
// runs and the handler that reads them, which of its arguments it reads or
// writes as files, which of its options take a value, and the floor its own
// action crosses, with the category and action it is held on where the reader
// cannot read its arguments. The code asks the table by what a program does,
// never by its name; adding a program is one row, and a handler or a judge
// where it runs code or crosses a floor of its own.
//
// The rows are in program_rows.cpp, which names the reader's handlers
// (command_reading_parts.h, program_readers.h) and the floors' judges
// (quorb_sdk/floors_args.h); this header names neither, so that the reader
// includes nothing of the floors, and its functions (programs.cpp) find the
// rows through the index made from them as the program is built
// (program_index.h). The rows' order is the order in which the floors try the
// programs a word the reader cannot read may name. Read-only; any thread may
// ask it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_sdk::floors::detail {

struct Handing;
struct Handed;
struct ReadScript;
struct ScriptCommand;
class FloorArgs;

// A floor a step crosses: its category and the action that completes "this
// would" in the held text.
struct Floor {
  std::string_view category;
  std::string_view action;
};

// An option that takes values, and how many.
struct ValueOption {
  std::string_view name;
  std::size_t values = 1;
};

// How many values the option `word` takes, by `options`; none for an option not
// listed.
inline std::size_t option_values(std::span<const ValueOption> options, std::string_view word) {
  for (const ValueOption& option : options) {
    if (option.name == word) return option.values;
  }
  return 0;
}

// Whether `word` is one of `names`.
inline bool named_in(std::span<const std::string_view> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// How a program that runs its arguments as a command reads its own options:
// unknown letters are flags; `valued` letters take the rest of their word or the
// next word; `attached` letters take only the rest of their word; `script_*`
// options hold a script the program runs; `operands` words stand between the
// options and the command (timeout's duration, flock's lock file); the
// `folder_*` option names the folder the command runs in.
struct WrapperSyntax {
  std::string_view valued = {};
  std::string_view attached = {};
  std::span<const std::string_view> long_valued = {};
  std::string_view script_short = {};
  std::span<const std::string_view> script_long = {};
  std::size_t operands = 0;
  char folder_short = 0;
  std::string_view folder_long = {};
  // Long options that take two values ("--bind SRC DEST") or three.
  std::span<const std::string_view> long_two = {};
  std::span<const std::string_view> long_three = {};
  bool operands_first = false;  // the operands come before the options (setarch ARCH -R ...)
  bool dash_option = false;     // a lone "-" is one of its options ("env -")
  // Whether the words from `from` on make it run a command; none: always. "command
  // -v NAME" only tells what NAME is.
  bool (*runs_command)(std::span<const std::string_view> words, std::size_t from) = nullptr;
};

// The shells whose scripts the reader reads: the POSIX shells' ("-c SCRIPT", a
// script file, their input); fish's, read as theirs except that an argument
// vector that runs it is not taken for its script; Windows PowerShell's, whose
// first plain argument begins its command; PowerShell 7's ("pwsh"), whose first
// plain argument names its script file; "cmd"'s ("/c SCRIPT").
enum class Shell : std::uint8_t { None, Posix, Fish, PowerShell, Pwsh, Cmd };

// What a versioned name of the program is: "perl5.36" is "perl" (`Any`);
// "python3.11" is "python3" and "python2.7" "python" (`KeepsThree`).
enum class Versions : std::uint8_t { None, Any, KeepsThree };

// The languages whose calls that run a command line the reader knows.
enum class CodeLanguage : std::uint8_t { None, Python, Perl, Ruby, Node, Php, Lua, R, Awk, Sed };

// Where a command line gives an interpreter its code: the word after one of
// `letters` as an option ("python3 -c CODE", "perl -e CODE") or after
// "--eval"/"--print"; after "eval" ("deno eval CODE"); or as its script
// operand, or after "-e"/"--expression" ("awk 'PROGRAM'", "sed -e SCRIPT").
enum class InlineCode : std::uint8_t { None, Letters, Eval, Script };

struct Code {
  CodeLanguage language = CodeLanguage::None;
  InlineCode inline_code = InlineCode::None;
  std::string_view letters = {};
  // Letters of the option that names a module it runs, after which its words
  // are the module's own arguments ("python3 -m pytest -c x").
  std::string_view module_letters = {};
};

// What a builtin of the shell changes of the reader's view, or tells it.
enum class Builtin : std::uint8_t {
  None,
  Set,            // "set": the positional parameters ("set --"), and the pattern options
  Shopt,          // the pattern options
  Read,           // "read": variables from its input
  Shift,          // "shift": the positional parameters, which the reader does not follow
  ChangesFolder,  // "cd", "pushd"
  LeavesFolder,   // "popd"
  Hash,           // "hash -p FILE NAME": NAME runs FILE
  Alias,          // "alias NAME=VALUE"
  Dirname,        // output the reader works out from its words
  Basename,
  Getopts,  // "getopts OPTSTRING NAME": OPTARG and NAME from the script's arguments
  Mapfile,  // "mapfile NAME", "readarray NAME": an array of the lines of its input
};

// Which arguments a builtin takes as names of variables, where bash evaluates an
// array element's subscript: each ("unset", "declare"), each past read's own
// options and their values ("read"), the value of "-v" ("test -v") or also a
// name joined to it ("printf -vNAME"), or the value of "-p" ("wait -p").
enum class NameArguments : std::uint8_t { None, Each, Read, V, Printf, P };

// What a program's output carries through a pipe, where its words tell.
// "find" prints the paths it finds below those it starts from; PowerShell's
// "Get-Item" and "Get-ChildItem" the items they find, which a reader of items
// given none of its own reads ("Get-Item .env | Get-Content"). A filter
// (`Lines`: "awk", "cut", "grep", "sed", "sort") prints what it takes of the
// lines of its input, so that a listing through it still names what the
// listing names.
enum class Output : std::uint8_t { None, Echo, Printf, Cat, Find, Items, Lines };

// A filter that prints some of the lines of its input as they are ("sort",
// "head", "grep"), so that what reads its output takes names its input gave:
// the short letters and long options by which it prints them otherwise
// (grep's "-n" numbers them, "-o" prints a part of each, "head -c" cuts one).
struct KeptLines {
  std::string_view letters = {};
  std::span<const std::string_view> long_names = {};
};

// A command that makes a virtual environment: "python3 -m venv DIR" (`Module`),
// "virtualenv DIR" (`Program`), "uv venv DIR" (`Subcommand`).
enum class Venv : std::uint8_t { None, Module, Program, Subcommand };

// What a program reads of the files its arguments name: every argument that
// names one (`Operands`), or the objects and files Git's subcommands print
// (`Git`).
enum class Files : std::uint8_t { None, Operands, Git };

// What a program writes whole: every operand ("tee"), its "of=" operand ("dd"),
// or its destination ("cp SRC DEST", "-t DIR"); or what it changes of every
// operand besides its text (`Entries`: it removes, makes, renames or touches
// them, or changes their modes: "rm", "mkdir", "touch", "chmod"), which only the
// shared-checkout fence judges: a secret's mode changed or its name made reads
// and changes no secret.
enum class Writes : std::uint8_t { None, Operands, OfOperand, Destination, Entries };

// What a command writes by a rule of its program's own, as the shared-checkout
// fence judges a write: the paths its words name that it writes (as written),
// and a folder it writes into as a whole: the one it runs in, taken from each of
// `folder_words` in turn ("git -C DIR", "cargo --manifest-path DIR/Cargo.toml";
// a word the fence cannot know is any folder), described by what writes there
// ("tar", "git commit"). `keeps`: what the rule finds is all it writes where it
// runs, so that the fence lets it run in a folder it guards ("git status",
// "sed -n"); where it runs commands of its own ("find -exec") or may write what
// the rule does not find ("tar c"), it does not.
struct WrittenPaths {
  std::vector<std::string_view> paths;
  bool folder = false;
  std::vector<std::string> folder_words;
  std::string what;
  bool keeps = false;
  // All it writes is the removal of entries below `paths` ("find -delete"): no
  // file it leaves has other contents than before.
  bool removes_only = false;
};

// The archives a program prints the members of to its output, and how its
// words say so: tar's ("tar -xOf a.tar", bsdtar's alike), unzip's ("unzip -p
// a.zip"), ar's ("ar p lib.a").
enum class Archive : std::uint8_t { None, Tar, Zip, Ar };

// A second name a program gives a file: a hard link, which reads it as surely as
// a copy ("link"; "ln" without "-s"), or a move, which takes its name away.
enum class Renames : std::uint8_t { None, HardLink, LinkUnlessSymbolic, Moves };

// The language a program reads a file-name pattern in, which decides the names
// it matches: bash's own globs, where "*", "?" and "[...]" take no leading "."
// of a name; fnmatch's of a name (find's "-name", grep's "--include"), where
// they take one; fnmatch's of a whole path (find's "-path"), where "*" crosses
// "/" too; the search tools' globs (rg's "-g", the file tools' "glob"), whose
// names match at any depth; git's pathspecs with their magic; curl's URL globs
// ("{a,b}", "[1-3]"), which make several URLs of one; PowerShell's wildcards
// ("-Filter", "-Include"), which take a leading "." and letters in either case;
// find's regular expressions of a whole path ("-regex", "-iregex").
enum class PatternLanguage : std::uint8_t {
  Shell,
  Fnmatch,
  FnmatchPath,
  SearchGlob,
  Pathspec,
  UrlGlob,
  Wildcard,
  FindRegex
};

// An option whose value is a file pattern in `language`, whether letters match
// it in either case ("--iglob", "-iname"), and what the program does with the
// files it matches: reads them ("rg -g GLOB", "grep --include=GLOB"; a move
// takes their names away: "Move-Item -Include GLOB"), or prints
// their names (`names`: "find -name PATTERN", "Get-ChildItem -Filter PATTERN"),
// which whatever reads its output reads. PowerShell's parameters (`powershell`)
// are bound as PowerShell binds them (`bound_parameter`), and may be given by
// place: the plain word at `position` (1 the first, 0 none) is the value.
struct PatternOption {
  std::string_view name;
  bool nocase = false;
  PatternLanguage language = PatternLanguage::SearchGlob;
  bool names = false;
  bool powershell = false;
  std::size_t position = 0;
};

// How a program's options make it read folders whole (hidden files included):
// the short letters that recurse, the short letters that take a value (the rest
// of a joined word is that value), the long options, and the forms of its own;
// `recurses` when it searches a folder it is given through anyway, its options
// adding only the hidden files ("rg").
struct WholeFolders {
  enum class Form : std::uint8_t { Options, Tar, SevenZip, Grep } form = Form::Options;
  std::string_view letters = {};
  std::string_view valued = {};
  std::span<const std::string_view> long_names = {};
  bool recurses = false;
  bool archive_first = false;  // its first operand is the archive it makes (zip)
};

// The handler of the scripts and commands a program runs (`Handing`,
// command_reading_parts.h), and of those a wrapper hands on when it stands at
// `wrapper` before the program ("watch", "xargs").
using RunsHandler = void (*)(const Handing& at, Handed& handed);
using HandsOnHandler = void (*)(const ReadScript& script, const ScriptCommand& command, std::size_t wrapper,
                                Handed& handed);
// Whether a command that runs the program may write files it does not name,
// from the words after its own (Git, by its subcommand).
using WritesBy = bool (*)(std::span<const std::string_view> args);
// The judge of the floor a program's own action crosses, from its arguments.
using FloorJudge = std::optional<Floor> (*)(const FloorArgs& args);
// The rule of what a command writes, from its words (its program's word first);
// false where the rule does not apply to these words ("sed" without "-i").
using WrittenBy = bool (*)(std::span<const std::string_view> words, WrittenPaths& written);

struct ProgramRow {
  std::string_view name;                        // as `program_name` gives it
  std::span<const std::string_view> also = {};  // other names that are the same program in every column
  // Names PowerShell gives it where the POSIX shells name another program
  // ("type" is Get-Content in PowerShell).
  std::span<const std::string_view> powershell_names = {};
  Versions versions = Versions::None;  // of `name`
  // What the reader knows.
  Shell shell = Shell::None;
  const WrapperSyntax* wrapper = nullptr;       // it runs its arguments as a command
  std::span<const std::string_view> runs = {};  // subcommands that run the program after their options
  const WrapperSyntax* runs_options = nullptr;  // the options of those subcommands, as a wrapper's
  RunsHandler scripts = nullptr;                // the scripts and commands it runs
  HandsOnHandler hands_on = nullptr;            // what it hands on before the program it wraps
  Code code = {};                               // the code it runs
  bool code_prefix = false;                     // names that begin with `name` run its code too ("pythonw")
  Venv venv = Venv::None;
  // The words after its own by which it prints the folder of the project's
  // virtual environment, which it made ("poetry env info --path").
  std::span<const std::string_view> venv_folder = {};
  Builtin builtin = Builtin::None;
  bool declares = false;  // its arguments are assignments ("export", "local")
  NameArguments names = NameArguments::None;
  Output output = Output::None;
  const KeptLines* kept_lines = nullptr;  // it prints some of its input's lines as they are
  bool bulk_writes = false;               // may write files it does not name (archives, downloads, copies)
  WritesBy writes_by = nullptr;           // whether it does, where its words tell
  bool keeps_files = false;               // writes no file it is given
  bool searches = false;                  // its first operand is a pattern, not a file ("grep", "rg")
  bool looks_up = false;                  // its operand names a program it finds ("which", "command -v")
  std::string_view lookup_option = {};    // the option that makes it look one up
  bool finds_program = false;             // in a "#!" line it runs the program it names ("#!/usr/bin/env bash")
  // What the floors know.
  FloorJudge floor = nullptr;                // its own action's floor
  Floor held = {};                           // the floor held where it stands behind a word nobody can read
  bool acts = false;                         // its own action is one of the floors' (code naming it may cross one)
  bool stands_in = false;                    // a word nobody can read is judged as it where its name stands in it
  std::span<const ValueOption> valued = {};  // options that take values
  Files files = Files::None;
  std::string_view file_prefix = {};                       // an operand that names a file after this text ("if=FILE")
  std::span<const std::string_view> written_options = {};  // options whose values it writes, not reads
  const WholeFolders* whole = nullptr;                     // how it reads folders whole
  std::span<const PatternOption> pattern_options = {};     // options naming the files it reads or finds by a pattern
  // The language its operands are patterns in where it reads them by one of
  // its own: git's pathspecs, curl's URLs.
  PatternLanguage operand_patterns = PatternLanguage::Shell;
  Writes writes = Writes::None;
  WrittenBy written = nullptr;  // what it writes, by a rule of its own ("tar x", "git commit", "sed -i")
  Renames renames = Renames::None;
  bool new_name = false;  // its destination is another name of its source (link, copy, move)
  // PowerShell's parameter that names what a copy or move writes
  // ("-Destination", a rename's "-NewName", by any beginning of three letters
  // or more): its value, else the plain word after its source, is written, not
  // read. The row's `valued` parameters take the word after them (by the same
  // beginnings).
  std::string_view destination_parameter = {};
  bool sends = false;            // it sends files it is given ("-d @FILE", "-T FILE")
  bool mounts = false;           // it gives a container files of this machine ("-v SRC:DEST")
  bool runs_file = false;        // it runs its first operand as a script in the shell ("source")
  bool reads_word_file = false;  // its "-a FILE" is a file of words it reads ("xargs -a")
  bool patches = false;          // its argument or input is a patch it applies ("apply_patch")
  bool each_item = false;        // it runs a block for each item its input gives, as "$_" ("ForEach-Object")
  // The archives whose members it prints to its output.
  Archive archive = Archive::None;
  // It unpacks the gzip files it is given and shows or writes what they hold
  // ("zcat", "gunzip", "zgrep").
  bool unpacks = false;
};

// The table, in its order.
std::span<const ProgramRow> program_rows();

// The row of a program by its name (as `program_name` and `versioned_name` give
// it) or another of its names; none for a program no row names.
const ProgramRow* program_row(std::string_view name);

// The row of a program in a PowerShell script: the row whose PowerShell names
// hold the name, else its row anywhere (`program_row`).
const ProgramRow* powershell_row(std::string_view name);

// The code a program runs: its row's, or, for a name no row gives code, that of
// a row whose code its name begins with ("pythonw", "perl5db"); none otherwise.
const Code* program_code(std::string_view name);
// The row whose code a program runs, as `program_code` finds it.
const ProgramRow* code_row(std::string_view name);

// The program a versioned name stands for ("python3.11" is "python3",
// "perl5.36.0" "perl"); any other name as it is.
std::string versioned_name(std::string name);

// The names of the rows that have the column, in the table's order: the
// programs a word nobody can read is judged as where their names stand in it
// (`stands_in`), and those whose own action is one of the floors' (`acts`).
std::span<const std::string_view> stand_in_programs();
std::span<const std::string_view> acting_programs();

// The names of the rows whose writes the shared-checkout fence knows (their
// `writes`, `renames` or `written`), and of those that are Git, in the table's
// order: the programs the fence and the Git guard take a program word they
// cannot read for where their names stand in it.
std::span<const std::string_view> writing_programs();
std::span<const std::string_view> git_programs();

// Rows a test adds to the table while the object lives: every guard knows them
// as it knows the table's own rows, by any of their names, before the table's
// own (the lists of names above, made as the program is built, leave them out).
// One at a time, made and ended on one thread while no guard runs; the product
// never makes one.
class AddedRows {
 public:
  explicit AddedRows(std::span<const ProgramRow> rows);
  ~AddedRows();
  AddedRows(const AddedRows&) = delete;
  AddedRows& operator=(const AddedRows&) = delete;

 private:
  std::span<const ProgramRow> rows_;
};

// The names of the programs the floors try for a program word they cannot read,
// in the table's order: those whose own action is a floor's, or that read, send
// or rename the files they are given.
std::span<const std::string_view> candidate_programs();

// Whether the program is a POSIX shell whose "-c" script the reader reads
// ("sh", "bash", ..., and fish), by its name or its row (none: a program no row
// names); whether its row is PowerShell's ("pwsh", "powershell").
bool posix_shell(std::string_view name);
bool posix_shell(const ProgramRow* row);
bool powershell_program(const ProgramRow* row);
// Whether a row is one of PowerShell's own commands, whose parameters PowerShell
// binds (a joined "-Path:.env" as "-Path .env"), where a program of this machine
// is given its words as written: its name is PowerShell's verb and noun
// ("get-content", "copy-item").
bool powershell_command(const ProgramRow* row);

}  // namespace quorb_sdk::floors::detail
