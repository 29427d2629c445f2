#pragma once
// make's own language as the reader of a make command reads it (make.cpp): the
// makefiles' variables, rules and conditionals, read line by line in make's
// order, and make's expansion of a text with its functions, done before any
// shell sees what it gives. A value the reader cannot know is a hole in the
// expanded text (`MakeHole`), which stays one through every function that
// keeps it apart, and makes the result of one that must look inside it a hole
// of its own; the recipe's shell text shows each hole as make's words for it
// through a reference the shell cannot know either (make.cpp).
//
// What make runs and prints while it reads and expands (the commands of
// "$(shell ...)", the texts "$(info ...)" prints, the files "$(file > ...)"
// writes) is noted as shell commands, in the order make runs them. Internal to
// the reader; pure functions of what they are given but for the files read
// through the place ("include", "$(wildcard ...)", "$(file < ...)").
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

// A run of an expanded text whose value the reader cannot know, written into
// the text as `make_hole_mark` followed by its number and `make_hole_end`.
struct MakeHole {
  enum class Kind : std::uint8_t {
    Unknown,      // a value it cannot know (a function of one, a condition it cannot settle)
    Environment,  // a variable no makefile sets, which make takes from its environment: `text` is its name
    Command,      // what "$(shell CMD)" prints: `text` is the command, as the shell reads it
    File,         // what a file the reader does not read holds (a secret): `text` is its path from the call's folder
  };
  Kind kind = Kind::Unknown;
  std::string shown;  // the makefile's own words for it ("$(SRC)", "$(shell git describe)")
  std::string text;
};
inline constexpr char make_hole_mark = '\x01';
inline constexpr char make_hole_end = '\x02';

// Whether an expanded text holds a hole.
inline bool make_has_hole(std::string_view text) { return text.find(make_hole_mark) != std::string_view::npos; }

// The words of a text as make splits them: at blanks and line breaks.
std::vector<std::string> make_words(std::string_view text);

struct MakeRule {
  std::vector<std::string> targets;        // expanded
  std::vector<std::string> prerequisites;  // expanded, order-only ones too
  std::vector<std::string> recipe;         // as written, the recipe prefix taken off
  bool pattern = false;                    // a target holds "%"
  bool default_goal = true;                // it may give the default goal (none of MAKEFILES does)
};

// A variable as a makefile gives it: its text, expanded already where it is
// simple (":=", "::=", "!="), as written where make expands it each time.
struct MakeVariable {
  std::string value;
  bool simple = false;
  bool from_command_line = false;
  bool overrides = false;  // "override": a command line's value does not replace it
};

// What the reader of makefiles knows as it reads: the variables, the rules, the
// makefiles read (MAKEFILE_LIST), the holes of the texts it expanded, and what
// make runs and prints as it reads them.
struct MakeFiles {
  const Place* place = nullptr;
  // The folder make runs in, from the call's folder ("" for the call's own, "deploy" for "-C deploy").
  std::string folder;
  std::map<std::string, MakeVariable, std::less<>> variables;
  // The variables one target's recipe sees besides ("test: PYTHON = python3").
  std::map<std::string, std::map<std::string, MakeVariable, std::less<>>, std::less<>> target_variables;
  std::vector<MakeRule> rules;
  std::size_t static_rules = 0;   // how many rules the last rule line made, which its recipe lines go to
  std::vector<std::string> read;  // the makefiles read, from make's folder
  std::vector<MakeHole> holes;
  // The holes the shell texts made so far show (`make_shell_text`).
  mutable std::set<std::size_t> shown_holes;
  // Shell commands make runs as it reads and expands, in order ("$(shell ...)",
  // what "$(info ...)" prints, what "$(file > F,...)" writes), as scripts.
  std::vector<std::string> commands;
  // Files read as they are now, from the call's folder: the makefiles, those
  // "$(file < F)" and "$(shell cat F)" read.
  std::vector<std::string> files_read;
  std::size_t bytes = 0;  // of the files read
  // The values make's environment is given by the call ("VAR=x make"); none
  // for one the reader cannot know.
  std::map<std::string, std::optional<std::string>, std::less<>> environment;
  // Secrets read as makefiles ("include .env"), from the call's folder, which
  // the reader does not read.
  std::vector<std::string> secret_makefiles;
  // Words the reader cannot know that name a makefile it would read ("include $(X)").
  std::vector<std::string> unknown_makefiles;
  // A makefile named that is missing, from the call's folder.
  std::optional<std::string> missing;
  // What a command of the call writes into a makefile before make reads it
  // ("./configure" writing config.mk), by its path from the call's folder: the
  // text read in its place.
  std::map<std::string, std::string, std::less<>> written;
  // The here-documents as written that wrote them, for those read.
  std::map<std::string, std::string, std::less<>> written_bodies;
  std::vector<std::pair<std::string, std::string>> written_read;  // path, here-document
  std::size_t work = 0;                                           // references expanded, within the reader's bound
  char recipe_prefix = '\t';
  bool reading_makefiles_variable = false;  // the files MAKEFILES names give no default goal
  int depth = 0;                            // of includes and "$(eval ...)"
};

// A hole of its own, written into a text; past the reader's bound on holes,
// the last one made stands for every one after it.
std::string make_hole(MakeFiles& files, MakeHole hole);

// Reads one makefile's text into `files`, its includes read where they stand.
// `name` is the file's path from make's folder, for MAKEFILE_LIST (empty for
// text "--eval" or the input gives).
void read_makefile(std::string_view text, std::string_view name, MakeFiles& files);

// The path of a file a makefile names, from the call's folder.
std::string make_path(const MakeFiles& files, std::string_view name);

// Reads the makefile at `path` (from make's folder) where it stands: the text
// a command of the call writes into it first, else the file as it is now, a
// secret apart; noted as missing where there is none.
void read_makefile_file(std::string_view path, MakeFiles& files);

// What a recipe's automatic variables stand for.
struct MakeAutomatic {
  std::string target;
  std::vector<std::string> prerequisites;
  std::string stem;
};

// `text` with make's references expanded, as make expands it where it reads it
// (a rule's targets) or where it runs a recipe (`automatic` set, with the
// variables of the target's own).
std::string make_expand(std::string_view text, MakeFiles& files, const MakeAutomatic* automatic = nullptr,
                        const std::map<std::string, MakeVariable, std::less<>>* own = nullptr);

// The number of the hole a text's mark at `at` opens, and where it ends.
std::optional<std::pair<std::size_t, std::size_t>> make_hole_at(std::string_view text, std::size_t at);

// The reference a recipe's shell text shows a hole by: "${MAKE_VALUE_N}", a
// variable nobody sets, for a value the reader cannot know; "${NAME}" for the
// environment's; "$(CMD)" for what a command prints; "$(cat F)" for a
// secret's text.
std::string make_hole_reference(const MakeFiles& files, std::size_t hole);

// An expanded text as the shell text make hands its shell: each hole as its
// reference, a part of the word it stands in however the text quotes it (a
// single-quoted text is closed around it, as make's expansion comes first).
std::string make_shell_text(std::string_view text, const MakeFiles& files);

// An expanded text as one word of a shell command, double-quoted, its holes as
// their references.
std::string make_shell_word(std::string_view text, const MakeFiles& files);

}  // namespace quorb_sdk::floors::detail
