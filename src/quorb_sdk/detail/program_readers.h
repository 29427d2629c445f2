#pragma once
// The readers of what one program runs, each as that program reads it
// (program_readers/*.cpp): Git's settings and subcommands, with gh's aliases
// (git.cpp), make's recipes (make.cpp, its language make_text.h), curl's config files (curl.cpp),
// sqlite3's dot-commands and SQL (sqlite.cpp), Tcl's code (tcl.cpp), the
// commands tar's options run (tar.cpp), and what rg's preprocessor and the
// pager of "git grep -O" run on each file they are handed and the arguments of
// rg's config file (searches.cpp). Most are handlers of their programs' rows of
// the program table (quorb_sdk/detail/programs.h), called by the command
// reading as the others are (quorb_sdk/detail/command_reading_parts.h); what
// they hand on is read as any script is. Internal to the reader; pure
// functions of what they are given.
#include <span>
#include <string_view>

#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_reader.h"

namespace quorb_sdk::floors::detail {

// git.cpp
// The scripts Git runs for its configuration and its subcommands' options.
void git_scripts(const Handing& at, Handed& handed);
// "gh alias set NAME EXPANSION": the expansion as gh runs it.
void gh_alias_scripts(const Handing& at, Handed& handed);
// The settings the environment gives Git ("GIT_CONFIG_COUNT", ...), read where
// they are assigned.
void git_environment_settings(const ReadScript& script, const ScriptCommand& command, std::string_view name,
                              std::string_view value, bool known, Handed& handed);

// make.cpp
// The recipes a make command runs, read from its makefiles, its input and
// "--eval" as one script of the command.
void make_scripts(const Handing& at, Handed& handed);

// curl.cpp
// The options a config file gives curl ("-K FILE"), in the place of the option
// that names the file.
void curl_config_scripts(const Handing& at, Handed& handed);

// sqlite.cpp
// What sqlite3's dot-commands and SQL write, whether they may write files they
// do not name, and the commands and scripts they run.
bool sqlite_written(std::span<const std::string_view> words, WrittenPaths& written);
bool sqlite_writes_by(std::span<const std::string_view> args);
void sqlite_scripts(const Handing& at, Handed& handed);

// tcl.cpp
// The command lines and script files tclsh's and wish's code runs.
void tcl_scripts(const Handing& at, Handed& handed);

// tar.cpp
// The commands tar's own options run, each through "sh -c".
void tar_option_scripts(const ScriptCommand& command, Handed& handed);

// searches.cpp
// What a search runs on each file it reads (rg's "--pre COMMAND").
void search_scripts(const Handing& at, Handed& handed);
// Whether a command a search hands the files it reads to ("--pre", "git grep
// -O") runs code, its own or theirs: a shell, an interpreter, a wrapper, a
// script by its path, or a word the reader cannot know (`word`, which holds it).
bool runs_code_on_files(std::string_view command, const Expanded& word);

}  // namespace quorb_sdk::floors::detail
