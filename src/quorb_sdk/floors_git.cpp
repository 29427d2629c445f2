// The floors of what Git prints of a secret it keeps or reads: an object named
// by a secret's path, and the files the pathspecs of its printing commands
// match, as git matches them. Part of the floors of what programs do with the
// files they are given (floors_files.cpp).
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/floors_args.h"

namespace quorb_sdk::floors::detail {
namespace {

// Where git's subcommand stands, past its global options and their values.
std::optional<std::size_t> git_subcommand(const ProgramRow& git, const FloorArgs& a) {
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!words[k].known()) return std::nullopt;
    if (!words[k].text.starts_with('-')) return k;
    k += option_values(git.valued, words[k].text);
  }
  return std::nullopt;
}

// The path of an object named by its path in a revision or the index
// ("HEAD:.env", ":.env", ":0:.env").
std::optional<std::string_view> object_path(std::string_view word) {
  if (word.starts_with('-')) return std::nullopt;
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view path = word.substr(colon + 1);
  if (colon == 0 && path.size() >= 2 && path[0] >= '0' && path[0] <= '3' && path[1] == ':') path.remove_prefix(2);
  return path;
}

// Options of "git grep" whose values are no paths.
constexpr std::array<ValueOption, 11> git_grep_value_options = {{{"-e"},
                                                                 {"-f"},
                                                                 {"-A"},
                                                                 {"-B"},
                                                                 {"-C"},
                                                                 {"-m"},
                                                                 {"--max-count"},
                                                                 {"--max-depth"},
                                                                 {"--threads"},
                                                                 {"--context"},
                                                                 {"--open-files-in-pager"}}};

// Options of "git archive" whose values are no pathspecs, and the one whose
// value is a file of the work tree it adds.
constexpr std::array<std::string_view, 6> git_archive_value_options = {"-o",       "--output", "--format",
                                                                       "--prefix", "--remote", "--exec"};
constexpr std::string_view git_archive_file_option = "--add-file";

}  // namespace

// Git printing what it keeps of a secret or reads of one: an object named by a
// secret's path ("git show :.env", "git cat-file -p HEAD:.env") or by a listing
// of one ("git ls-tree HEAD .env | xargs git cat-file -p"), the files the
// pathspecs of the commands that print contents match, as git matches them
// (its row's `operand_patterns`, with its magic and its own options): "grep",
// "diff" (of any two files with "--no-index"), "show", "blame", "log" with its
// patches, "format-patch" and "archive" (and the file "--add-file" adds); and
// a secret it copies into the repository ("hash-object -w", "add -f"). A
// pathspec that only leaves files out, like none, prints the whole tree, as a
// walk of it does.
bool git_reads_secret(const ProgramRow& git, const FloorArgs& a, const Surroundings& around) {
  const std::optional<std::size_t> at = git_subcommand(git, a);
  if (!at) return false;
  const auto& words = a.words();
  const std::string_view subcommand = words[*at].text;
  const GitPathspecDefaults defaults = git_command(a.views(), 0, &git).pathspecs;
  // A pathspec as git reads it; a pattern the shell has left for git ("*.env"
  // unquoted that names no file here) by the shell's rules and git's.
  auto pathspec_secret = [&](const FloorWord& word) {
    if (!word.known() && around.secret(*word.word)) return true;
    if (!word.known() && !word.word->literal) return false;
    if (git.operand_patterns != PatternLanguage::Pathspec) return around.secret(word.text);
    return around.secret_pathspec(git_pathspec(word.text, defaults));
  };
  for (std::size_t k = *at + 1; k < words.size(); ++k) {
    if (!words[k].known()) {
      if (around.listed_secret(*words[k].word).value_or(false)) return true;
      // A revision the reader cannot know with its path written out after it
      // ("$(git rev-parse HEAD):.env") names that path in the revision.
      const Expanded& word = *words[k].word;
      const std::size_t unknown_end = word.mask.find_last_of('x');
      const std::size_t colon = unknown_end == std::string::npos ? std::string::npos : word.text.find(':', unknown_end);
      if (colon != std::string::npos && colon + 1 < word.text.size() && !word.text.starts_with('-') &&
          around.secret(std::string_view(word.text).substr(colon + 1))) {
        return true;
      }
      continue;
    }
    if (auto path = object_path(words[k].text); path && !path->empty() && around.secret(*path)) return true;
  }
  if (subcommand == "grep") {
    bool pattern_given = false;
    bool paths = false;
    std::optional<std::size_t> pattern;
    for (std::size_t k = *at + 1; k < words.size(); ++k) {
      const FloorWord& word = words[k];
      if (!paths && word.known() && word.text == "--") {
        paths = true;
        continue;
      }
      if (!paths && word.option()) {
        if (word.known()) {
          if (word.text == "-e" || word.text == "-f" || word.text.starts_with("--regexp")) pattern_given = true;
          k += option_values(git_grep_value_options, word.text);
        }
        continue;
      }
      if (!paths && !pattern_given && !pattern) {
        pattern = k;
        continue;
      }
      if ((word.known() || !word.splits()) && pathspec_secret(word)) return true;
    }
    // No pathspec names a secret: what it shows of the files it searches.
    return git_grep_shows_secret(git_command(a.views(), 0, &git), a, around);
  }
  if (subcommand == "archive") {
    bool tree = false;  // the tree-ish, before the pathspecs
    for (std::size_t k = *at + 1; k < words.size(); ++k) {
      const FloorWord& word = words[k];
      if (!word.known()) continue;
      if (word.text == git_archive_file_option && k + 1 < words.size()) {
        if (around.secret(words[++k].text)) return true;
        continue;
      }
      if (word.text.starts_with(git_archive_file_option) && word.text.size() > git_archive_file_option.size() &&
          word.text[git_archive_file_option.size()] == '=' &&
          around.secret(word.text.substr(git_archive_file_option.size() + 1))) {
        return true;
      }
      if (word.option()) {
        if (named_in(git_archive_value_options, word.text)) ++k;
        continue;
      }
      if (tree && pathspec_secret(word)) return true;
      tree = true;
    }
    return false;
  }
  auto given = [&](std::initializer_list<std::string_view> flags) {
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(*at) + 1, words.end(), [&](const FloorWord& word) {
      return word.known() && std::find(flags.begin(), flags.end(), word.text) != flags.end();
    });
  };
  // What it copies into what the repository keeps, from where any of its
  // commands prints it: the files "hash-object -w" writes as objects, and those
  // "add -f" stages though .gitignore leaves them out.
  if ((subcommand == "hash-object" && given({"-w"})) || (subcommand == "add" && given({"-f", "--force"}))) {
    for (std::size_t k = *at + 1; k < words.size(); ++k) {
      const FloorWord& word = words[k];
      if (word.option() || !(word.known() || (word.word->literal && word.word->pattern))) continue;
      if (subcommand == "add" ? pathspec_secret(word) : around.secret(word.text)) return true;
    }
    return false;
  }
  // The commands that print the contents of the paths they are given: "diff"
  // (of the working files, or of any two with "--no-index"), "show", "blame",
  // "log" with its patches, and the patches "format-patch" makes.
  const bool prints = subcommand == "diff" || subcommand == "show" || subcommand == "blame" ||
                      subcommand == "annotate" || subcommand == "format-patch" ||
                      (subcommand == "log" && given({"-p", "-u", "--patch"}));
  if (!prints) return false;
  // A word the reader cannot resolve there is as likely a revision ("$(git
  // merge-base main HEAD)"): only paths written out, or patterns, count.
  for (std::size_t k = *at + 1; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (word.option() || !(word.known() || (word.word->literal && word.word->pattern))) continue;
    if (pathspec_secret(word)) return true;
  }
  return false;
}

}  // namespace quorb_sdk::floors::detail
