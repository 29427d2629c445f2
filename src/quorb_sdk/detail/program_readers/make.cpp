// The command reading's view of make: the recipes a make command runs, read
// from its makefiles as far as their text shows them (their language is
// make_text.h's). The makefiles are those MAKEFILES names, then those it is
// given ("-f FILE") or the folder's own (GNUmakefile, makefile, Makefile), with
// what "--eval TEXT" gives and a makefile on its input ("-f -") read as one,
// and their includes where they stand; they are read in each folder the make
// may run in ("-C DIR", after "cd DIR"), and a makefile a command of the call
// writes by a here-document first ("./configure" writing config.mk) is read as
// that text. The recipes are those of the goals it is given (else the default
// goal), of their prerequisites in turn, by explicit rules and by pattern
// rules, with make's variables and functions expanded before any shell reads
// them. What make runs as it reads and expands ("$(shell ...)", what
// "$(info ...)" prints) comes first, then each recipe line, as one script of
// the make command; a value the reader cannot know stands in it as a reference
// nobody sets, shown in a message as the makefile's words for it.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/program_readers/make_text.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/reader.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// The most targets followed for one command and prerequisites nested, folders
// a make is read in, and bytes of a here-document read as a makefile.
constexpr std::size_t make_target_limit = 256;
constexpr int make_goal_depth = 64;
constexpr std::size_t make_folder_limit = 4;
constexpr std::size_t written_makefile_limit = 64 * 1024;

// A word of a make command: its text, whether the reader knows it, and how a
// message shows it.
struct MakeArg {
  std::string text;
  bool known = true;
  std::string shown;
  bool pattern = false;  // a file-name pattern the shell expands, known but for that
};

// What a make command's words give: its makefiles, folder, "--eval" texts,
// goals and variables, and whether it only shows its recipes ("-n").
struct MakeCall {
  std::vector<std::string> makefiles;
  std::optional<std::string> folder;
  std::vector<std::string> evals;
  std::vector<std::string> goals;
  bool unknown_goal = false;
  // The command line's variables: their make text, or the agent's word where
  // the reader cannot know it.
  struct Given {
    std::string name;
    std::optional<std::string> value;
    std::string shown;
    bool simple = false;
  };
  std::vector<Given> given;
  bool shows_only = false;
  bool prints_database = false;             // "-p": every variable's value printed
  std::optional<std::string> unknown_file;  // a word naming a makefile or folder the reader cannot know
  bool folder_pattern = false;              // `folder` is a file-name pattern: any folder it matches
};

// make's short options that take the next word (or the rest of their own),
// those that take only the rest of their own ("-Oline"), and those that take a
// number that may follow as the next word ("-j 4").
constexpr std::string_view make_valued_letters = "fCIoWE";
constexpr std::string_view make_attached_letters = "O";
constexpr std::string_view make_number_letters = "jl";
constexpr std::array<std::string_view, 8> make_long_valued = {"--include-dir", "--old-file",    "--what-if",
                                                              "--assume-old",  "--assume-new",  "--new-file",
                                                              "--jobs",        "--load-average"};

bool number_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A makefile name that is make's input: "-", or the system's name for it.
std::string makefile_name(std::string name) {
  if (name == "/dev/stdin" || name == "/dev/fd/0" || name == "/proc/self/fd/0") return "-";
  return name;
}

MakeCall make_call(const std::vector<MakeArg>& args) {
  MakeCall call;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].text;
    bool pattern = false;
    auto value = [&](std::string_view joined) -> std::optional<std::string> {
      if (!joined.empty()) return std::string(joined);
      if (k + 1 < args.size()) {
        pattern = args[k + 1].pattern;
        if (!args[k + 1].known && !pattern && !call.unknown_file) call.unknown_file = args[k + 1].shown;
        return args[++k].text;
      }
      return std::nullopt;
    };
    if (!args[k].known && (arg.starts_with("-f") || arg.starts_with("-C") || arg.starts_with("--file") ||
                           arg.starts_with("--makefile") || arg.starts_with("--directory"))) {
      pattern = args[k].pattern;
      if (!pattern) call.unknown_file = args[k].shown;
    }
    if (arg == "--") {
      for (++k; k < args.size(); ++k) {
        call.goals.push_back(args[k].text);
        call.unknown_goal = call.unknown_goal || !args[k].known;
      }
      break;
    }
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      const std::string_view joined = equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
      if (name == "--file" || name == "--makefile") {
        if (auto file = value(joined)) call.makefiles.push_back(makefile_name(std::move(*file)));
      } else if (name == "--directory") {
        call.folder = value(joined);
        call.folder_pattern = pattern;
      } else if (name == "--eval") {
        if (auto text = value(joined)) call.evals.push_back(std::move(*text));
      } else if (name == "--just-print" || name == "--dry-run" || name == "--recon" || name == "--question" ||
                 name == "--touch") {
        call.shows_only = true;
      } else if (name == "--print-data-base") {
        call.prints_database = true;
      } else if (equals == std::string_view::npos && named_in(make_long_valued, name)) {
        if ((name != "--jobs" && name != "--load-average") || (k + 1 < args.size() && number_word(args[k + 1].text))) {
          ++k;
        }
      }
      continue;
    }
    if (arg.starts_with('-') && arg.size() > 1) {
      for (std::size_t i = 1; i < arg.size(); ++i) {
        const char letter = arg[i];
        if (letter == 'n' || letter == 'q' || letter == 't') call.shows_only = true;
        if (letter == 'p') call.prints_database = true;
        if (make_attached_letters.find(letter) != std::string_view::npos) break;
        if (make_number_letters.find(letter) != std::string_view::npos) {
          if (i + 1 == arg.size() && k + 1 < args.size() && number_word(args[k + 1].text)) ++k;
          break;
        }
        if (make_valued_letters.find(letter) == std::string_view::npos) continue;
        std::optional<std::string> given = value(arg.substr(i + 1));
        if (!given) break;
        if (letter == 'f') {
          call.makefiles.push_back(makefile_name(std::move(*given)));
        } else if (letter == 'C') {
          call.folder = std::move(*given);
          call.folder_pattern = pattern;
        } else if (letter == 'E') {
          call.evals.push_back(std::move(*given));
        }
        break;
      }
      continue;
    }
    const std::size_t equals = arg.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      std::size_t name_end = equals;
      while (name_end > 0 && (arg[name_end - 1] == ':' || arg[name_end - 1] == '+' || arg[name_end - 1] == '?' ||
                              arg[name_end - 1] == '!')) {
        --name_end;
      }
      const std::string_view name = arg.substr(0, name_end);
      if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos) {
        MakeCall::Given given{std::string(name), std::string(arg.substr(equals + 1)), args[k].shown,
                              arg.substr(name_end, equals - name_end).starts_with(':')};
        if (!args[k].known) given.value.reset();
        call.given.push_back(std::move(given));
        continue;
      }
    }
    call.goals.emplace_back(arg);
    call.unknown_goal = call.unknown_goal || !args[k].known;
  }
  return call;
}

// The words of make's MAKEFLAGS as options of its command line: a first word
// of letters alone is its short options ("ks" is "-ks").
std::vector<MakeArg> makeflags_args(std::string_view flags) {
  std::vector<MakeArg> args;
  for (std::string& word : make_words(flags)) {
    if (args.empty() && !word.starts_with('-') && word.find('=') == std::string::npos) word = "-" + word;
    args.push_back({word, true, word});
  }
  return args;
}

// The value the command gives a variable of make's environment: a prefix
// assignment of its own ("MAKEFILES=x.mk make", "env MAKEFILES=x.mk make"),
// else the script's; none where it gives none, an empty optional where the
// reader cannot know it.
std::optional<std::optional<std::string>> environment_value(const Handing& at, std::string_view name) {
  for (std::size_t k = at.program; k-- > 0;) {
    const Expanded& word = at.command.words[k];
    if (!assignment_word(word.text) || !word.text.starts_with(name) || word.text.size() <= name.size() ||
        word.text[name.size()] != '=') {
      continue;
    }
    if (!certain(word)) return std::optional<std::string>();
    return std::optional<std::string>(word.text.substr(name.size() + 1));
  }
  const Variables seen = at.script.variables_at(at.command);
  const auto found = seen.find(name);
  if (found == seen.end()) return std::nullopt;
  if (found->second.unknown || found->second.values.size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(found->second.values.front());
}

// ---- What the call writes into a makefile first ----

// The text of a here-document given to "cat" whose output goes to a file
// ("cat > config.mk <<EOF"), as the script writes it: its expansions those
// the script gives, and a hole for each the reader cannot know.
void note_here_document(const ReadScript& script, const ScriptCommand& command, MakeFiles& files) {
  if (!command.program || command.program->name != "cat") return;
  for (std::size_t k = command.program->index + 1; k < command.views.size(); ++k) {
    if (command.views[k] != "-") return;
  }
  const Command& written = script.command_of(command);
  std::optional<std::string> target;
  const Redirection* here = nullptr;
  for (const Redirection& redirection : written.redirections) {
    if (redirection.kind == Redirection::Kind::HereDocument) here = &redirection;
    if (redirection.kind == Redirection::Kind::Output && (redirection.op == ">" || redirection.op == ">|")) {
      const Expanded file = script.expanded(redirection.target);
      if (certain(file)) target = file.text;
    }
  }
  if (!target || here == nullptr || here->body.size() > written_makefile_limit) return;
  files.written_bodies[std::string(plain_place(*target))] = here->body;
  if (!here->body_expands) {
    files.written[std::string(plain_place(*target))] = here->body;
    return;
  }
  // The body as a double-quoted word of the script, where its expansions run alike.
  std::string word = ": \"";
  for (std::size_t k = 0; k < here->body.size(); ++k) {
    const char c = here->body[k];
    if (c == '\\' && k + 1 < here->body.size() && here->body[k + 1] == '"') {
      word += "\\\\\\\"";
      ++k;
    } else if (c == '"') {
      word += "\\\"";
    } else {
      word += c;
    }
  }
  word += "\"";
  const ReadScript body = read_script(word, script.variables_at(command), script.aliases);
  if (body.commands.size() != 1 || body.commands[0].words.size() != 2) return;
  const Expanded& value = body.commands[0].words[1];
  std::string text;
  for (std::size_t k = 0; k < value.text.size();) {
    if (k >= value.mask.size() || value.mask[k] != 'x') {
      text += value.text[k++];
      continue;
    }
    std::size_t end = k;
    while (end < value.text.size() && end < value.mask.size() && value.mask[end] == 'x') ++end;
    text += make_hole(files, {MakeHole::Kind::Unknown, value.text.substr(k, end - k), {}});
    k = end;
  }
  files.written[std::string(plain_place(*target))] = std::move(text);
}

// What the commands that may run before the make command write by a
// here-document: in its own script, and in a script file one of them runs
// ("./configure", "sh configure").
void note_written_makefiles(const Handing& at, const Place& place, MakeFiles& files) {
  for (const ScriptCommand& before : at.script.commands) {
    if (before.command >= at.command.command || !before.program) continue;
    if (!at.script.reading.may_run_before(before.command, at.command.command)) continue;
    note_here_document(at.script, before, files);
    const std::size_t program = before.program->index;
    const Expanded* file = nullptr;
    if (certain(before.words[program]) && before.words[program].text.find('/') != std::string::npos) {
      file = &before.words[program];
    } else if (posix_shell(before.program->row)) {
      const ShellCall shell = shell_call(WordSpan(before.views).subspan(program + 1));
      if (!shell.command && program + 1 + shell.operand < before.words.size()) {
        file = &before.words[program + 1 + shell.operand];
      }
    }
    if (file == nullptr || !certain(*file) || secret_path(file->text)) continue;
    auto text = script_file_text(place, file->text);
    if (!text || text->find("<<") == std::string::npos) continue;
    const ReadScript script = read_script(*text, at.script.variables_at(before), at.script.aliases);
    for (const ScriptCommand& command : script.commands) note_here_document(script, command, files);
  }
}

// ---- The goals' recipes ----

// Whether a rule's target may be the target wanted, either holding what the
// reader cannot know: the text around their holes agrees.
bool target_may_be(std::string_view target, std::string_view wanted) {
  if (!make_has_hole(target) && !make_has_hole(wanted)) return target == wanted;
  auto before = [](std::string_view text) { return text.substr(0, text.find(make_hole_mark)); };
  auto after = [](std::string_view text) {
    const std::size_t end = text.rfind(make_hole_end);
    return end == std::string_view::npos ? text : text.substr(end + 1);
  };
  const std::string_view a = before(target);
  const std::string_view b = before(wanted);
  const std::string_view c = after(target);
  const std::string_view d = after(wanted);
  return (a.starts_with(b) || b.starts_with(a)) && (c.ends_with(d) || d.ends_with(c));
}

// A recipe to run: the rule, what its automatic variables stand for, and the
// target's own variables.
struct Planned {
  const MakeRule* rule;
  MakeAutomatic automatic;
  const std::map<std::string, MakeVariable, std::less<>>* own;
};

// The stem by which a pattern rule's target ("%.o", "build/%") may make the
// target wanted: a hole where the target holds one and the text around agrees.
std::optional<std::string> rule_stem(MakeFiles& files, std::string_view written, const std::string& target) {
  const std::size_t percent = written.find('%');
  const std::string_view before = written.substr(0, percent);
  const std::string_view after = written.substr(percent + 1);
  if (make_has_hole(target)) {
    const std::string shape = std::string(before) + make_hole_mark + make_hole_end + std::string(after);
    if (!target_may_be(shape, target)) return std::nullopt;
    return make_hole(files, {MakeHole::Kind::Unknown, "$*", {}});
  }
  if (target.size() < before.size() + after.size() || !target.starts_with(before) || !target.ends_with(after)) {
    return std::nullopt;
  }
  return target.substr(before.size(), target.size() - before.size() - after.size());
}

// The recipes the goals run, in the order make runs them: each target's
// prerequisites before its own recipe, by its explicit rules, else by the
// first pattern rule that makes it.
class GoalWalk {
 public:
  explicit GoalWalk(MakeFiles& files) : files_(files) {}

  void make(const std::string& target, int depth) {
    if (depth > make_goal_depth || seen_.size() >= make_target_limit || !seen_.insert(target).second) return;
    const auto own_found = files_.target_variables.find(target);
    const auto* own = own_found != files_.target_variables.end() ? &own_found->second : nullptr;
    std::vector<Planned> recipes;
    std::vector<std::string> prerequisites;
    for (const MakeRule& rule : files_.rules) {
      if (rule.pattern || std::none_of(rule.targets.begin(), rule.targets.end(),
                                       [&](const std::string& written) { return target_may_be(written, target); })) {
        continue;
      }
      prerequisites.insert(prerequisites.end(), rule.prerequisites.begin(), rule.prerequisites.end());
      if (!rule.recipe.empty()) recipes.push_back({&rule, {target, rule.prerequisites, {}}, own});
    }
    if (recipes.empty()) {
      for (const MakeRule& rule : files_.rules) {
        if (!rule.pattern || rule.recipe.empty()) continue;
        std::optional<std::string> stem;
        for (const std::string& written : rule.targets) {
          if (!stem) stem = rule_stem(files_, written, target);
        }
        if (!stem) continue;
        MakeAutomatic automatic{target, {}, *stem};
        for (std::string word : rule.prerequisites) {
          if (const std::size_t percent = word.find('%'); percent != std::string::npos) word.replace(percent, 1, *stem);
          automatic.prerequisites.push_back(word);
          prerequisites.push_back(std::move(word));
        }
        recipes.push_back({&rule, std::move(automatic), own});
        break;
      }
    }
    for (const std::string& prerequisite : prerequisites) make(prerequisite, depth + 1);
    for (Planned& recipe : recipes) planned_.push_back(std::move(recipe));
  }

  std::vector<Planned> planned() && { return std::move(planned_); }

 private:
  MakeFiles& files_;
  std::set<std::string> seen_;
  std::vector<Planned> planned_;
};

std::vector<Planned> goal_recipes(MakeFiles& files, std::vector<std::string> goals) {
  if (goals.empty()) {
    // The default goal: ".DEFAULT_GOAL", else the first rule's first target.
    if (const auto set = files.variables.find(".DEFAULT_GOAL"); set != files.variables.end()) {
      goals = make_words(set->second.simple ? set->second.value : make_expand(set->second.value, files));
    }
    for (const MakeRule& rule : files.rules) {
      if (!goals.empty()) break;
      if (rule.pattern || rule.targets.empty() || !rule.default_goal) continue;
      const std::string& target = rule.targets.front();
      if (target.starts_with('.') && target.find('/') == std::string::npos) continue;
      goals.push_back(target);
    }
  }
  GoalWalk walk(files);
  for (const std::string& goal : goals) walk.make(goal, 0);
  return std::move(walk).planned();
}

// The script of what make runs: what it runs as it reads the makefiles, then
// for each recipe line what it runs as it expands it and the line itself (one
// it only shows, where "-n" says so, as the text it prints).
std::vector<std::string> recipe_lines(MakeFiles& files, const std::vector<Planned>& planned, bool shows_only) {
  // A recipe line runs as "$(SHELL) $(.SHELLFLAGS) LINE": one of the POSIX
  // shells reads it as the script it is; any other program is given it as
  // its argument ("SHELL = python3").
  const std::string shell(platform::text::trim_white_space(make_expand("$(SHELL)", files)));
  std::optional<std::string> runner;
  if (make_has_hole(shell) || (!shell.empty() && !posix_shell(program_name(make_words(shell).front())))) {
    runner = make_shell_text(shell, files) + " " + make_shell_text(make_expand("$(.SHELLFLAGS)", files), files) + " ";
  }
  std::vector<std::string> lines;
  auto add = [&](std::string line) {
    if (!platform::text::trim_white_space(line).empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) {
      lines.push_back(std::move(line));
    }
  };
  std::size_t ran = 0;
  auto add_commands = [&] {
    for (; ran < files.commands.size(); ++ran) add(files.commands[ran]);
  };
  add_commands();
  for (const Planned& one : planned) {
    for (const std::string& written : one.rule->recipe) {
      bool always = written.find("$(MAKE)") != std::string::npos || written.find("${MAKE}") != std::string::npos;
      const std::string expanded = make_expand(written, files, &one.automatic, one.own);
      std::string_view line = expanded;
      // The prefixes of a recipe line ("@", "-", "+"), as make finds them once it is expanded.
      while (!line.empty() &&
             (line[0] == '@' || line[0] == '-' || line[0] == '+' || line[0] == ' ' || line[0] == '\t')) {
        always = always || line[0] == '+';
        line.remove_prefix(1);
      }
      add_commands();
      if ((!shows_only || always) && runner) {
        add(*runner + platform::text::shell_word(make_shell_text(line, files)));
      } else if (!shows_only || always) {
        add(make_shell_text(line, files));
      } else if (make_has_hole(line)) {
        add(": " + make_shell_word(line, files));
      }
    }
  }
  return lines;
}

// The scripts of a make command read in one folder it may run in: their text,
// or none where it reads no makefile there.
struct FolderReading {
  std::optional<std::string> script;
  MakeFiles files;
};

FolderReading read_in_folder(const Handing& at, const Handed& handed, const MakeCall& call, std::string folder,
                             const std::optional<std::string>& input) {
  FolderReading out;
  MakeFiles& files = out.files;
  files.place = handed.place;
  files.folder = std::move(folder);
  for (const MakeCall::Given& given : call.given) {
    MakeVariable variable;
    variable.from_command_line = true;
    variable.simple = given.simple;
    variable.value = given.value ? *given.value : make_hole(files, {MakeHole::Kind::Unknown, given.shown, {}});
    if (given.simple && given.value) variable.value = make_expand(*given.value, files);
    files.variables[given.name] = std::move(variable);
  }
  {
    MakeVariable goals;
    goals.simple = true;
    for (const std::string& goal : call.goals) goals.value += (goals.value.empty() ? "" : " ") + goal;
    if (call.unknown_goal) goals.value = make_hole(files, {MakeHole::Kind::Unknown, "$(MAKECMDGOALS)", {}});
    files.variables["MAKECMDGOALS"] = std::move(goals);
  }
  // What the command's own assignments give make's environment ("FILES=a make").
  for (std::size_t k = 0; k < at.program; ++k) {
    const Expanded& word = at.command.words[k];
    if (!assignment_word(word.text) || word.text.find("+=") < word.text.find('=')) continue;
    const std::size_t equals = word.text.find('=');
    files.environment[word.text.substr(0, equals)] =
        certain(word) ? std::optional<std::string>(word.text.substr(equals + 1)) : std::nullopt;
  }
  if (handed.place != nullptr) note_written_makefiles(at, *handed.place, files);
  // MAKEFILES, of the environment or the command line, names makefiles read
  // first, which give no default goal.
  std::optional<std::optional<std::string>> named = environment_value(at, "MAKEFILES");
  for (const MakeCall::Given& given : call.given) {
    if (given.name == "MAKEFILES") named = given.value;
  }
  if (named) {
    if (!*named) {
      files.unknown_makefiles.emplace_back("MAKEFILES");
    } else {
      files.reading_makefiles_variable = true;
      for (const std::string& name : make_words(**named)) read_makefile_file(name, files);
      files.reading_makefiles_variable = false;
    }
  }
  // "--eval" is read before the makefiles.
  for (const std::string& text : call.evals) read_makefile(text, {}, files);
  bool any = !call.evals.empty();
  if (input) {
    read_makefile(*input, {}, files);
    any = true;
  }
  if (handed.place != nullptr) {
    const std::size_t read_before = files.read.size();
    for (const std::string& file : call.makefiles) {
      if (file != "-") read_makefile_file(file, files);
    }
    if (call.makefiles.empty()) {
      for (std::string_view name : {"GNUmakefile", "makefile", "Makefile"}) {
        const std::string path = make_path(files, name);
        if (files.written.contains(path) || !file_missing(*handed.place, path)) {
          read_makefile_file(name, files);
          break;
        }
        if (name == "Makefile" && !files.missing) files.missing = path;
      }
    }
    any = any || files.read.size() > read_before;
  }
  if (!any) return out;
  // "-p" prints what a secret read as a makefile gives its variables.
  if (call.prints_database) {
    for (const std::string& secret : files.secret_makefiles) {
      files.commands.push_back("cat " + platform::text::shell_word(secret));
    }
  }
  // A goal the reader cannot know may be any target the makefiles make.
  std::vector<std::string> goals = call.goals;
  if (call.unknown_goal) {
    goals.clear();
    for (const MakeRule& rule : files.rules) {
      for (const std::string& target : rule.targets) {
        if (!rule.pattern && !target.starts_with('.')) goals.push_back(target);
      }
    }
  }
  const std::vector<Planned> planned = goal_recipes(files, std::move(goals));
  const std::vector<std::string> lines = recipe_lines(files, planned, call.shows_only);
  if (lines.empty()) return out;
  std::string script;
  for (const std::string& line : lines) script += line + "\n";
  out.script = std::move(script);
  return out;
}

// The folders a make command may run in, from the call's: its "-C DIR" from
// each folder the script may run in.
std::vector<std::string> make_folders(const MakeCall& call, const Handed& handed) {
  std::vector<std::string> bases = {""};
  bases.insert(bases.end(), handed.folders.begin(), handed.folders.end());
  // "-C PATTERN" of a loop over folders ("for d in svc/*/"): each folder it matches.
  std::vector<std::string> named;
  if (call.folder && call.folder_pattern) {
    MakeFiles matched;
    matched.place = handed.place;
    named = make_words(make_expand("$(wildcard " + *call.folder + ")", matched));
    if (named.empty() ||
        std::any_of(named.begin(), named.end(), [](const std::string& one) { return make_has_hole(one); })) {
      named = {*call.folder};
    }
  } else if (call.folder) {
    named = {*call.folder};
  }
  std::vector<std::string> folders;
  for (const std::string& base : bases) {
    for (const std::string& given : named.empty() ? std::vector<std::string>{""} : named) {
      std::string folder = base;
      if (call.folder) {
        const std::string own(plain_place(given));
        folder = base.empty() || own.starts_with('/') || own.starts_with('~') ? own : base + "/" + own;
      }
      if (folder == ".") folder.clear();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
      if (folders.size() >= make_folder_limit) return folders;
    }
  }
  return folders;
}

}  // namespace

void make_scripts(const Handing& at, Handed& handed) {
  // A command that runs as its variants is read as each of them.
  if (at.command.varies) return;
  std::vector<MakeArg> args;
  if (auto flags = environment_value(at, "MAKEFLAGS"); flags && *flags) args = makeflags_args(**flags);
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    const Expanded& word = at.command.words[at.program + 1 + k];
    args.push_back({std::string(at.args[k]), certain(word), word.shown(), word.literal && word.pattern});
  }
  const MakeCall call = make_call(args);
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  // A word of few values the script gives ("for d in api web; do make -C \"$d\"")
  // makes the command one of its variants, each read as make reads it.
  if (call.unknown_file || call.unknown_goal) {
    const std::size_t first = handed.scripts.size();
    command_variants(at.script, at.command, handed.scripts, true);
    for (std::size_t k = first; k < handed.scripts.size(); ++k) handed.inside.push_back(k);
    if (handed.scripts.size() > first) return;
  }
  if (call.unknown_file) {
    handed.unread.push_back(Unread::word(*call.unknown_file, Unread::Why::ScriptName));
    return;
  }
  std::optional<std::string> input;
  if (std::find(call.makefiles.begin(), call.makefiles.end(), "-") != call.makefiles.end()) {
    std::string unknown;
    input = standard_input(at.script, at.script.command_of(at.command), unknown);
    if (!input) {
      handed.unread.push_back(unknown.empty() ? Unread{shown, Unread::Why::Input, "make", {}}
                                              : Unread::source(unknown));
      return;
    }
  }
  std::optional<std::string> missing;
  for (const std::string& folder : make_folders(call, handed)) {
    FolderReading reading = read_in_folder(at, handed, call, folder, input);
    MakeFiles& files = reading.files;
    for (const std::string& word : files.unknown_makefiles) {
      handed.unread.push_back(Unread::word(word, Unread::Why::ScriptName));
    }
    if (!missing && files.missing) missing = files.missing;
    // The makefiles it read stay as they are until it reads them, unless a command of the call changes them
    // first; those a make inside a recipe reads are the build's own (cmake's, which it may make anew).
    if (at.script.depth <= 1) {
      handed.read_files.insert(handed.read_files.end(), files.files_read.begin(), files.files_read.end());
      for (auto& [path, body] : files.written_read) handed.written_files.push_back({path, body});
    }
    handed.file_bytes += files.bytes;
    if (!reading.script) continue;
    // The values the reader cannot know, as references no script sets that
    // stand for the makefile's words.
    std::vector<StoodFor> stood;
    Variables unknown;
    for (const std::size_t k : std::set<std::size_t>(files.shown_holes)) {
      const MakeHole& hole = files.holes[k];
      std::string reference = make_hole_reference(files, k);
      if (hole.kind == MakeHole::Kind::Unknown) {
        VariableValues& value = unknown["MAKE_VALUE_" + std::to_string(k + 1)];
        value.unknown = true;
        value.given = reference;
        value.given_shown = hole.shown;
      }
      if (std::none_of(stood.begin(), stood.end(), [&](const StoodFor& one) { return one.reference == reference; })) {
        stood.push_back({std::move(reference), hole.shown, hole.kind != MakeHole::Kind::File});
      }
    }
    if (!folder.empty()) handed.folders.push_back(folder);
    const std::size_t index = handed.scripts.size();
    handed.inside.push_back(index);
    if (!unknown.empty()) handed.parameters[index] = std::move(unknown);
    if (!stood.empty()) handed.stood_for[index] = std::move(stood);
    handed.scripts.push_back(std::move(*reading.script));
  }
  // A makefile missing where it is read is one make cannot run either, unless
  // the call itself writes it first ("printf ... > m.mk && make -f m.mk").
  if (missing && !handed.unmade && at.script.depth <= 1) handed.unmade = missing;
}

}  // namespace quorb_sdk::floors::detail
