#pragma once
// How the floors read one program's arguments, and what they look at beyond its
// words: the judges of the program table's rows (quorb_sdk/detail/programs.h)
// take a program's arguments as `FloorArgs`, which tells for every test whether
// words the reader could not resolve may pass it; the file judges look at paths
// through `Surroundings`, which knows the names the command gives secrets, the
// shell's pattern options, the folders the script moved to and the files the
// call's place lets them see. Internal to quorb_sdk.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/floors_secret_kinds.h"

namespace quorb_sdk::floors::detail {

// Whether `word` is one of `names`.
inline bool word_in(std::string_view word, std::initializer_list<std::string_view> names) {
  return named_in(std::span<const std::string_view>(names.begin(), names.size()), word);
}

// Whether some argument is `flag` or begins with `flag` followed by "=".
inline bool has_flag(std::span<const std::string_view> arguments, std::string_view flag) {
  for (std::string_view arg : arguments) {
    if (arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=')) return true;
  }
  return false;
}

// What the floors look at beyond a command's words: the names the command gives
// secrets, the shell's pattern options, and the files the place lets them see.
struct Surroundings {
  const ReadScripts* read = nullptr;
  Place place;
  // The names the command gives a secret before it reads it (a link, a copy or
  // a move made to one), as written.
  std::vector<std::string> secret_names;
  const ReadScript* script = nullptr;  // the script of the command judged
  // The folders a command may run in besides the call's own, as the script's
  // "cd" and "pushd" (and its wrappers' options) name them: a relative path is
  // judged in each.
  std::vector<std::string> folders;
  // What the last secret found is beyond its name (`secret_kind`: a key file
  // by what it holds, an SSH folder's login file): the held step's action says
  // it.
  mutable SecretKind key = SecretKind::None;
  // The word that may name a secret where Quorb cannot tell which file it
  // names (`SecretKind::Uncertain`), as the command writes it.
  mutable std::string uncertain = {};
  // The names the command gives a copy of a file that is no secret, where none
  // was before the call ("cp .env.example .env.test"), as written.
  std::vector<std::string> copied_names = {};
  // The command judged, by its index in the script's reading.
  std::optional<std::size_t> command = std::nullopt;
  // What the program judged undoes of the files it reads before it shows them
  // (zcat's gzip): a file is judged by what it unpacks to.
  Undoing undoing = {};

  bool secret(std::string_view path) const {
    if (secret_here(path)) return true;
    if (path.starts_with('/') || path.starts_with('~') || path.empty()) return false;
    for (const std::string& folder : folders) {
      if (secret_here(folder + "/" + std::string(path))) return true;
    }
    return false;
  }
  // Whether writing the file whole changes a secret (`written_secret_kind`), from
  // the call's folder or one the script moved to.
  bool written_secret(std::string_view path) const {
    if (written_secret_here(path)) return true;
    if (path.starts_with('/') || path.starts_with('~') || path.empty()) return false;
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
      return written_secret_here(folder + "/" + std::string(path));
    });
  }
  bool secret(const Expanded& word) const {
    if (certain(word)) return secret(word.text);
    // A process substitution is a pipe's name ("/dev/fd/63"), never a secret,
    // nor is a path in a project runner's virtual environment or in a folder
    // the command made new, unless the command puts a secret there under that
    // name ("ln -s ~/.ssh/id_rsa \"$d/k\"").
    if (process_substitution(word) || runner_venv_path(word)) return false;
    if (script != nullptr && in_fresh_folder(word, script->variables)) return named_secret(word.text);
    // A name the command gives a secret, as written ("ln -s .env \"$t\"; cat \"$t\"").
    if (named_secret(word.text)) return true;
    const GlobOptions glob = read != nullptr ? read->glob : GlobOptions{};
    if (auto listed = listed_names(word)) return secret_pathspecs(*listed, glob);
    if (auto values = known_values(word)) {
      return std::any_of(values->begin(), values->end(), [&](const Expanded& value) { return secret(value); });
    }
    // A secret among the values the script surely gives it, beside others
    // Quorb cannot know ("$f = '.env'" in a loop over a listing).
    if (auto some = some_values(word);
        some && std::any_of(some->begin(), some->end(), [&](const std::string& value) { return secret(value); })) {
      return true;
    }
    // A file-name pattern bash expands where the place shows what it matches
    // is the files it names.
    if (const auto paths = glob_paths(word)) return glob_secret(*paths);
    if (could_be_secret(word, glob)) return unsure(word);
    if (!word.literal || word.text.starts_with('/') || word.text.starts_with('~')) return false;
    for (const std::string& folder : folders) {
      const std::string text = folder + "/" + word.text;
      const std::string mask = std::string(folder.size() + 1, 'q') + word.mask;
      if (shape_could_be_secret(word_shape(text, mask), glob)) return unsure(word);
    }
    return false;
  }
  // Notes a word that may name a secret Quorb cannot tell, where no secret is
  // known yet: true. A pattern that may match one ("cat .e*") names what it
  // matches, and is no word Quorb cannot read.
  // Only a word the agent wrote is quoted so, in the call or a script file it
  // names; one the reader made of them is none to quote, but what may be a
  // secret all the same.
  bool unsure(const Expanded& word) const {
    if (!has_unknown(word_shape(word, known_folder_variables()))) return true;
    const bool written =
        read != nullptr && !read->scripts.empty() && !word.raw.empty() &&
        (read->scripts.front().text().find(word.raw) != std::string_view::npos ||
         (script != nullptr && script->file && script->text().find(word.raw) != std::string_view::npos));
    if (key == SecretKind::None || key == SecretKind::Named) {
      key = SecretKind::Uncertain;
      if (written) uncertain = script != nullptr ? written_word(*script, word.shown()) : word.shown();
    }
    return true;
  }
  // The paths a file-name pattern of the judged command stands for, as bash
  // expands it, relative to the call's folder (floors_globs.cpp): a pattern
  // that matches nothing as it is written. None where the expansion cannot be
  // trusted: the pattern lies outside the workspace or reads a folder past the
  // walk's bounds or outside it, the command may run in a folder the reader
  // does not know, or the call may write where the pattern looks first.
  std::optional<std::vector<std::string>> glob_paths(const Expanded& word) const;
  // Whether one of the paths a pattern stands for is a secret; the strongest
  // kind of secret among them is the one the held step names.
  bool glob_secret(const std::vector<std::string>& paths) const;

 private:
  // The values of a word that is one variable whose every value the script
  // gives ("for f in a.md b.md", the paths "find" prints to "while read f"),
  // each as the word it makes: a pattern where the value stands for the names
  // it matches.
  std::optional<std::vector<Expanded>> known_values(const Expanded& word) const {
    if (script == nullptr) return std::nullopt;
    std::string_view name = trim_quote_marks(word.raw);
    if (!name.starts_with('$') || word.raw.size() - name.size() > 2) return std::nullopt;
    name.remove_prefix(1);
    if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
    const std::string element = element_array(name);
    if (!element.empty()) name = element;
    const auto found = script->variables.find(name);
    if (found == script->variables.end() || found->second.unknown || found->second.values.empty()) return std::nullopt;
    // "$@", "$*" and the arrays made of them ("NAME[@]") hold their words
    // joined by blanks: each word is a path.
    const bool joined = name == "@" || name == "*" || name.ends_with("[@]");
    std::vector<Expanded> values;
    for (const std::string& value : found->second.values) {
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t end = joined ? std::min(value.find(' ', at), value.size()) : value.size();
        Expanded one;
        one.text = value.substr(at, end - at);
        one.mask.assign(one.text.size(), found->second.globbed ? 'u' : 'q');
        one.pattern = found->second.globbed && one.text.find_first_of("*?[") != std::string::npos;
        if (!joined || !one.text.empty()) values.push_back(std::move(one));
        at = end + 1;
      }
    }
    return values;
  }

  // The array an element's name ("files[2]") belongs to, by the name the
  // reader keeps its elements under ("files[@]"), where the script gives it
  // elements; empty for any other name. An element is one of its values.
  std::string element_array(std::string_view name) const {
    const std::size_t open = name.find('[');
    if (open == std::string_view::npos || open == 0 || !name.ends_with(']') || open + 2 >= name.size()) return {};
    const std::string_view index = name.substr(open + 1, name.size() - open - 2);
    if (index.find_first_not_of("0123456789") != std::string_view::npos) return {};
    std::string array = std::string(name.substr(0, open)) + "[@]";
    return script->variables.contains(array) ? array : std::string();
  }

  // The literal values a word that is one variable is given, among others
  // Quorb may not know; none for any other word.
  std::optional<std::vector<std::string>> some_values(const Expanded& word) const {
    if (script == nullptr) return std::nullopt;
    std::string_view name = trim_quote_marks(word.raw);
    if (!name.starts_with('$') || word.raw.size() - name.size() > 2) return std::nullopt;
    name.remove_prefix(1);
    if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
    const auto found = script->variables.find(name);
    if (found == script->variables.end() || found->second.globbed || found->second.values.empty()) return std::nullopt;
    return found->second.values;
  }

  // The pathspecs of the Git listing of tracked files a word takes its names
  // from: a substitution of one ("$(git ls-files '*.md')"), or a variable whose
  // unknown values all come from such lists ("$f" of "for f in $(git diff
  // --name-only)").
  std::optional<std::vector<std::string>> listed_names(const Expanded& word) const {
    const std::string_view raw = trim_quote_marks(word.raw);
    if (raw.starts_with("$(") && raw.ends_with(')')) {
      // A find that chooses names lists what a walk here finds.
      return listing_pathspecs(raw.substr(2, raw.size() - 3), &place);
    }
    if (script == nullptr || !raw.starts_with('$')) return std::nullopt;
    std::string_view name = raw.substr(1);
    if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
    const std::string element = element_array(name);
    if (!element.empty()) name = element;
    const auto found = script->variables.find(name);
    if (found == script->variables.end() || !found->second.only_listed()) return std::nullopt;
    std::vector<std::string> pathspecs = found->second.listed;
    // Its literal values too, as names of their own.
    for (const std::string& value : found->second.values) pathspecs.push_back(value);
    return pathspecs;
  }

  // Whether a tracked file a listing with these pathspecs names may be a
  // secret: only where a pathspec itself may name one, as git matches it
  // (quorb_sdk/detail/git_words.h): the pathspec as a path, or a name it may
  // match with the folders it writes before it. A listing of every tracked file,
  // or of a folder, like a walk of the tree, names none; so does a pathspec that
  // leaves files out.
  // Where the place lets the floors look, a pathspec whose names may be a
  // secret's is judged by the files it matches there (`listed_files_secret`).
  bool secret_pathspecs(const std::vector<std::string>& pathspecs, const GlobOptions& glob) const {
    return std::any_of(pathspecs.begin(), pathspecs.end(), [&](const std::string& pathspec) {
      if (const std::optional<std::string_view> listing = listing_walk(pathspec)) return listing_secret(*listing);
      const GitPathspec spec = git_pathspec(pathspec);
      if (!secret_pathspec(spec, glob)) return false;
      return listed_files_secret(spec).value_or(true);
    });
  }
  // Whether a file of the workspace a pathspec with wildcards matches, as git
  // matches it from the call's folder, is a secret: the files there now, tracked
  // or not, are all that a listing of the tracked ones may name. None where the
  // floors cannot look (no files, a folder the script moved to, the "glob" or
  // "top" magic, a walk past its bounds) (floors_globs.cpp).
  std::optional<bool> listed_files_secret(const GitPathspec& spec) const;
  // Whether a file a listing names (`listing_walk`: the tracked files its
  // pathspecs take, what a search or find walks and lists) is a secret the
  // command judged shows: whole, or where its own pattern may match in it
  // where it is a search; none where it prints names or counts alone
  // (floors_search.cpp).
  bool listing_secret(std::string_view listing) const;

 public:
  // Whether a file a Git pathspec matches, as git matches it, may be a
  // secret: the pathspec as a path (from the call's folder or one the script
  // moved to), or a name it may match with the folders it writes before it.
  bool secret_pathspec(const GitPathspec& spec, const GlobOptions& glob = {}) const {
    if (spec.invalid || spec.exclude) return false;
    if (secret(std::string_view(spec.pattern))) return true;
    if (!spec.wildcards() && !spec.escapes() && !spec.icase) return false;
    GlobOptions options = git_pathspec_options(spec);
    options.dotglob = options.dotglob || glob.dotglob;
    options.nocase = options.nocase || glob.nocase;
    for (const GitPathName& name : git_pathspec_names(spec)) {
      if (shape_could_be_secret(word_shape(name.text, name.mask), options)) return true;
      // A name written out that is secret in the folder that holds it, at any
      // depth ("*hosts.yml" of "gh/hosts.yml").
      if (name.any_depth && name.text.find_first_of("*?[", 1) == std::string::npos &&
          secret_in_some_folder(std::string_view(name.text).substr(1))) {
        return true;
      }
    }
    return false;
  }
  // Whether a word that takes its names from a Git listing of tracked files
  // ("$(git ls-tree HEAD .env)", a variable of "for f in $(git ls-files)")
  // names a secret; none for any other word.
  std::optional<bool> listed_secret(const Expanded& word) const {
    const auto listed = listed_names(word);
    if (!listed) return std::nullopt;
    return secret_pathspecs(*listed, read != nullptr ? read->glob : GlobOptions{});
  }

 private:
  // Whether the command gave a secret this name before it reads it.
  bool named_secret(std::string_view path) const {
    const std::string_view plain = plain_place(path);
    return std::any_of(secret_names.begin(), secret_names.end(), [&](const std::string& name) {
      return plain == name || (plain.starts_with(name) && plain.size() > name.size() && plain[name.size()] == '/');
    });
  }
  bool secret_here(std::string_view path) const {
    if (read != nullptr) {
      // The name itself, or a path inside a folder given that name ("v/key" of
      // "ln -s ~/.velquarine v").
      if (named_secret(path)) return true;
    }
    const std::string_view plain = plain_place(path);
    if (std::find(copied_names.begin(), copied_names.end(), plain) != copied_names.end()) return false;
    return noted(secret_kind(path, place, undoing));
  }
  bool written_secret_here(std::string_view path) const { return noted(written_secret_kind(path, place)); }
  bool noted(SecretKind kind) const {
    if (kind != SecretKind::None && kind != SecretKind::Named) key = kind;
    if (kind == SecretKind::Named && key == SecretKind::Uncertain) key = SecretKind::None;  // one surely read
    return kind != SecretKind::None;
  }
};


// One argument as the floors read it: a word given as text is known.
struct FloorWord {
  std::string_view text;
  const Expanded* word = nullptr;

  bool known() const { return word == nullptr || certain(*word); }
  bool splits() const { return word != nullptr && word->splits; }
  // Whether the argument is certainly an option: it begins with a written "-".
  bool option() const {
    if (!text.starts_with('-')) return false;
    return known() || (!splits() && !word->mask.empty() && word->mask[0] != 'x');
  }
  bool may_be(std::string_view name, bool nocase = false) const {
    if (known()) return nocase ? platform::text::ascii_iequals(text, name) : text == name;
    GlobOptions options;
    options.nocase = nocase;
    return could_be(*word, name, options);
  }
  bool may_fit(std::string_view pattern) const {
    if (known()) return shapes_meet(template_shape(text), template_shape(pattern));
    return could_fit(*word, pattern);
  }
};


// A positional argument as far as the floors can tell.
struct Slot {
  enum class Kind : std::uint8_t { Known, Shaped, Any } kind = Kind::Known;
  const FloorWord* word = nullptr;
};

// What the floors know of one program's arguments. Where every word is known,
// the tests are exact; where some word is a pattern or holds an expansion the
// reader cannot resolve, each test tells whether the words may pass it, and a
// negated test holds unless its words are known to fail it.
class FloorArgs {
 public:
  // `parts` holds the words the arguments' own words were split into (a
  // PowerShell parameter's joined value), which `args` may point to.
  FloorArgs(std::vector<FloorWord> args, std::span<const ValueOption> value_options, bool unknown_before,
            PatternLanguage operand_patterns = PatternLanguage::Shell,
            std::shared_ptr<const std::vector<Expanded>> parts = nullptr, const ProgramRow* row = nullptr)
      : args_(std::move(args)),
        parts_(std::move(parts)),
        value_options_(value_options),
        unknown_(unknown_before),
        operand_patterns_(operand_patterns),
        row_(row) {
    for (const FloorWord& arg : args_) unknown_ = unknown_ || !arg.known();
    views_.reserve(args_.size());
    for (const FloorWord& arg : args_) views_.push_back(arg.text);
    bool open = unknown_before;
    for (std::size_t k = 0; k < args_.size() && !open && slots_.size() < 3; ++k) {
      const FloorWord& arg = args_[k];
      if (!arg.known() && !arg.option()) {
        slots_.push_back({arg.splits() ? Slot::Kind::Any : Slot::Kind::Shaped, &arg});
        open = true;
        break;
      }
      if (arg.option()) {
        if (arg.known()) k += option_values(value_options, arg.text);
        continue;
      }
      slots_.push_back({Slot::Kind::Known, &arg});
    }
    open_ = open;
  }

  // Whether some word may be unknown.
  bool uncertain() const { return unknown_; }
  // The language its program reads its operands in as patterns (curl's URL
  // globs), by its row.
  PatternLanguage operand_patterns() const { return operand_patterns_; }
  // The options that take values, by its row.
  std::span<const ValueOption> value_options() const { return value_options_; }
  // Its row, which binds PowerShell's parameters (`bound_parameter`); none
  // where it was not given.
  const ProgramRow* row() const { return row_; }
  std::span<const std::string_view> views() const { return views_; }
  const std::vector<FloorWord>& words() const { return args_; }

  // Whether positional argument k may be `name`.
  bool at(std::size_t k, std::string_view name) const {
    if (k >= slots_.size()) return open_;
    const Slot& slot = slots_[k];
    if (slot.kind == Slot::Kind::Any) return true;
    return slot.word->may_be(name);
  }
  bool at_one_of(std::size_t k, std::initializer_list<std::string_view> names) const {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return at(k, name); });
  }
  bool at_fits(std::size_t k, std::string_view pattern) const {
    if (k >= slots_.size()) return open_;
    const Slot& slot = slots_[k];
    return slot.kind == Slot::Kind::Any || slot.word->may_fit(pattern);
  }
  // Whether there is a positional argument k.
  bool present(std::size_t k) const { return k < slots_.size() || open_; }

  // Whether some argument may be `flag` or begin with `flag` followed by "=".
  bool flag(std::string_view flag) const {
    for (const FloorWord& arg : args_) {
      if (arg.known()) {
        if (arg.text == flag ||
            (arg.text.starts_with(flag) && arg.text.size() > flag.size() && arg.text[flag.size()] == '=')) {
          return true;
        }
      } else if (arg.splits() || arg.may_be(flag) || arg.may_fit(std::string(flag) + "=*")) {
        return true;
      }
    }
    return unknown_before_any();
  }
  // Whether some argument is known to be the flag.
  bool surely_flag(std::string_view flag) const {
    std::vector<std::string_view> known;
    for (const FloorWord& arg : args_) {
      if (arg.known()) known.push_back(arg.text);
    }
    return has_flag(known, flag);
  }

  // Whether two adjacent arguments may be one of `flags` and one of `values`
  // (the value compared without ASCII case when `nocase`).
  bool pair(std::initializer_list<std::string_view> flags, std::initializer_list<std::string_view> values,
            bool nocase = false) const {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (!args_[i].known() && args_[i].splits()) return true;
      if (i + 1 >= args_.size()) break;
      const bool flag_may = std::any_of(flags.begin(), flags.end(), [&](auto f) { return args_[i].may_be(f); });
      if (!flag_may) continue;
      if (!args_[i + 1].known() && args_[i + 1].splits()) return true;
      if (std::any_of(values.begin(), values.end(), [&](auto v) { return args_[i + 1].may_be(v, nocase); })) {
        return true;
      }
    }
    return unknown_before_any();
  }
  bool surely_pair(std::initializer_list<std::string_view> flags,
                   std::initializer_list<std::string_view> values) const {
    for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
      if (!args_[i].known() || !args_[i + 1].known()) continue;
      if (word_in(args_[i].text, flags) && word_in(args_[i + 1].text, values)) return true;
    }
    return false;
  }

  // Whether some argument may fit the template ("*" any text).
  bool any_fits(std::string_view pattern) const {
    return unknown_before_any() ||
           std::any_of(args_.begin(), args_.end(), [&](const FloorWord& arg) { return arg.may_fit(pattern); });
  }

 private:
  bool unknown_before_any() const { return open_ && slots_.empty() && unknown_; }

  std::vector<FloorWord> args_;
  std::shared_ptr<const std::vector<Expanded>> parts_;
  std::span<const ValueOption> value_options_;
  std::vector<std::string_view> views_;
  std::vector<Slot> slots_;
  bool open_ = false;
  bool unknown_ = false;
  PatternLanguage operand_patterns_ = PatternLanguage::Shell;
  const ProgramRow* row_ = nullptr;
};


// Whether the word at `k` is the value of one of the options `names`: the word
// before it, known, is one of them.
inline bool option_value_at(const std::vector<FloorWord>& words, std::size_t k,
                            std::initializer_list<std::string_view> names) {
  return k > 0 && words[k - 1].known() && word_in(words[k - 1].text, names);
}

// Whether a word the reader knows joins short options ("-sXPUT") and gives one of
// `letters` before the first of the letters that take a value (`valued`), whose
// value is the rest of the word.
inline bool short_letter_given(const FloorWord& word, std::string_view letters, std::string_view valued) {
  if (!word.known() || word.text.size() < 2 || word.text[0] != '-' || word.text[1] == '-') return false;
  for (char c : word.text.substr(1)) {
    if (letters.find(c) != std::string_view::npos) return true;
    if (valued.find(c) != std::string_view::npos) return false;
  }
  return false;
}


// docker and podman handing a container a secret of this machine, and curl and
// wget sending one or reading their settings from one (floors_sends.cpp).
bool container_reads_secret(const FloorArgs& a, const Surroundings& around);
bool sends_secret(const FloorArgs& a, const Surroundings& around);

// The floor a program with these arguments crosses (floors_files.cpp): its own
// action's, or a secret it reads or changes through the files it is given.
std::optional<Floor> program_floor(const ProgramRow& row, const FloorArgs& a, const Surroundings& around);
// The same for a program by its name; none for a program no row names.
std::optional<Floor> named_program_floor(std::string_view program, const FloorArgs& a, const Surroundings& around);

// Whether Git, by its row `git`, prints a secret it keeps or reads
// (floors_git.cpp): an object named by a secret's path ("git show :.env"), or
// a file the pathspecs of its printing commands match as git matches them
// ("git grep", "git diff --no-index", "git show", "git log -p", "git archive").
bool git_reads_secret(const ProgramRow& git, const FloorArgs& a, const Surroundings& around);
// Whether "git grep", as `git` reads its words, shows a secret of the files it
// searches (floors_search.cpp): the work tree's tracked files below the folder
// it runs in that its pathspecs take (the index read for them, every file of the
// work tree where it cannot be), those not tracked too with "--untracked", the
// folder's with "--no-index"; each read whole where its pattern may match in
// it, as a search of the workspace reads it. Names and counts show none; the
// files "-O" hands its pager are shown whole.
bool git_grep_shows_secret(const GitCommand& git, const FloorArgs& a, const Surroundings& around);

// What a program that prints the members of an archive to its output reads
// (floors_archives.cpp: "tar -xOf a.tar", "tar -xf a.tgz -O", "unzip -p a.zip"):
// the archive as written, and the first secret among the members it prints
// (by a member's name or what it holds), or why the floors cannot read them.
// None for a command that prints no archive's members, or one whose archive a
// program's output gives it (that program is judged for it). `command` is its
// command in `around.script`, for the archive a file feeds it.
struct ArchiveReading {
  std::string archive;
  SecretKind kind = SecretKind::None;
  std::optional<std::string> unreadable;
};
std::optional<ArchiveReading> printed_archive_members(const ProgramRow& row, const FloorArgs& a,
                                                      const Surroundings& around, const Command* command);
// The same for interpreter code that reads an archive's members (Python's
// "tarfile.open(A).extractfile(M)", "zipfile.ZipFile(A).read(M)"): the archive
// it opens by name and the members it names, every member where it reads one
// it does not name. None for code that reads no archive's members.
std::optional<ArchiveReading> code_archive_members(std::string_view program, std::string_view code,
                                                   const Surroundings& around);

// Whether a command given a file pattern by one of its row's `pattern_options`
// (PowerShell's "-Filter" and "-Include") takes a secret the pattern names, as
// the file tools' patterns are judged (floors_tools.cpp).
bool searches_secret_pattern(const ProgramRow& row, const FloorArgs& a);
// Whether a search's file pattern names a secret in its own text, as the file
// tools' patterns are judged; `nocase` where the program matches it without
// letter case.
bool search_pattern_names_secret(std::string_view pattern, bool nocase);

// The floor of a search (rg, grep -r and -R): a secret among the files the walk
// of each folder it searches finds that it reads, held and named; a folder too
// large to walk held as one that may hold a secret (floors_search.cpp). With
// `listed`, the files it lists (its names, rg's "--files") are given to a
// reader that shows them as `listed` does: each whole where that matches
// anything with its context, else where `listed` may match in it.
std::optional<Floor> search_floor(const ProgramRow& row, const FloorArgs& a, const Surroundings& around,
                                  const SearchMatch* listed = nullptr);

// What an interpreter's inline code may do: a floor of the commands it names, a
// secret it names, or a floor's program it names without the reader seeing
// what it does with it.
struct CodeVerdict {
  std::optional<Floor> floor;
  std::optional<Unread> opaque = std::nullopt;
};
CodeVerdict code_floor(std::string_view program, const FloorArgs& a, const Surroundings& around);

// The arguments as the floors read them, their option values by the program's
// row; `unknown_before` when a word before them may be any number of words.
// Where PowerShell runs one of its own commands (`powershell`), a parameter
// joined to its value ("-Path:.env") is read as the two words PowerShell binds,
// and one joined to a switch's value ("-Recurse:$true") as the switch alone.
FloorArgs floor_args(std::span<const Expanded> words, std::string_view program, bool unknown_before = false);
FloorArgs floor_args(std::span<const Expanded> words, const ProgramRow* row, bool unknown_before = false,
                     bool powershell = false);
FloorArgs text_args(std::span<const std::string_view> words, std::string_view program);

// The judges of the floors that programs' own actions cross (floors_actions.cpp),
// as the program table names them.
std::optional<Floor> gh_floor(const FloorArgs& a);
std::optional<Floor> curl_floor(const FloorArgs& a);
std::optional<Floor> wget_floor(const FloorArgs& a);
std::optional<Floor> gcloud_floor(const FloorArgs& a);
std::optional<Floor> git_floor(const FloorArgs& a);
std::optional<Floor> op_floor(const FloorArgs& a);
std::optional<Floor> gpg_floor(const FloorArgs& a);
std::optional<Floor> kubectl_floor(const FloorArgs& a);
std::optional<Floor> aws_floor(const FloorArgs& a);
std::optional<Floor> wrangler_floor(const FloorArgs& a);
std::optional<Floor> security_floor(const FloorArgs& a);
std::optional<Floor> velquarine_floor(const FloorArgs& a);
std::optional<Floor> fly_floor(const FloorArgs& a);
std::optional<Floor> vercel_floor(const FloorArgs& a);
std::optional<Floor> lncli_floor(const FloorArgs& a);
std::optional<Floor> bitcoin_floor(const FloorArgs& a);
std::optional<Floor> stripe_floor(const FloorArgs& a);
std::optional<Floor> ssh_copy_id_floor(const FloorArgs& a);
std::optional<Floor> web_request_floor(const FloorArgs& a);

}  // namespace quorb_sdk::floors::detail
