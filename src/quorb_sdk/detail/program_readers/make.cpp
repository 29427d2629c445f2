// The command reading's view of make: the recipes a make command runs, read
// from its makefiles as far as their text shows them. The makefiles are those
// it is given ("-f FILE", in the folder "-C DIR" names), else the folder's own
// (GNUmakefile, makefile, Makefile), with what "--eval TEXT" gives and a
// makefile on its input ("-f -") read as one; their includes are read too.
// The recipes are those of the goals it is given (else the first rule's), of
// their prerequisites in turn, by explicit rules and by pattern rules, with
// make's variables expanded: the makefiles' own, the command line's, make's
// built-in ones, and, for any other, the environment's value (a variable the
// shell cannot know either). Each recipe line is a script a shell runs; the
// reader reads them together as one script of the make command.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// The most makefiles read for one command, targets followed, and nested
// expansions of one reference.
constexpr std::size_t makefile_limit = 16;
constexpr std::size_t make_target_limit = 256;
constexpr int make_expansion_depth = 16;

// A text of make that expands to something the reader cannot know (a function
// other than "shell"): a shell's reference to a variable no script sets.
constexpr std::string_view make_unknown = "${MAKE_VALUE}";

// The variables make knows before it reads a makefile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> make_builtins = {{{"MAKE", "make"},
                                                                                          {"CC", "cc"},
                                                                                          {"CXX", "g++"},
                                                                                          {"CPP", "$(CC) -E"},
                                                                                          {"AR", "ar"},
                                                                                          {"AS", "as"},
                                                                                          {"LD", "ld"},
                                                                                          {"RM", "rm -f"},
                                                                                          {"SHELL", "/bin/sh"},
                                                                                          {"LEX", "lex"},
                                                                                          {"YACC", "yacc"},
                                                                                          {"FC", "f77"},
                                                                                          {"ARFLAGS", "rv"}}};

// The functions of make whose value the reader cannot know.
constexpr std::array<std::string_view, 30> make_functions = {
    "subst",     "patsubst",  "strip",     "findstring", "filter",   "filter-out", "sort",   "word",
    "words",     "wordlist",  "firstword", "lastword",   "dir",      "notdir",     "suffix", "basename",
    "addsuffix", "addprefix", "join",      "wildcard",   "realpath", "abspath",    "if",     "or",
    "and",       "foreach",   "call",      "value",      "eval",     "origin"};

struct MakeRule {
  std::vector<std::string> targets;
  std::vector<std::string> prerequisites;
  std::vector<std::string> recipe;
  bool pattern = false;
};

struct Makefiles {
  std::map<std::string, std::string, std::less<>> variables;  // as written, expanded where used
  std::map<std::string, std::string, std::less<>> given;      // the command line's, which win
  std::vector<MakeRule> rules;
  std::vector<std::string> includes;
};

std::vector<std::string> make_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// A line without its comment ("#" not escaped).
std::string_view without_comment(std::string_view line) {
  for (std::size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '\\') {
      ++k;
    } else if (line[k] == '#') {
      return line.substr(0, k);
    }
  }
  return line;
}

// Notes the assignment a line makes, where it is one ("NAME = VALUE", ":=",
// "::=", "?=", "+=", "!="); false for any other line.
bool make_assignment(std::string_view line, Makefiles& into) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::size_t colon = line.find(':');
  std::size_t name_end = equals;
  char op = '=';
  if (std::string_view("?+!:").find(line[equals - 1]) != std::string_view::npos) {
    op = line[equals - 1];
    name_end = equals - 1;
    while (name_end > 0 && line[name_end - 1] == ':') --name_end;  // "::="
  }
  // A ":" before the "=" that is no part of it makes a rule's line.
  if (colon != std::string_view::npos && colon < name_end) return false;
  std::string_view name = platform::text::trim_white_space(line.substr(0, name_end));
  for (std::string_view prefix : {"override ", "export ", "private "}) {
    if (name.starts_with(prefix)) name = platform::text::trim_white_space(name.substr(prefix.size()));
  }
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return false;
  const std::string value(platform::text::trim_white_space(line.substr(equals + 1)));
  const std::string key(name);
  if (op == '?' && into.variables.contains(key)) return true;
  if (op == '+' && into.variables.contains(key)) {
    into.variables[key] += " " + value;
  } else if (op == '!') {
    into.variables[key] = "$(shell " + value + ")";
  } else {
    into.variables[key] = value;
  }
  return true;
}

// Reads one makefile's text into `into`: its variables, rules and includes. The
// branches of its conditionals are all read.
void read_makefile(std::string_view text, Makefiles& into) {
  MakeRule* rule = nullptr;
  std::optional<std::string> defining;  // "define NAME" ... "endef"
  std::string defined;
  const std::vector<std::string_view> lines = platform::text::split_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string line(lines[n]);
    // A line a backslash continues goes on, in a recipe as the shell reads it.
    while (line.ends_with('\\') && n + 1 < lines.size()) {
      const bool recipe = line.starts_with('\t') && rule != nullptr;
      line.pop_back();
      std::string_view next = lines[++n];
      if (recipe && next.starts_with('\t')) next.remove_prefix(1);
      line += recipe ? "\\\n" + std::string(next) : " " + std::string(platform::text::trim_white_space(next));
    }
    if (defining) {
      if (platform::text::trim_white_space(line) == "endef") {
        into.variables[*defining] = defined;
        defining.reset();
      } else {
        defined += (defined.empty() ? "" : "\n") + line;
      }
      continue;
    }
    if (line.starts_with('\t') && rule != nullptr) {
      rule->recipe.push_back(line.substr(1));
      continue;
    }
    const std::string_view trimmed = platform::text::trim_white_space(without_comment(line));
    if (trimmed.empty()) continue;
    const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t"));
    if (first == "ifeq" || first == "ifneq" || first == "ifdef" || first == "ifndef" || first == "else" ||
        first == "endif") {
      continue;
    }
    if (first == "define") {
      std::vector<std::string> words = make_words(trimmed.substr(6));
      if (!words.empty()) {
        defining = words.front();
        defined.clear();
      }
      continue;
    }
    if (first == "include" || first == "-include" || first == "sinclude") {
      for (std::string& file : make_words(trimmed.substr(first.size()))) into.includes.push_back(std::move(file));
      rule = nullptr;
      continue;
    }
    if (make_assignment(trimmed, into)) {
      rule = nullptr;
      continue;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
      rule = nullptr;
      continue;
    }
    std::string_view rest = trimmed.substr(colon + 1);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    const std::size_t semicolon = rest.find(';');
    const std::string_view prerequisites = rest.substr(0, semicolon);
    // A variable of the target's own ("test: PYTHON = python3") makes no recipe.
    if (prerequisites.find('=') != std::string_view::npos) {
      rule = nullptr;
      continue;
    }
    MakeRule& made = into.rules.emplace_back();
    made.targets = make_words(trimmed.substr(0, colon));
    for (std::string& word : make_words(prerequisites)) {
      if (word != "|") made.prerequisites.push_back(std::move(word));
    }
    made.pattern = std::any_of(made.targets.begin(), made.targets.end(),
                               [](const std::string& target) { return target.find('%') != std::string::npos; });
    if (semicolon != std::string_view::npos) made.recipe.emplace_back(rest.substr(semicolon + 1));
    rule = &made;
  }
}

// What a recipe's automatic variables stand for.
struct Automatic {
  std::string target;
  std::vector<std::string> prerequisites;
  std::string stem;
};

std::string make_expand(std::string_view text, const Makefiles& files, const Automatic& automatic, int depth);

// The value of the variable `name`: the command line's, the makefiles', make's
// own, else the environment's as the shell would take it.
std::string variable_value(std::string_view name, const Makefiles& files, const Automatic& automatic, int depth) {
  if (depth > make_expansion_depth) return std::string(make_unknown);
  if (const auto given = files.given.find(name); given != files.given.end()) return given->second;
  if (const auto own = files.variables.find(name); own != files.variables.end()) {
    return make_expand(own->second, files, automatic, depth + 1);
  }
  for (const auto& [builtin, value] : make_builtins) {
    if (builtin == name) return make_expand(value, files, automatic, depth + 1);
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return reader_name_char(c); })) {
    return std::string(make_unknown);
  }
  return "${" + std::string(name) + "}";
}

std::string joined_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// A reference's value: "$(shell CMD)" as the shell's "$(CMD)", a function the
// reader cannot know, or a variable (a substitution reference "$(X:a=b)" is one
// the reader cannot know).
std::string reference_value(std::string_view inner, const Makefiles& files, const Automatic& automatic, int depth) {
  const std::size_t blank = inner.find_first_of(" \t");
  const std::string_view function = inner.substr(0, blank);
  if (blank != std::string_view::npos && function == "shell") {
    return "$(" + make_expand(inner.substr(blank + 1), files, automatic, depth + 1) + ")";
  }
  if (blank != std::string_view::npos && named_in(make_functions, function)) return std::string(make_unknown);
  if (inner.find(':') != std::string_view::npos) return std::string(make_unknown);
  if (inner == "@D" || inner == "@F" || inner == "<D" || inner == "<F") return std::string(make_unknown);
  return variable_value(make_expand(inner, files, automatic, depth + 1), files, automatic, depth);
}

std::string make_expand(std::string_view text, const Makefiles& files, const Automatic& automatic, int depth) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c != '$' || k + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char next = text[++k];
    if (next == '$') {
      out += '$';
    } else if (next == '(' || next == '{') {
      const char close = next == '(' ? ')' : '}';
      int nesting = 1;
      std::size_t end = k + 1;
      for (; end < text.size() && nesting > 0; ++end) {
        if (text[end] == next) ++nesting;
        if (text[end] == close) --nesting;
      }
      out += reference_value(text.substr(k + 1, end - k - 2), files, automatic, depth);
      k = end - 1;
    } else if (next == '@') {
      out += automatic.target;
    } else if (next == '<') {
      out += automatic.prerequisites.empty() ? std::string() : automatic.prerequisites.front();
    } else if (next == '^' || next == '+' || next == '?') {
      out += joined_words(automatic.prerequisites);
    } else if (next == '*') {
      out += automatic.stem;
    } else {
      out += variable_value(std::string_view(&text[k], 1), files, automatic, depth);
    }
  }
  return out;
}

// The stem by which a pattern ("%.o", "build/%") matches a target, if it does.
std::optional<std::string> pattern_stem(std::string_view pattern, std::string_view target) {
  const std::size_t percent = pattern.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  const std::string_view before = pattern.substr(0, percent);
  const std::string_view after = pattern.substr(percent + 1);
  if (target.size() < before.size() + after.size() || !target.starts_with(before) || !target.ends_with(after)) {
    return std::nullopt;
  }
  return std::string(target.substr(before.size(), target.size() - before.size() - after.size()));
}

// The recipe lines of one rule for `target`, expanded, the prefixes of a
// recipe line ("@", "-", "+") taken off; only those make runs anyway where it
// only shows its recipes ("+" and "$(MAKE)" lines).
void add_recipe(const MakeRule& rule, const Automatic& automatic, const Makefiles& files, bool shows_only,
                std::vector<std::string>& lines) {
  for (const std::string& written : rule.recipe) {
    std::string_view line = platform::text::trim_white_space(written);
    bool always = false;
    while (!line.empty() && (line[0] == '@' || line[0] == '-' || line[0] == '+')) {
      always = always || line[0] == '+';
      line = platform::text::trim_white_space(line.substr(1));
    }
    always = always || line.find("$(MAKE)") != std::string_view::npos || line.find("${MAKE}") != std::string_view::npos;
    if (shows_only && !always) continue;
    std::string expanded = make_expand(line, files, automatic, 0);
    if (!expanded.empty() && std::find(lines.begin(), lines.end(), expanded) == lines.end()) {
      lines.push_back(std::move(expanded));
    }
  }
}

// The recipe lines the goals run, with those of their prerequisites.
std::vector<std::string> goal_recipes(const Makefiles& files, std::vector<std::string> goals, bool shows_only) {
  std::vector<std::string> lines;
  if (goals.empty()) {
    // The default goal: ".DEFAULT_GOAL", else the first rule's first target.
    if (const auto set = files.variables.find(".DEFAULT_GOAL"); set != files.variables.end()) {
      goals = make_words(make_expand(set->second, files, {}, 0));
    }
    for (const MakeRule& rule : files.rules) {
      if (!goals.empty()) break;
      if (rule.pattern || rule.targets.empty() || rule.targets.front().starts_with('.')) continue;
      goals.push_back(make_expand(rule.targets.front(), files, {}, 0));
    }
  }
  std::set<std::string> seen;
  std::vector<std::string> pending(goals.rbegin(), goals.rend());
  while (!pending.empty() && seen.size() < make_target_limit) {
    const std::string target = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(target).second) continue;
    bool recipe = false;
    for (const MakeRule& rule : files.rules) {
      if (rule.pattern) continue;
      const bool names = std::any_of(rule.targets.begin(), rule.targets.end(), [&](const std::string& written) {
        return make_expand(written, files, {}, 0) == target;
      });
      if (!names) continue;
      Automatic automatic{target, {}, {}};
      for (const std::string& prerequisite : rule.prerequisites) {
        for (std::string& word : make_words(make_expand(prerequisite, files, {}, 0))) {
          automatic.prerequisites.push_back(word);
          pending.push_back(std::move(word));
        }
      }
      recipe = recipe || !rule.recipe.empty();
      add_recipe(rule, automatic, files, shows_only, lines);
    }
    if (recipe) continue;
    // A target no rule of its own makes is made by the first pattern rule that matches it.
    for (const MakeRule& rule : files.rules) {
      if (!rule.pattern || rule.recipe.empty()) continue;
      std::optional<std::string> stem;
      for (const std::string& written : rule.targets) {
        stem = pattern_stem(written, target);
        if (stem) break;
      }
      if (!stem) continue;
      Automatic automatic{target, {}, *stem};
      for (const std::string& prerequisite : rule.prerequisites) {
        std::string word = make_expand(prerequisite, files, {}, 0);
        if (const std::size_t percent = word.find('%'); percent != std::string::npos) word.replace(percent, 1, *stem);
        automatic.prerequisites.push_back(word);
        pending.push_back(std::move(word));
      }
      add_recipe(rule, automatic, files, shows_only, lines);
      break;
    }
  }
  return lines;
}

// What a make command's words give: its makefiles, folder, "--eval" texts,
// goals and variables, and whether it only shows its recipes ("-n").
struct MakeCall {
  std::vector<std::string> makefiles;
  std::optional<std::string> folder;
  std::vector<std::string> evals;
  std::vector<std::string> goals;
  std::map<std::string, std::string, std::less<>> given;
  bool shows_only = false;
};

// make's short options that take the next word (or the rest of their own), and
// those that take only the rest of their own ("-j8", "-Oline").
constexpr std::string_view make_valued_letters = "fCIoWE";
constexpr std::string_view make_attached_letters = "jlO";

MakeCall make_call(WordSpan args) {
  MakeCall call;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    auto value = [&](std::string_view joined) -> std::optional<std::string> {
      if (!joined.empty()) return std::string(joined);
      if (k + 1 < args.size()) return std::string(args[++k]);
      return std::nullopt;
    };
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      const std::string_view joined = equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
      if (name == "--file" || name == "--makefile") {
        if (auto file = value(joined)) call.makefiles.push_back(std::move(*file));
      } else if (name == "--directory") {
        call.folder = value(joined);
      } else if (name == "--eval") {
        if (auto text = value(joined)) call.evals.push_back(std::move(*text));
      } else if (name == "--just-print" || name == "--dry-run" || name == "--recon" || name == "--question") {
        call.shows_only = true;
      } else if (equals == std::string_view::npos &&
                 (name == "--include-dir" || name == "--old-file" || name == "--what-if" || name == "--assume-old" ||
                  name == "--assume-new" || name == "--new-file" || name == "--load-average")) {
        ++k;
      }
      continue;
    }
    if (arg.starts_with('-') && arg.size() > 1) {
      for (std::size_t i = 1; i < arg.size(); ++i) {
        const char letter = arg[i];
        if (letter == 'n' || letter == 'q') call.shows_only = true;
        if (make_attached_letters.find(letter) != std::string_view::npos) break;
        if (make_valued_letters.find(letter) == std::string_view::npos) continue;
        std::optional<std::string> given = value(arg.substr(i + 1));
        if (!given) break;
        if (letter == 'f') {
          call.makefiles.push_back(std::move(*given));
        } else if (letter == 'C') {
          call.folder = std::move(*given);
        } else if (letter == 'E') {
          call.evals.push_back(std::move(*given));
        }
        break;
      }
      continue;
    }
    if (assignment_word(arg)) {
      const std::size_t equals = arg.find('=');
      const std::size_t name_end = arg[equals - 1] == ':' || arg[equals - 1] == '+' ? equals - 1 : equals;
      call.given[std::string(arg.substr(0, name_end))] = std::string(arg.substr(equals + 1));
      continue;
    }
    call.goals.emplace_back(arg);
  }
  return call;
}

// A path a makefile names, from the folder make runs in.
std::string from_folder(const std::optional<std::string>& folder, std::string_view path) {
  if (!folder || path.starts_with('/') || path.starts_with('~')) return std::string(path);
  return *folder + "/" + std::string(path);
}

}  // namespace

void make_scripts(const Handing& at, Handed& handed) {
  const MakeCall call = make_call(at.args);
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  Makefiles files;
  files.given = call.given;
  // "--eval" is read before the makefiles.
  for (const std::string& text : call.evals) read_makefile(text, files);
  std::vector<std::string> pending;
  bool from_input = false;
  for (const std::string& file : call.makefiles) {
    if (file == "-") {
      from_input = true;
    } else {
      pending.push_back(from_folder(call.folder, file));
    }
  }
  if (from_input) {
    std::string unknown;
    const std::optional<std::string> input = standard_input(at.script, at.script.command_of(at.command), unknown);
    if (!input) {
      handed.unread.push_back(unknown.empty() ? Unread{shown, Unread::Why::Input, "make", {}}
                                              : Unread::source(unknown));
      return;
    }
    read_makefile(*input, files);
  }
  if (handed.place == nullptr && !pending.empty()) return;
  if (call.makefiles.empty() && handed.place != nullptr) {
    for (std::string_view name : {"GNUmakefile", "makefile", "Makefile"}) {
      const std::string path = from_folder(call.folder, name);
      if (!file_missing(*handed.place, path)) {
        pending.push_back(path);
        break;
      }
      if (name == "Makefile" && !handed.unmade) handed.unmade = path;
    }
  }
  std::vector<std::string> read;
  while (!pending.empty() && read.size() < makefile_limit && handed.place != nullptr) {
    const std::string file = std::move(pending.front());
    pending.erase(pending.begin());
    if (std::find(read.begin(), read.end(), file) != read.end()) continue;
    read.push_back(file);
    auto text = script_file_text(*handed.place, file);
    // A makefile it cannot read is one make cannot run either, or one left
    // to the sandbox, as a program's own files are; but one the command itself
    // writes as text first ("printf ... > m.mk && make -f m.mk") is a script
    // the reader cannot read yet.
    if (!text) {
      if (!handed.unmade && file_missing(*handed.place, file)) handed.unmade = file;
      continue;
    }
    handed.file_bytes += text->size();
    const std::size_t included = files.includes.size();
    read_makefile(*text, files);
    for (std::size_t k = included; k < files.includes.size(); ++k) {
      for (std::string& name : make_words(make_expand(files.includes[k], files, {}, 0))) {
        if (name.find_first_of("$*?[") == std::string::npos) pending.push_back(from_folder(call.folder, name));
      }
    }
  }
  // A goal the reader cannot know may be any target the makefiles make.
  std::vector<std::string> goals = call.goals;
  if (std::any_of(goals.begin(), goals.end(), [](const std::string& goal) { return unresolved_text(goal); })) {
    goals.clear();
    for (const MakeRule& rule : files.rules) {
      for (const std::string& target : rule.targets) {
        if (!rule.pattern && !target.starts_with('.')) goals.push_back(make_expand(target, files, {}, 0));
      }
    }
    if (goals.empty()) return;
  }
  const std::vector<std::string> lines = goal_recipes(files, goals, call.shows_only);
  if (lines.empty()) return;
  std::string script;
  for (const std::string& line : lines) script += line + "\n";
  if (call.folder) handed.folders.push_back(*call.folder);
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(std::move(script));
}

}  // namespace quorb_sdk::floors::detail
