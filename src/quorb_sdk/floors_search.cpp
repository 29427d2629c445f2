// The floors of searches: what a search reads is what the walk of the folder it
// searches finds there, walked as the program walks it (quorb_sdk/detail/
// folder_walk.h): the Grep tool and the shell's rg and grep -r, their file
// patterns (rg's "-g", grep's "--include") choosing the files, a secret among
// them held and named, a folder too large to walk held as one that may hold a
// secret. A search of the whole workspace (the call's folder, or one that holds
// it) without a file pattern that names a secret is a walk of it, and finds
// nothing by itself.
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "quorb_sdk/detail/folder_walk.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"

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

// What a shell search is given: where it starts, how it walks, the file
// patterns that choose what it reads, and whether one of them names a secret
// in its own text.
struct ShellSearch {
  std::vector<FloorWord> roots;
  WalkRules rules;
  std::vector<SearchGlob> globs;
  bool names_secret = false;
  bool recurses = false;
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
  std::optional<std::size_t> pattern = std::nullopt;
  bool pattern_given = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    // A word written out is read as written, also one the shell hands on as a
    // pattern that names no file ("--glob=.e*v" unquoted).
    const bool written = word.word == nullptr || word.word->literal;
    if (!written || !word.text.starts_with('-') || word.text == "-") {
      if (!pattern_given && !pattern) {
        pattern = k;
      } else {
        search.roots.push_back(word);
      }
      continue;
    }
    const std::string_view text = word.text;
    if (text == "-e" || text == "-f" || text.starts_with("--regexp") || text.starts_with("--file"))
      pattern_given = true;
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
      // A glob that leaves files out is not followed: the search then reads more.
      if (glob.starts_with('!')) continue;
      SearchGlob one{{}, given->option->nocase};
      if (!brace_alternatives(glob, one.alternatives, search_brace_limit)) one.alternatives = {"*"};
      search.globs.push_back(std::move(one));
      continue;
    }
    if (rg) {
      if (text == "-L" || text == "--follow") search.rules.follow = true;
      if (text == "--hidden" || text == "-.") search.rules.hidden = true;
      if (text == "--no-ignore" || text == "--no-ignore-vcs") search.rules.ignore_files = false;
    } else {
      if (text == "-R" || text == "--dereference-recursive") search.rules.follow = search.rules.file_links = true;
      if (text == "-R" || text == "--dereference-recursive" || text == "--recursive") search.recurses = true;
      if (short_letter_given(word, "rR", row.whole->valued)) search.recurses = true;
      if (short_letter_given(word, "R", row.whole->valued)) search.rules.follow = search.rules.file_links = true;
    }
    k += option_values(a.value_options(), text);
  }
  if (rg) {
    const std::size_t unrestricted = unrestricted_count(a);
    if (unrestricted >= 1) search.rules.ignore_files = false;
    if (unrestricted >= 2) search.rules.hidden = true;
    if (std::any_of(words.begin(), words.end(), [](const FloorWord& w) { return w.known() && w.text == "-L"; })) {
      search.rules.follow = true;
    }
  } else if (a.surely_pair({"-d", "--directories"}, {"recurse"})) {
    search.recurses = true;
  }
  if (search.roots.empty()) search.roots.push_back(FloorWord{"."});
  return search;
}

}  // namespace

SearchFinding search_finding(const std::filesystem::path& root, const WalkRules& rules, const Place& place) {
  SearchFinding found;
  const WalkEnd end = walk_folder(root, rules, [&](const WalkedFile& file) {
    const SecretKind kind = walked_secret_kind(file, place);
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

WalkRules search_tool_rules(FileTest files) {
  WalkRules rules;
  rules.files = std::move(files);
  return rules;
}

bool workspace_search(const std::filesystem::path& folder, const Place& place) {
  if (!place.folder) return false;
  const auto real = platform::files::real_path(folder);
  const auto call = platform::files::real_path(*place.folder);
  return real && call && platform::files::lies_under(*call, *real);
}

namespace {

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

std::optional<Floor> search_floor(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  if (!row.searches || row.whole == nullptr) return std::nullopt;
  ShellSearch search = shell_search(row, a);
  for (const SearchGlob& glob : search.globs) {
    for (const std::string& one : glob.alternatives)
      search.names_secret = search.names_secret || search_pattern_names_secret(one, glob.nocase);
  }
  // A file pattern that names no secret chooses files no name makes secret, but
  // where a folder searched holds a private place of the home ("~/.config",
  // which holds gh's hosts.yml), where a file's place makes it one; one that
  // does is looked for where the place lets files be looked at.
  const bool private_roots = std::any_of(search.roots.begin(), search.roots.end(), [&](const FloorWord& root) {
    const auto full = placed_file(around.place, root.text);
    return full && holds_private_place(*full);
  });
  if (!search.globs.empty() && !search.names_secret && !private_roots) return std::nullopt;
  if (!search.globs.empty() && !around.place.files) return Floor{secrets, read_secret};
  if (!around.place.files) return std::nullopt;
  if (!search.globs.empty()) {
    const std::vector<SearchGlob> globs = search.globs;
    search.rules.files = [globs](std::string_view relative, std::string_view name) {
      return std::any_of(globs.begin(), globs.end(),
                         [&](const SearchGlob& glob) { return glob.matches(relative, name); });
    };
    // rg's globs choose what they match whatever its hidden files and ignore files say.
    if (row.whole->recurses) search.rules.chosen = search.rules.files;
  }
  auto root_floor = [&](std::string_view root) -> std::optional<Floor> {
    const auto full = placed_file(around.place, root);
    if (!full) {
      if (!search.globs.empty()) return Floor{secrets, read_secret};
      return std::nullopt;
    }
    std::error_code error;
    const bool folder = std::filesystem::is_directory(*full, error);
    // A folder is read only where the search recurses; the whole workspace
    // only for a pattern that names a secret.
    if (folder && (!search.recurses || (search.globs.empty() && workspace_search(*full, around.place)))) {
      return std::nullopt;
    }
    if (!folder) return std::nullopt;  // a file named is judged as a file the program reads
    return finding_floor(search_finding(*full, search.rules, around.place), around);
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

}  // namespace quorb_sdk::floors::detail
