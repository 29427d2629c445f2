// The command reading's script files of interpreters: which of an
// interpreter's words name the files it takes its code from (a script operand,
// awk's and sed's "-f", node's preloads), whether it reads its code from its
// input instead, and that code as the files hold it now.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

CodeLanguage interpreter_file_language(std::string_view program) {
  const Code* code = program_code(program);
  return code != nullptr ? code->language : CodeLanguage::None;
}

// Where the files an interpreter reads its code from stand among its
// arguments: awk's and sed's "-f FILE" ("--file=FILE"), node's preloaded
// "-r FILE" ("--require", "--import"), and the others' first operand where no
// inline code comes before it ("python3 tool.py", "perl -I lib x.pl"); none
// where a module runs instead ("python3 -m").
std::vector<std::size_t> code_files_at(std::string_view program, WordSpan args) {
  std::vector<std::size_t> files;
  const CodeLanguage language = interpreter_file_language(program);
  if (language == CodeLanguage::None || language == CodeLanguage::R) return files;
  if (language == CodeLanguage::Awk || language == CodeLanguage::Sed) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      if ((args[k] == "-f" || args[k] == "--file") && k + 1 < args.size()) files.push_back(++k);
      if (args[k].starts_with("--file=")) files.push_back(k);
      if ((args[k] == "-v" || args[k] == "-F") && language == CodeLanguage::Awk) ++k;
    }
    return files;
  }
  const bool inline_code = !inline_code_at(program, args).empty();
  // The options that take the next word as their value, in each language.
  const bool python = language == CodeLanguage::Python;
  auto valued = [&](std::string_view arg) {
    if (python) return arg == "-W" || arg == "-X";
    return arg == "-I" || arg == "-r" || arg == "--require" || arg == "--import" || arg == "-E" || arg == "-x";
  };
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (arg == "-" || (python && arg == "-m")) break;
    if (arg == "--") {
      if (!inline_code && k + 1 < args.size()) files.push_back(k + 1);
      break;
    }
    if (valued(arg)) {
      if (language == CodeLanguage::Node && arg != "-I" && arg != "-E" && arg != "-x" && k + 1 < args.size()) {
        files.push_back(k + 1);
      }
      ++k;
      continue;
    }
    if (!arg.starts_with('-')) {
      if (!inline_code) files.push_back(k);
      break;
    }
  }
  return files;
}

// The module Python runs by "-m MODULE" ("-mMODULE"), where it runs one.
std::optional<std::string_view> python_module_at(std::string_view program, WordSpan args) {
  if (interpreter_file_language(program) != CodeLanguage::Python) return std::nullopt;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (arg == "-m") return k + 1 < args.size() ? std::optional(args[k + 1]) : std::nullopt;
    if (arg.starts_with("-m") && arg.size() > 2) return arg.substr(2);
    if (arg == "-W" || arg == "-X") {
      ++k;
      continue;
    }
    if (arg == "-" || arg == "-c" || !arg.starts_with('-')) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> python_module_files(std::string_view module) {
  std::vector<std::string> files;
  if (module.empty() || module.find_first_of("/\\$`") != std::string_view::npos) return files;
  std::string path;
  for (std::string_view rest = module; !rest.empty();) {
    const std::size_t dot = std::min(rest.find('.'), rest.size());
    if (!path.empty()) {
      // Each package on the way runs its own code first.
      files.push_back(path + "/__init__.py");
      path += '/';
    }
    path += rest.substr(0, dot);
    rest.remove_prefix(std::min(dot + 1, rest.size()));
  }
  files.push_back(path + ".py");
  files.push_back(path + "/__init__.py");
  files.push_back(path + "/__main__.py");
  return files;
}

bool runs_installed_module(const ScriptCommand& command, const Place& place) {
  if (!command.program || !place.files) return false;
  const std::size_t at = command.program->index + 1;
  const WordSpan args = WordSpan(command.views).subspan(at);
  const std::optional<std::string_view> module = python_module_at(command.program->name, args);
  if (!module) return false;
  // The module's word as the command writes it: known, and no pattern.
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k].ends_with(*module) && !certain(command.words[at + k])) return false;
  }
  const std::vector<std::string> files = python_module_files(*module);
  return !files.empty() &&
         std::all_of(files.begin(), files.end(), [&](const std::string& file) { return file_missing(place, file); });
}

// Whether the interpreter reads its code from its standard input: no inline
// code and no script file, or "-".
bool code_from_input(std::string_view program, WordSpan args) {
  const CodeLanguage language = interpreter_file_language(program);
  if (language == CodeLanguage::None || language == CodeLanguage::Awk || language == CodeLanguage::Sed ||
      language == CodeLanguage::R) {
    return false;
  }
  if (!inline_code_at(program, args).empty()) return false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (arg == "-") return true;
    if (arg == "-m" || arg == "-r" || arg == "--require" || arg == "-I" || arg == "-M") return false;
    if (arg == "-W" || arg == "-X") {
      ++k;
      continue;
    }
    if (!arg.starts_with('-')) return false;  // a script file
  }
  return true;
}

// A file the command itself writes first ("cat > t.py <<'EOF'" and then
// "python3 t.py", as agents write their scratch scripts) is read as it is now:
// what it will hold is left to the sandbox, as a program's own files are.
std::optional<std::vector<CodeFile>> interpreter_code_files(const ReadScript& script, const ScriptCommand& command,
                                                            std::string_view program, WordSpan args,
                                                            const Place* place) {
  if (place == nullptr) return std::nullopt;
  std::vector<CodeFile> found;
  const std::vector<std::size_t> files = code_files_at(program, args);
  if (!files.empty()) {
    for (std::size_t at : files) {
      const std::string_view word = args[at].starts_with("--file=") ? args[at].substr(7) : args[at];
      if (!certain(command.words[command.program->index + 1 + at])) continue;
      if (auto text = script_file_text(*place, word)) found.push_back({std::string(word), std::move(*text)});
    }
    return found;
  }
  // A module "-m" runs from the folder it starts in: its files there, each
  // package's on the way first ("python3 -m tools.release" runs
  // tools/__init__.py, then tools/release.py); one installed elsewhere is the
  // sandbox's to answer for.
  if (const std::optional<std::string_view> module = python_module_at(program, args)) {
    for (const std::string& file : python_module_files(*module)) {
      if (auto text = script_file_text(*place, file)) found.push_back({file, std::move(*text)});
    }
    return found;
  }
  if (!code_from_input(program, args)) return std::nullopt;
  std::string unknown;
  std::vector<std::string> fed;
  if (standard_input(script, script.command_of(command), unknown, &fed) || fed.empty()) return std::nullopt;
  auto text = fed_files_text(place, fed);
  if (!text) return std::nullopt;
  found.push_back({fed.size() == 1 ? fed.front() : std::string(), std::move(*text)});
  return found;
}

}  // namespace quorb_sdk::floors::detail
