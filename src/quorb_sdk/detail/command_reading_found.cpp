// The command reading's finders: what "find" finds and runs with "-exec" (the
// files it prints, walked as find walks, where the place lets the reader look)
// and what PowerShell's Get-ChildItem and Get-Item find, as the words of a
// script and as the values of a variable that reads them, and whether nothing
// the reading runs before a command may make a file; and which of a row's
// pattern options a word gives a pattern to, for them and for the searches the
// floors judge.
#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/folder_walk.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {
namespace {

// The paths "find" starts from, and where its expression begins.
std::vector<const Expanded*> find_starts(const ScriptCommand& command, std::size_t& expression) {
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  std::size_t i = 0;
  while (i < args.size() && (args[i].text == "-H" || args[i].text == "-L" || args[i].text == "-P" ||
                             args[i].text.starts_with("-O") || args[i].text == "-D")) {
    i += args[i].text == "-D" ? 2 : 1;
  }
  std::vector<const Expanded*> starts;
  for (; i < args.size(); ++i) {
    const std::string& text = args[i].text;
    if (text.starts_with('-') || text == "(" || text == "!" || text == ")" || text == ",") break;
    starts.push_back(&args[i]);
  }
  expression = i;
  return starts;
}

// A path a command that finds files may print: below the path it starts from
// (none: the path itself), a name its row's pattern language matches, written
// as the shell's pattern, or a whole path's pattern.
struct FoundPath {
  const Expanded* start = nullptr;
  std::string pattern;  // a shell pattern's text, its literal specials escaped with "\"
  bool whole = false;   // the pattern is of the whole path, not below the start
};

// A value found by a pattern of a naming option, and the language it is read in.
struct NamingPattern {
  const Expanded* value = nullptr;
  const PatternOption* option = nullptr;
};

// The paths below `starts` (the current folder where there are none) that the
// naming patterns match, or the starts themselves where there are none or
// `wider` (an alternative or a negation may take more).
std::vector<FoundPath> paths_below(const std::vector<const Expanded*>& starts,
                                   const std::vector<NamingPattern>& patterns, bool wider) {
  std::vector<FoundPath> found;
  const bool all = patterns.empty() || wider;
  if (all) {
    for (const Expanded* start : starts) found.push_back({start, {}, false});
    if (starts.empty()) found.push_back({nullptr, ".", true});
  }
  for (const NamingPattern& one : patterns) {
    const bool whole = one.option->language == PatternLanguage::FnmatchPath ||
                       one.option->language == PatternLanguage::FindRegex;
    if (!whole && all) continue;
    std::vector<std::string> written;
    if (one.value->literal) {
      written = shell_patterns(one.option->language, one.value->text, one.option->nocase);
    } else {
      written.push_back(one.value->shown());
    }
    for (std::string& pattern : written) {
      if (whole) {
        found.push_back({nullptr, std::move(pattern), true});
        continue;
      }
      if (starts.empty()) found.push_back({nullptr, "./" + pattern, true});
      for (const Expanded* start : starts) found.push_back({start, pattern, false});
    }
  }
  return found;
}

// The paths "find" prints: its naming tests' patterns (its row's, "-name",
// "-iname", "-path", ...) that no negation, alternative or group widens, below
// the paths it starts from.
std::vector<FoundPath> find_found_paths(const ScriptCommand& command) {
  std::size_t expression = 0;
  const std::vector<const Expanded*> starts = find_starts(command, expression);
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  const ProgramRow* row = command.program->row;
  std::vector<NamingPattern> patterns;
  bool wider = false;
  bool negated = false;
  for (std::size_t k = expression; k < args.size(); ++k) {
    const std::string& test = args[k].text;
    if (test == "!" || test == "-not") {
      negated = true;
      continue;
    }
    // An alternative, or a group a negation may stand before, may take more.
    if (test == "-o" || test == "-or" || test == "," || test == "(" || test == ")") wider = true;
    const auto given = row != nullptr ? given_pattern(*row, test) : std::nullopt;
    if (given && given->option->names && given->takes_next && k + 1 < args.size()) {
      const Expanded& value = args[++k];
      if (!negated) patterns.push_back({&value, given->option});
    }
    negated = false;
  }
  return paths_below(starts, patterns, wider);
}

// The paths PowerShell's Get-ChildItem and Get-Item print: below each path it
// is given (its first plain word or "-Path", the current folder where none),
// the names its row's naming options match ("-Filter", "-Include", and
// Get-ChildItem's second plain word, its filter); a path given as a wildcard is
// matched as PowerShell matches it.
std::vector<FoundPath> item_found_paths(const ScriptCommand& command) {
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  const ProgramRow* row = command.program->row;
  std::vector<const Expanded*> starts;
  std::vector<const Expanded*> plain;
  std::vector<NamingPattern> patterns;
  std::vector<std::string> wildcard_starts;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].text;
    const auto given = row != nullptr ? given_pattern(*row, arg) : std::nullopt;
    if (given && given->option->names && given->takes_next && k + 1 < args.size()) {
      patterns.push_back({&args[++k], given->option});
      continue;
    }
    if (arg.starts_with('-')) {
      const std::optional<std::string> bound = bound_parameter(row, arg);
      const bool joined = arg.find(':') != std::string_view::npos;
      if ((bound == "path" || bound == "literalpath") && !joined && k + 1 < args.size()) {
        starts.push_back(&args[++k]);
      } else if ((bound == "depth" || bound == "exclude" || bound == "attributes") && !joined) {
        ++k;
      }
      continue;
    }
    plain.push_back(&args[k]);
  }
  // A plain word at an option's place is its value (Get-ChildItem's second is
  // its filter); the others are paths.
  for (std::size_t k = 0; k < plain.size(); ++k) {
    const PatternOption* placed = nullptr;
    for (const PatternOption& option : row != nullptr ? row->pattern_options : std::span<const PatternOption>()) {
      if (option.names && option.position == k + 1) placed = &option;
    }
    if (placed != nullptr) {
      patterns.push_back({plain[k], placed});
    } else {
      starts.push_back(plain[k]);
    }
  }
  std::vector<FoundPath> found = paths_below(starts, patterns, false);
  // A listing of what folders hold (Get-ChildItem, whose row can recurse) gives
  // the items in each folder it is given (a file it is given is itself, which
  // its word stands for); with "-Force" or "-Hidden" it gives those whose name
  // begins with "." besides.
  const bool lists_children = bound_parameter(row, "-recurse") == "recurse";
  const bool hidden = std::any_of(args.begin(), args.end(), [&](const Expanded& arg) {
    const std::optional<std::string> bound = bound_parameter(row, arg.text);
    return arg.literal && (bound == "force" || bound == "hidden");
  });
  if (lists_children && patterns.empty()) {
    const std::size_t listed = found.size();
    for (std::size_t k = 0; k < listed; ++k) {
      const FoundPath one = found[k];
      if (one.start == nullptr || !one.start->literal || one.start->text.find_first_of("*?[") != std::string::npos)
        continue;
      found.push_back({one.start, "*", false});
    }
  }
  if (lists_children && hidden && patterns.empty()) {
    const std::size_t listed = found.size();
    for (std::size_t k = 0; k < listed; ++k) {
      const FoundPath one = found[k];
      // A path given as a wildcard is the names it matches (below).
      if (one.start != nullptr && (!one.start->literal || one.start->text.find_first_of("*?[") != std::string::npos))
        continue;
      found.push_back({one.start, one.start == nullptr ? "./.*" : ".*", one.start == nullptr});
    }
  }
  // A path with a wildcard is the names it matches, as PowerShell matches them.
  std::vector<FoundPath> matched;
  for (FoundPath& one : found) {
    if (one.start == nullptr || !one.pattern.empty() || !one.start->literal ||
        one.start->text.find_first_of("*?[") == std::string::npos) {
      matched.push_back(std::move(one));
      continue;
    }
    for (std::string& pattern : shell_patterns(PatternLanguage::Wildcard, one.start->text)) {
      matched.push_back({nullptr, std::move(pattern), true});
    }
  }
  return matched;
}

// A found path as a word of a script.
std::string found_word(const FoundPath& path) {
  if (path.start == nullptr) return path.pattern;
  if (path.pattern.empty()) return script_word(*path.start);
  std::string folder = path.start->literal ? path.start->text : path.start->shown();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return (path.start->literal ? quote_word(folder + "/") : folder + "/") + path.pattern;
}

// A found path as a variable's value that stands for the names it matches.
std::string found_value(const FoundPath& path) {
  std::string value;
  if (path.start != nullptr) {
    value = path.start->text;
    while (value.size() > 1 && value.ends_with('/')) value.pop_back();
    if (!path.pattern.empty()) value += '/';
  }
  for (std::size_t k = 0; k < path.pattern.size(); ++k) {
    if (path.pattern[k] == '\\' && k + 1 < path.pattern.size()) ++k;
    value += path.pattern[k];
  }
  return value;
}

std::vector<FoundPath> found_paths(const ScriptCommand& command) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr) return {};
  if (row->output == Output::Find) return find_found_paths(command);
  if (row->output == Output::Items) return item_found_paths(command);
  return {};
}

// How many files a walk of find's folders gives by their names; past them
// what it finds is read by its patterns.
constexpr std::size_t walked_file_limit = 64;

// Find's expression as a walk of its folders judges each file by it: its
// naming tests ("-name", "-iname"), its tests of the path as find prints it
// ("-path", "-ipath", "-wholename"), "-type", joined as find joins them ("(",
// ")", "!", "-not", "-a", "-o", ","), and whether it follows links ("-L",
// "-follow"). A test the walk cannot judge ("-newer", "-size", "-exec ... ;")
// may go either way, so a file it decides prints with it; an action is true
// where find's is ("-print", "-prune", "-exec ... +"). Where the expression
// holds a word of no known test, one only the shell can tell, or an action that
// prints text of its own ("-printf", "-ls"), there is no walk.
enum class FindTruth : std::uint8_t { No, Yes, Maybe };

struct FindNode {
  enum class Kind : std::uint8_t { Name, Path, TypeFile, TypeFolder, Always, Never, Either, Not, And, Or };
  Kind kind = Kind::Always;
  std::string pattern;
  bool nocase = false;
  std::vector<FindNode> parts;  // Not: one; And, Or: two or more
};

struct FindWalk {
  FindNode expression;
  bool names = false;  // it holds a naming test
  bool acts = false;   // it runs a command or changes files ("-exec", "-delete", "-fprint")
  bool runs = false;   // it runs a command, whose output joins its own ("-exec", "-ok")
  bool follow = false;
  bool files_only = false;  // "-type f" joins the whole expression
};

// The entry a walk judges: its name, its path as find prints it, and whether
// it is known to be a file.
struct FindEntry {
  std::string_view name;
  const std::string& printed;
  bool file = false;
};

FindTruth find_truth(const FindNode& node, const FindEntry& entry) {
  using Kind = FindNode::Kind;
  auto matches = [&](std::string_view text) {
    return ::fnmatch(node.pattern.c_str(), std::string(text).c_str(), node.nocase ? FNM_CASEFOLD : 0) == 0
               ? FindTruth::Yes
               : FindTruth::No;
  };
  switch (node.kind) {
    case Kind::Name: return matches(entry.name);
    case Kind::Path: return matches(entry.printed);
    case Kind::TypeFile: return entry.file ? FindTruth::Yes : FindTruth::Maybe;
    case Kind::TypeFolder: return entry.file ? FindTruth::No : FindTruth::Maybe;
    case Kind::Always: return FindTruth::Yes;
    case Kind::Never: return FindTruth::No;
    case Kind::Either: return FindTruth::Maybe;
    case Kind::Not: {
      const FindTruth inner = find_truth(node.parts.front(), entry);
      return inner == FindTruth::Maybe ? inner : (inner == FindTruth::Yes ? FindTruth::No : FindTruth::Yes);
    }
    case Kind::And:
    case Kind::Or: {
      const FindTruth decides = node.kind == Kind::And ? FindTruth::No : FindTruth::Yes;
      FindTruth joined = node.kind == Kind::And ? FindTruth::Yes : FindTruth::No;
      for (const FindNode& part : node.parts) {
        const FindTruth one = find_truth(part, entry);
        if (one == decides) return decides;
        if (one == FindTruth::Maybe) joined = FindTruth::Maybe;
      }
      return joined;
    }
  }
  return FindTruth::Maybe;
}

// Reads find's expression from its words, by find's grammar: "," below "-o"
// below "-a" (or two tests side by side) below "!" and "( ... )".
class FindExpression {
 public:
  explicit FindExpression(std::span<const Expanded> words) : words_(words) {}

  std::optional<FindWalk> read() {
    FindWalk walk;
    if (at_end()) return walk;
    std::optional<FindNode> whole = list();
    if (!whole || !at_end()) return std::nullopt;
    walk.expression = std::move(*whole);
    walk.names = names_;
    walk.acts = acts_;
    walk.runs = runs_;
    walk.follow = follow_;
    const FindNode& top = walk.expression;
    auto file_test = [](const FindNode& node) { return node.kind == FindNode::Kind::TypeFile; };
    walk.files_only = file_test(top) ||
                      (top.kind == FindNode::Kind::And && std::any_of(top.parts.begin(), top.parts.end(), file_test));
    return walk;
  }

 private:
  bool at_end() const { return next_ >= words_.size(); }
  const std::string& peek() const { return words_[next_].text; }

  std::optional<FindNode> joined(FindNode::Kind kind, std::initializer_list<std::string_view> joins,
                                 std::optional<FindNode> (FindExpression::*part)(), bool side_by_side) {
    std::optional<FindNode> first = (this->*part)();
    if (!first) return std::nullopt;
    FindNode node{.kind = kind, .parts = {std::move(*first)}};
    while (!at_end() && peek() != ")") {
      const bool joins_here = std::find(joins.begin(), joins.end(), peek()) != joins.end();
      if (!joins_here && !side_by_side) break;
      if (!joins_here && (peek() == "-o" || peek() == "-or" || peek() == ",")) break;
      if (joins_here) ++next_;
      std::optional<FindNode> more = (this->*part)();
      if (!more) return std::nullopt;
      node.parts.push_back(std::move(*more));
    }
    if (node.parts.size() == 1) return std::move(node.parts.front());
    return node;
  }

  // A "," list prints what either side prints.
  std::optional<FindNode> list() { return joined(FindNode::Kind::Or, {","}, &FindExpression::alternatives, false); }
  std::optional<FindNode> alternatives() {
    return joined(FindNode::Kind::Or, {"-o", "-or"}, &FindExpression::conjunction, false);
  }
  std::optional<FindNode> conjunction() {
    return joined(FindNode::Kind::And, {"-a", "-and"}, &FindExpression::unary, true);
  }

  std::optional<FindNode> unary() {
    if (at_end()) return std::nullopt;
    const Expanded& word = words_[next_];
    if (!certain(word)) return std::nullopt;
    ++next_;
    const std::string& text = word.text;
    if (text == "!" || text == "-not") {
      std::optional<FindNode> inner = unary();
      if (!inner) return std::nullopt;
      return FindNode{.kind = FindNode::Kind::Not, .parts = {std::move(*inner)}};
    }
    if (text == "(") {
      std::optional<FindNode> inner = list();
      if (!inner || at_end() || peek() != ")") return std::nullopt;
      ++next_;
      return inner;
    }
    return primary(text);
  }

  // The value a test takes, where the shell leaves it one text.
  const Expanded* value() {
    if (at_end()) return nullptr;
    return &words_[next_++];
  }

  std::optional<FindNode> primary(const std::string& text) {
    using Kind = FindNode::Kind;
    const bool name = text == "-name" || text == "-iname";
    const bool path = text == "-path" || text == "-ipath" || text == "-wholename" || text == "-iwholename";
    if (name || path) {
      const Expanded* pattern = value();
      if (pattern == nullptr) return std::nullopt;
      names_ = names_ || name;
      if (!pattern->literal) return FindNode{.kind = Kind::Either};
      return FindNode{.kind = name ? Kind::Name : Kind::Path,
                      .pattern = pattern->text,
                      .nocase = text == "-iname" || text == "-ipath" || text == "-iwholename"};
    }
    if (text == "-type" || text == "-xtype") {
      const Expanded* kind = value();
      if (kind == nullptr) return std::nullopt;
      if (text == "-type" && certain(*kind) && kind->text == "f") return FindNode{.kind = Kind::TypeFile};
      if (text == "-type" && certain(*kind) && kind->text == "d") return FindNode{.kind = Kind::TypeFolder};
      return FindNode{.kind = Kind::Either};
    }
    // What these print is text of their own, no path a walk finds
    // ("-printf .env", "-ls").
    if (text == "-printf" || text == "-fprintf" || text == "-ls" || text == "-fls") return std::nullopt;
    if (text == "-delete" || text == "-fprint" || text == "-fprint0") acts_ = true;
    if (text == "-exec" || text == "-execdir" || text == "-ok" || text == "-okdir") {
      acts_ = true;
      runs_ = true;
      while (!at_end() && peek() != ";" && peek() != "+") ++next_;
      if (at_end()) return std::nullopt;
      // "-exec ... +" is always true; "-exec ... ;" is its command's status.
      return FindNode{.kind = words_[next_++].text == "+" ? Kind::Always : Kind::Either};
    }
    if (text == "-follow") follow_ = true;
    if (text == "-false") return FindNode{.kind = Kind::Never};
    // Options and actions, true wherever they stand.
    static constexpr std::string_view always[] = {"-print",
                                                  "-print0",
                                                  "-prune",
                                                  "-delete",
                                                  "-quit",
                                                  "-true",
                                                  "-depth",
                                                  "-xdev",
                                                  "-mount",
                                                  "-noleaf",
                                                  "-follow",
                                                  "-daystart",
                                                  "-ignore_readdir_race",
                                                  "-nowarn",
                                                  "-warn"};
    static constexpr std::string_view always_valued[] = {"-maxdepth", "-mindepth", "-regextype", "-fprint", "-fprint0"};
    static constexpr std::string_view either[] = {"-empty",      "-readable", "-writable",
                                                  "-executable", "-nouser",   "-nogroup"};
    static constexpr std::string_view either_valued[] = {
        "-newer", "-anewer", "-cnewer",   "-mtime", "-mmin", "-atime",  "-amin",   "-ctime", "-cmin",
        "-size",  "-perm",   "-user",     "-group", "-uid",  "-gid",    "-links",  "-regex", "-iregex",
        "-lname", "-ilname", "-samefile", "-inum",  "-used", "-fstype", "-context"};
    auto among = [&](std::span<const std::string_view> names) {
      return std::find(names.begin(), names.end(), text) != names.end();
    };
    if (among(always)) return FindNode{.kind = Kind::Always};
    if (among(either)) return FindNode{.kind = Kind::Either};
    const bool valued_always = among(always_valued);
    if (valued_always || among(either_valued) || (text.starts_with("-newer") && text.size() == 8)) {
      if (value() == nullptr) return std::nullopt;
      return FindNode{.kind = valued_always ? Kind::Always : Kind::Either};
    }
    return std::nullopt;
  }

  std::span<const Expanded> words_;
  std::size_t next_ = 0;
  bool names_ = false;
  bool acts_ = false;
  bool runs_ = false;
  bool follow_ = false;
};

std::optional<FindWalk> find_walk(const ScriptCommand& command, std::size_t expression) {
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  std::optional<FindWalk> walk = FindExpression(args.subspan(expression)).read();
  if (!walk) return std::nullopt;
  for (std::size_t k = 0; k < expression; ++k) walk->follow = walk->follow || args[k].text == "-L";
  return walk;
}

}  // namespace

namespace {

// Whether a command's program writes no file, as its row and its words tell:
// one that keeps the files it is given, or a program that only writes through
// options the command does not give ("openssl x509 -noout -in FILE"), and
// runs no code or other command.
bool writes_nothing(const ScriptCommand& command) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr) return false;
  if (row->keeps_files) return true;
  if (row->shell != Shell::None || row->wrapper != nullptr || row->scripts != nullptr ||
      row->code.language != CodeLanguage::None || row->bulk_writes || row->writes_by != nullptr ||
      row->written != nullptr || row->writes != Writes::None || row->written_options.empty()) {
    return false;
  }
  for (std::size_t k = command.program->index + 1; k < command.views.size(); ++k) {
    const std::string_view word = command.views[k];
    if (!certain(command.words[k])) return false;
    for (std::string_view option : row->written_options) {
      if (word == option || (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=')) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool nothing_made_before(const ReadScript& script, const ScriptCommand& command, std::string_view listing) {
  if (script.origin || script.file) return false;
  const auto& commands = script.reading.commands();
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (c == command.command || !script.reading.may_run_before(c, command.command)) continue;
    if (!listing.empty() && platform::text::trim_white_space(commands[c].text) == listing) continue;
    for (const Redirection& redirection : commands[c].redirections) {
      if (redirection.kind == Redirection::Kind::Output) return false;
    }
    if (commands[c].kind != Command::Kind::Simple) continue;
    const ScriptCommand* other = script_command_at(script, c);
    // What reads the finder's output through a pipe ("find ... | xargs CMD")
    // runs as "find -exec CMD" would, where it writes nothing.
    if (other != nullptr && piped_finder(script, commands[c]) == &command && writes_nothing(*other)) continue;
    const ProgramRow* row = other != nullptr && other->program ? other->program->row : nullptr;
    if (other != nullptr && other->program && (row == nullptr || !row->keeps_files)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> walked_find_paths(const ScriptCommand& command, const Place& place) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (!place.files || !place.folder || row == nullptr || row->output != Output::Find) return std::nullopt;
  std::size_t expression = 0;
  std::vector<const Expanded*> starts = find_starts(command, expression);
  const std::optional<FindWalk> walk = find_walk(command, expression);
  if (!walk || !walk->names) return std::nullopt;
  const Expanded current{.text = ".", .raw = ".", .replaced = {}, .mask = "u"};
  if (starts.empty()) starts.push_back(&current);
  std::vector<std::string> paths;
  for (const Expanded* start : starts) {
    if (!certain(*start)) return std::nullopt;
    const std::optional<std::filesystem::path> root = place_path(place, start->text);
    if (!root) return std::nullopt;
    // What find prints: the path it starts from, joined with each file's below it.
    const std::string written = start->text;
    auto printed = [&](std::string_view below) {
      if (below.empty()) return written;
      return (written.ends_with('/') ? written : written + "/") + std::string(below.substr(below[0] == '/'));
    };
    WalkRules rules;
    rules.follow = walk->follow;
    rules.folders = !walk->files_only;
    const FindWalk tests = *walk;
    rules.files = [tests, printed](std::string_view relative, std::string_view name) {
      const std::string path = printed(relative);
      return find_truth(tests.expression, {.name = name, .printed = path, .file = tests.files_only}) != FindTruth::No;
    };
    // A start it prints itself, where its name matches, is read by the words
    // that stand for it.
    std::error_code error;
    if (!std::filesystem::is_directory(*root, error) ||
        rules.files({}, root->filename().native().empty() ? root->parent_path().filename().native()
                                                          : root->filename().native())) {
      return std::nullopt;
    }
    const std::size_t cut = root->native().size();
    const WalkEnd end = walk_folder(*root, rules, [&](const std::filesystem::path& file) {
      if (paths.size() >= walked_file_limit) return false;
      paths.push_back(printed(std::string_view(file.native()).substr(std::min(cut, file.native().size()))));
      return true;
    });
    if (end != WalkEnd::Done) return std::nullopt;
  }
  return paths;
}

bool find_prints_paths(const ScriptCommand& command) {
  std::size_t expression = 0;
  find_starts(command, expression);
  const std::optional<FindWalk> walk = find_walk(command, expression);
  return walk && !walk->runs;
}

std::optional<std::vector<std::string>> walked_listing_paths(std::string_view listing, const Place& place) {
  const Reading reading(listing);
  if (reading.commands().size() != 1 || !reading.unread().empty()) return std::nullopt;
  const Command& written = reading.commands().front();
  if (written.kind != Command::Kind::Simple || written.words.empty() || !written.redirections.empty()) {
    return std::nullopt;
  }
  for (const Word& word : written.words) {
    if (!word.literal()) return std::nullopt;
  }
  ScriptCommand command;
  command.words = expand_words(written.words, variable_lookups(Variables{}));
  for (const Expanded& word : command.words) command.views.push_back(word.text);
  command.program = find_program(command.views);
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr || row->output != Output::Find || command.program->index != 0) return std::nullopt;
  std::size_t expression = 0;
  find_starts(command, expression);
  const std::optional<FindWalk> walk = find_walk(command, expression);
  if (!walk || walk->acts) return std::nullopt;
  std::optional<std::vector<std::string>> paths = walked_find_paths(command, place);
  // The shell splits a name with a blank in it into others ("notes .env"), and
  // expands one with a pattern's marks.
  if (paths && names_split(*paths, "*?[\\ \t\n")) return std::nullopt;
  return paths;
}

bool names_split(std::span<const std::string> paths, std::string_view marks) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return path.find_first_of(marks) != std::string::npos; });
}

std::optional<std::string> walked_found_words(const ReadScript& script, const ScriptCommand& command,
                                              const Place& place) {
  if (!nothing_made_before(script, command)) return std::nullopt;
  const std::optional<std::vector<std::string>> paths = walked_find_paths(command, place);
  if (!paths) return std::nullopt;
  std::string words;
  for (const std::string& path : *paths) {
    if (!words.empty()) words += ' ';
    words += quote_word(path);
  }
  return words;
}

std::string found_words(const ScriptCommand& command) {
  std::string words;
  for (const FoundPath& path : found_paths(command)) {
    if (!words.empty()) words += ' ';
    words += found_word(path);
  }
  return words;
}

std::string piped_item_words(const ScriptCommand& command) {
  std::string words = found_words(command);
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  // A listing of the current folder's items gives those bash's "*" takes, the
  // hidden ones apart, as PowerShell lists them without "-Force" (which adds
  // ".*" of its own).
  if (row != nullptr && row->output == Output::Items && bound_parameter(row, "-recurse") == "recurse") {
    const std::vector<FoundPath> found = found_paths(command);
    if (std::any_of(found.begin(), found.end(),
                    [](const FoundPath& path) { return path.start == nullptr && path.pattern == "."; })) {
      words += " ./*";
    }
  }
  return words;
}

std::optional<std::string> recursive_listing_search(const ScriptCommand& command, std::string_view shown) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr || row->output != Output::Items || bound_parameter(row, "-recurse") != "recurse") return {};
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  bool recurses = false;
  bool hidden = false;
  for (const Expanded& arg : args) {
    const std::optional<std::string> bound = arg.literal ? bound_parameter(row, arg.text) : std::nullopt;
    recurses = recurses || bound == "recurse" || bound == "depth";
    hidden = hidden || bound == "force" || bound == "hidden";
  }
  if (!recurses) return {};
  // Each folder it starts from, with the names its patterns choose as rg's
  // globs; a whole path's pattern or a wildcard start is read by the words that
  // stand for it.
  std::string globs;
  std::string roots;
  for (const FoundPath& path : found_paths(command)) {
    if (path.whole) {
      if (path.start == nullptr && path.pattern == ".") roots += " .";
      continue;
    }
    if (!path.pattern.empty() && path.pattern != "*" && path.pattern != ".*")
      globs += " -g " + quote_word(path.pattern);
    if (path.start != nullptr && path.pattern.empty()) roots += " " + script_word(*path.start);
  }
  if (roots.empty()) return {};
  return std::string("rg --no-ignore") + (hidden ? " --hidden" : "") + globs + std::string(shown) + " --" + roots;
}

std::vector<std::string> found_values(const ScriptCommand& command) {
  std::vector<std::string> values;
  for (const FoundPath& path : found_paths(command)) values.push_back(found_value(path));
  return values;
}

std::optional<FindListing> find_listing(const ScriptCommand& command) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr || row->output != Output::Find) return std::nullopt;
  std::size_t expression = 0;
  const std::vector<const Expanded*> starts = find_starts(command, expression);
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  FindListing listing;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k < expression && args[k].text == "-L") listing.follow = true;
    if (k >= expression && args[k].text == "-follow") listing.follow = true;
  }
  // A test of its own that chooses the names it prints makes it a finder of
  // those names (`found_words`).
  for (const FoundPath& path : find_found_paths(command)) {
    if (!path.pattern.empty() && !(path.start == nullptr && path.pattern == ".")) return std::nullopt;
  }
  // A start is known, or the home folder written as "~" ("find ~ -type f").
  for (const Expanded* start : starts) {
    const bool home = start->text == "~" || start->text.starts_with("~/");
    if (!certain(*start) && !(home && start->raw.starts_with('~'))) return std::nullopt;
    listing.folders.push_back(start->text);
  }
  if (listing.folders.empty()) listing.folders.emplace_back(".");
  return listing;
}

std::optional<std::string> find_listing_word(const ScriptCommand& finder, WordSpan given) {
  // A program that writes the files it is given is given the folders, where
  // the fence judges what it writes.
  const ProgramRow* row = given.empty() ? nullptr : program_row(program_name(given[0]));
  if (row == nullptr) return std::nullopt;
  if (!row->keeps_files) {
    WrittenPaths written;
    if (row->written == nullptr || !row->written(given, written) || !written.keeps) return std::nullopt;
  }
  const std::optional<FindListing> listing = find_listing(finder);
  if (!listing) return std::nullopt;
  std::string text = listing->follow ? "find -L" : "find";
  for (const std::string& folder : listing->folders) {
    // "~" stays the home folder the shell makes of it.
    const bool home = folder == "~" || folder.starts_with("~/");
    text += " " +
            (home ? "~" + (folder.size() > 1 ? quote_word(folder.substr(1)) : std::string()) : quote_word(folder));
  }
  return "\"$(" + text + ")\"";
}

// The command that finds files whose output a command reads through a pipe, if
// it is one.
const ScriptCommand* piped_finder(const ReadScript& script, const Command& command) {
  const Command* at = &command;
  // A filter of the items (Where-Object's FilterScript) passes some of them on.
  for (int filters = 0; at->input && filters < 8; ++filters) {
    const ScriptCommand* producer = script_command_at(script, *at->input);
    if (producer == nullptr || !producer->program) return nullptr;
    const ProgramRow* row = producer->program->row;
    if (row == nullptr) return nullptr;
    if (row->output == Output::Find || row->output == Output::Items) return producer;
    if (!row->each_item || bound_parameter(row, "-filterscript") != "filterscript") return nullptr;
    at = &script.command_of(*producer);
  }
  return nullptr;
}

// The scripts that "find ... -exec COMMAND ;" runs, "{}" standing for the paths
// it starts from.
void find_exec_scripts(const Handing& at, Handed& handed) {
  const ScriptCommand& command = at.command;
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  std::size_t i = 0;
  find_starts(command, i);
  // The files it finds, where a walk of its folders tells them, else (and where
  // it finds none) the words that stand for them.
  const std::optional<std::string> walked = at.script.commands.empty() || handed.place == nullptr
                                                ? std::nullopt
                                                : walked_found_words(at.script, command, *handed.place);
  for (; i < args.size(); ++i) {
    const std::string& action = args[i].text;
    if (action != "-exec" && action != "-execdir" && action != "-ok" && action != "-okdir") continue;
    std::size_t end = i + 1;
    while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
    // A find that finds every path below its folders gives a reader the listing
    // itself, judged by the files a walk of them finds.
    const WordSpan given = WordSpan(command.views).subspan(command.program->index + 2 + i, end - i - 1);
    const std::string found =
        walked && !walked->empty() ? *walked : find_listing_word(command, given).value_or(found_words(command));
    std::string script;
    for (++i; i < args.size() && args[i].text != ";" && args[i].text != "+"; ++i) {
      if (!script.empty()) script += ' ';
      script += args[i].text != "{}" ? script_word(args[i]) : found;
    }
    // A message shows the find command, not the words that stand for what it finds.
    if (script.empty()) continue;
    handed.inside.push_back(handed.scripts.size());
    handed.scripts.push_back(std::move(script));
  }
}

std::optional<GivenPattern> given_pattern(const ProgramRow& row, std::string_view word) {
  for (const PatternOption& option : row.pattern_options) {
    if (option.powershell) {
      if (!powershell_parameter(&row, word, option.name.substr(1))) continue;
      const std::optional<JoinedParameter> joined = joined_parameter(word);
      if (joined && !joined->value.empty()) return GivenPattern{&option, joined->value};
      return GivenPattern{&option, {}, true};
    }
    if (word == option.name) return GivenPattern{&option, {}, true};
    if (!word.starts_with(option.name) || word.size() == option.name.size()) continue;
    const std::string_view rest = word.substr(option.name.size());
    // "--glob=GLOB", or a short option's value joined to it ("-gGLOB").
    if (rest.starts_with('=')) return GivenPattern{&option, rest.substr(1)};
    if (option.name.size() == 2) return GivenPattern{&option, rest};
  }
  return std::nullopt;
}

}  // namespace quorb_sdk::floors::detail
