// The floors of searches: what a search reads is what the walk of the folder it
// searches finds there, walked as the program walks it (quorb_sdk/detail/
// folder_walk.h): the Grep tool and the shell's rg and grep -r, their file
// patterns (rg's "-g" and "-t", grep's "--include") choosing the files, a secret
// among them held and named, a folder too large to walk held as one that may
// hold a secret. A search of the workspace or a folder of it (the call's
// folder, one that holds it or one inside it) without a file pattern that
// names a secret shows a secret where its own pattern may match in it
// (floors_search_matches.cpp); what lies past its bounds is left to the
// sandbox. An ignore file the call writes first leaves nothing out.
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/folder_walk.h"
#include "quorb_sdk/detail/git_index.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// How many alternatives a file pattern's braces may stand for before the
// search is taken to reach any file.
constexpr std::size_t search_brace_limit = 64;

// How strong a kind of secret is as a held step names it: a private key
// first, what may be one last.
int secret_strength(SecretKind kind) {
  switch (kind) {
    case SecretKind::PrivateKey: return 3;
    case SecretKind::None: return 0;
    case SecretKind::KeyName: return 1;
    default: return 2;
  }
}

// A file pattern of a search ("-g GLOB", "--include=GLOB") as the program
// matches it: a pattern without "/" against a file's name, one with it against
// its path from the folder searched; any number of folders may stand for "**"
// and, matched the wider way, for "*" too.
struct SearchGlob {
  std::vector<std::string> alternatives;
  bool nocase = false;
  // rg's own globs ("-g") choose what they match whatever its hidden files and
  // ignore files say; its types' globs do not.
  bool chosen = true;

  bool matches(std::string_view relative, std::string_view name) const {
    const int flags = nocase ? FNM_CASEFOLD : 0;
    for (const std::string& glob : alternatives) {
      std::string_view pattern = glob;
      while (pattern.starts_with("**/")) pattern.remove_prefix(3);
      if (pattern.starts_with('/')) pattern.remove_prefix(1);
      const bool path = pattern.find('/') != std::string_view::npos;
      const std::string text(path ? relative : name);
      // What is left is the end of `glob`, ended as it is.
      if (::fnmatch(pattern.data(), text.c_str(), flags) == 0) return true;
    }
    return false;
  }
};

// A pattern a search leaves files out by (grep's "--exclude=GLOB", rg's
// "-g '!GLOB'"), matched against a file's name only, a leading "." matched
// only by a "." (so never more names than the program leaves out); one with a
// "/" leaves out none here. A file a pattern that chooses files matches is
// read whatever one that leaves files out says, as the program may read it
// where the last pattern that matches decides.
struct ExcludedName {
  std::string pattern;
  bool nocase = false;

  bool matches(std::string_view name) const {
    return ::fnmatch(pattern.c_str(), std::string(name).c_str(), FNM_PERIOD | (nocase ? FNM_CASEFOLD : 0)) == 0;
  }
};

// Options of rg and of grep that take a value: their short letters (the rest
// of a joined word, else the next word) and their long names (the next word,
// or joined by "=").
constexpr std::string_view rg_valued_letters = "ABCEMTdefgjmrt";
constexpr std::array<std::string_view, 36> rg_valued_long = {"--after-context",
                                                             "--before-context",
                                                             "--context",
                                                             "--colors",
                                                             "--color",
                                                             "--context-separator",
                                                             "--dfa-size-limit",
                                                             "--encoding",
                                                             "--engine",
                                                             "--field-context-separator",
                                                             "--field-match-separator",
                                                             "--file",
                                                             "--glob",
                                                             "--iglob",
                                                             "--ignore-file",
                                                             "--max-columns",
                                                             "--max-count",
                                                             "--max-depth",
                                                             "--maxdepth",
                                                             "--max-filesize",
                                                             "--path-separator",
                                                             "--pre",
                                                             "--pre-glob",
                                                             "--regex-size-limit",
                                                             "--regexp",
                                                             "--replace",
                                                             "--sort",
                                                             "--sortr",
                                                             "--threads",
                                                             "--type",
                                                             "--type-add",
                                                             "--type-clear",
                                                             "--type-not",
                                                             "--hostname-bin",
                                                             "--hyperlink-format",
                                                             "--generate"};
constexpr std::string_view grep_valued_letters = "ABCDdefm";
constexpr std::array<std::string_view, 14> grep_valued_long = {
    "--after-context", "--before-context", "--context",     "--regexp",         "--file",
    "--max-count",     "--label",          "--devices",     "--directories",    "--include",
    "--exclude",       "--exclude-from",   "--exclude-dir", "--group-separator"};

// What a shell search is given: where it starts, how it walks, the file
// patterns that choose what it reads (its globs and its types, rg's "-t NAME"
// by its own definitions, "--type-add NAME:GLOB", or its list of them), whether
// one of them names a secret in its own text, and what it shows of a file:
// the lines its patterns match, read as its syntax reads them, or any line
// (an inverted search, patterns from a file, what a preprocessor prints).
struct ShellSearch {
  std::vector<FloorWord> roots;
  WalkRules rules;
  std::vector<SearchGlob> globs;
  std::vector<ExcludedName> excluded;
  bool names_secret = false;
  bool recurses = false;
  std::vector<std::string> patterns;
  SearchSyntax syntax = SearchSyntax::Regex;
  bool nocase = false;
  bool shows_any = false;
  std::vector<std::string> types;
  std::vector<std::string> type_definitions;  // "NAME:GLOB", as "--type-add" gives them
  // Whether it is given a pattern at all: without one it reads no file.
  bool patterns_given = false;
  // Whether it prints only the names of the files it matches in (or those it
  // does not), how often it matches in each, or nothing: no line of them. rg's
  // "--json" prints the lines whatever it is told besides.
  bool names_only = false;
  bool json = false;
  // rg's "--files": the names of every file it walks, its words all folders.
  bool files_listed = false;
  Undoing undoing;
  // Whether it shows lines around those it matches ("-A", "-C", a match across
  // lines, grep's lines ended by NUL).
  bool context = false;
};

// Counts "-u" in rg's short options ("-uu" is two) and "--unrestricted".
std::size_t unrestricted_count(const FloorArgs& a) {
  std::size_t count = 0;
  for (const FloorWord& word : a.words()) {
    if (!word.known()) continue;
    if (word.text == "--unrestricted") ++count;
    if (word.text.size() > 1 && word.text[0] == '-' && word.text[1] != '-') {
      count += static_cast<std::size_t>(std::count(word.text.begin() + 1, word.text.end(), 'u'));
    }
  }
  return count;
}

// One of a search's options, by its short letter (`letter`) or its long name,
// with its value where it takes one (none: a value the reader cannot know).
struct SearchOption {
  char letter = 0;
  std::string_view name;
  const FloorWord* value = nullptr;
  std::string_view joined;  // a value joined to the option
  bool valued = false;

  std::optional<std::string_view> text() const {
    if (value == nullptr) return valued && joined.data() != nullptr ? std::optional(joined) : std::nullopt;
    if (!value->known()) return std::nullopt;
    return value->text;
  }
  bool is(char short_letter, std::string_view long_name) const {
    return (letter != 0 && letter == short_letter) || (!name.empty() && name == long_name);
  }
};

// Records a pattern that leaves files out, where it names files by their
// name alone: each of rg's brace alternatives, grep's pattern as written.
void exclude_names(ShellSearch& search, std::string_view pattern, bool nocase, bool braces) {
  std::vector<std::string> alternatives;
  if (!braces) {
    alternatives.emplace_back(pattern);
  } else if (!brace_alternatives(pattern, alternatives, search_brace_limit)) {
    return;
  }
  for (std::string& one : alternatives) {
    if (one.empty() || one.find('/') != std::string::npos) continue;
    search.excluded.push_back({std::move(one), nocase});
  }
}

void rg_option(ShellSearch& search, const SearchOption& option) {
  if (option.is('A', "--after-context") || option.is('B', "--before-context") || option.is('C', "--context") ||
      option.is(0, "--passthru") || option.is('U', "--multiline")) {
    search.context = true;
  }
  if (option.is('l', "--files-with-matches") || option.is(0, "--files-without-match") || option.is('c', "--count") ||
      option.is(0, "--count-matches") || option.is('q', "--quiet")) {
    search.names_only = true;
  }
  if (option.is(0, "--json")) search.json = true;
  if (option.is(0, "--files")) search.files_listed = search.names_only = true;
  if (option.is('L', "--follow")) search.rules.follow = true;
  if (option.is('.', "--hidden")) search.rules.hidden = true;
  if (option.is(0, "--no-ignore") || option.is(0, "--no-ignore-vcs")) search.rules.ignore_files = false;
  if (option.is('i', "--ignore-case") || option.is('S', "--smart-case")) search.nocase = true;
  if (option.is('F', "--fixed-strings")) search.syntax = SearchSyntax::Fixed;
  // What a preprocessor prints may be anything; what rg unpacks is judged as
  // what it unpacks to.
  if (option.is('v', "--invert-match") || option.is(0, "--pre")) search.shows_any = true;
  if (option.is('z', "--search-zip")) search.undoing.gzip = true;
  const std::optional<std::string_view> value = option.text();
  // A glob joined to other short options ("-ng '*.py'"); alone, it is read
  // with the other patterns' options.
  if (option.letter == 'g') {
    SearchGlob glob{{}, false};
    if (!value || !brace_alternatives(*value, glob.alternatives, search_brace_limit)) glob.alternatives = {"*"};
    search.names_secret = search.names_secret || !value;
    if (!value || !value->starts_with('!')) {
      search.globs.push_back(std::move(glob));
    } else {
      exclude_names(search, value->substr(1), false, true);
    }
  }
  if (option.is('t', "--type")) search.types.emplace_back(value.value_or("*"));
  if (option.is(0, "--type-add")) {
    if (value) {
      search.type_definitions.emplace_back(*value);
    } else {
      search.types.emplace_back("*");  // a definition the reader cannot know may be any
    }
  }
}

void grep_option(ShellSearch& search, const SearchOption& option) {
  if (option.is('A', "--after-context") || option.is('B', "--before-context") || option.is('C', "--context") ||
      option.is('z', "--null-data") || (option.letter >= '0' && option.letter <= '9')) {
    search.context = true;
  }
  if (option.is('l', "--files-with-matches") || option.is('L', "--files-without-match") || option.is('c', "--count") ||
      option.is('q', "--quiet") || option.is(0, "--silent")) {
    search.names_only = true;
  }
  if (option.is('R', "--dereference-recursive")) search.rules.follow = search.rules.file_links = true;
  if (option.is('r', "--recursive") || option.is('R', "--dereference-recursive")) search.recurses = true;
  if (option.is('d', "--directories") && option.text() == "recurse") search.recurses = true;
  if (option.is('i', "--ignore-case") || option.is('y', "--ignore-case")) search.nocase = true;
  if (option.is('F', "--fixed-strings")) search.syntax = SearchSyntax::Fixed;
  if (option.is('E', "--extended-regexp") || option.is('P', "--perl-regexp")) search.syntax = SearchSyntax::Regex;
  if (option.is('G', "--basic-regexp")) search.syntax = SearchSyntax::Basic;
  if (option.is('v', "--invert-match")) search.shows_any = true;
  if (option.is(0, "--exclude")) {
    if (const std::optional<std::string_view> value = option.text()) exclude_names(search, *value, false, false);
  }
}

// Reads a search's words: its file patterns, its options and the folders and
// files it is given (after its own pattern; none: the current folder).
ShellSearch shell_search(const ProgramRow& row, const FloorArgs& a) {
  ShellSearch search;
  const bool rg = row.whole->recurses;
  const auto& words = a.words();
  search.rules.hidden = !rg;
  search.rules.ignore_files = rg;
  search.rules.file_links = rg;
  search.recurses = rg;
  search.syntax = rg ? SearchSyntax::Regex : SearchSyntax::Basic;
  const std::string_view valued_letters = rg ? rg_valued_letters : grep_valued_letters;
  const std::span<const std::string_view> valued_long = rg ? std::span<const std::string_view>(rg_valued_long)
                                                           : std::span<const std::string_view>(grep_valued_long);
  bool pattern_given = false;
  bool options_over = false;
  std::vector<const FloorWord*> positional;
  auto apply = [&](const SearchOption& option) {
    if (option.is('e', "--regexp")) {
      pattern_given = true;
      if (const auto value = option.text()) {
        search.patterns.emplace_back(*value);
      } else {
        search.shows_any = true;
      }
    }
    if (option.is('f', "--file")) pattern_given = search.shows_any = true;
    if (rg) {
      rg_option(search, option);
    } else {
      grep_option(search, option);
    }
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    // A word written out is read as written, also one the shell hands on as a
    // pattern that names no file ("--glob=.e*v" unquoted).
    const bool written = word.word == nullptr || word.word->literal;
    if (options_over || !written || !word.text.starts_with('-') || word.text == "-") {
      positional.push_back(&word);
      continue;
    }
    const std::string_view text = word.text;
    if (text == "--") {
      options_over = true;
      continue;
    }
    if (const std::optional<GivenPattern> given = given_pattern(row, text)) {
      const bool next = given->takes_next && k + 1 < words.size();
      if (next && !(words[k + 1].word == nullptr || words[k + 1].word->literal)) {
        // A glob the reader cannot read may be any.
        search.globs.push_back(SearchGlob{{"*"}, false});
        search.names_secret = true;
        ++k;
        continue;
      }
      const std::string_view glob = next ? words[k + 1].text : given->pattern;
      if (next) ++k;
      // A glob that leaves files out leaves out those it names by their name.
      if (glob.starts_with('!')) {
        if (rg) exclude_names(search, glob.substr(1), given->option->nocase, true);
        continue;
      }
      SearchGlob one{{}, given->option->nocase};
      if (!brace_alternatives(glob, one.alternatives, search_brace_limit)) one.alternatives = {"*"};
      search.globs.push_back(std::move(one));
      continue;
    }
    if (text.starts_with("--")) {
      const std::size_t equals = text.find('=');
      SearchOption option;
      option.name = text.substr(0, equals);
      if (equals != std::string_view::npos) {
        option.valued = true;
        option.joined = text.substr(equals + 1);
      } else if (named_in(valued_long, text) && k + 1 < words.size()) {
        option.valued = true;
        option.value = &words[++k];
      }
      apply(option);
      continue;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
      SearchOption option;
      option.letter = text[i];
      if (valued_letters.find(text[i]) != std::string_view::npos) {
        option.valued = true;
        if (i + 1 < text.size()) {
          option.joined = text.substr(i + 1);
        } else if (k + 1 < words.size()) {
          option.value = &words[++k];
        }
        apply(option);
        break;
      }
      apply(option);
    }
  }
  search.patterns_given = pattern_given || !positional.empty() || search.files_listed;
  search.shows_any = search.shows_any || search.files_listed;
  for (const FloorWord* word : positional) {
    if (pattern_given || search.files_listed) {
      search.roots.push_back(*word);
      continue;
    }
    pattern_given = true;
    if (word->known()) {
      search.patterns.emplace_back(word->text);
    } else {
      search.shows_any = true;
    }
  }
  if (rg) {
    const std::size_t unrestricted = unrestricted_count(a);
    if (unrestricted >= 1) search.rules.ignore_files = false;
    if (unrestricted >= 2) search.rules.hidden = true;
  }
  if (search.roots.empty()) search.roots.push_back(FloorWord{"."});
  return search;
}

// The globs of a type's patterns (comma-separated).
void add_type_patterns(std::string_view patterns, SearchGlob& glob) {
  while (!patterns.empty()) {
    const std::size_t comma = std::min(patterns.find(','), patterns.size());
    glob.alternatives.emplace_back(patterns.substr(0, comma));
    patterns.remove_prefix(std::min(comma + 1, patterns.size()));
  }
}

// The globs a search's types choose files by: a type's own definitions in the
// command ("--type-add NAME:GLOB", "--type-add NAME:include:OTHER,..."), else
// rg's list of them, else a file's ending of its name; a type the reader cannot
// know may be any file.
void add_type_globs(ShellSearch& search) {
  std::vector<std::string> pending(search.types.begin(), search.types.end());
  std::vector<std::string> seen;
  while (!pending.empty()) {
    const std::string type = std::move(pending.back());
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), type) != seen.end() || seen.size() > 64) continue;
    seen.push_back(type);
    SearchGlob glob;
    bool defined = false;
    for (std::string_view definition : search.type_definitions) {
      const std::size_t colon = definition.find(':');
      if (colon == std::string_view::npos || definition.substr(0, colon) != type) continue;
      defined = true;
      const std::string_view rest = definition.substr(colon + 1);
      if (rest.starts_with("include:")) {
        for (std::string_view others = rest.substr(8); !others.empty();) {
          const std::size_t comma = std::min(others.find(','), others.size());
          pending.emplace_back(others.substr(0, comma));
          others.remove_prefix(std::min(comma + 1, others.size()));
        }
      } else {
        glob.alternatives.emplace_back(rest);
      }
    }
    if (type == "*") {
      glob.alternatives = {"*"};
      search.names_secret = true;
    } else if (!defined) {
      const std::optional<std::string_view> listed = search_type_patterns(type);
      if (listed) {
        add_type_patterns(*listed, glob);
      } else {
        glob.alternatives.push_back("*." + type);
      }
    }
    glob.chosen = false;
    if (!glob.alternatives.empty()) search.globs.push_back(std::move(glob));
  }
}

// The names of the files that tell a search what to leave out.
constexpr std::array<std::string_view, 3> ignore_file_names = {".ignore", ".rgignore", ".gitignore"};

// Whether the call may write a file that tells a search what to leave out
// before the search walks ("printf '!.env' > .ignore; rg --hidden KEY"): an
// output of one of its commands goes to one, or a command that writes the
// files it is given names one. The walk then leaves nothing out by them.
bool call_writes_ignore_files(const ReadScripts* read) {
  if (read == nullptr) return false;
  auto ignore_file = [](std::string_view path) { return named_in(ignore_file_names, file_base_name(path)); };
  for (const ReadScript& script : read->scripts) {
    for (const Command& command : script.reading.commands()) {
      for (const Redirection& redirection : command.redirections) {
        if (redirection.kind == Redirection::Kind::Output && ignore_file(script.expanded(redirection.target).text)) {
          return true;
        }
      }
    }
    for (const ScriptCommand& command : script.commands) {
      if (!command.program || (command.program->row != nullptr && command.program->row->keeps_files)) continue;
      for (std::size_t k = command.program->index + 1; k < command.views.size(); ++k) {
        if (ignore_file(command.views[k])) return true;
      }
    }
  }
  return false;
}

}  // namespace

SearchFinding search_finding(const std::filesystem::path& root, const WalkRules& rules, const Place& place,
                             Undoing undoing) {
  SearchFinding found;
  const WalkEnd end = walk_folder(root, rules, [&](const WalkedFile& file) {
    const SecretKind kind = walked_secret_kind(file, place, nullptr, undoing);
    if (secret_strength(kind) > secret_strength(found.secret)) {
      found.kind = SearchFinding::Kind::Secret;
      found.secret = kind;
      found.path = file.path.native();
    }
    return kind != SecretKind::PrivateKey;
  });
  if (end == WalkEnd::TooLarge && found.kind == SearchFinding::Kind::None) found.kind = SearchFinding::Kind::TooLarge;
  return found;
}

SecretKind shown_secret(const WalkedFile& file, const Place& place, const SearchMatch& match, Undoing undoing,
                        std::size_t& budget) {
  std::size_t read = 0;
  const std::optional<ShownText> shown = shown_text(file.real != nullptr ? *file.real : file.path, &match, undoing,
                                                    budget, read);
  budget -= std::min(budget, read);
  if (!shown || !shown->may_match) return SecretKind::None;
  const FileStart start{shown->text, shown->size};
  const SecretKind kind = walked_secret_kind(file, place, &start);
  // A search that shows the lines it matches alone shows a key where it may
  // match in the key's own lines, not in the text around it.
  if (kind == SecretKind::PrivateKey && match.lines_only()) {
    std::string blocks;
    const platform::WipeAtExit wiped(blocks);
    if (!match.may_match(private_key_blocks(shown->text, blocks))) return SecretKind::None;
  }
  // What it unpacks is the file it was made of, by that file's name too.
  if (kind == SecretKind::None && shown->packed_name &&
      secret_path((file.path.parent_path() / file_base_name(*shown->packed_name)).native())) {
    return SecretKind::Named;
  }
  return kind;
}

SearchFinding shown_finding(const std::filesystem::path& root, WalkRules rules, const Place& place,
                            const SearchMatch& match, Undoing undoing) {
  auto skipped = std::move(rules.skipped_folder);
  rules.skipped_folder = [skipped](std::string_view name) { return name == ".git" || (skipped && skipped(name)); };
  SearchFinding found;
  std::size_t budget = shown_read_limit;
  walk_folder(root, rules, [&](const WalkedFile& file) {
    if (budget == 0) return false;
    const SecretKind kind = shown_secret(file, place, match, undoing, budget);
    if (secret_strength(kind) > secret_strength(found.secret)) {
      found.kind = SearchFinding::Kind::Secret;
      found.secret = kind;
      found.path = file.path.native();
    }
    return kind != SecretKind::PrivateKey;
  });
  return found;
}

WalkRules search_tool_rules(FileTest files, FileTest chosen) {
  WalkRules rules;
  rules.ignore_files = true;
  rules.files = std::move(files);
  rules.chosen = std::move(chosen);
  return rules;
}

bool workspace_search(const std::filesystem::path& folder, const Place& place) {
  if (!place.folder) return false;
  const auto real = platform::files::real_path(folder);
  const auto call = platform::files::real_path(*place.folder);
  return real && call && (platform::files::lies_under(*call, *real) || platform::files::lies_under(*real, *call));
}

namespace {

// Whether the search program of the command judged is written out: not a word
// the reader cannot know that the floors try as one ("$X foo .").
bool search_program_written(const Surroundings& around) {
  if (around.script == nullptr || !around.command) return true;
  const ScriptCommand* command = script_command_at(*around.script, *around.command);
  return command == nullptr || !command->program || certain(command->words[command->program->index]);
}

// The floor of what a search's walk found.
std::optional<Floor> finding_floor(const SearchFinding& found, const Surroundings& around) {
  switch (found.kind) {
    case SearchFinding::Kind::None: return std::nullopt;
    case SearchFinding::Kind::TooLarge: return Floor{secrets, read_unwalked};
    case SearchFinding::Kind::Secret:
      if (found.secret != SecretKind::Named) around.key = found.secret;
      return Floor{secrets, read_secret};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Floor> search_floor(const ProgramRow& row, const FloorArgs& a, const Surroundings& around,
                                  const SearchMatch* listed) {
  if (!row.searches || row.whole == nullptr) return std::nullopt;
  ShellSearch search = shell_search(row, a);
  if (!search.patterns_given) return std::nullopt;
  // Names and counts show nothing a file holds, unless a reader is given them.
  if (search.names_only && !search.json && listed == nullptr) return std::nullopt;
  add_type_globs(search);
  for (const SearchGlob& glob : search.globs) {
    for (const std::string& one : glob.alternatives)
      search.names_secret = search.names_secret || search_pattern_names_secret(one, glob.nocase);
  }
  // A file pattern that names no secret chooses files no name makes secret, which
  // are judged by what they hold; one that does is held where no file may be
  // looked at. A folder searched that holds a private place of the home
  // ("~/.config", which holds gh's hosts.yml) is judged by the files it holds.
  const bool private_roots = std::any_of(search.roots.begin(), search.roots.end(), [&](const FloorWord& root) {
    const auto full = placed_file(around.place, root.text);
    return full && holds_private_place(*full);
  });
  if (!around.place.files) return search.names_secret ? std::optional(Floor{secrets, read_secret}) : std::nullopt;
  if (call_writes_ignore_files(around.read)) search.rules.ignore_files = false;
  if (!search.globs.empty() || !search.excluded.empty()) {
    const std::vector<SearchGlob> globs = search.globs;
    const std::vector<ExcludedName> excluded = search.excluded;
    search.rules.files = [globs, excluded](std::string_view relative, std::string_view name) {
      if (std::any_of(globs.begin(), globs.end(), [&](const SearchGlob& glob) { return glob.matches(relative, name); }))
        return true;
      return globs.empty() &&
             std::none_of(excluded.begin(), excluded.end(), [&](const ExcludedName& one) { return one.matches(name); });
    };
  }
  if (!search.globs.empty()) {
    const std::vector<SearchGlob> globs = search.globs;
    if (row.whole->recurses) {
      search.rules.chosen = [globs](std::string_view relative, std::string_view name) {
        return std::any_of(globs.begin(), globs.end(),
                           [&](const SearchGlob& glob) { return glob.chosen && glob.matches(relative, name); });
      };
    }
  }
  SearchMatch match = search.shows_any ? SearchMatch::anything()
                                       : SearchMatch::of(search.patterns, search.syntax, search.nocase);
  if (search.context) match.show_context();
  // The files it lists, given to a reader: each shown whole where its own
  // pattern may match in it, or as the reader's pattern shows it.
  if (listed != nullptr) {
    if (listed->any() && !listed->lines_only()) {
      match.show_context();
    } else {
      match = *listed;
    }
  }
  // Past the walk's bounds a folder is held as one that may hold a secret where
  // the search reads its files whole or by a pattern that names one.
  const bool bounded = search.globs.empty() || search.names_secret || private_roots;
  auto root_floor = [&](std::string_view root) -> std::optional<Floor> {
    const auto full = placed_file(around.place, root);
    if (!full) {
      if (search.names_secret || private_roots) return Floor{secrets, read_secret};
      return std::nullopt;
    }
    std::error_code error;
    // A folder is read only where the search recurses; a file named is judged
    // as a file the program reads, by what it unpacks to where it unpacks it.
    if (!std::filesystem::is_directory(*full, error)) {
      if (!search.undoing.gzip) return std::nullopt;
      const SecretKind kind = secret_kind(full->native(), around.place, search.undoing);
      if (kind == SecretKind::None) return std::nullopt;
      return finding_floor(SearchFinding{SearchFinding::Kind::Secret, kind, full->native()}, around);
    }
    if (!search.recurses) return std::nullopt;
    // The workspace and its folders show a secret where the pattern may match
    // in it; a word nobody can read is no search of it.
    if (!search.names_secret && workspace_search(*full, around.place)) {
      if (!search_program_written(around)) return std::nullopt;
      return finding_floor(shown_finding(*full, search.rules, around.place, match, search.undoing), around);
    }
    SearchFinding found = search_finding(*full, search.rules, around.place, search.undoing);
    if (found.kind == SearchFinding::Kind::TooLarge && !bounded) found.kind = SearchFinding::Kind::None;
    return finding_floor(found, around);
  };
  for (const FloorWord& root : search.roots) {
    // A file-name pattern the shell expands searches each path it matches.
    const auto paths = root.word != nullptr ? around.glob_paths(*root.word) : std::nullopt;
    if (!paths) {
      if (auto floor = root_floor(root.text)) return floor;
      continue;
    }
    for (const std::string& path : *paths) {
      if (auto floor = root_floor(path)) return floor;
    }
  }
  return std::nullopt;
}

namespace {

// What a "git grep" is given: its patterns as its syntax reads them, the
// pathspecs and revisions after them, and which files it searches.
struct GitGrep {
  std::vector<std::string> patterns;
  SearchSyntax syntax = SearchSyntax::Basic;
  bool nocase = false;
  bool shows_any = false;   // an inverted search, patterns from a file, "--not"
  bool names_only = false;  // "-l", "-L", "-c", "-q"
  bool pager = false;       // "-O": the files it matches in are shown whole
  bool context = false;     // lines around those it matches ("-C", "-W", "-p")
  bool cached = false;      // the index's copies ("--cached")
  bool untracked = false;   // the files not tracked too, but those ignored
  bool ignored = false;     // and those ignored ("--no-exclude-standard")
  bool no_index = false;    // the folder's files, as a walk of it finds them
  bool excludes_standard = false;
  // The words after its pattern: before "--" revisions or pathspecs, after it
  // pathspecs alone.
  std::vector<const FloorWord*> operands;
  std::vector<const FloorWord*> pathspecs;
  bool patterns_given = false;
};

// git grep's short options that take a value, in the next word or the rest of
// their own; "-O" takes its pager only in its own word.
constexpr std::string_view git_grep_valued_letters = "efABCm";
constexpr std::array<std::string_view, 9> git_grep_valued_long = {"--file",    "--after-context", "--before-context",
                                                                  "--context", "--max-count",     "--max-depth",
                                                                  "--threads", "--color",         "--colour"};

void git_grep_flag(GitGrep& grep, std::string_view name) {
  if (name == "-E" || name == "--extended-regexp" || name == "-P" || name == "--perl-regexp") {
    grep.syntax = SearchSyntax::Regex;
  } else if (name == "-G" || name == "--basic-regexp") {
    grep.syntax = SearchSyntax::Basic;
  } else if (name == "-F" || name == "--fixed-strings") {
    grep.syntax = SearchSyntax::Fixed;
  } else if (name == "-i" || name == "-y" || name == "--ignore-case") {
    grep.nocase = true;
  } else if (name == "-v" || name == "--invert-match" || name == "--not") {
    grep.shows_any = true;
  } else if (name == "-l" || name == "-L" || name == "-c" || name == "-q" || name == "--files-with-matches" ||
             name == "--name-only" || name == "--files-without-match" || name == "--count" || name == "--quiet") {
    grep.names_only = true;
  } else if (name == "-O" || name == "--open-files-in-pager") {
    grep.pager = true;
  } else if (name == "-A" || name == "-B" || name == "-C" || name == "-W" || name == "-p" || name == "--context" ||
             name == "--after-context" || name == "--before-context" || name == "--function-context" ||
             name == "--show-function" || (name.size() == 2 && name[1] >= '0' && name[1] <= '9')) {
    grep.context = true;
  } else if (name == "--cached") {
    grep.cached = true;
  } else if (name == "--untracked") {
    grep.untracked = true;
  } else if (name == "--no-exclude-standard") {
    grep.ignored = true;
  } else if (name == "--exclude-standard") {
    grep.excludes_standard = true;
  } else if (name == "--no-index") {
    grep.no_index = true;
  }
}

// Reads git grep's words after its subcommand (at `from`), as git's option
// parser reads them.
GitGrep git_grep_words(const std::vector<FloorWord>& words, std::size_t from) {
  GitGrep grep;
  std::vector<const FloorWord*> operands;
  bool dashes = false;
  for (std::size_t k = from; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (dashes || !word.option()) {
      (dashes ? grep.pathspecs : operands).push_back(&word);
      continue;
    }
    if (!word.known()) {
      grep.shows_any = true;  // an option nobody can read may be any
      continue;
    }
    const std::string_view text = word.text;
    if (text == "--") {
      dashes = true;
      continue;
    }
    if (text.starts_with("--")) {
      const std::size_t equals = text.find('=');
      const std::string_view name = text.substr(0, equals);
      if (equals == std::string_view::npos && named_in(git_grep_valued_long, name) && k + 1 < words.size()) ++k;
      if (name == "--file") grep.shows_any = grep.patterns_given = true;
      git_grep_flag(grep, name);
      continue;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
      const char letter = text[i];
      if (letter == 'O') {
        grep.pager = true;
        break;
      }
      if (git_grep_valued_letters.find(letter) != std::string_view::npos) {
        const FloorWord* value = nullptr;
        std::optional<std::string_view> joined;
        if (i + 1 < text.size()) {
          joined = text.substr(i + 1);
        } else if (k + 1 < words.size()) {
          value = &words[++k];
        }
        if (letter == 'e') {
          grep.patterns_given = true;
          if (joined) {
            grep.patterns.emplace_back(*joined);
          } else if (value != nullptr && value->known()) {
            grep.patterns.emplace_back(value->text);
          } else {
            grep.shows_any = true;
          }
        }
        if (letter == 'f') grep.shows_any = grep.patterns_given = true;
        if (letter == 'A' || letter == 'B' || letter == 'C') grep.context = true;
        break;
      }
      git_grep_flag(grep, std::string{'-', letter});
    }
  }
  // The first operand is the pattern, where no "-e" or "-f" gives one; the rest
  // are revisions or pathspecs.
  std::size_t first = 0;
  if (!grep.patterns_given && !operands.empty()) {
    grep.patterns_given = true;
    if (operands[0]->known()) {
      grep.patterns.emplace_back(operands[0]->text);
    } else {
      grep.shows_any = true;
    }
    first = 1;
  }
  grep.operands.assign(operands.begin() + static_cast<std::ptrdiff_t>(first), operands.end());
  return grep;
}

// Which files beside the tracked ones a search of a work tree takes: those not
// tracked, and of them those ignored too.
struct UntrackedFiles {
  bool others = false;
  bool ignored = false;
};

// The strongest secret among the files the index of the work tree at `top`
// tracks that `filter` takes, each shown as `match` shows it (a revision's or
// the index's copy of a file the work tree no longer holds by its name, where
// `revisions`), and the files not tracked besides as `untracked` says; where the
// index cannot be read, every file of the work tree.
SecretKind tracked_shown_secret(const std::filesystem::path& top, const GitPathspecFilter& filter,
                                const SearchMatch& match, bool revisions, UntrackedFiles untracked,
                                const Place& place) {
  std::size_t budget = shown_read_limit;
  SecretKind strongest = SecretKind::None;
  auto judge = [&](const std::filesystem::path& file, std::string_view path) {
    if (budget == 0 || !filter.takes(path)) return true;
    SecretKind kind = shown_secret(WalkedFile{file}, place, match, {}, budget);
    std::error_code error;
    if (kind == SecretKind::None && revisions && !std::filesystem::exists(file, error) && secret_path(file.native())) {
      kind = SecretKind::Named;
    }
    if (secret_strength(kind) > secret_strength(strongest)) strongest = kind;
    return strongest != SecretKind::PrivateKey;
  };
  const std::optional<std::vector<std::string>> tracked = tracked_paths(top);
  if (tracked) {
    for (const std::string& path : *tracked) {
      if (!judge(top / path, path)) break;
    }
  }
  if (strongest != SecretKind::PrivateKey && (!tracked || untracked.others)) {
    WalkRules rules;
    rules.ignore_files = tracked && !untracked.ignored;
    rules.skipped_folder = [](std::string_view name) { return name == ".git"; };
    walk_folder(top, rules, [&](const WalkedFile& file) {
      const std::string path = file.path.lexically_relative(top).generic_string();
      return judge(file.path, path);
    });
  }
  return strongest;
}

}  // namespace

bool git_grep_shows_secret(const GitCommand& git, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  if (git.subcommand >= words.size() || !around.place.files || !around.place.folder) return false;
  const GitGrep grep = git_grep_words(words, git.subcommand + 1);
  if (!grep.patterns_given || (grep.names_only && !grep.pager)) return false;
  // The folder it runs in: the call's, or the one "-C" names from it.
  std::filesystem::path folder = *around.place.folder;
  for (std::size_t at : git.folders) {
    if (!words[at].known()) return false;  // a folder nobody can know: judged by its words alone
    const std::filesystem::path named(git_folder_word(words[at].text));
    folder = named.is_absolute() ? named : folder / named;
  }
  SearchMatch match = grep.shows_any ? SearchMatch::anything()
                                     : SearchMatch::of(grep.patterns, grep.syntax, grep.nocase);
  if (grep.context || grep.pager) match.show_context();
  const std::optional<std::filesystem::path> top = work_tree_top(folder);
  const auto real_folder = platform::files::real_path(folder);
  auto found_secret = [&](SecretKind kind) {
    if (kind != SecretKind::Named) around.key = kind;
    return true;
  };
  // Outside a work tree, or told so, it searches the folder as grep -r does.
  if (grep.no_index || !top || !real_folder) {
    if (!real_folder) return false;
    WalkRules rules;
    rules.ignore_files = grep.excludes_standard;
    const SearchFinding found = shown_finding(*real_folder, rules, around.place, match);
    return found.kind == SearchFinding::Kind::Secret && found_secret(found.secret);
  }
  std::string prefix = real_folder->lexically_relative(*top).generic_string();
  prefix = prefix == "." ? std::string() : prefix + "/";
  // Its pathspecs, and the words before "--" that name no path here, which are
  // revisions (whose files the work tree's stand for).
  GitPathspecFilter filter(prefix);
  bool revisions = grep.cached;
  auto add = [&](const FloorWord* word, bool dashed) {
    if (!word->known()) {
      filter.add_unknown();
      return;
    }
    const GitPathspec spec = git_pathspec(word->text, git.pathspecs);
    std::error_code error;
    const bool names_path = dashed || spec.wildcards() || word->text.starts_with(':') ||
                            std::filesystem::symlink_status(folder / std::string(word->text), error).type() !=
                                std::filesystem::file_type::not_found;
    if (names_path) {
      filter.add(spec);
    } else {
      revisions = true;
    }
  };
  for (const FloorWord* word : grep.operands) add(word, false);
  for (const FloorWord* word : grep.pathspecs) add(word, true);
  const SecretKind strongest = tracked_shown_secret(*top, filter, match, revisions,
                                                    {.others = grep.untracked, .ignored = grep.ignored}, around.place);
  return strongest != SecretKind::None && found_secret(strongest);
}

namespace {

// How the command judged shows the files a listing it is given names: as its
// own pattern shows them where it is a search, else each whole; none where it
// prints names or counts alone.
std::optional<SearchMatch> listing_shown(const Surroundings& around) {
  const ScriptCommand* command =
      around.script != nullptr && around.command ? script_command_at(*around.script, *around.command) : nullptr;
  const ProgramRow* row = command != nullptr && command->program ? command->program->row : nullptr;
  if (row == nullptr || !row->searches || row->whole == nullptr) {
    SearchMatch whole = SearchMatch::anything();
    whole.show_context();
    return whole;
  }
  const std::vector<std::string_view> views(
      command->views.begin() + static_cast<std::ptrdiff_t>(command->program->index) + 1, command->views.end());
  const ShellSearch search = shell_search(*row, text_args(views, row->name));
  if (search.names_only && !search.json) return std::nullopt;
  SearchMatch match = search.shows_any ? SearchMatch::anything()
                                       : SearchMatch::of(search.patterns, search.syntax, search.nocase);
  if (search.context) match.show_context();
  return match;
}

}  // namespace

bool Surroundings::listing_secret(std::string_view listing) const {
  if (!place.files || !place.folder || !folders.empty()) return false;
  const std::optional<SearchMatch> shown = listing_shown(*this);
  if (!shown) return false;
  const Reading reading(listing);
  if (reading.commands().size() != 1 || reading.commands().front().kind != Command::Kind::Simple) return false;
  std::vector<std::string> texts;
  for (const Word& word : reading.commands().front().words) texts.push_back(word.text);
  std::vector<std::string_view> words(texts.begin(), texts.end());
  const std::optional<ProgramAt> program = find_program(words);
  if (!program || program->row == nullptr) return false;
  const ProgramRow& row = *program->row;
  const auto args = std::span<const std::string_view>(words).subspan(program->index + 1);
  // A search's names, and find's paths as a search of every file would list them.
  if (row.output == Output::Find || (row.searches && row.whole != nullptr)) {
    std::vector<std::string> searched;
    const ProgramRow* search_row = &row;
    if (row.output == Output::Find) {
      // A find that chooses names by its tests lists the files a walk finds,
      // where nothing the script runs before the command judged makes one;
      // each is judged as the file it is.
      if (const auto walked = walked_listing_paths(listing, place)) {
        const ScriptCommand* judged = script != nullptr && command ? script_command_at(*script, *command) : nullptr;
        if (judged == nullptr || !nothing_made_before(*script, *judged, platform::text::trim_white_space(listing))) {
          key = SecretKind::Uncertain;
          return true;
        }
        return std::any_of(walked->begin(), walked->end(), [&](const std::string& path) { return secret(path); });
      }
      const std::optional<std::vector<std::string>> folders = listing_pathspecs(listing);
      const ProgramRow* rg = program_row("rg");
      if (!folders || rg == nullptr) return false;
      searched = {"--files", "--no-ignore", "--hidden"};
      if (std::find(args.begin(), args.end(), "-L") != args.end() ||
          std::find(args.begin(), args.end(), "-follow") != args.end()) {
        searched.emplace_back("-L");
      }
      searched.emplace_back("--");
      for (const std::string& folder : *folders) {
        if (!listing_walk(folder)) searched.push_back(folder == "~" ? "~/" : folder);
      }
      search_row = rg;
    } else {
      searched.assign(args.begin(), args.end());
    }
    const std::vector<std::string_view> views(searched.begin(), searched.end());
    const std::optional<Floor> floor = search_floor(*search_row, text_args(views, search_row->name), *this, &*shown);
    // A folder past the walk's bounds may hold one.
    if (floor && floor->action == read_unwalked && key == SecretKind::None) key = SecretKind::Uncertain;
    return floor.has_value();
  }
  if (!git_row(&row)) return false;
  // Git's lists name the files its index tracks that their pathspecs take.
  const std::optional<std::vector<std::string>> pathspecs = listing_pathspecs(listing);
  const std::optional<std::filesystem::path> top = work_tree_top(*place.folder);
  const auto real_folder = platform::files::real_path(*place.folder);
  if (!pathspecs || !top || !real_folder) return false;
  std::string prefix = real_folder->lexically_relative(*top).generic_string();
  prefix = prefix == "." ? std::string() : prefix + "/";
  // A word that names no path here is a revision, whose files the work tree's
  // stand for.
  GitPathspecFilter filter(prefix);
  for (const std::string& pathspec : *pathspecs) {
    if (listing_walk(pathspec)) continue;
    const GitPathspec spec = git_pathspec(pathspec);
    std::error_code error;
    if (spec.wildcards() || pathspec.starts_with(':') ||
        std::filesystem::symlink_status(*place.folder / pathspec, error).type() !=
            std::filesystem::file_type::not_found) {
      filter.add(spec);
    }
  }
  const SecretKind strongest = tracked_shown_secret(*top, filter, *shown, false, {}, place);
  if (strongest == SecretKind::None) return false;
  if (strongest != SecretKind::Named) key = strongest;
  return true;
}

}  // namespace quorb_sdk::floors::detail
