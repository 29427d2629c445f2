#pragma once
// The file-name and URL pattern languages of the programs the table knows
// (`PatternLanguage`, quorb_sdk/detail/programs.h), each read as its program
// reads it, so that a pattern is matched by the rules of the program and option
// that reads it, never by another's: what names find's "-name" or
// PowerShell's "-Filter" may match, written as the shell's own patterns for the
// guards that judge the names a command hands on; which URLs one of curl's
// globs stands for. Which option of a row a word gives a pattern to is the
// command reading's (`given_pattern`, quorb_sdk/detail/command_reading.h): the
// pattern languages stand below the command reading and include nothing of it.
//
// Pure functions; internal to quorb_sdk.
#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_shapes.h"

namespace quorb_sdk::floors::detail {

// Shell patterns (bash's globs, written as a script's words write them: their
// other characters escaped with a backslash) for the names a pattern in
// `language` matches. fnmatch's and PowerShell's "*", "?" and "[...]" take a
// leading "." of a name where bash's take none, so a name that begins with one
// is written also with the "." in its place ("*env" as "*env", "env" and
// ".env"); as the search tools' patterns are judged, a name reached only
// through more of it than one character of a "*" is the project's own ("*.py"
// of ".env.py"). Letters match in either case where `nocase` ("[eE]"). A
// pattern of the shell's own language is itself.
std::vector<std::string> shell_patterns(PatternLanguage language, std::string_view pattern, bool nocase = false);

// A bracket expression ("[a-z]", "[!.]", "[[:alpha:]]") as bash and fnmatch
// read it: the bytes it takes, and where its "]" stands. A "]" first inside
// (after one of `negations`) is a member; a named class ("[:alpha:]"), an
// equivalence class ("[=e=]") or a collating element ("[.e.]", "[.period.]")
// inside is read whole, and stands for its characters, a range's end
// included ("[[.a.]-z]"). A byte of a multi-byte character may be what an
// equivalence class or a named class means; a class or an element the reader
// does not know may be any character. Where a word's `mask` is given (see
// `Word::mask`), a quoted character is itself and an unknown expansion may be
// any. None where it is not closed.
struct BracketClass {
  std::bitset<256> set;
  std::size_t end = 0;  // where its "]" stands
};
std::optional<BracketClass> bracket_class(std::string_view text, std::size_t open, std::string_view negations,
                                          std::string_view mask = {});

// The alternatives a pattern's braces stand for ("*.{ts,tsx}" for "*.ts" and
// "*.tsx", curl's "{merge,close}"), nested braces too, added to `out`; false
// when they pass `limit`. A pattern without braces is its one alternative.
bool brace_alternatives(std::string_view pattern, std::vector<std::string>& out, std::size_t limit);

// The shapes of the URLs one of curl's URL globs stands for: each alternative of
// its "{a,b}" sets, a "[a-z]" range of one character as a class of them, a
// longer one ("[1-100]") as any text without "/"; the text itself when it holds
// no glob. Past `limit` alternatives, the shape of any URL.
std::vector<Shape> url_glob_shapes(std::string_view url, std::size_t limit = 64);

}  // namespace quorb_sdk::floors::detail
