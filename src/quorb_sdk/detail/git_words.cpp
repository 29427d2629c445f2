// Git's words as git 2.39 reads them (quorb_sdk/detail/git_words.h): its own
// options, its subcommands and its pathspecs.
#include "quorb_sdk/detail/git_words.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"

#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// Subcommands that leave the working files as they are.
constexpr std::array<std::string_view, 28> git_readers = {
    "status",   "log",     "diff",     "show",    "rev-parse",    "describe",   "ls-files",
    "blame",    "grep",    "branch",   "remote",  "config",       "fetch",      "tag",
    "help",     "version", "shortlog", "ls-tree", "cat-file",     "rev-list",   "reflog",
    "show-ref", "add",     "commit",   "push",    "for-each-ref", "merge-base", "count-objects"};

// Subcommands that change the work tree or the repository whatever their words.
constexpr std::array<std::string_view, 18> git_changing_subcommands = {
    "am",    "mv",    "rm",     "add",    "pull",   "push",   "init",    "apply",    "clean",
    "merge", "reset", "commit", "rebase", "revert", "switch", "restore", "checkout", "cherry-pick"};
constexpr std::array<std::string_view, 13> branch_changing_flags = {"-d",
                                                                    "-D",
                                                                    "-m",
                                                                    "-M",
                                                                    "-c",
                                                                    "-C",
                                                                    "-f",
                                                                    "-u",
                                                                    "--force",
                                                                    "--create-reflog",
                                                                    "--unset-upstream",
                                                                    "--set-upstream-to",
                                                                    "--edit-description"};
constexpr std::array<std::string_view, 6> tag_changing_flags = {"--annotate", "--edit", "--sign", "-e", "-a", "-s"};
constexpr std::array<std::string_view, 10> config_changing_flags = {
    "-e",        "--add",       "--set",         "--edit",           "--unset",
    "--replace", "--unset-all", "--replace-all", "--remove-section", "--rename-section"};

// Options that print something and end git before any subcommand.
constexpr std::array<std::string_view, 3> git_queries = {"--html-path", "--man-path", "--info-path"};

// The characters git takes for short pathspec magic ("!", "^", "/") and those it
// refuses there as magic it does not know.
constexpr std::string_view pathspec_magic_characters = "!\"#%&',-/:;<=>@_`~";

bool any_word(std::span<const std::string_view> words, bool (*test)(std::string_view)) {
  return std::any_of(words.begin(), words.end(), test);
}

// Whether a word is the long option `--NAME` as the Git guard reads it: any
// beginning of the name ("--har" is "--hard").
bool git_long_prefix(std::string_view word, std::string_view name) {
  return word.size() > 2 && word.starts_with("--") && name.starts_with(word.substr(2));
}

// Whether a word is a cluster of short options ("-qf") holding `letter` before
// any letter of `valued`, whose value is the rest of the word.
bool git_short_letter(std::string_view word, char letter, std::string_view valued) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (char c : word.substr(1)) {
    if (c == letter) return true;
    if (valued.find(c) != std::string_view::npos) return false;
  }
  return false;
}

bool is_wildcard(char c) { return c == '*' || c == '?' || c == '['; }

// The pattern as `word_shape` reads it: a backslash takes the next character as
// it is, every other character is written unquoted; under "literal" nothing is
// a wildcard.
void pattern_text(const GitPathspec& spec, std::string& text, std::string& mask) {
  const std::string_view pattern = spec.pattern;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (!spec.literal && pattern[k] == '\\' && k + 1 < pattern.size()) {
      text += pattern[++k];
      mask += 'q';
    } else {
      text += pattern[k];
      mask += spec.literal ? 'q' : 'u';
    }
  }
}

bool wildcard_at(const std::string& text, const std::string& mask, std::size_t k) {
  return k < text.size() && mask[k] == 'u' && is_wildcard(text[k]);
}

// Whether "**" at `k` is a whole component of a "glob" pattern.
bool double_star_component(const std::string& text, const std::string& mask, std::size_t k) {
  return wildcard_at(text, mask, k) && text[k] == '*' && k + 1 < text.size() && text[k + 1] == '*' &&
         mask[k + 1] == 'u' && (k == 0 || text[k - 1] == '/') && (k + 2 == text.size() || text[k + 2] == '/');
}

void add_name(std::vector<GitPathName>& names, GitPathName name) {
  for (const GitPathName& known : names) {
    if (known.text == name.text && known.mask == name.mask && known.any_depth == name.any_depth) return;
  }
  names.push_back(std::move(name));
}

// The names as a shell would match them, and where a wildcard begins a
// component, git's other matches: it stands for the leading "." alone ("*env"
// of ".env"), or a "*" for nothing before a written one ("*.env" of ".env").
void add_leading_dots(std::vector<GitPathName>& names) {
  const std::size_t count = names.size();
  for (std::size_t n = 0; n < count; ++n) {
    const GitPathName base = names[n];
    for (std::size_t k = 0; k < base.text.size(); ++k) {
      if ((k > 0 && base.text[k - 1] != '/') || !wildcard_at(base.text, base.mask, k)) continue;
      std::size_t end = k + 1;
      if (base.text[k] == '[') {
        // The whole bracket expression, to its closing "]", as fnmatch reads it:
        // one whose class may take "." may match it.
        const std::optional<BracketClass> bracket = bracket_class(base.text, k, "!^", base.mask);
        if (!bracket || !bracket->set.test('.')) continue;
        end = bracket->end + 1;
      }
      GitPathName dot = base;
      dot.text.replace(k, end - k, ".");
      dot.mask.replace(k, end - k, "q");
      add_name(names, std::move(dot));
      if (base.text[k] == '*') {
        GitPathName none = base;
        none.text.erase(k, 1);
        none.mask.erase(k, 1);
        if (k < none.text.size() && none.text[k] != '/') add_name(names, std::move(none));
      }
    }
  }
}

}  // namespace

bool git_row(const ProgramRow* row) { return row != nullptr && row->files == Files::Git; }

bool git_word(std::string_view word) { return git_row(program_row(program_name(word))); }

GitCommand git_command(std::span<const std::string_view> words, std::size_t from, const ProgramRow* row) {
  const ProgramRow* git = row != nullptr ? row : program_row("git");
  const std::span<const ValueOption> valued = git != nullptr ? git->valued : std::span<const ValueOption>();
  GitCommand command;
  command.subcommand = words.size();
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!word.starts_with('-') || word == "--help" || word == "-h" || word == "--version" || word == "-v") {
      command.subcommand = i;
      return command;
    }
    if (word == "--exec-path" || named_in(git_queries, word) || word.starts_with("--list-cmds=")) {
      command.query = true;
      return command;
    }
    if (word == "--literal-pathspecs") command.pathspecs.literal = true;
    if (word == "--glob-pathspecs") command.pathspecs.glob = true;
    if (word == "--noglob-pathspecs") command.pathspecs.noglob = true;
    if (word == "--icase-pathspecs") command.pathspecs.icase = true;
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    if (equals != std::string_view::npos && word.starts_with("--")) {
      // A long option with its value joined ("--work-tree=DIR").
      if (name == "--work-tree") command.folders.push_back(i);
      continue;
    }
    const std::size_t values = option_values(valued, word);
    if (values == 0) continue;
    if (i + 1 < words.size()) {
      if (word == "-C" || word == "--work-tree") command.folders.push_back(i + 1);
      if (word == "-c") command.settings.push_back(i + 1);
    }
    i += values;
  }
  return command;
}

std::string_view git_folder_word(std::string_view word) {
  constexpr std::string_view joined = "--work-tree=";
  return word.starts_with(joined) ? word.substr(joined.size()) : word;
}

std::string_view git_subcommand_name(std::string_view word) {
  if (word == "--help" || word == "-h") return "help";
  if (word == "--version" || word == "-v") return "version";
  return word;
}

bool git_may_write(std::span<const std::string_view> args) {
  const GitCommand command = git_command(args);
  if (command.query) return false;
  if (command.subcommand >= args.size()) return true;
  const std::string_view subcommand = git_subcommand_name(args[command.subcommand]);
  // The stash's lists and what it shows leave the working files as they are.
  if (subcommand == "stash") {
    return command.subcommand + 1 == args.size() ||
           (args[command.subcommand + 1] != "list" && args[command.subcommand + 1] != "show");
  }
  return !named_in(git_readers, subcommand);
}

bool git_changes_checkout(std::string_view subcommand, std::span<const std::string_view> later) {
  auto any = [&](auto test) { return std::any_of(later.begin(), later.end(), test); };
  auto is_operand = [](std::string_view w) { return w.empty() || !w.starts_with('-'); };
  if (named_in(git_changing_subcommands, subcommand)) return true;
  if (subcommand == "stash") return later.empty() || (later[0] != "list" && later[0] != "show");
  if (subcommand == "worktree") return later.empty() || later[0] != "list";
  if (subcommand == "branch" || subcommand == "tag") {
    const bool tag = subcommand == "tag";
    return any(is_operand) || any([&](std::string_view w) {
             return named_in(branch_changing_flags, w) || (tag && named_in(tag_changing_flags, w));
           });
  }
  if (subcommand == "config") {
    return std::count_if(later.begin(), later.end(), is_operand) > 1 ||
           any([](std::string_view w) { return named_in(config_changing_flags, w); });
  }
  return false;
}

bool git_discards_work(std::string_view subcommand, std::span<const std::string_view> later) {
  if (subcommand == "stash") return later.empty() || (later[0] != "list" && later[0] != "show");
  if (subcommand == "reset") {
    return any_word(later, [](std::string_view w) {
      return git_long_prefix(w, "hard") || git_long_prefix(w, "merge") || git_long_prefix(w, "keep");
    });
  }
  if (subcommand == "clean") {
    return any_word(later, [](std::string_view w) {
      return git_long_prefix(w, "force") ||
             (w.starts_with('-') && !w.starts_with("--") && w.find('f') != std::string_view::npos);
    });
  }
  if (subcommand == "restore") {
    return later.empty() || !any_word(later, [](std::string_view w) { return w == "-S" || w == "--staged"; }) ||
           any_word(later,
                    [](std::string_view w) { return git_short_letter(w, 'W', "s") || git_long_prefix(w, "worktree"); });
  }
  if (subcommand == "checkout") {
    return any_word(later, [](std::string_view w) {
      return w == "." || w == "--" || git_long_prefix(w, "force") || git_short_letter(w, 'f', "bB");
    });
  }
  return false;
}

// ---- Pathspecs ----

bool GitPathspec::wildcards() const {
  if (literal || invalid) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '\\') {
      ++k;
    } else if (is_wildcard(pattern[k])) {
      return true;
    }
  }
  return false;
}

bool GitPathspec::escapes() const {
  if (literal || invalid) return false;
  const std::size_t backslash = pattern.find('\\');
  return backslash != std::string::npos && backslash + 1 < pattern.size();
}

GitPathspec git_pathspec(std::string_view word, const GitPathspecDefaults& defaults) {
  GitPathspec spec;
  spec.icase = defaults.icase;
  if (defaults.literal) {
    // No magic, no wildcard.
    spec.literal = true;
    spec.pattern = std::string(word);
    return spec;
  }
  std::string_view rest = word;
  if (word.starts_with(":(")) {
    const std::size_t close = word.find(')');
    if (close == std::string_view::npos) {
      spec.invalid = true;
      return spec;
    }
    std::string_view magic = word.substr(2, close - 2);
    while (true) {
      const std::size_t comma = std::min(magic.find(','), magic.size());
      const std::string_view one = magic.substr(0, comma);
      if (one == "top") {
        spec.top = true;
      } else if (one == "literal") {
        spec.literal = true;
      } else if (one == "glob") {
        spec.glob = true;
      } else if (one == "icase") {
        spec.icase = true;
      } else if (one == "exclude") {
        spec.exclude = true;
      } else if (!one.empty() && !one.starts_with("attr:") && !one.starts_with("prefix:")) {
        spec.invalid = true;
      }
      if (comma == magic.size()) break;
      magic.remove_prefix(comma + 1);
    }
    rest = word.substr(close + 1);
  } else if (word.starts_with(':')) {
    std::size_t k = 1;
    for (; k < word.size() && word[k] != ':'; ++k) {
      const char c = word[k];
      if (c == '!' || c == '^') {
        spec.exclude = true;
      } else if (c == '/') {
        spec.top = true;
      } else if (pathspec_magic_characters.find(c) != std::string_view::npos) {
        spec.invalid = true;
      } else {
        break;
      }
    }
    if (k < word.size() && word[k] == ':') ++k;
    rest = word.substr(k);
  }
  if (spec.literal && spec.glob) spec.invalid = true;
  if (defaults.glob && !spec.literal) spec.glob = true;
  if (defaults.noglob && !spec.glob) spec.literal = true;
  spec.pattern = std::string(rest);
  return spec;
}

std::string git_pathspec_text(const GitPathspec& spec) {
  std::string magic;
  auto add = [&](bool on, std::string_view name) {
    if (!on) return;
    if (!magic.empty()) magic += ',';
    magic += name;
  };
  add(spec.top, "top");
  add(spec.literal, "literal");
  add(spec.glob, "glob");
  add(spec.icase, "icase");
  add(spec.exclude, "exclude");
  add(spec.invalid, "?");
  return ":(" + magic + ")" + spec.pattern;
}

std::vector<GitPathName> git_pathspec_names(const GitPathspec& spec) {
  std::vector<GitPathName> names;
  if (spec.invalid || spec.exclude || spec.pattern.empty()) return names;
  GitPathName written;
  pattern_text(spec, written.text, written.mask);
  if (spec.glob) {
    // "**/" is any folders, none included; a trailing "/**" everything inside.
    GitPathName folded;
    std::optional<std::size_t> last_crossing;  // where the text after the last "**/" begins
    for (std::size_t k = 0; k < written.text.size(); ++k) {
      if (double_star_component(written.text, written.mask, k)) {
        if (k + 2 == written.text.size()) {
          folded.text += '*';
          folded.mask += 'u';
          break;
        }
        k += 2;  // the "/" after it
        last_crossing = folded.text.size();
        continue;
      }
      folded.text += written.text[k];
      folded.mask += written.mask[k];
    }
    add_name(names, folded);
    if (last_crossing && folded.text.find('/', *last_crossing) == std::string::npos) {
      add_name(names, {folded.text.substr(*last_crossing), folded.mask.substr(*last_crossing), true});
    }
  } else {
    add_name(names, written);
    // A "*" crosses "/": what follows it may be the end of a name at any depth.
    for (std::size_t k = 0; k < written.text.size(); ++k) {
      if (!wildcard_at(written.text, written.mask, k) || written.text[k] != '*') continue;
      if (written.text.find('/', k + 1) != std::string::npos) continue;
      add_name(names, {"*" + written.text.substr(k + 1), "u" + written.mask.substr(k + 1), true});
    }
  }
  add_leading_dots(names);
  return names;
}

GlobOptions git_pathspec_options(const GitPathspec& spec) {
  GlobOptions options;
  options.nocase = spec.icase;
  return options;
}

namespace {

// Whether a pathspec (from the folder `prefix` names) takes the file at `path`:
// its pattern as git matches it whole, a folder it names, or, `widely`, a
// folder its wildcards may match.
bool pathspec_takes(const GitPathspec& spec, std::string_view prefix, std::string_view path, bool widely) {
  std::string pattern = spec.top ? std::string() : std::string(prefix);
  std::string_view own = spec.pattern;
  while (own.starts_with("./")) own.remove_prefix(2);
  if (own == ".") own = {};
  pattern += own;
  if (pattern.empty()) return true;
  if (!spec.wildcards() && !spec.escapes()) {
    std::string folder = pattern.ends_with('/') ? pattern.substr(0, pattern.size() - 1) : pattern;
    std::string file(path);
    if (spec.icase) {
      folder = platform::text::ascii_lower(folder);
      file = platform::text::ascii_lower(file);
    }
    return file == folder || (file.starts_with(folder) && file.size() > folder.size() && file[folder.size()] == '/');
  }
  const int flags = (spec.icase ? FNM_CASEFOLD : 0) | (spec.glob && !widely ? FNM_PATHNAME : 0);
  const std::string whole(path);
  if (::fnmatch(pattern.c_str(), whole.c_str(), flags) == 0) return true;
  if (!widely) return false;
  for (std::size_t slash = whole.find('/'); slash != std::string::npos; slash = whole.find('/', slash + 1)) {
    if (::fnmatch(pattern.c_str(), whole.substr(0, slash).c_str(), flags) == 0) return true;
  }
  return false;
}

// The names of a path between its "/", empty ones too.
std::vector<std::string_view> slash_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    names.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return names;
    from = slash + 1;
  }
}

// A pathspec's pattern from the folder `prefix` names, its "." and ".."
// resolved as git resolves them ("../*" from "src/" is "*"), from the top; none
// where it climbs past the top.
std::optional<std::string> pattern_from_top(std::string_view prefix, std::string_view pattern) {
  const std::string whole = std::string(prefix) + std::string(pattern);
  std::vector<std::string_view> names;
  for (std::string_view name : slash_names(whole)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string joined;
  for (std::string_view name : names) joined.append(joined.empty() ? "" : "/").append(name);
  // A folder it names as one ("../src/", "src/..") stays one.
  const bool folder = pattern.ends_with('/') || pattern.ends_with("/..") || pattern == "..";
  if (folder && !joined.empty()) joined += '/';
  return joined;
}

// Whether a pattern climbs: ".." among its names.
bool climbs(std::string_view pattern) {
  const std::vector<std::string_view> names = slash_names(pattern);
  return std::find(names.begin(), names.end(), "..") != names.end();
}

}  // namespace

void GitPathspecFilter::add(const GitPathspec& spec) {
  if (spec.invalid) return;  // git refuses it, and runs nothing
  GitPathspec taken = spec;
  // One that climbs out of the folder names paths from the top.
  if (!taken.top && climbs(taken.pattern)) {
    std::optional<std::string> from_top = pattern_from_top(prefix_, taken.pattern);
    if (!from_top) return;  // outside the repository: git refuses it
    taken.pattern = std::move(*from_top);
    taken.top = true;
  }
  (taken.exclude ? excludes_ : includes_).push_back(std::move(taken));
}

bool GitPathspecFilter::takes(std::string_view path) const {
  const bool anywhere = std::any_of(includes_.begin(), includes_.end(),
                                    [](const GitPathspec& spec) { return spec.top; });
  if (!path.starts_with(prefix_) && !anywhere && !every_) return false;
  if (std::any_of(excludes_.begin(), excludes_.end(),
                  [&](const GitPathspec& spec) { return pathspec_takes(spec, prefix_, path, false); })) {
    return false;
  }
  if (every_ || includes_.empty()) return path.starts_with(prefix_) || every_;
  return std::any_of(includes_.begin(), includes_.end(),
                     [&](const GitPathspec& spec) { return pathspec_takes(spec, prefix_, path, true); });
}

}  // namespace quorb_sdk::floors::detail
