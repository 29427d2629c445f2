#pragma once
// Git's words as git 2.39 reads them, for every guard that judges a Git
// command: the options git itself takes before its subcommand (those that take
// a value are git's row of the program table, quorb_sdk/detail/programs.h), the
// subcommand and what it does to the working files, the repository and the
// work nobody has committed, and pathspecs with their magic.
//
// A program is Git when its row says so (`Files::Git`), whatever its name. The
// reader, the floors, the fence and the Git guard all ask these functions, so
// that they read one Git command alike. Pure functions; internal to quorb_sdk.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/shell_shapes.h"

namespace quorb_sdk::floors::detail {

struct ProgramRow;

// Whether the row is Git's (`Files::Git`); none is not.
bool git_row(const ProgramRow* row);
// Whether a program word names a program whose row is Git's.
bool git_word(std::string_view word);

// What git's pathspecs are unless their own magic says otherwise: its options
// "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs" and
// "--icase-pathspecs".
struct GitPathspecDefaults {
  bool literal = false;
  bool glob = false;
  bool noglob = false;
  bool icase = false;
};

// Git's own options before its subcommand, as git reads them: "-C DIR", "-c
// KEY=VALUE", "--git-dir DIR" and the others git's row names take the next word
// as their value, or their value joined with "=" ("--git-dir=DIR"); the rest
// take none. A query ("--exec-path" without a value, "--html-path",
// "--list-cmds=...") prints something and ends git; "--help" and "--version"
// (and "-h", "-v") are the subcommands "help" and "version".
struct GitCommand {
  // Where the subcommand stands in the words; their size when there is none.
  std::size_t subcommand = 0;
  bool query = false;  // git ends before any subcommand, changing nothing
  // The words that name the folder git works in, each taken from the one before:
  // the values of "-C" and "--work-tree", in order (indexes in the words).
  std::vector<std::size_t> folders;
  // The values of "-c" (indexes in the words).
  std::vector<std::size_t> settings;
  GitPathspecDefaults pathspecs;
};

// The folder a word of `GitCommand::folders` names: the word, or the value
// joined to its option ("--work-tree=DIR").
std::string_view git_folder_word(std::string_view word);

// How git reads `words` from `from` on (the words after its program word), by
// the options of `row` (git's own where none is given).
GitCommand git_command(std::span<const std::string_view> words, std::size_t from = 0, const ProgramRow* row = nullptr);

// The subcommand's name as git runs it: "--help" and "-h" are "help",
// "--version" and "-v" "version".
std::string_view git_subcommand_name(std::string_view word);

// ---- What a subcommand does ----

// Whether a Git command (the words after its program word) may write the
// working files: every subcommand but those that leave them as they are
// ("status", "log", "diff", "show", "add", "commit", "push", "stash list", ...),
// and git without one; a query writes nothing.
bool git_may_write(std::span<const std::string_view> args);

// Whether the subcommand, with the words after it, changes the work tree or the
// repository it runs in ("commit", "checkout", "stash" but "stash list", "branch
// NAME" but "branch", "config KEY VALUE" but "config KEY", ...).
bool git_changes_checkout(std::string_view subcommand, std::span<const std::string_view> later);

// Whether the subcommand, with the words after it, moves or discards work that
// is not committed: "stash" (but "stash list" and "stash show"), "reset --hard"
// ("--merge", "--keep"), "clean -f", "restore" of the work tree, "checkout" over
// files ("--", ".", "-f").
bool git_discards_work(std::string_view subcommand, std::span<const std::string_view> later);

// ---- Pathspecs ----

// A pathspec as git reads it: its magic, long (":(top,icase)PATTERN") or short
// (":/PATTERN", ":!PATTERN", ":^PATTERN"), and the pattern after it.
struct GitPathspec {
  std::string pattern;
  bool top = false;      // from the top of the work tree, not the folder git runs in
  bool exclude = false;  // the files it matches are left out
  bool literal = false;  // no character is a wildcard
  bool glob = false;     // "*" and "?" stop at "/", "**" crosses folders
  bool icase = false;    // letters match in either case
  bool invalid = false;  // git refuses it (magic it does not know): it matches nothing

  // Whether some character of the pattern is a wildcard: "*", "?" or "[", not
  // after a backslash.
  bool wildcards() const;
  // Whether a backslash escapes a character of the pattern, so that git
  // matches it as a pattern and not as the path it writes ("\.env" and
  // ".\env" are ".env").
  bool escapes() const;
};
GitPathspec git_pathspec(std::string_view word, const GitPathspecDefaults& defaults = {});

// The pathspec written with its magic in the long form (":(icase,glob)*.env"),
// so that it reads the same wherever git's own options are not at hand.
std::string git_pathspec_text(const GitPathspec& spec);

// A file name, with the folders written before it, that a pathspec may match:
// its text and mask as `word_shape` reads them (unquoted wildcards 'u', the rest
// 'q'), and whether it stands at any depth (the folders a wildcard crosses
// before it are any). A folder a wildcard crosses is walked, as one a pathspec
// names is: only the names a match may end in are judged, and the folders the
// pathspec writes.
struct GitPathName {
  std::string text;
  std::string mask;
  bool any_depth = false;
};
// The names a pathspec with wildcards may match, as git matches them: without
// the "glob" magic a "*" crosses "/", so that what follows it is a file name at
// any depth ("*.env" matches "a/b/.env"); with it "**/" crosses folders and
// "/**" takes everything inside. A wildcard matches a leading "." (git has no
// rule for it); under "icase" letters match in either case.
std::vector<GitPathName> git_pathspec_names(const GitPathspec& spec);

// The options of shapes for a pathspec's names: a leading "." needs no written
// one, and letters match in either case under "icase".
GlobOptions git_pathspec_options(const GitPathspec& spec);

// Which of a work tree's files a Git command takes by its pathspecs, run in the
// folder `prefix` names from the work tree's top ("" for the top, else ending
// in "/"): those below that folder (or anywhere, for a pathspec with "top") that
// a pathspec takes, as git matches it whole or as a folder it names (none: every
// one), less those an excluding pathspec takes. A pathspec the reader cannot
// know takes every file. Judged cautiously: a file a pathspec may take through
// a folder its wildcards match is taken, and one an excluding pathspec takes
// only where it matches it whole.
class GitPathspecFilter {
 public:
  explicit GitPathspecFilter(std::string prefix) : prefix_(std::move(prefix)) {}
  void add(const GitPathspec& spec);
  void add_unknown() { every_ = true; }
  // Whether it takes the file at `path` from the top, "/" between names.
  bool takes(std::string_view path) const;

 private:
  std::string prefix_;
  std::vector<GitPathspec> includes_;
  std::vector<GitPathspec> excludes_;
  bool every_ = false;
};

}  // namespace quorb_sdk::floors::detail
