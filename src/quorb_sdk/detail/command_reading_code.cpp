// The command reading's view of interpreter code: the inline code a command
// gives an interpreter, and the command lines that code runs, as far as its text
// tells. The calls that run a command line are found by name in the code of each
// language; the command is read where the call is given it as plain strings, and
// otherwise the code builds it while it runs, or runs what it reads. Which
// language a program runs, and where its command line gives its code, are its
// row's (quorb_sdk/detail/programs.h).
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

CodeLanguage code_language(std::string_view program) {
  const Code* code = program_code(program);
  return code != nullptr ? code->language : CodeLanguage::None;
}

// The command lines code runs, as far as its text tells: the commands given to
// its calls as plain strings, the first call whose command the code builds while
// it runs (`built`, the call as written), and whether it runs what it reads
// (sed's "e", awk's "system($0)", Perl's "system $_").
struct CodeRuns {
  std::vector<std::string> commands;
  std::optional<std::string> built;
  bool input = false;
  // The files whose code it runs as its own, as it names them ("runpy.run_path(
  // 'tools/x.py')", "exec(open('x.py').read())"), and the modules it runs
  // ("runpy.run_module('pkg.tool')").
  std::vector<std::string> files;
  std::vector<std::string> modules;
  // The files it writes by their names (sed's "w FILE"), and whether it writes
  // one whose name it builds while it runs (awk's "print > name").
  std::vector<std::string> writes;
  bool writes_unknown = false;
  // The first call whose command the code builds while it runs and whose
  // program the reader cannot tell, or can tell is one whose words decide a
  // floor, a shell's or an interpreter's (`built_program`, the call as
  // written): what a script file builds so is judged as inline code is.
  std::optional<std::string> built_program;
  // The files it opens to read, by the names it gives them ("open('.env')",
  // "Path(__file__).parent / '.env'", "fs.readFileSync(p)").
  std::vector<std::string> reads;
};

// A call's argument that stands for what the program reads: the input line.
bool code_input_argument(CodeLanguage language, std::string_view argument) {
  if (language == CodeLanguage::Perl) return argument == "$_";
  if (language == CodeLanguage::Awk) {
    return argument.size() >= 2 && argument[0] == '$' &&
           std::all_of(argument.begin() + 1, argument.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// The calls that run a command line, by the name they are called by, and the
// ones that run code given as text. `needs` is a text the code must hold for a
// name that other libraries share ("run" is subprocess's only where the code
// uses subprocess).
struct CodeCall {
  std::string_view name;
  std::string_view needs = {};
  bool code = false;    // the argument is code of the same language, not a command line
  bool file = false;    // the argument names a file of such code
  bool module = false;  // the argument names a module of such code
};

constexpr std::array<CodeCall, 34> python_calls = {{{"system"},
                                                    {"popen"},
                                                    {"getoutput"},
                                                    {"getstatusoutput"},
                                                    {"check_output", "subprocess"},
                                                    {"check_call", "subprocess"},
                                                    {"call", "subprocess"},
                                                    {"run", "subprocess"},
                                                    {"Popen", "subprocess"},
                                                    {"execl", "os"},
                                                    {"execle", "os"},
                                                    {"execlp", "os"},
                                                    {"execv", "os"},
                                                    {"execve", "os"},
                                                    {"execvp", "os"},
                                                    {"execvpe", "os"},
                                                    {"spawnl", "os"},
                                                    {"spawnlp", "os"},
                                                    {"spawnv", "os"},
                                                    {"spawnvp", "os"},
                                                    {"spawnle", "os"},
                                                    {"spawnlpe", "os"},
                                                    {"spawnve", "os"},
                                                    {"spawnvpe", "os"},
                                                    {"execlpe", "os"},
                                                    {"posix_spawn", "os"},
                                                    {"posix_spawnp", "os"},
                                                    {"spawn", "pty"},
                                                    {"create_subprocess_shell", "asyncio"},
                                                    {"create_subprocess_exec", "asyncio"},
                                                    {"exec", {}, true},
                                                    {"eval", {}, true},
                                                    {"run_path", "runpy", false, true},
                                                    {"run_module", "runpy", false, false, true}}};
constexpr std::array<CodeCall, 6> perl_calls = {
    {{"system"}, {"exec"}, {"readpipe"}, {"qx"}, {"eval", {}, true}, {"open3", "IPC"}}};
constexpr std::array<CodeCall, 10> ruby_calls = {{{"system"},
                                                  {"exec"},
                                                  {"spawn"},
                                                  {"popen"},
                                                  {"capture2", "Open3"},
                                                  {"capture2e", "Open3"},
                                                  {"capture3", "Open3"},
                                                  {"popen3", "Open3"},
                                                  {"pipeline", "Open3"},
                                                  {"eval", {}, true}}};
constexpr std::array<CodeCall, 10> node_calls = {{{"exec", "child_process"},
                                                  {"execSync", "child_process"},
                                                  {"execFile", "child_process"},
                                                  {"execFileSync", "child_process"},
                                                  {"spawn"},
                                                  {"spawnSync"},
                                                  {"Command", "Deno"},
                                                  {"run", "Deno"},
                                                  {"eval", {}, true},
                                                  {"Function", {}, true}}};
constexpr std::array<CodeCall, 7> php_calls = {
    {{"system"}, {"exec"}, {"shell_exec"}, {"passthru"}, {"popen"}, {"proc_open"}, {"eval", {}, true}}};
constexpr std::array<CodeCall, 4> lua_calls = {{{"execute"}, {"popen"}, {"load", {}, true}, {"loadstring", {}, true}}};
constexpr std::array<CodeCall, 3> r_calls = {{{"system"}, {"system2"}, {"shell"}}};
constexpr std::array<CodeCall, 1> awk_calls = {{{"system"}}};

std::span<const CodeCall> code_calls(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Python: return python_calls;
    case CodeLanguage::Perl: return perl_calls;
    case CodeLanguage::Ruby: return ruby_calls;
    case CodeLanguage::Node: return node_calls;
    case CodeLanguage::Php: return php_calls;
    case CodeLanguage::Lua: return lua_calls;
    case CodeLanguage::R: return r_calls;
    case CodeLanguage::Awk: return awk_calls;
    default: return {};
  }
}

// Whether a language's calls may leave their parentheses out ("system $_").
bool code_bare_calls(CodeLanguage language) { return language == CodeLanguage::Perl || language == CodeLanguage::Ruby; }

void code_scan(CodeLanguage language, std::string_view code, CodeRuns& runs, CodeNames& names, int depth);

// The values of a call's argument as the words of the command lines it gives.
std::optional<std::vector<std::string>> argument_commands(CodeLanguage language, std::string_view argument,
                                                          const CodeNames& names) {
  const std::optional<std::vector<CodeValue>> values = code_value(language, argument, names);
  if (!values) return std::nullopt;
  std::vector<std::string> commands;
  for (const CodeValue& value : *values) commands.push_back(value.command());
  return commands;
}

// The file "open(FILE).read()" reads, where FILE is a string.
std::optional<std::string> opened_file(CodeLanguage language, std::string_view argument, const CodeNames& names) {
  if (!argument.starts_with("open(") || !argument.ends_with(".read()")) return std::nullopt;
  const auto [inside, end] = code_bracketed(argument, 4);
  if (end + 7 != argument.size()) return std::nullopt;
  const std::vector<std::string_view> arguments = code_arguments(inside);
  if (arguments.empty()) return std::nullopt;
  const auto values = code_value(language, arguments.front(), names);
  if (!values || values->size() != 1 || values->front().list) return std::nullopt;
  return values->front().items.front();
}

// Whether the program a command line the code builds begins with is one whose
// other words decide nothing the floors hold ("pytest", "git", a program no
// row names, an interpreter running a module: "[sys.executable, \"-m\",
// \"pip\", ...]"): its word is written out, and it is no floor's program held
// where its words cannot be read, no shell, wrapper, or interpreter given code.
bool plain_built_program(CodeLanguage language, std::string_view argument, const CodeNames& names) {
  // Git's subcommands that run no command of the person's settings whatever
  // their other words ("git tag v{version}", "git log -1 {ref}").
  constexpr std::array<std::string_view, 12> plain_git = {"tag",      "log",      "describe", "rev-parse",
                                                          "status",   "add",      "commit",   "fetch",
                                                          "ls-files", "rev-list", "branch",   "merge-base"};
  const std::vector<std::string> words = code_leading_words(language, argument, names);
  if (words.empty() || words[0].empty() || words[0].find_first_of("$`") != std::string::npos) return false;
  const ProgramRow* row = program_row(program_name(words[0]));
  if (row == nullptr) return true;
  if (row->files == Files::Git) return words.size() >= 2 && named_in(plain_git, words[1]);
  const bool module = row->code.language != CodeLanguage::None && !row->code.module_letters.empty() &&
                      words.size() >= 3 && words[1] == "-m";
  return row->held.category.empty() && row->shell == Shell::None &&
         (row->code.language == CodeLanguage::None || module) && row->wrapper == nullptr &&
         (row->scripts == nullptr || module);
}

// One call's arguments as the command line it runs, the code it runs, or the
// file or module of code it runs.
void code_call_runs(CodeLanguage language, const CodeCall& call, std::string_view call_text,
                    std::span<const std::string_view> arguments, CodeRuns& runs, CodeNames& names, int depth) {
  if (arguments.empty() || arguments.front().empty()) return;
  const std::string_view first = arguments.front();
  auto built = [&](bool plain) {
    if (!runs.built) runs.built = std::string(call_text);
    if (!plain && !runs.built_program) runs.built_program = std::string(call_text);
  };
  if (call.code || call.file || call.module) {
    // Perl's and Ruby's block forms ("eval { ... }") are code as written.
    if (first.starts_with('{')) return;
    const auto values = code_value(language, first, names);
    const bool strings = values &&
                         std::none_of(values->begin(), values->end(), [](const CodeValue& v) { return v.list; });
    if (call.code && !strings) {
      if (auto file = language == CodeLanguage::Python ? opened_file(language, first, names) : std::nullopt) {
        runs.files.push_back(std::move(*file));
      } else {
        built(false);
      }
      return;
    }
    if (!strings) {
      built(false);
      return;
    }
    for (const CodeValue& value : *values) {
      if (call.code) code_scan(language, value.items.front(), runs, names, depth + 1);
      if (call.file) runs.files.push_back(value.items.front());
      if (call.module) runs.modules.push_back(value.items.front());
    }
    return;
  }
  if (code_input_argument(language, first)) {
    runs.input = true;
    return;
  }
  std::optional<std::vector<std::string>> commands = argument_commands(language, first, names);
  if (!commands) {
    built(plain_built_program(language, first, names));
    return;
  }
  // The program's own arguments, as strings or a list of them; options and
  // keyword arguments are not words of the command.
  for (std::size_t k = 1; k < arguments.size(); ++k) {
    const std::optional<std::vector<std::string>> words = argument_commands(language, arguments[k], names);
    if (!words) {
      if (arguments[k].starts_with('[')) {
        built(plain_built_program(language, first, names));
        return;
      }
      continue;
    }
    std::vector<std::string> grown;
    for (const std::string& command : *commands) {
      for (const std::string& more : *words) grown.push_back(more.empty() ? command : command + ' ' + more);
    }
    if (grown.size() > 8) {
      built(true);
      return;
    }
    commands = std::move(grown);
  }
  for (std::string& command : *commands) runs.commands.push_back(std::move(command));
}

// The backquoted commands of Perl, Ruby and PHP ("`cmd`", "qx{cmd}", "%x(cmd)").
void code_backquotes(std::string_view code, std::size_t& i, CodeRuns& runs) {
  const std::size_t start = i;
  const std::size_t end = std::min(code.find('`', i + 1), code.size());
  const std::string_view inside = code.substr(start + 1, end - start - 1);
  i = std::min(end + 1, code.size());
  if (inside.find_first_of("$@") != std::string_view::npos || inside.find("#{") != std::string_view::npos) {
    if (!runs.built) runs.built = std::string(code.substr(start, i - start));
    if (!runs.built_program) runs.built_program = runs.built;
  } else {
    runs.commands.emplace_back(inside);
  }
}

// The calls that open a file to read it (or copy it), by their names and the
// object they are called on, in each language; `mode` where a second argument
// may say the file is written instead ("open(p, 'w')").
struct ReadingCall {
  CodeLanguage language;
  std::string_view name;
  std::string_view receiver = {};  // empty: any, or none
  bool mode = false;
};
constexpr std::array<ReadingCall, 25> reading_calls = {{{CodeLanguage::Python, "open", {}, true},
                                                        {CodeLanguage::Python, "input", "fileinput"},
                                                        {CodeLanguage::Python, "getlines", "linecache"},
                                                        {CodeLanguage::Python, "getline", "linecache"},
                                                        {CodeLanguage::Python, "copy", "shutil"},
                                                        {CodeLanguage::Python, "copyfile", "shutil"},
                                                        {CodeLanguage::Python, "copy2", "shutil"},
                                                        {CodeLanguage::Node, "readFileSync"},
                                                        {CodeLanguage::Node, "readFile"},
                                                        {CodeLanguage::Node, "createReadStream"},
                                                        {CodeLanguage::Node, "copyFileSync"},
                                                        {CodeLanguage::Node, "copyFile"},
                                                        {CodeLanguage::Node, "cpSync"},
                                                        {CodeLanguage::Ruby, "read", "File"},
                                                        {CodeLanguage::Ruby, "read", "IO"},
                                                        {CodeLanguage::Ruby, "readlines", "File"},
                                                        {CodeLanguage::Ruby, "open", "File", true},
                                                        {CodeLanguage::Ruby, "foreach", "File"},
                                                        {CodeLanguage::Ruby, "cp", "FileUtils"},
                                                        {CodeLanguage::Ruby, "copy", "FileUtils"},
                                                        {CodeLanguage::Php, "file_get_contents"},
                                                        {CodeLanguage::Php, "readfile"},
                                                        {CodeLanguage::Php, "file"},
                                                        {CodeLanguage::Php, "fopen", {}, true},
                                                        {CodeLanguage::Php, "copy"}}};

// Whether a call's mode argument says it writes the file rather than reads it
// ("w", "wb", "a"; "r+" and "w+" read too).
bool writing_mode(CodeLanguage language, std::span<const std::string_view> arguments) {
  if (arguments.size() < 2) return false;
  const std::optional<std::string> mode = code_whole_string(language, arguments[1]);
  if (!mode) return false;
  return mode->find_first_of("wax") != std::string::npos && mode->find_first_of("r+") == std::string::npos;
}

// The text of the expression that ends just before `dot` (a "." of a method's
// call): a name ("p", "self.path"), or a call or group ("Path('.env')",
// "(here / '.env')").
std::string_view receiver_before(std::string_view code, std::size_t dot) {
  std::size_t from = dot;
  if (from > 0 && code[from - 1] == ')') {
    int depth = 0;
    while (from > 0) {
      const char c = code[--from];
      if (c == ')') ++depth;
      if (c == '(' && --depth == 0) break;
    }
  }
  while (from > 0 && (reader_name_char(code[from - 1]) || code[from - 1] == '.')) --from;
  return code.substr(from, dot - from);
}

// The files a call of `name` at `at` (its arguments in the brackets at
// `open`) opens to read, as far as the code tells their names: a reading
// call's first argument, pathlib's "Path(P)" unless a method that only writes
// or looks at it follows, and the object of "read_text()" and "read_bytes()".
void note_code_reads(CodeLanguage language, std::string_view code, std::size_t at, std::string_view name,
                     std::size_t open, CodeRuns& runs, const CodeNames& names) {
  auto add = [&](std::string_view expression) {
    const std::optional<std::vector<CodeValue>> values = code_value(language, expression, names);
    if (!values) return;
    for (const CodeValue& value : *values) {
      if (!value.list && !value.items.front().empty()) runs.reads.push_back(value.items.front());
    }
  };
  std::size_t from = at;
  while (from > 0 && (reader_name_char(code[from - 1]) || code[from - 1] == '.')) --from;
  std::string_view receiver = code.substr(from, at - from);
  if (receiver.ends_with('.')) receiver.remove_suffix(1);
  const auto [inside, after] = code_bracketed(code, open);
  const std::vector<std::string_view> arguments = code_arguments(inside);
  // pathlib's methods that read the path they are called on ("Path(p).open()"
  // unless its mode writes).
  if (language == CodeLanguage::Python && at > 1 && code[at - 1] == '.' && code[at - 2] == ')' &&
      (name == "read_text" || name == "read_bytes" || name == "open")) {
    std::vector<std::string_view> mode = {std::string_view()};
    if (!arguments.empty()) mode.push_back(arguments.front());
    if (name != "open" || !writing_mode(language, mode)) add(receiver_before(code, at - 1));
    return;
  }
  if (language == CodeLanguage::Python && at > 0 && code[at - 1] == '.' &&
      (name == "read_text" || name == "read_bytes")) {
    add(receiver_before(code, at - 1));
    return;
  }
  if (arguments.empty()) return;
  if (language == CodeLanguage::Python && (name == "Path" || name == "PurePath")) {
    const std::string_view rest = code_trimmed(code.substr(after, 16));
    for (std::string_view looks : {".write_", ".unlink", ".exists", ".is_", ".mkdir", ".touch", ".stat", ".name",
                                   ".suffix", ".stem", ".parent", ".with_", ".open(", ".read_"}) {
      if (rest.starts_with(looks)) return;  // the method says what it does, and reads are noted by theirs
    }
    add(arguments.front());
    return;
  }
  for (const ReadingCall& call : reading_calls) {
    if (call.language != language || call.name != name) continue;
    if (!call.receiver.empty() && receiver != call.receiver) continue;
    if (language == CodeLanguage::Python && name == "open" && !receiver.empty() && receiver != "io" &&
        receiver != "codecs") {
      continue;  // "os.open", "webbrowser.open" and the like
    }
    if (call.mode && writing_mode(language, arguments)) return;
    add(arguments.front());
    return;
  }
}

void code_scan(CodeLanguage language, std::string_view code, CodeRuns& runs, CodeNames& names, int depth) {
  if (depth > 4) return;
  const std::span<const CodeCall> calls = code_calls(language);
  std::size_t i = 0;
  bool statement = true;  // at the start of a statement: what it assigns is noted
  while (i < code.size()) {
    const char c = code[i];
    if (statement && (reader_name_start(c) || c == '$' || c == '@')) code_assignment(language, code, i, names);
    if (c != ' ' && c != '\t') statement = c == '\n' || c == ';' || c == '{' || c == '}';
    if (c == '`' &&
        (language == CodeLanguage::Perl || language == CodeLanguage::Ruby || language == CodeLanguage::Php)) {
      code_backquotes(code, i, runs);
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      i = code_past_string(code, i);
      continue;
    }
    if (!reader_name_char(c) || (i > 0 && reader_name_char(code[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && reader_name_char(code[end])) ++end;
    const std::string_view name = code.substr(i, end - i);
    const CodeCall* call = nullptr;
    for (const CodeCall& one : calls) {
      if (one.name == name && (one.needs.empty() || code.find(one.needs) != std::string_view::npos)) call = &one;
    }
    // What it opens to read.
    std::size_t bracket = end;
    while (bracket < code.size() && (code[bracket] == ' ' || code[bracket] == '\t')) ++bracket;
    if (bracket < code.size() && code[bracket] == '(') note_code_reads(language, code, i, name, bracket, runs, names);
    // An object's method of the same name ("$db->exec(...)") runs no command.
    const bool method = i > 1 && code.substr(i - 2, 2) == "->";
    if (call == nullptr || method) {
      // A call that may change a list it is given by name.
      if (end < code.size() && code[end] == '(') code_call_arguments(name, code_bracketed(code, end).first, names);
      i = end;
      continue;
    }
    std::size_t open = end;
    while (open < code.size() && (code[open] == ' ' || code[open] == '\t')) ++open;
    // The call as written, with the object or module it is called on.
    std::size_t from = i;
    while (from > 0 && (reader_name_char(code[from - 1]) || code[from - 1] == '.')) --from;
    while (from < i && code[from] == '.') ++from;
    if (open < code.size() && code[open] == '(') {
      const auto [inside, after] = code_bracketed(code, open);
      const std::vector<std::string_view> arguments = code_arguments(inside);
      code_call_runs(language, *call, code.substr(from, after - from), arguments, runs, names, depth);
      i = after;
      continue;
    }
    if (name == "qx" && open < code.size() &&
        std::string_view("{([/|!'\"").find(code[open]) != std::string_view::npos) {
      const char opening = code[open];
      const char closing = opening == '{' ? '}' : opening == '(' ? ')' : opening == '[' ? ']' : opening;
      const std::size_t close = std::min(code.find(closing, open + 1), code.size());
      const std::string_view inside = code.substr(open + 1, close - open - 1);
      if (inside.find_first_of("$@") != std::string_view::npos && opening != '\'') {
        if (!runs.built) runs.built = std::string(code.substr(i, close + 1 - i));
        if (!runs.built_program) runs.built_program = runs.built;
      } else {
        runs.commands.emplace_back(inside);
      }
      i = std::min(close + 1, code.size());
      continue;
    }
    if (code_bare_calls(language) && open > end && open < code.size() &&
        std::string_view(";\n}=").find(code[open]) == std::string_view::npos) {
      std::size_t stop = open;
      while (stop < code.size() && std::string_view(";\n}").find(code[stop]) == std::string_view::npos) {
        stop = code[stop] == '\'' || code[stop] == '"' ? code_past_string(code, stop) : stop + 1;
      }
      const std::vector<std::string_view> arguments =
          code_arguments(code.substr(open, std::min(stop, code.size()) - open));
      code_call_runs(language, *call, code.substr(from, stop - from), arguments, runs, names, depth);
      i = stop;
      continue;
    }
    i = end;
  }
}

// awk's pipes: "print ... | CMD" and "CMD | getline" run CMD.
void awk_pipes(std::string_view code, CodeRuns& runs) {
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '"') {
      i = code_past_string(code, i);
      continue;
    }
    if (c == '/') {
      // A regular expression where an operand may begin.
      std::size_t before = i;
      while (before > 0 && (code[before - 1] == ' ' || code[before - 1] == '\t')) --before;
      if (before == 0 || std::string_view("(,{;!~&|\n").find(code[before - 1]) != std::string_view::npos) {
        std::size_t k = i + 1;
        while (k < code.size() && code[k] != '/') k += code[k] == '\\' ? 2 : 1;
        i = std::min(k + 1, code.size());
        continue;
      }
    }
    if (c != '|' || (i + 1 < code.size() && code[i + 1] == '|') || (i > 0 && code[i - 1] == '|')) {
      ++i;
      continue;
    }
    std::size_t after = i + 1;
    while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) ++after;
    if (code.substr(after, 7) == "getline") {
      std::size_t end = i;
      while (end > 0 && (code[end - 1] == ' ' || code[end - 1] == '\t')) --end;
      if (end > 0 && code[end - 1] == '"') {
        const std::size_t start = code.rfind('"', end - 2);
        if (start != std::string_view::npos) runs.commands.emplace_back(code.substr(start + 1, end - start - 2));
      } else if (!runs.built) {
        runs.built = std::string(code.substr(0, i + 8 > code.size() ? code.size() : after + 7));
      }
    } else if (auto string = code_string_at(CodeLanguage::Awk, code, after)) {
      runs.commands.push_back(std::move(string->value));
    } else if (!runs.built) {
      runs.built = std::string(code.substr(i, std::min(code.find_first_of(";}\n", i), code.size()) - i));
    }
    i = after;
  }
}

// awk's output redirections: "print ... > FILE" and ">> FILE" write FILE, a
// string, or a file whose name the code builds while it runs. A ">" inside
// parentheses, or outside a print, compares.
void awk_writes(std::string_view code, CodeRuns& runs) {
  bool printing = false;
  int depth = 0;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '"') {
      i = code_past_string(code, i);
      continue;
    }
    if (c == ';' || c == '\n' || c == '{' || c == '}') {
      printing = false;
      depth = 0;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth = std::max(depth - 1, 0);
    } else if ((code.substr(i, 5) == "print") && (i == 0 || !reader_name_char(code[i - 1]))) {
      printing = true;
      i += 5;
      continue;
    } else if (c == '>' && printing && depth == 0) {
      std::size_t at = i + 1;
      if (at < code.size() && code[at] == '>') ++at;
      while (at < code.size() && (code[at] == ' ' || code[at] == '\t')) ++at;
      if (auto file = code_string_at(CodeLanguage::Awk, code, at)) {
        runs.writes.push_back(std::move(file->value));
        i = file->end;
        continue;
      }
      runs.writes_unknown = true;
    }
    ++i;
  }
}

// sed's "e": "e COMMAND" runs COMMAND, "e" alone the pattern space (the input
// line), and the "s" command's "e" flag its result: a command of its own where
// the replacement is plain text, the input where it holds "&" or "\1".
void sed_commands(std::string_view code, CodeRuns& runs) {
  std::size_t i = 0;
  auto line_end = [&](std::size_t from) { return std::min(code.find('\n', from), code.size()); };
  auto skip_delimited = [&](std::size_t from, char delimiter) {
    std::size_t k = from;
    while (k < code.size() && code[k] != delimiter) k += code[k] == '\\' ? 2 : 1;
    return std::min(k, code.size());
  };
  while (i < code.size()) {
    while (i < code.size() && std::string_view(" \t;\n{}!").find(code[i]) != std::string_view::npos) ++i;
    // Addresses: line numbers, "$", "/re/", "\cREc", ranges and steps.
    while (i < code.size()) {
      const char c = code[i];
      if ((c >= '0' && c <= '9') || std::string_view("$,~+ \t!").find(c) != std::string_view::npos) {
        ++i;
      } else if (c == '/') {
        i = skip_delimited(i + 1, '/') + 1;
      } else if (c == '\\' && i + 1 < code.size()) {
        i = skip_delimited(i + 2, code[i + 1]) + 1;
      } else {
        break;
      }
    }
    if (i >= code.size()) break;
    const char command = code[i];
    if (command == 's' && i + 1 < code.size()) {
      const char delimiter = code[i + 1];
      const std::size_t pattern_end = skip_delimited(i + 2, delimiter);
      const std::size_t replacement_end = skip_delimited(pattern_end + 1, delimiter);
      const std::string_view replacement = code.substr(
          std::min(pattern_end + 1, code.size()),
          std::min(replacement_end, code.size()) - std::min(pattern_end + 1, code.size()));
      std::size_t flags_end = std::min(replacement_end + 1, code.size());
      while (flags_end < code.size() && std::string_view(";\n}").find(code[flags_end]) == std::string_view::npos &&
             code[flags_end] != 'w') {
        ++flags_end;
      }
      const std::string_view flags = code.substr(std::min(replacement_end + 1, code.size()),
                                                 flags_end - std::min(replacement_end + 1, code.size()));
      if (flags.find('e') != std::string_view::npos) {
        bool from_input = false;
        for (std::size_t k = 0; k < replacement.size(); ++k) {
          if (replacement[k] == '&') from_input = true;
          if (replacement[k] == '\\' && k + 1 < replacement.size()) {
            if (replacement[k + 1] >= '0' && replacement[k + 1] <= '9') from_input = true;
            ++k;
          }
        }
        if (from_input) {
          runs.input = true;
        } else {
          runs.commands.emplace_back(replacement);
        }
      }
      i = flags_end;
      continue;
    }
    if (command == 'e') {
      const std::size_t end = line_end(i + 1);
      const std::string_view rest = code_trimmed(code.substr(i + 1, end - i - 1));
      if (rest.empty() || rest.starts_with(';') || rest.starts_with('}')) {
        runs.input = true;
        i = i + 1;
      } else {
        runs.commands.emplace_back(rest);
        i = end;
      }
      continue;
    }
    if (command == 'y' && i + 1 < code.size()) {
      const char delimiter = code[i + 1];
      i = skip_delimited(skip_delimited(i + 2, delimiter) + 1, delimiter) + 1;
      continue;
    }
    // Commands whose text runs to the end of the line, and the rest: "w FILE"
    // (also an "s" command's flag) writes FILE.
    if (std::string_view("aicrRwWbtT:").find(command) != std::string_view::npos) {
      const std::size_t end = line_end(i + 1);
      if (command == 'w' || command == 'W') runs.writes.emplace_back(code_trimmed(code.substr(i + 1, end - i - 1)));
      i = end;
      continue;
    }
    ++i;
  }
}

}  // namespace

bool code_interpreter(std::string_view program) { return program_code(program) != nullptr; }

CodeWrites code_writes(const ScriptCommand& command) {
  CodeWrites writes;
  if (!command.program) return writes;
  const std::string& program = command.program->name;
  const CodeLanguage language = code_language(program);
  if (language != CodeLanguage::Awk && language != CodeLanguage::Sed) return writes;
  const std::size_t program_at = command.program->index;
  const std::vector<std::size_t> code = inline_code_at(program, WordSpan(command.views).subspan(program_at + 1));
  // Code read from a file ("awk -f x.awk", "sed -f x.sed") may write any file.
  writes.unknown = code.empty();
  for (std::size_t k : code) {
    const Expanded& word = command.words[program_at + 1 + k];
    if (!certain(word)) {
      writes.unknown = true;
      continue;
    }
    CodeRuns runs;
    if (language == CodeLanguage::Sed) {
      sed_commands(word.text, runs);
    } else {
      awk_writes(word.text, runs);
    }
    writes.unknown = writes.unknown || runs.writes_unknown;
    writes.files.insert(writes.files.end(), runs.writes.begin(), runs.writes.end());
  }
  return writes;
}

namespace {

// A name of code, with the names it is reached through ("os.remove"), outside
// strings, and where it ends.
struct CodeName {
  std::string_view text;
  std::size_t end = 0;
};

std::vector<CodeName> code_names(std::string_view code) {
  std::vector<CodeName> names;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = code_past_string(code, i);
      continue;
    }
    if (!reader_name_start(c) || (i > 0 && reader_name_char(code[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && (reader_name_char(code[end]) || code[end] == '.')) ++end;
    names.push_back({code.substr(i, end - i), end});
    i = end;
  }
  return names;
}

// The functions and methods by which Python's and Node's code write, remove,
// move or make files, run other code or programs, or reach what does, by the
// last part of their names.
constexpr std::array<std::string_view, 68> code_file_writers = {"write",
                                                                "writelines",
                                                                "write_text",
                                                                "write_bytes",
                                                                "unlink",
                                                                "remove",
                                                                "removedirs",
                                                                "rename",
                                                                "renames",
                                                                "rmdir",
                                                                "rmtree",
                                                                "mkdir",
                                                                "makedirs",
                                                                "mkdtemp",
                                                                "mkstemp",
                                                                "touch",
                                                                "chmod",
                                                                "lchmod",
                                                                "chown",
                                                                "symlink",
                                                                "symlink_to",
                                                                "hardlink_to",
                                                                "link",
                                                                "link_to",
                                                                "truncate",
                                                                "system",
                                                                "popen",
                                                                "eval",
                                                                "exec",
                                                                "__import__",
                                                                "import_module",
                                                                "getattr",
                                                                "setattr",
                                                                "globals",
                                                                "locals",
                                                                "vars",
                                                                "fork",
                                                                "dump",
                                                                "save",
                                                                "move",
                                                                "make_archive",
                                                                "unpack_archive",
                                                                "extractall",
                                                                "extract",
                                                                "run",
                                                                "call",
                                                                "check_call",
                                                                "check_output",
                                                                "Popen",
                                                                "urlretrieve",
                                                                "fdopen",
                                                                "TemporaryFile",
                                                                "NamedTemporaryFile",
                                                                "utime",
                                                                "mkfifo",
                                                                "writeFile",
                                                                "writeFileSync",
                                                                "appendFile",
                                                                "appendFileSync",
                                                                "writeSync",
                                                                "createWriteStream",
                                                                "rm",
                                                                "rmSync",
                                                                "rmdirSync",
                                                                "unlinkSync",
                                                                "renameSync",
                                                                "mkdirSync",
                                                                "Function"};
// Their beginnings: the families of such calls ("copyfile", "execSync", "spawnv").
constexpr std::array<std::string_view, 8> code_file_writer_beginnings = {"copy",  "cp",    "exec",    "spawn",
                                                                         "chmod", "chown", "symlink", "mkdtemp"};

// The modules Python code may import and still write nothing by importing
// them, its own standard ones whose writing calls are those above.
constexpr std::array<std::string_view, 38> quiet_python_modules = {"sys",          "json",
                                                                   "tomllib",      "re",
                                                                   "math",         "platform",
                                                                   "sysconfig",    "os",
                                                                   "pathlib",      "datetime",
                                                                   "time",         "string",
                                                                   "textwrap",     "collections",
                                                                   "itertools",    "functools",
                                                                   "hashlib",      "base64",
                                                                   "configparser", "ast",
                                                                   "shlex",        "glob",
                                                                   "fnmatch",      "struct",
                                                                   "uuid",         "random",
                                                                   "statistics",   "decimal",
                                                                   "fractions",    "enum",
                                                                   "typing",       "dataclasses",
                                                                   "pprint",       "operator",
                                                                   "locale",       "heapq",
                                                                   "bisect",       "importlib.metadata"};
// The modules Node code may require and still write nothing by requiring them.
constexpr std::array<std::string_view, 10> quiet_node_modules = {
    "fs", "path", "os", "util", "url", "node:fs", "node:path", "node:os", "node:util", "node:url"};

// Whether one part of a name is a call of those that write files.
bool writes_by_name(std::string_view part) {
  if (named_in(code_file_writers, part)) return true;
  return std::any_of(code_file_writer_beginnings.begin(), code_file_writer_beginnings.end(),
                     [&](std::string_view beginning) { return part.starts_with(beginning); });
}

bool quiet_python_module(std::string_view module) {
  if (named_in(quiet_python_modules, module)) return true;
  const std::string_view root = module.substr(0, module.find('.'));
  return root != "importlib" && named_in(quiet_python_modules, root);
}

// Whether code of one of the languages below writes no file as far as its text
// shows: it imports only modules that write nothing by their import, calls
// nothing by which code writes files or runs other code, and opens files to
// read alone.
bool code_keeps_files(CodeLanguage language, std::string_view code) {
  if (language != CodeLanguage::Python && language != CodeLanguage::Node) return false;
  // Node's templates and Python's strings of three quotes may hold code or end
  // where the reader would not see.
  if (code.find('`') != std::string_view::npos || code.find("\"\"\"") != std::string_view::npos ||
      code.find("'''") != std::string_view::npos) {
    return false;
  }
  const std::vector<CodeName> names = code_names(code);
  const bool names_module = std::any_of(names.begin(), names.end(), [](const CodeName& one) {
    return one.text == "os" || one.text.starts_with("os.") || one.text.find("Path") != std::string_view::npos ||
           one.text.find("pathlib") != std::string_view::npos;
  });
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string_view name = names[k].text;
    if (language == CodeLanguage::Python && (name == "import" || name == "from")) {
      // "import A, B.C as D" and "from A import B": each module it names.
      if (k + 1 >= names.size() || !quiet_python_module(names[k + 1].text)) return false;
      for (std::size_t m = k + 2; name == "import" && m < names.size(); ++m) {
        const std::string_view between = code.substr(names[m - 1].end,
                                                     names[m].end - names[m].text.size() - names[m - 1].end);
        if (between.find_first_not_of(" \t,") != std::string_view::npos) break;
        if (names[m].text == "as") {
          ++m;
          continue;
        }
        if (!quiet_python_module(names[m].text)) return false;
      }
      continue;
    }
    if (language == CodeLanguage::Node && (name == "import" || name == "process.binding")) return false;
    for (std::size_t from = 0; from <= name.size();) {
      const std::size_t dot = std::min(name.find('.', from), name.size());
      const std::string_view part = name.substr(from, dot - from);
      if (writes_by_name(part)) return false;
      // A path's or os's "replace" moves a file; a string's makes another string.
      if (part == "replace" && names_module) return false;
      from = dot + 1;
    }
    // Python's own "compile" makes code; re's compiles a pattern.
    if (name == "compile") return false;
    const std::string_view after = code_trimmed(code.substr(names[k].end));
    if (!after.starts_with('(')) continue;
    const std::size_t open = code.size() - after.size();
    const std::vector<std::string_view> arguments = code_arguments(code_bracketed(code, open).first);
    const std::string_view last = name.substr(name.rfind('.') + 1);
    // A file opened to read: no mode, or one that reads alone.
    if (last == "open" || last == "openSync" || last == "createReadStream") {
      if (language == CodeLanguage::Node && last != "createReadStream") return false;
      for (std::size_t a = 1; a < arguments.size(); ++a) {
        std::string_view argument = code_trimmed(arguments[a]);
        if (argument.starts_with("mode=")) argument = code_trimmed(argument.substr(5));
        if (argument.starts_with("encoding=") || argument.starts_with("newline=") || argument.starts_with("errors=")) {
          continue;
        }
        const std::optional<std::string> mode = code_whole_string(language, argument);
        if (!mode || mode->find_first_not_of("rbt") != std::string::npos) return false;
      }
    }
    // What Node requires: one of its quiet modules, or a file of JSON.
    if (language == CodeLanguage::Node && last == "require") {
      if (arguments.size() != 1) return false;
      const std::optional<std::string> module = code_whole_string(language, arguments[0]);
      if (!module || (!named_in(quiet_node_modules, *module) && !module->ends_with(".json"))) return false;
    }
  }
  return true;
}

}  // namespace

bool inline_code_keeps_files(const ScriptCommand& command) {
  if (!command.program) return false;
  const std::string& program = command.program->name;
  const CodeLanguage language = code_language(program);
  const std::size_t program_at = command.program->index;
  const std::vector<std::size_t> code = inline_code_at(program, WordSpan(command.views).subspan(program_at + 1));
  if (code.empty()) return false;
  return std::all_of(code.begin(), code.end(), [&](std::size_t k) {
    const Expanded& word = command.words[program_at + 1 + k];
    return certain(word) && code_keeps_files(language, word.text);
  });
}

std::vector<std::size_t> inline_code_at(std::string_view program, WordSpan args) {
  std::vector<std::size_t> code;
  const Code* runs = program_code(program);
  if (runs == nullptr) return code;
  if (runs->inline_code == InlineCode::Letters) {
    const std::string_view letters = runs->letters;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string_view text = args[k];
      if (text == "--eval" || text == "--print") {
        if (k + 1 < args.size()) code.push_back(k + 1);
        continue;
      }
      if (text.size() < 2 || text[0] != '-' || text[1] == '-') continue;
      for (std::size_t letter = 1; letter < text.size(); ++letter) {
        if (letters.find(text[letter]) == std::string_view::npos) continue;
        // The code is the rest of the word, or the next word.
        if (letter + 1 == text.size() && k + 1 < args.size()) code.push_back(k + 1);
        break;
      }
    }
    return code;
  }
  if (runs->inline_code == InlineCode::Eval) {
    bool eval = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k].starts_with('-')) continue;
      if (!eval && args[k] == "eval") {
        eval = true;
        continue;
      }
      if (eval) code.push_back(k);
    }
    return code;
  }
  if (runs->inline_code != InlineCode::Script) return code;
  const bool awk = runs->language == CodeLanguage::Awk;
  bool from_options = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view text = args[k];
    if ((text == "-e" || text == "--expression" || text == "--source") && k + 1 < args.size()) {
      code.push_back(++k);
      from_options = true;
    } else if (text == "-f" || text == "--file") {
      from_options = true;
      ++k;
    } else if (text.starts_with("--expression=")) {
      from_options = true;
    } else if ((text == "-v" || text == "-F") && awk) {
      ++k;
    }
  }
  if (!from_options) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      if ((args[k] == "-v" || args[k] == "-F") && awk) {
        ++k;  // its value
      } else if (!args[k].starts_with('-')) {
        code.push_back(k);
        break;
      }
    }
  }
  return code;
}

namespace {

// The command lines code runs and the files it reads; `file`, where the code is
// a script file's, names it ("__file__", "__dirname").
CodeRuns code_runs(std::string_view program, std::string_view code, std::string_view file = {}) {
  CodeRuns runs;
  const CodeLanguage language = code_language(program);
  if (language == CodeLanguage::Sed) {
    sed_commands(code, runs);
    return runs;
  }
  CodeNames names;
  // The interpreter the code runs in.
  if (language == CodeLanguage::Python) names.assign("sys.executable", std::vector{CodeValue{{"python3"}, false}});
  if (language == CodeLanguage::Node) names.assign("process.execPath", std::vector{CodeValue{{"node"}, false}});
  if (!file.empty()) {
    const std::string folder = file.find('/') == std::string_view::npos ? std::string(".")
                                                                        : std::string(file.substr(0, file.rfind('/')));
    names.assign(language == CodeLanguage::Node ? "__filename" : "__file__",
                 std::vector{CodeValue{{std::string(file)}, false}});
    if (language == CodeLanguage::Node) names.assign("__dirname", std::vector{CodeValue{{folder}, false}});
  }
  code_scan(language, code, runs, names, 0);
  if (language == CodeLanguage::Awk) awk_pipes(code, runs);
  // Perl's "-n" and "-p" loops and awk read lines; Python and the others would
  // have to read them by name, which their calls' arguments show.
  return runs;
}

// The most files of code that code runs as its own are read for one command.
constexpr std::size_t code_file_limit = 16;

// The command lines of the files and modules code runs as its own ("runpy.
// run_path('tools/x.py')", "runpy.run_module('pkg.tool')"), and the files they
// open to read, each read as a script file is where the place lets the reader
// read it, and of those they run in turn; what they build while they run is
// left to the sandbox, as a program's own files are.
void run_code_files(std::string_view program, const CodeRuns& runs, const Place* place, Handed& handed) {
  if (place == nullptr) return;
  std::vector<std::string> pending = runs.files;
  for (const std::string& module : runs.modules) {
    for (std::string& file : python_module_files(module)) pending.push_back(std::move(file));
  }
  std::vector<std::string> read;
  while (!pending.empty() && read.size() < code_file_limit) {
    const std::string file = std::move(pending.front());
    pending.erase(pending.begin());
    if (std::find(read.begin(), read.end(), file) != read.end()) continue;
    read.push_back(file);
    auto text = script_file_text(*place, file);
    if (!text) continue;
    CodeRuns inner = code_runs(program, *text, file);
    for (std::string& one : inner.commands) {
      handed.inside.push_back(handed.scripts.size());
      handed.scripts.push_back(std::move(one));
    }
    // The files it opens to read, as a script file's are.
    for (const std::string& one : inner.reads) {
      handed.asked[handed.scripts.size()] = file + " reads " + one;
      handed.inside.push_back(handed.scripts.size());
      handed.scripts.push_back("cat -- " + quote_word(one));
    }
    for (std::string& more : inner.files) pending.push_back(std::move(more));
    for (const std::string& module : inner.modules) {
      for (std::string& more : python_module_files(module)) pending.push_back(std::move(more));
    }
  }
}

}  // namespace

// What an interpreter's code runs: the command lines it gives its calls as
// plain strings, and where it runs what it reads, that input when the command
// gives it as text. Code that builds its command while it runs, and input the
// reader cannot see, are unread.
void interpreter_code_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program->index;
  const std::string& name = command.program->name;
  if (!code_interpreter(name)) return;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  std::vector<std::string> codes;
  std::size_t last_code = 0;
  for (std::size_t k : inline_code_at(name, args)) {
    if (command.words[program_at + 1 + k].literal) codes.emplace_back(args[k]);
    last_code = k + 1;
  }
  std::optional<std::optional<std::string>> input;
  auto literal_input = [&]() -> const std::optional<std::string>& {
    if (!input) {
      std::string unknown;
      input = standard_input(script, script.command_of(command), unknown);
    }
    return *input;
  };
  if (codes.empty() && code_from_input(name, args)) {
    if (const auto& text = literal_input()) codes.push_back(*text);
  }
  // A script file it runs, or is fed: the command lines its calls give, and
  // the files it opens to read, each read as a command of its own; what it
  // builds while it runs is judged as inline code is where the program is one
  // whose words decide a floor, or one the reader cannot tell. A message
  // shows the command that runs it, and names the file, never a line of it.
  const std::string shown(platform::text::trim_white_space(script.command_of(command).text));
  if (const auto files = interpreter_code_files(script, command, name, args, handed.place)) {
    for (const CodeFile& file : *files) {
      CodeRuns runs = code_runs(name, file.text, file.path);
      for (std::string& one : runs.commands) {
        handed.inside.push_back(handed.scripts.size());
        handed.scripts.push_back(std::move(one));
      }
      for (const std::string& read : runs.reads) {
        if (!file.path.empty()) handed.asked[handed.scripts.size()] = file.path + " reads " + read;
        handed.inside.push_back(handed.scripts.size());
        handed.scripts.push_back("cat -- " + quote_word(read));
      }
      if (runs.built_program) {
        handed.unread.push_back(
            Unread{shown, Unread::Why::Code, file.path.empty() ? name : file.path, *runs.built_program});
      }
      run_code_files(name, runs, handed.place, handed);
    }
  }
  // Files after the code are what it reads, rather than its input.
  const bool reads_files = std::any_of(
      args.begin() + static_cast<std::ptrdiff_t>(std::min(last_code, args.size())), args.end(),
      [](std::string_view arg) { return !arg.starts_with('-') && !assignment_word(arg); });
  for (const std::string& code : codes) {
    CodeRuns runs = code_runs(name, code);
    for (std::string& one : runs.commands) {
      // A command the code builds ("'g' + 'h'") shows as the command that runs
      // the code; one it writes out, as written.
      if (code.find(one) == std::string::npos) handed.inside.push_back(handed.scripts.size());
      handed.scripts.push_back(std::move(one));
    }
    run_code_files(name, runs, handed.place, handed);
    if (runs.built) handed.unread.push_back(Unread{shown, Unread::Why::Code, name, *runs.built});
    if (!runs.input) continue;
    if (const auto& text = literal_input(); text && !reads_files) {
      handed.scripts.push_back(*text);
    } else {
      handed.unread.push_back(Unread{shown, Unread::Why::Input, name, {}});
    }
  }
}

}  // namespace quorb_sdk::floors::detail
