// The command reading's shells and builtins: the scripts a POSIX shell,
// PowerShell or "cmd" is given ("-c", a script file, its input), the startup
// files and the assignments whose values a shell or a program runs, and what
// the builtins that run commands hand on ("trap", "source", "let", a name's
// subscript; eval's reading is command_reading_eval.cpp's).
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors::detail {

ShellCall shell_call(WordSpan args) {
  ShellCall call;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg == "-" || arg == "--") {
      ++i;
      break;
    }
    if (arg.starts_with("--")) {
      i += arg == "--rcfile" || arg == "--init-file" ? 2 : 1;
      continue;
    }
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) break;
    std::size_t values = 0;
    for (char letter : arg.substr(1)) {
      if (letter == 'o' || letter == 'O') ++values;
      if (letter == 'c') call.command = true;
      if (letter == 's') call.reads_input = true;
    }
    i += 1 + values;
  }
  call.operand = std::min(i, args.size());
  return call;
}

std::optional<std::string> wrapped_script_of(WordSpan words) { return wrapped_script_of(words, find_program(words)); }

std::optional<std::string> wrapped_script_of(WordSpan words, const std::optional<ProgramAt>& program) {
  if (!program) return std::nullopt;
  const WordSpan args = words.subspan(program->index + 1);
  if (!args.empty() && args[0] == "quorb-squeeze") {
    if (args.size() < 2) return std::nullopt;
    return std::string(args[1]);
  }
  if (posix_shell(program->row)) {
    const ShellCall call = shell_call(args);
    if (!call.command || call.operand >= args.size()) return std::nullopt;
    return std::string(args[call.operand]);
  }
  if (program->row != nullptr && program->row->shell == Shell::Cmd) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string lowered = platform::text::ascii_lower(args[i]);
      if (lowered == "/c" || lowered == "/k" || lowered == "/r") {
        std::string script = join_words(args, i + 1);
        if (script.empty()) return std::nullopt;
        return script;
      }
    }
    return std::nullopt;
  }
  if (powershell_program(program->row)) {
    PowerShellReading reading = powershell_reading(program->name, args);
    if (reading.kind == PowerShellReading::Kind::Script) return std::move(reading.script);
  }
  return std::nullopt;
}

// A command whose program word is an alias: the alias's value with the rest of
// the command, as bash reads it once aliases are expanded; a value the reader
// cannot know is a text it cannot read.
void alias_script(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const Expanded& word = command.words[command.program->index];
  if (!word.literal || word.raw.find_first_of("'\"\\") != std::string_view::npos) return;
  const auto found = script.aliases.find(word.text);
  if (found == script.aliases.end()) return;
  if (!found->second) {
    Unread unread = Unread::word(word.text);
    unread.text = std::string(script.command_of(command).text);
    handed.unread.push_back(std::move(unread));
    return;
  }
  std::string text = *found->second;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    text += ' ' + script_word(command.words[k]);
  }
  handed.scripts.push_back(std::move(text));
}

namespace {

// Whether a script file is the reader's own input.
bool standard_input_path(std::string_view path) {
  return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// What a shell reads on its input: the text, the files it is fed from, or, when
// the reader cannot follow the source, its text among the unread.
void shell_input(const ReadScript& script, const ScriptCommand& command, Handed& handed,
                 std::optional<Variables> parameters = std::nullopt) {
  std::string unknown;
  std::vector<std::string> files;
  if (auto input = standard_input(script, script.command_of(command), unknown, &files)) {
    if (parameters) handed.parameters[handed.scripts.size()] = std::move(*parameters);
    handed.scripts.push_back(std::move(*input));
  } else if (!files.empty()) {
    for (std::string& file : files) handed.files.push_back(std::move(file));
  } else if (!unknown.empty()) {
    handed.unread.push_back(Unread::source(std::move(unknown)));
  }
}

// The variables whose values a program runs as a command line (a pager, an
// editor, Git's SSH command, the prompt command).
constexpr std::array<std::string_view, 17> command_variables = {
    "GIT_SSH_COMMAND",     "GIT_PAGER",         "PAGER",         "GIT_EDITOR",        "EDITOR",         "VISUAL",
    "GIT_SEQUENCE_EDITOR", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",   "SSH_ASKPASS",       "PROMPT_COMMAND", "LESSOPEN",
    "LESSCLOSE",           "MANPAGER",          "SYSTEMD_PAGER", "GIT_PROXY_COMMAND", "GIT_SSH"};

// The variables that name a script file a shell runs before its own script.
constexpr std::array<std::string_view, 2> startup_file_variables = {"BASH_ENV", "ENV"};

// The prompts, whose values bash expands once more when it shows them ("PS4"
// before each command "set -x" traces): their substitutions run.
constexpr std::array<std::string_view, 4> prompt_variables = {"PS0", "PS1", "PS2", "PS4"};

// A script that expands `text` as a double-quoted word and runs nothing else: the
// substitutions in it are its commands.
std::string expanded_text_script(std::string_view text) {
  std::string script = ": \"";
  for (char c : text) {
    if (c == '"') script += '\\';
    script += c;
  }
  script += '"';
  return script;
}

// Whether a text holds a command substitution.
bool holds_substitution(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos;
}

// Whether a value holds an array subscript with a command substitution in it
// ("a[$(cmd)]"): bash expands that subscript again wherever it evaluates the
// value as a name or an arithmetic expression ("(( x ))", "let", "${s:x}", a
// name reference, "test -v", "printf -v").
bool expanding_subscript(std::string_view value) {
  const std::size_t open = value.find('[');
  return open != std::string_view::npos && holds_substitution(value.substr(open));
}

}  // namespace

// Text that bash expands once more inside the command itself (a subscript, a
// prompt, let's expressions): handed on as the script `expanded_text_script`
// makes of it, which a message shows as the script that holds it.
void expanded_again(std::string_view text, Handed& handed) {
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(expanded_text_script(text));
}

void assignment_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program ? command.program->index : command.words.size();
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  const bool declares = row != nullptr && row->declares;
  for (std::size_t k = 0; k < command.words.size(); ++k) {
    if (k == program_at || (k > program_at && !declares)) continue;
    const std::string_view word = command.views[k];
    if (!assignment_word(word)) continue;
    const std::size_t equals = word.find('=');
    std::string_view name = word.substr(0, equals);
    if (name.ends_with('+')) name.remove_suffix(1);
    std::string_view value = word.substr(equals + 1);
    if (named_in(command_variables, name)) {
      if (value.starts_with('|')) value.remove_prefix(1);
      handed.scripts.emplace_back(value);
    } else if ((named_in(prompt_variables, name) && holds_substitution(value)) || expanding_subscript(value)) {
      expanded_again(value, handed);
    } else if (named_in(startup_file_variables, name) && !value.empty()) {
      if (certain(command.words[k])) {
        handed.files.emplace_back(value);
      } else {
        handed.unread.push_back(Unread::word(command.words[k].shown(), Unread::Why::ScriptName));
      }
    } else if (name.starts_with("GIT_CONFIG")) {
      git_environment_settings(script, command, name, value, command.words[k].literal, handed);
    }
  }
}

// "${NAME@P}" expands NAME's value as a prompt, its command substitutions
// included: each value the script gives NAME, or the reference itself when it
// may hold one the reader cannot know.
void prompt_expansion_scripts(const ReadScript& script, std::string_view text, Handed& handed) {
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
    std::size_t end = at + 2;
    while (end < text.size() && reader_name_char(text[end])) ++end;
    if (end == at + 2 || text.substr(end, 3) != "@P}") continue;
    const std::string_view name = text.substr(at + 2, end - at - 2);
    const auto found = script.variables.find(name);
    if (found == script.variables.end()) continue;  // the environment's own value
    if (found->second.unknown) {
      handed.unread.push_back(Unread::word(std::string(text.substr(at, end + 3 - at))));
      continue;
    }
    for (const std::string& value : found->second.values) {
      if (holds_substitution(value)) expanded_again(value, handed);
    }
  }
}

// A program word the reader cannot resolve may be "eval", a shell or a wrapper:
// its arguments joined, as eval runs them, and each argument that holds a
// command line of its own.
void unresolved_program_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program->index;
  std::vector<std::string_view> args;
  for (std::size_t k = program_at + 1; k < command.words.size(); ++k) {
    // What a script handed on by another command was given, and hands on
    // whole, was judged as that command's own words.
    if (script.origin && !certain(command.words[k]) && forwarded_parameter(command.words[k])) continue;
    args.push_back(command.views[k]);
  }
  if (args.empty()) return;
  handed.scripts.push_back(join_words(args, 0));
  for (std::string_view arg : args) {
    if (arg.find_first_of(" \t\n;|&") != std::string_view::npos) handed.scripts.emplace_back(arg);
  }
}

namespace {

// The startup files of a shell's own options ("--rcfile FILE").
void shell_startup_files(const ScriptCommand& command, WordSpan args, Handed& handed) {
  const std::span<const Expanded> words = std::span<const Expanded>(command.words).subspan(command.program->index + 1);
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k] != "--rcfile" && args[k] != "--init-file") continue;
    if (certain(words[k + 1])) {
      handed.files.emplace_back(args[k + 1]);
    } else {
      handed.unread.push_back(Unread::word(words[k + 1].shown(), Unread::Why::ScriptName));
    }
  }
}

// The startup file a shell reads from the script's own BASH_ENV.
void shell_environment_file(const ReadScript& script, Handed& handed) {
  for (std::string_view name : startup_file_variables) {
    const auto found = script.variables.find(name);
    if (found == script.variables.end()) continue;
    if (auto value = found->second.single()) {
      if (!value->empty()) handed.files.push_back(std::move(*value));
    } else {
      handed.unread.push_back(Unread::word("$" + std::string(name), Unread::Why::ScriptName));
    }
  }
}

// The "-c" script of su, runuser and script (and su's "--session-command"),
// which runs in a shell; `valued` are the short options that take a value.
void command_option_scripts(std::string_view valued, WordSpan args, Handed& handed) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if ((arg == "--command" || arg == "--session-command") && k + 1 < args.size()) {
      handed.scripts.emplace_back(args[k + 1]);
    }
    for (std::string_view option : {"--command=", "--session-command="}) {
      if (arg.starts_with(option)) handed.scripts.emplace_back(arg.substr(option.size()));
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (std::size_t letter = 1; letter < arg.size(); ++letter) {
      if (arg[letter] == 'c') {
        if (letter + 1 < arg.size()) {
          handed.scripts.emplace_back(arg.substr(letter + 1));
        } else if (k + 1 < args.size()) {
          handed.scripts.emplace_back(args[k + 1]);
        }
        break;
      }
      if (valued.find(arg[letter]) != std::string_view::npos) break;
    }
  }
}

// The shell command tmux runs: its "-c" command, and the command a new session,
// window or pane starts, run-shell runs or send-keys types, past the
// subcommand's options (a command of several words is joined, as tmux joins it).
void tmux_command_scripts(WordSpan args, Handed& handed) {
  struct Subcommand {
    std::string_view name, valued;
  };
  constexpr std::array<Subcommand, 14> subcommands = {{{"new-session", "cefFnstxy"},
                                                       {"new", "cefFnstxy"},
                                                       {"new-window", "ceFnt"},
                                                       {"neww", "ceFnt"},
                                                       {"split-window", "celtFp"},
                                                       {"splitw", "celtFp"},
                                                       {"respawn-pane", "cet"},
                                                       {"respawnp", "cet"},
                                                       {"respawn-window", "cet"},
                                                       {"respawnw", "cet"},
                                                       {"run-shell", "cdt"},
                                                       {"run", "cdt"},
                                                       {"send-keys", "cNt"},
                                                       {"send", "cNt"}}};
  std::size_t k = 0;
  // tmux's own options: "-c COMMAND" runs the command as a shell does.
  for (; k < args.size() && args[k].starts_with('-') && args[k].size() > 1; ++k) {
    const std::string_view option = args[k];
    if (option == "--") {
      ++k;
      break;
    }
    const std::size_t at = option.find_first_of("cfLST", 1);
    if (at == std::string_view::npos) continue;
    std::string_view value;
    if (at + 1 < option.size()) {
      value = option.substr(at + 1);
    } else if (k + 1 < args.size()) {
      value = args[++k];
    }
    if (option[at] == 'c') handed.scripts.emplace_back(value);
  }
  if (k >= args.size()) return;
  const auto sub = std::find_if(subcommands.begin(), subcommands.end(),
                                [&](const Subcommand& one) { return one.name == args[k]; });
  if (sub == subcommands.end()) return;
  for (++k; k < args.size() && args[k].starts_with('-') && args[k].size() > 1; ++k) {
    if (args[k] == "--") {
      ++k;
      break;
    }
    const std::string_view letters = args[k].substr(1);
    const std::size_t valued = letters.find_first_of(sub->valued);
    if (valued != std::string_view::npos && valued + 1 == letters.size()) ++k;  // the value is the next word
  }
  if (k < args.size()) handed.scripts.push_back(join_words(args, k));
}

// How a program makes a virtual environment: its row's way, or its
// language's ("pythonw -m venv").
Venv venv_of(std::string_view name) {
  if (const ProgramRow* row = program_row(name); row != nullptr && row->venv != Venv::None) return row->venv;
  const ProgramRow* code = code_row(name);
  return code != nullptr ? code->venv : Venv::None;
}

// The command of the script before `command` that makes the virtual
// environment whose activate script `path` is ("python3 -m venv DIR",
// "virtualenv DIR", "uv venv DIR"): the script is that command's own template,
// whatever the folder held.
std::optional<std::size_t> venv_maker(const ReadScript& script, const ScriptCommand& command, std::string_view path) {
  const std::string_view wanted = plain_place(path);
  for (const ScriptCommand& earlier : script.commands) {
    if (earlier.command >= command.command) break;
    if (!earlier.program) continue;
    const std::string& name = earlier.program->name;
    const WordSpan args = WordSpan(earlier.views).subspan(earlier.program->index + 1);
    std::size_t k = 0;
    std::string_view made = ".venv";  // uv's default
    const Venv venv = venv_of(name);
    if (venv == Venv::Module && args.size() >= 2 && args[0] == "-m" && args[1] == "venv") {
      k = 2;
    } else if (venv == Venv::Program) {
      k = 0;
    } else if (venv == Venv::Subcommand && !args.empty() && args[0] == "venv") {
      k = 1;
    } else {
      continue;
    }
    for (; k < args.size(); ++k) {
      if (!args[k].starts_with('-')) {
        made = args[k];
        break;
      }
    }
    if (wanted == std::string(plain_place(made)) + "/bin/activate") return earlier.command;
  }
  return std::nullopt;
}

// The start-up scripts toolchains install in the home folder for a shell to
// source, which set its PATH and define the toolchain's functions.
constexpr std::array<std::string_view, 10> toolchain_startup_scripts = {
    ".nvm/nvm.sh",      ".nvm/bash_completion", ".cargo/env", ".local/bin/env", ".sdkman/bin/sdkman-init.sh",
    ".rvm/scripts/rvm", ".asdf/asdf.sh",        ".ghcup/env", ".deno/env",      ".opam/opam-init/init.sh"};

// Whether a script a shell sources is a toolchain's own start-up script in the
// home folder: one of those above, or the activate script of a virtual
// environment there (a folder whose "pyvenv.cfg" says so: venv's, virtualenv's,
// poetry's).
bool toolchain_startup(const Place& place, std::string_view written) {
  std::optional<std::string> inside;
  if (written.starts_with("~/")) {
    inside = std::string(plain_place(written.substr(2)));
  } else if (const auto home = user_home::home_dir(); home && written.starts_with('/')) {
    const std::filesystem::path relative = std::filesystem::path(std::string(written)).lexically_relative(*home);
    if (!relative.empty() && *relative.begin() != "..") inside = relative.lexically_normal().generic_string();
  }
  if (!inside || inside->find("/../") != std::string::npos || inside->starts_with("../")) return false;
  if (named_in(toolchain_startup_scripts, *inside)) return true;
  if (!inside->ends_with("/bin/activate")) return false;
  const auto path = place_path(place, written);
  if (!path) return false;
  std::error_code error;
  const std::filesystem::path config = path->parent_path().parent_path() / "pyvenv.cfg";
  return std::filesystem::is_regular_file(config, error);
}

}  // namespace

// A script file a shell runs: its $0 is `zero` when the shell runs it as its
// own script (else the caller's), its positional parameters the arguments
// given, and BASH_SOURCE its path.
void run_script_file(std::string_view path, const Expanded* zero, std::span<const Expanded> args, Handed& handed) {
  Variables parameters = zero != nullptr || !args.empty() ? shell_parameters(zero, args) : Variables{};
  add_value(parameters, "BASH_SOURCE", std::string(path));
  handed.file_parameters[handed.files.size()] = std::move(parameters);
  handed.files.emplace_back(path);
}

// What a POSIX shell runs beyond a "-c" script handed on first (`wrapped`): its
// startup files, and without "-c" its script file or its input.
void shell_scripts(const Handing& at, Handed& handed) {
  const ReadScript& script = at.script;
  const ScriptCommand& command = at.command;
  const bool wrapped = at.wrapped;
  const std::size_t program_at = command.program->index;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  const ShellCall call = shell_call(args);
  const std::span<const Expanded> words = std::span<const Expanded>(command.words).subspan(program_at + 1);
  shell_startup_files(command, args, handed);
  shell_environment_file(script, handed);
  if (wrapped) {
    // The "-c" script runs with its $0 and its arguments.
    if (call.command) {
      // The script's own references in the "-c" text are no parameters of the
      // new shell: one to a word of the caller's is that word.
      if (call.operand < words.size() && !handed.scripts.empty() && given_word(script, command, words[call.operand])) {
        handed.scripts[0] = with_given_words(script, command, words[call.operand]);
      }
      const Expanded* zero = call.operand + 1 < words.size() ? &words[call.operand + 1] : nullptr;
      handed.parameters[0] = shell_parameters(zero, words.subspan(std::min(call.operand + 2, words.size())));
    }
    return;
  }
  if (call.command) return;  // "bash -c" without its script
  // A shell without "-c" reads its script from a file operand, or from its
  // input when it has none or is given "-s" (the operands are then its
  // arguments).
  const std::size_t k = call.operand;
  const bool reads_input = call.reads_input || k >= args.size() || standard_input_path(args[k]);
  if (reads_input) {
    shell_input(script, command, handed,
                shell_parameters(nullptr, words.subspan(call.reads_input ? k : std::min(k + 1, words.size()))));
  } else if (!certain(words[k])) {
    handed.unread.push_back(Unread::word(words[k].shown(), Unread::Why::ScriptName));
  } else {
    run_script_file(args[k], &words[k], words.subspan(k + 1), handed);
  }
}

// How a program named by its path runs, when it is a script the reader reads:
// in a POSIX shell when its first line names one after "#!" (directly or
// through "env"), or it has no "#!" line and is text, which bash runs itself; in
// PowerShell when its "#!" line names PowerShell, or PowerShell runs it by a
// name that ends in ".ps1". A missing file, a binary, another interpreter's
// script and the system's own programs are none.
ScriptLanguage script_program_language(const Place& place, std::string_view written, bool from_powershell) {
  constexpr std::array<std::string_view, 7> system_folders = {"/usr/", "/bin/", "/sbin/", "/lib/",
                                                              "/opt/", "/nix/", "/snap/"};
  const auto path = place_path(place, written);
  if (!path) return ScriptLanguage::None;
  const auto real = platform::files::real_path(*path);
  if (!real) return ScriptLanguage::None;
  const std::string& native = real->native();
  if (std::any_of(system_folders.begin(), system_folders.end(),
                  [&](std::string_view folder) { return native.starts_with(folder); })) {
    return ScriptLanguage::None;
  }
  if (from_powershell && platform::text::ascii_lower(file_base_name(written)).ends_with(".ps1")) {
    return ScriptLanguage::PowerShell;
  }
  const auto head = platform::files::read_head(*real, 256, platform::files::Links::follow);
  if (!head || head->bytes.empty()) return ScriptLanguage::None;
  const std::string_view bytes = head->bytes;
  if (!bytes.starts_with("#!")) {
    const bool text = bytes.find('\0') == std::string_view::npos && !bytes.starts_with("\x7f"
                                                                                       "ELF");
    return text ? ScriptLanguage::Posix : ScriptLanguage::None;
  }
  const std::string_view line = bytes.substr(2, bytes.find('\n') - 2);
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  std::size_t k = 0;
  if (const ProgramRow* row = k < words.size() ? program_row(program_name(words[k])) : nullptr;
      row != nullptr && row->finds_program) {
    ++k;
    while (k < words.size() && words[k].starts_with('-')) ++k;  // "-S", "-i"
  }
  if (k >= words.size()) return ScriptLanguage::None;
  const ProgramRow* interpreter = program_row(program_name(words[k]));
  if (posix_shell(interpreter)) return ScriptLanguage::Posix;
  return powershell_program(interpreter) ? ScriptLanguage::PowerShell : ScriptLanguage::None;
}

namespace {

// The variable names a builtin takes as its arguments, where bash evaluates the
// subscript of an array element's name: "test -v NAME", "printf -v NAME",
// "wait -p NAME", the names "read", "unset" and the declaring builtins take.
std::vector<std::string_view> name_arguments(const ProgramRow* row, WordSpan args) {
  std::vector<std::string_view> names;
  const NameArguments kind = row != nullptr ? row->names : NameArguments::None;
  const bool each = kind == NameArguments::Each || kind == NameArguments::Read;
  const std::string_view flag = kind == NameArguments::V || kind == NameArguments::Printf ? "-v"
                                : kind == NameArguments::P                                ? "-p"
                                                                                          : "";
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (!flag.empty()) {
      if (arg == flag && k + 1 < args.size()) names.push_back(args[++k]);
      if (kind == NameArguments::Printf && arg.size() > 2 && arg.starts_with(flag)) names.push_back(arg.substr(2));
      continue;
    }
    if (!each) break;
    if (arg.starts_with('-') || arg.starts_with('+')) {
      // read's options that take a value
      if (kind == NameArguments::Read && arg.size() == 2 && read_value_letters.find(arg[1]) != arg.npos) ++k;
      continue;
    }
    names.push_back(arg.substr(0, arg.find('=')));
  }
  return names;
}

}  // namespace

// A name that is an array element ("a[SUBSCRIPT]") whose subscript holds a
// substitution runs it: bash expands the subscript once more.
void subscript_scripts(const ScriptCommand& command, Handed& handed) {
  const std::size_t program_at = command.program->index;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  for (std::string_view name : name_arguments(command.program->row, args)) {
    if (expanding_subscript(name)) expanded_again(name, handed);
  }
}


// "let EXPRESSION...": each argument is an arithmetic expression, whose array
// subscripts are expanded once more.
void let_scripts(const Handing& at, Handed& handed) {
  for (std::string_view arg : at.args) {
    if (holds_substitution(arg)) expanded_again(arg, handed);
  }
}

// "mapfile -C CALLBACK": the callback runs for every line read.
void callback_scripts(const Handing& at, Handed& handed) {
  const WordSpan args = at.args;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "-C" && k + 1 < args.size()) handed.scripts.emplace_back(args[k + 1]);
    if (args[k].starts_with("-C") && args[k].size() > 2) handed.scripts.emplace_back(args[k].substr(2));
  }
}

// "trap COMMAND SIGNAL...": the command runs when a signal comes.
void trap_scripts(const Handing& at, Handed& handed) {
  const WordSpan args = at.args;
  const std::size_t first = !args.empty() && args[0] == "--" ? 1 : 0;
  if (args.size() >= first + 2 && !args[first].starts_with('-')) handed.scripts.emplace_back(args[first]);
}

void su_scripts(const Handing& at, Handed& handed) { command_option_scripts("sgGw", at.args, handed); }

// script's "-c" command; its own options that take a value.
void script_scripts(const Handing& at, Handed& handed) { command_option_scripts("EIOBTm", at.args, handed); }

// "sg GROUP [-c] COMMAND": the command runs in a shell.
void sg_scripts(const Handing& at, Handed& handed) {
  std::size_t from = 1;
  if (from < at.args.size() && at.args[from] == "-c") ++from;
  if (from < at.args.size()) handed.scripts.push_back(join_words(at.args, from));
}

void tmux_scripts(const Handing& at, Handed& handed) { tmux_command_scripts(at.args, handed); }

// "alias NAME=VALUE": a value the reader cannot know is a text it cannot read.
void alias_word_scripts(const Handing& at, Handed& handed) {
  const ScriptCommand& command = at.command;
  for (std::size_t k = at.program + 1; k < command.words.size(); ++k) {
    if (!command.words[k].literal) handed.unread.push_back(Unread::word(command.words[k].shown()));
  }
}

// The commands at reads, from its input or from "-f FILE".
void at_scripts(const Handing& at, Handed& handed) {
  for (std::size_t k = 0; k + 1 < at.args.size(); ++k) {
    if (at.args[k] == "-f") {
      handed.files.emplace_back(at.args[k + 1]);
      return;
    }
  }
  shell_input(at.script, at.command, handed);
}

// The script file PowerShell runs, when its name is known.
void powershell_file_scripts(const Handing& at, Handed& handed) {
  const std::optional<std::size_t> file = powershell_file_at(at.command.program->name, at.args);
  if (file && certain(at.command.words[at.program + 1 + *file])) {
    handed.powershell_files.push_back(handed.files.size());
    // PowerShell takes either slash between folders ("-File .\build.ps1").
    std::string path(at.args[*file]);
    std::replace(path.begin(), path.end(), '\\', '/');
    handed.files.push_back(std::move(path));
  }
}

// "source FILE" and ". FILE": the script file runs in the shell itself, with the
// arguments given ("$HOME/x" is "~/x"); in PowerShell, ". FILE" dot-sources a
// PowerShell script. A virtual environment's activate script the command makes
// first is its own template, one a project runner names is the runner's
// ("$(poetry env info --path)/bin/activate"), and a toolchain's start-up script
// in the home folder is the toolchain's: each is known without being read.
void source_scripts(const Handing& at, Handed& handed) {
  const WordSpan args = at.args;
  const ScriptCommand& command = at.command;
  if (args.empty()) return;
  const Expanded& word = command.words[at.program + 1];
  const std::optional<std::string> file = certain(word) ? std::optional<std::string>(word.text) : home_written(word);
  if (standard_input_path(args[0])) {
    shell_input(at.script, command, handed);
  } else if (const auto inside = runner_venv_path(word);
             !file && inside && (*inside == "/bin/activate" || *inside == "/Scripts/activate")) {
    handed.known_files.push_back({word.shown(), std::nullopt});
  } else if (!file) {
    handed.unread.push_back(
        Unread::word(given_word(at.script, command, word).value_or(word.shown()), Unread::Why::ScriptName));
  } else if (const std::optional<std::size_t> maker = venv_maker(at.script, command, *file)) {
    handed.known_files.push_back({*file, maker});
  } else if (handed.place != nullptr && toolchain_startup(*handed.place, *file)) {
    handed.known_files.push_back({*file, std::nullopt});
  } else {
    const std::span<const Expanded> words = std::span<const Expanded>(command.words).subspan(at.program + 2);
    if (at.script.powershell) handed.powershell_run.push_back(handed.files.size());
    run_script_file(*file, nullptr, words, handed);
  }
}

}  // namespace quorb_sdk::floors::detail
