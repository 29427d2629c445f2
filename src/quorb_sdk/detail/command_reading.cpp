// The command reading of `quorb_sdk::floors`, shared by every built-in guard:
// each script of a command read once, breadth first, with what each command
// hands on (its row's handler of the program table, quorb_sdk/detail/programs.h),
// within the reader's bounds; and the public forms of the reader. The parts
// that read the scripts programs run are command_reading_*.cpp.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/secret_paths.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors {

std::optional<std::string> command_text(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find("command");
  if (found == input.end()) found = input.find("cmd");
  if (found == input.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (!found->is_array()) return std::nullopt;
  std::vector<std::string> words;
  words.reserve(found->size());
  for (const auto& element : *found) {
    if (element.is_string()) words.push_back(element.get<std::string>());
  }
  if (words.size() == found->size()) return argv_text(words);
  return quoted_words(words);
}

std::string argv_text(std::span<const std::string> words) {
  // The shell's own options that leave its reading of the script as it is: a
  // login shell, "-e", "-u", "-v". Any other option (patterns, aliases, tracing,
  // POSIX mode) or a word past the script ($0, $1, ...) keeps the vector whole,
  // for the reader to take apart as it takes apart the same command written out.
  const detail::ProgramRow* row = words.size() >= 3 ? detail::program_row(program_name(words.front())) : nullptr;
  const bool shell = row != nullptr && row->shell == detail::Shell::Posix;
  bool script_option = false;
  bool plain = shell;
  for (std::size_t k = 1; plain && k + 1 < words.size(); ++k) {
    const std::string_view option = words[k];
    plain = option == "--login" || option == "--noprofile" || option == "--norc" ||
            (option.size() >= 2 && option[0] == '-' && option.find_first_not_of("lceuv", 1) == std::string_view::npos);
    script_option = script_option || (plain && !option.starts_with("--") && option.find('c') != std::string_view::npos);
  }
  if (plain && script_option) return words.back();
  return quoted_words(words);
}

std::string quote_word(std::string_view word) { return platform::text::shell_word(word); }

std::string quoted_words(std::span<const std::string> words) {
  std::string text;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) text += ' ';
    text += quote_word(words[k]);
  }
  return text;
}

namespace detail {

std::string_view plain_place(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view file_base_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string_view> word_views(const std::vector<std::string>& words) {
  return std::vector<std::string_view>(words.begin(), words.end());
}

std::optional<std::filesystem::path> place_path(const Place& place, std::string_view written) {
  if (!place.files) return std::nullopt;
  if (written.starts_with("~/")) {
    auto home = user_home::home_dir();
    if (!home) return std::nullopt;
    return *home / std::string(written.substr(2));
  }
  if (written.starts_with('/')) return std::filesystem::path(std::string(written));
  if (!place.folder) return std::nullopt;
  return *place.folder / std::string(written);
}

std::optional<std::filesystem::path> placed_file(const Place& place, std::string_view written) {
  if (written.empty() || written.find_first_of("$`") != std::string_view::npos) return std::nullopt;
  return place_path(place, written);
}

// The spellings of the home folder a word may hold where the reader cannot
// expand them: the variable, and its value or "~" echoed ("$(echo ~)").
constexpr std::array<std::string_view, 8> home_spellings = {
    "$HOME", "${HOME}", "$(echo ~)", "$(echo $HOME)", "$(echo ${HOME})", "`echo ~`", "`echo $HOME`", "$(printf ~)"};

// A word whose only expansions are spellings of the home folder, each followed
// by "/" or the word's end, as a path under "~" ("$HOME/.ssh" is "~/.ssh");
// none for any other word the reader cannot read.
std::optional<std::string> home_written(const Expanded& word) {
  if (word.pattern || word.mask.size() != word.text.size()) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < word.text.size();) {
    if (word.mask[k] != 'x') {
      out += word.text[k++];
      continue;
    }
    std::size_t end = k;
    while (end < word.text.size() && word.mask[end] == 'x') ++end;
    const std::string_view run = std::string_view(word.text).substr(k, end - k);
    if (!named_in(home_spellings, run) || (end < word.text.size() && word.text[end] != '/')) return std::nullopt;
    out += '~';
    k = end;
  }
  return out;
}

std::optional<std::string> written_path(const Expanded& word) {
  if (certain(word)) return word.text;
  if (auto home = home_written(word)) return home;
  if (word.pattern || word.mask.size() != word.text.size()) return std::nullopt;
  const std::size_t first = word.mask.find('x');
  const std::size_t last = word.mask.rfind('x');
  if (first == std::string::npos) return std::nullopt;
  const std::string_view tail = std::string_view(word.text).substr(last + 1);
  if (!tail.starts_with('/') || !ssh_login_file(tail)) return std::nullopt;
  const std::size_t assigned = word.text.rfind('=', first);
  const std::size_t folder = assigned == std::string::npos ? 0 : assigned + 1;
  return word.text.substr(0, folder) + "~" + std::string(tail);
}

std::optional<std::string_view> runner_venv_path(const Expanded& word) {
  const std::string_view text = word.text;
  const bool backquoted = text.starts_with('`');
  if (!backquoted && !text.starts_with("$(")) return std::nullopt;
  const std::size_t close = backquoted ? text.find('`', 1) : text.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(close + 1);
  if (!rest.starts_with('/') || rest.find("..") != std::string_view::npos || unresolved_text(rest)) return std::nullopt;
  const std::size_t from = backquoted ? 1 : 2;
  const auto commands = simple_commands(text.substr(from, close - from));
  if (commands.size() != 1 || commands[0].empty()) return std::nullopt;
  const ProgramRow* row = program_row(program_name(commands[0][0]));
  if (row == nullptr) return std::nullopt;
  const std::vector<std::string_view> after(commands[0].begin() + 1, commands[0].end());
  if (!named_in(row->venv_folder, join_words(after, 0))) return std::nullopt;
  return rest;
}

namespace {

// A folder written from "$HOME" or "${HOME}" and text the reader knows, as a
// wrapper's option gives it ("env -C \"$HOME/.ssh\""): the same folder under "~".
std::optional<std::string> home_folder_text(std::string_view folder) {
  for (std::string_view reference : {"$HOME", "${HOME}"}) {
    if (!folder.starts_with(reference)) continue;
    const std::string_view rest = folder.substr(reference.size());
    if ((rest.empty() || rest.starts_with('/')) && !unresolved_text(rest)) return "~" + std::string(rest);
  }
  return std::nullopt;
}

// The folder a word names when it begins with "$HOME" and the reader knows the
// rest ("$HOME/.ssh"): the same folder under "~".
std::optional<std::string> home_folder_word(const Expanded& word) {
  if (!word.text.starts_with('$')) return std::nullopt;
  auto written = home_written(word);
  if (!written || !written->starts_with('~')) return std::nullopt;
  return written;
}

// Adds the folder a command moves to, as written and, within a bound, from each
// folder it may already be in.
void add_moved_folder(const std::string& target, std::vector<std::string>& folders) {
  constexpr std::size_t folder_limit = 16;
  std::vector<std::string> moved = {target};
  if (!target.starts_with('/') && !target.starts_with('~')) {
    for (const std::string& folder : folders) moved.push_back(folder + "/" + target);
  }
  for (std::size_t k = 0; k < moved.size(); ++k) {
    if ((k == 0 || folders.size() < folder_limit) &&
        std::find(folders.begin(), folders.end(), moved[k]) == folders.end()) {
      folders.push_back(std::move(moved[k]));
    }
  }
}

}  // namespace

void follow_folder_change(const ScriptCommand& command, std::vector<std::string>& folders) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr || row->builtin != Builtin::ChangesFolder) return;
  std::optional<std::string> target = "~";
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    const Expanded& word = command.words[k];
    if (word.text == "--") continue;
    if (word.text.starts_with('-') && word.text.size() > 1) continue;
    target = certain(word) && word.text != "-" ? std::optional(word.text) : home_folder_word(word);
    break;
  }
  if (target) add_moved_folder(*target, folders);
}

void follow_wrapper_folders(const ScriptCommand& command, std::vector<std::string>& folders) {
  if (!command.program) return;
  for (std::string_view folder : command.program->folders) {
    if (!unresolved_text(folder)) {
      add_moved_folder(std::string(folder), folders);
    } else if (auto home = home_folder_text(folder)) {
      add_moved_folder(*home, folders);
    }
  }
}

std::string join_words(std::span<const std::string_view> words, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return joined;
}

std::string files_ask(std::span<const std::string> files, std::string_view asked) {
  std::string out;
  for (std::size_t k = 0; k < files.size(); ++k) {
    out += (k == 0 ? "" : k + 1 == files.size() ? " and " : ", ") + files[k];
  }
  return out + (files.size() > 1 ? " ask for " : " asks for ") + std::string(asked);
}

// A word of a script made from words already read: quoted when its value is
// known, as written otherwise (so that it stays unknown).
std::string script_word(const Expanded& word) { return word.literal ? quote_word(word.text) : word.shown(); }

std::string written_word(const ReadScript& script, std::string shown) {
  if (!script.powershell || script.shown.empty() || !shown.starts_with("$(")) return shown;
  const std::string_view written = script.shown;
  if (written.find(shown) == std::string_view::npos &&
      written.find(std::string_view(shown).substr(1)) != std::string_view::npos) {
    shown.erase(0, 1);
  }
  return shown;
}

const ScriptCommand* script_command_at(const ReadScript& script, std::size_t index) {
  auto found = std::lower_bound(script.commands.begin(), script.commands.end(), index,
                                [](const ScriptCommand& command, std::size_t at) { return command.command < at; });
  return found != script.commands.end() && found->command == index ? &*found : nullptr;
}

ReadScript read_script(std::string_view text, const Variables& inherited, const Aliases& aliases, bool powershell,
                       const PathFunctions& functions) {
  // PowerShell's own forms the shell's grammar would misread are made into the
  // statements they stand for; a message still shows the text as written.
  const std::optional<std::string> statements = powershell ? powershell_statements(text) : std::nullopt;
  ReadScript script{
      Reading(statements ? std::string_view(*statements) : text), {}, {}, aliases, {}, std::nullopt, {}, {}, {}};
  if (statements) script.shown = std::string(text);
  script.powershell = powershell;
  script.path_functions = path_functions_of(script.reading, functions);
  script.variables = script_variables(script.reading, inherited, powershell, &script.parameters,
                                      &script.path_functions);
  const auto& commands = script.reading.commands();
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (commands[c].kind != Command::Kind::Simple) continue;
    ScriptCommand command;
    command.command = c;
    command.function = enclosing_function(script.reading, commands[c]);
    command.words = expand_words(
        commands[c].words, variable_lookups(script.variables, script.parameters_of(command), &script.path_functions));
    command.views.reserve(command.words.size());
    for (const Expanded& word : command.words) command.views.push_back(word.text);
    const std::optional<std::size_t> start = powershell ? powershell_program_at(script.text(), commands[c])
                                                        : std::optional<std::size_t>(0);
    // Expansion drops or splits no word of a statement that begins with an
    // expression; where it did, the statement is read as a command.
    if (start && *start > 0 && command.words.size() == commands[c].words.size()) {
      command.program = find_program(WordSpan(command.views).subspan(*start), &command.option_scripts);
      if (command.program) command.program->index += *start;
    } else if (start || command.words.size() != commands[c].words.size()) {
      command.program = find_program(command.views, &command.option_scripts);
    }
    // PowerShell names some programs otherwise than the POSIX shells ("type").
    if (powershell && command.program) command.program->row = powershell_row(command.program->name);
    command.varies = !powershell && !variant_words(script, command).empty();
    add_aliases(command, script.aliases);
    script.commands.push_back(std::move(command));
  }
  return script;
}

namespace {

// Whether a program word is a name PowerShell takes as it is written, where a
// POSIX shell would take it for a pattern: PowerShell matches no file names for
// a command's name ("?" is Where-Object).
bool powershell_pattern_name(const ReadScript& script, const Expanded& word) {
  return script.powershell && word.literal && word.text.find_first_of("/\\") == std::string::npos;
}

// The scripts one simple command hands to a shell, beyond its own words: its
// wrapped script, its wrappers' and assignments' scripts, those its program word
// may stand for, the script file it runs by its path, and what its program runs
// (its row's handler, quorb_sdk/detail/programs.h).
void handed_scripts(const ReadScript& script, const ScriptCommand& command, Handed& handed) {
  const WordSpan views(command.views);
  const std::optional<std::string> wrapped = wrapped_script_of(views, command.program);
  if (wrapped) {
    if (command.program && powershell_program(command.program->row) &&
        (command.program->index + 1 >= views.size() || views[command.program->index + 1] != "quorb-squeeze")) {
      handed.powershell.push_back(handed.scripts.size());
    }
    handed.scripts.push_back(*wrapped);
  }
  for (std::string_view option_script : command.option_scripts) handed.scripts.emplace_back(option_script);
  assignment_scripts(script, command, handed);
  prompt_expansion_scripts(script, script.command_of(command).text, handed);
  // Wrappers before the program that hand it on.
  const std::size_t program_at = command.program ? command.program->index : views.size();
  for (std::size_t k = 0; k < program_at && command.program; ++k) {
    const ProgramRow* wrapper = program_row(program_name(views[k]));
    if (wrapper != nullptr && wrapper->hands_on != nullptr) wrapper->hands_on(script, command, k, handed);
  }
  if (!command.program) return;
  if (command.varies) {
    // Each variant runs as the command does, and is read as it is: a message
    // shows the script that holds it.
    const std::size_t first = handed.scripts.size();
    command_variants(script, command, handed.scripts);
    for (std::size_t k = first; k < handed.scripts.size(); ++k) handed.inside.push_back(k);
  } else if (!program_named(command.words[program_at]) && !names_looked_up_program(command.words[program_at]) &&
             !powershell_pattern_name(script, command.words[program_at])) {
    variable_variants(script, command, handed.scripts);
    unresolved_program_scripts(script, command, handed);
  }
  alias_script(script, command, handed);
  subscript_scripts(command, handed);
  interpreter_code_scripts(script, command, handed);
  tar_option_scripts(command, handed);
  // A shell script run by its path ("./s.sh") is read as "bash s.sh" reads it,
  // from each folder the command may run in; a PowerShell script as PowerShell
  // reads it.
  if (const Expanded& word = command.words[program_at];
      handed.place != nullptr && certain(word) && word.text.find('/') != std::string::npos) {
    bool found = false;
    const std::vector<std::string> paths = folder_paths(word.text, handed.folders);
    const std::size_t first = handed.files.size();
    for (const std::string& path : paths) {
      if (file_missing(*handed.place, path)) continue;
      found = true;
      if (secret_path(path)) continue;
      const ScriptLanguage language = script_program_language(*handed.place, path, script.powershell);
      if (language == ScriptLanguage::None) continue;
      if (language == ScriptLanguage::PowerShell) handed.powershell_run.push_back(handed.files.size());
      run_script_file(path, &word, std::span<const Expanded>(command.words).subspan(program_at + 1), handed);
    }
    if (!found) handed.unmade = paths.back();
    if (handed.files.size() > first + 1) handed.same_word.emplace_back(first, handed.files.size());
  }
  // What the program itself runs: its row's handler.
  if (const ProgramRow* row = command.program->row; row != nullptr && row->scripts != nullptr) {
    row->scripts(Handing{script, command, program_at, views.subspan(program_at + 1), wrapped.has_value()}, handed);
  }
}

// The bounds all scripts of a command are read within, however their variables
// grow: the bytes of scripts, and of script files apart.
struct ReadingBounds {
  std::size_t budget;
  std::size_t spent;
  std::size_t file_spent = 0;
  static constexpr std::size_t file_budget = 4 * script_file_limit;
};

// The variables the command's own assignments and its wrappers' ("VAR=x
// ./run.sh", "env VAR=x ./run.sh") give the environment of what it runs: the
// values they give, in place of what the script knows of them elsewhere.
void note_command_environment(const ScriptCommand& command, Variables& variables) {
  if (!command.program) return;
  for (std::size_t k = 0; k < command.program->index; ++k) {
    const Expanded& word = command.words[k];
    if (!assignment_word(word.text) || word.text.find("+=") < word.text.find('=')) continue;
    const std::size_t equals = word.text.find('=');
    const std::string name = word.text.substr(0, equals);
    variables.erase(name);
    add_value(variables, name, certain(word) ? std::optional(word.text.substr(equals + 1)) : std::nullopt);
  }
}

// The files one command's program reads or runs that the reader did not read
// as scripts of their own: those it read as they are now to make the scripts
// it runs (make's makefiles, read before those run), a program it runs by its
// path that does not exist yet, the files it knows without reading them, and
// the files of requests a program reads.
void note_handed_files(ReadScripts& read, std::size_t taken, const ScriptCommand& command, Handed& handed,
                       std::vector<RunFile>& runs, std::vector<RunFile>& unmade, bool own_settings) {
  for (std::string& file : handed.read_files) {
    read.read_first.emplace_back(CommandAt{taken, command.command}, file);
    runs.push_back({taken, command.command, RunFile::unread_content, std::move(file)});
    runs.back().read_first = true;
  }
  for (Handed::WrittenFile& written : handed.written_files) {
    read.read_first.emplace_back(CommandAt{taken, command.command}, written.path);
    runs.push_back({taken, command.command, RunFile::unread_content, std::move(written.path)});
    runs.back().read_first = true;
    runs.back().written_by = std::move(written.here_document);
  }
  if (handed.unmade && !own_settings) {
    unmade.push_back({taken, command.command, 0, std::move(*handed.unmade)});
    unmade.back().shown = std::string(read.scripts[taken].command_of(command).text);
  }
  for (Handed::KnownFile& known : handed.known_files) {
    runs.push_back({taken, command.command, RunFile::unread_content, std::move(known.path), {}, known.maker});
  }
  for (Handed::RequestFile& requests : handed.request_files) {
    runs.push_back({taken, command.command, RunFile::unread_content, std::move(requests.path),
                    std::string(read.scripts[taken].command_of(command).text), requests.maker,
                    std::move(requests.taken)});
  }
}

// Reads the script files one command of script `taken` runs, as scripts of their
// own (those PowerShell runs as PowerShell), each noted in `runs`; a file that
// cannot be read is left unread.
// Whether a script file a command runs is a shell's startup file of the home
// folder (`home_startup_file`).
bool home_startup_of(const Place& place, std::string_view file) {
  if (!home_startup_name(file_base_name(file))) return false;
  const std::optional<std::filesystem::path> path = place_path(place, file);
  if (!path) return false;
  const auto real = platform::files::real_path(*path);
  return real && home_startup_file(*real);
}

void read_script_files(ReadScripts& read, std::size_t taken, const ScriptCommand& command, const Handed& handed,
                       ReadingBounds& bounds, std::vector<RunFile>& runs) {
  const std::vector<std::pair<std::string, std::size_t>> placed = placed_files(handed, read.place);
  // The files of one handed file, or of the word a program is run by, are one
  // choice: the command runs one of them.
  std::vector<std::size_t> group_of(handed.files.size(), 0);
  for (std::size_t f = 0; f < handed.files.size(); ++f) {
    group_of[f] = f;
    for (const auto& [from, to] : handed.same_word) {
      if (f >= from && f < to) group_of[f] = from;
    }
  }
  std::map<std::size_t, std::size_t> group_number;
  for (const auto& [file, f] : placed) {
    const auto count = std::count_if(placed.begin(), placed.end(),
                                     [&](const auto& other) { return group_of[other.second] == group_of[f]; });
    if (count > 1 && !group_number.contains(group_of[f])) group_number[group_of[f]] = read.scripts.size() + 1 + f;
  }
  for (const auto& [file, f] : placed) {
    const std::string shown(read.scripts[taken].command_of(command).text);
    const bool given = std::find(handed.powershell_files.begin(), handed.powershell_files.end(), f) !=
                       handed.powershell_files.end();
    const bool powershell = given || std::find(handed.powershell_run.begin(), handed.powershell_run.end(), f) !=
                                         handed.powershell_run.end();
    auto content = script_file_text(read.place, file);
    if (!content) {
      // A script file a PowerShell program ("pwsh -File") is given that cannot
      // be read leaves PowerShell's content unreadable (`powershell_unreadable`).
      if (given && command.program && powershell_program(command.program->row)) continue;
      // What the person's own startup files source is theirs, as those are.
      if (read.scripts[taken].home_startup) continue;
      content.error().text = shown;
      read.unread.push_back(std::move(content.error()));
      continue;
    }
    if (bounds.file_spent + content->size() > ReadingBounds::file_budget) {
      read.unread.push_back(
          Unread{shown, Unread::Why::File, file, "the command's script files are too large together"});
      continue;
    }
    bounds.file_spent += content->size();
    bounds.budget += 8 * content->size();
    runs.push_back({taken, command.command, read.scripts.size(), file});
    const auto parameters = handed.file_parameters.find(f);
    const Variables seen = read.scripts[taken].variables_at(command);
    Variables inherited = parameters == handed.file_parameters.end() ? seen : with_parameters(seen, parameters->second);
    note_command_environment(command, inherited);
    note_real_script_path(read.place, read.scripts[taken], command, file, inherited);
    ReadScript from_file = read_script(*content, inherited, read.scripts[taken].aliases, powershell,
                                       read.scripts[taken].path_functions);
    if (given) read.powershell_files.push_back(CommandAt{taken, command.command});
    from_file.file = file;
    if (const auto group = group_number.find(group_of[f]); group != group_number.end()) {
      from_file.alternatives = group->second;
    }
    from_file.folders = handed.folders;
    from_file.home_startup = read.scripts[taken].home_startup || home_startup_of(read.place, file);
    from_file.origin = CommandAt{taken, command.command};
    from_file.depth = read.scripts[taken].depth + 1;
    from_file.shown = std::string(platform::text::trim_white_space(read.scripts[taken].show()));
    read.scripts.push_back(std::move(from_file));
  }
}

}  // namespace

namespace {

std::atomic<std::size_t> texts_read{0};

// What a command of `script` left unread, its words as the agent wrote them.
void note_unread(ReadScripts& read, const ReadScript& script, Handed& handed) {
  for (Unread& unread : handed.unread) {
    // In the words of what made the script, where it holds values its maker could not know.
    unread.text = shown_as_written(script, std::move(unread.text));
    unread.what = shown_as_written(script, std::move(unread.what));
    if (unread.why == Unread::Why::Word || unread.why == Unread::Why::ScriptName ||
        unread.why == Unread::Why::CodeText) {
      unread.what = written_word(script, std::move(unread.what));
    }
    read.unread.push_back(std::move(unread));
  }
}

// A script the reader does not read on: what it hands on is left unread.
void leave_unread(ReadScripts& read, std::size_t taken) {
  for (std::string_view alternative : read.scripts[taken].reading.alternatives()) {
    read.unread.push_back(Unread::depth(std::string(alternative)));
  }
  for (const ScriptCommand& command : read.scripts[taken].commands) {
    Handed handed;
    handed_scripts(read.scripts[taken], command, handed);
    for (std::string& inner : handed.scripts) read.unread.push_back(Unread::depth(std::move(inner)));
    for (Unread& unread : handed.unread) read.unread.push_back(std::move(unread));
    if (!handed.files.empty()) {
      read.unread.push_back(Unread::depth(std::string(read.scripts[taken].command_of(command).text)));
    }
  }
}

}  // namespace

std::size_t readings_made() { return texts_read.load(std::memory_order_relaxed); }

ReadScripts read_scripts(std::string_view text, const Place& place, std::size_t limit) {
  texts_read.fetch_add(1, std::memory_order_relaxed);
  ReadingBounds bounds{8 * text.size() + 4096, text.size()};
  ReadScripts read;
  read.place = place;
  const ReadingPlace reading_place(read.place);
  // "$PWD" is the folder a command runs in: a path from it is a relative one,
  // judged from the call's folder and each folder the script moves to.
  Variables start;
  add_value(start, "PWD", ".");
  read.scripts.push_back(read_script(text, start, {}));
  std::vector<RunFile> runs;
  std::vector<RunFile> unmade;
  std::size_t taken = 0;
  for (; taken < read.scripts.size() && read.scripts.size() < limit; ++taken) {
    // A script nested past the reader's depth hands on nothing it reads.
    if (read.scripts[taken].depth + 1 >= script_limit) {
      leave_unread(read, taken);
      continue;
    }
    for (std::string_view alternative : read.scripts[taken].reading.alternatives()) {
      if (read.scripts.size() >= limit || bounds.spent + alternative.size() > bounds.budget) {
        read.unread.push_back(Unread::depth(std::string(alternative)));
        continue;
      }
      bounds.spent += alternative.size();
      read.scripts.push_back(read_script(alternative, read.scripts[taken].variables, read.scripts[taken].aliases, false,
                                         read.scripts[taken].path_functions));
      read.scripts.back().folders = read.scripts[taken].folders;
      read.scripts.back().depth = read.scripts[taken].depth;
      read.scripts.back().stood_for = read.scripts[taken].stood_for;
    }
    // Every folder the script moves to, wherever it does (a loop may come back
    // to a command before it).
    std::vector<std::string> folders = read.scripts[taken].folders;
    for (const ScriptCommand& command : read.scripts[taken].commands) follow_folder_change(command, folders);
    read.scripts[taken].folders = folders;
    for (std::size_t c = 0; c < read.scripts[taken].commands.size(); ++c) {
      const ScriptCommand& command = read.scripts[taken].commands[c];
      Handed handed;
      handed.place = &place;
      handed.folders = folders;
      follow_wrapper_folders(command, handed.folders);
      handed_scripts(read.scripts[taken], command, handed);
      bounds.budget += 8 * handed.file_bytes;
      for (std::size_t k = 0; k < handed.scripts.size(); ++k) {
        const std::string& inner = handed.scripts[k];
        if (bounds.spent + inner.size() > bounds.budget) {
          read.unread.push_back(Unread::depth(std::string(read.scripts[taken].command_of(command).text)));
          continue;
        }
        bounds.spent += inner.size();
        const auto parameters = handed.parameters.find(k);
        const Variables seen = read.scripts[taken].variables_at(command);
        const Variables inherited = parameters == handed.parameters.end() ? seen
                                                                          : with_parameters(seen, parameters->second);
        const bool powershell = std::find(handed.powershell.begin(), handed.powershell.end(), k) !=
                                handed.powershell.end();
        read.scripts.push_back(
            read_script(inner, inherited, read.scripts[taken].aliases, powershell, read.scripts[taken].path_functions));
        read.scripts.back().folders = handed.folders;
        read.scripts.back().origin = CommandAt{taken, command.command};
        read.scripts.back().depth = read.scripts[taken].depth + 1;
        read.scripts.back().home_startup = read.scripts[taken].home_startup;
        // What a script file hands on shows as the command that ran the file,
        // never as a piece of the file's text.
        const bool from_file = read.scripts[taken].file || !read.scripts[taken].shown.empty();
        if (from_file || std::find(handed.inside.begin(), handed.inside.end(), k) != handed.inside.end()) {
          read.scripts.back().shown = std::string(platform::text::trim_white_space(read.scripts[taken].show()));
        }
        if (const auto asked = handed.asked.find(k); asked != handed.asked.end()) {
          read.scripts.back().asked = asked->second;
        } else if (from_file) {
          read.scripts.back().asked = read.scripts[taken].asked;
        }
        if (const auto stood = handed.stood_for.find(k); stood != handed.stood_for.end()) {
          read.scripts.back().stood_for = stood->second;
        } else {
          read.scripts.back().stood_for = read.scripts[taken].stood_for;
        }
      }
      const bool own_settings = read.scripts[taken].home_startup;
      note_handed_files(read, taken, command, handed, runs, unmade, own_settings);
      read_script_files(read, taken, command, handed, bounds, runs);
      if (!own_settings) note_unread(read, read.scripts[taken], handed);
    }
  }
  // Scripts past the limit are not read as commands.
  for (; taken < read.scripts.size(); ++taken) leave_unread(read, taken);
  for (const ReadScript& script : read.scripts) {
    for (std::string_view unread : script.reading.unread()) read.unread.push_back(Unread::depth(std::string(unread)));
    note_glob_options(script, read.glob);
  }
  // A script file that the command itself may write is not what the shell will read.
  for (const RunFile& run : runs) {
    if (read.scripts[run.script].home_startup || !file_may_change(read, run)) continue;
    if (!run.requests.empty()) {
      read.unread.push_back(Unread::requests(run.shown, run.path, run.requests, "this command may change it first"));
    } else {
      read.unread.push_back(Unread{std::string(read.scripts[run.script].show()), Unread::Why::Changed, run.path, {}});
    }
  }
  // A program run by its path that the command writes as text first is a script
  // the reader cannot read yet; one a build makes ("gcc -o app") is not.
  for (const RunFile& run : unmade) {
    if (file_written_as_text(read, run)) read.unread.push_back(Unread{run.shown, Unread::Why::Missing, run.path, {}});
  }
  return read;
}

std::string with_stood_for(const ReadScript& script, std::string_view text,
                           const std::function<std::optional<std::string_view>(const StoodFor&)>& replacement) {
  std::map<std::string_view, const StoodFor*> references;
  for (const StoodFor& stood : script.stood_for) references.emplace(stood.reference, &stood);
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '$' || k + 1 >= text.size() || (text[k + 1] != '{' && text[k + 1] != '(')) {
      out += text[k];
      continue;
    }
    // The reference that opens here: to its "}", or to the ")" that closes its "(".
    std::size_t end = text[k + 1] == '{' ? text.find('}', k) : std::string_view::npos;
    if (text[k + 1] == '(') {
      int nesting = 0;
      for (std::size_t at = k + 1; at < text.size(); ++at) {
        if (text[at] == '(') ++nesting;
        if (text[at] == ')' && --nesting == 0) {
          end = at;
          break;
        }
      }
    }
    const auto found = end == std::string_view::npos ? references.end() : references.find(text.substr(k, end - k + 1));
    const std::optional<std::string_view> put = found != references.end() ? replacement(*found->second) : std::nullopt;
    if (!put) {
      out += text[k];
      continue;
    }
    out += *put;
    k = end;
  }
  return out;
}

std::string shown_as_written(const ReadScript& script, std::string text) {
  if (script.stood_for.empty()) return text;
  return with_stood_for(script, text,
                        [](const StoodFor& stood) { return std::optional<std::string_view>(stood.shown); });
}

bool process_substitution(const Expanded& word) {
  const std::string_view raw = word.raw;
  if (!(raw.starts_with("<(") || raw.starts_with(">(")) || !raw.ends_with(')')) return false;
  // The whole word is the one substitution.
  return word.text.size() == raw.size() && word.text == raw;
}

bool powershell_unreadable(const ReadScripts& read) {
  for (std::size_t s = 0; s < read.scripts.size(); ++s) {
    for (const ScriptCommand& command : read.scripts[s].commands) {
      const std::optional<ProgramAt>& program = command.program;
      if (!program || !powershell_program(program->row)) continue;
      if (powershell_reading(program->name, WordSpan(command.views).subspan(program->index + 1)).kind !=
          PowerShellReading::Kind::Unreadable) {
        continue;
      }
      const CommandAt at{s, command.command};
      if (std::find(read.powershell_files.begin(), read.powershell_files.end(), at) == read.powershell_files.end()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

std::vector<std::vector<std::string>> simple_commands(std::string_view text) {
  const detail::Reading reading(text);
  std::vector<std::vector<std::string>> commands;
  for (const detail::Command& command : reading.commands()) {
    if (command.kind != detail::Command::Kind::Simple || command.words.empty()) continue;
    std::vector<std::string>& words = commands.emplace_back();
    words.reserve(command.words.size());
    for (const detail::Word& word : command.words) words.push_back(word.text);
  }
  return commands;
}

std::string_view trim_quote_marks(std::string_view text) {
  const std::size_t first = text.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("'\"") - first + 1);
}

bool assignment_word(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  // "NAME+=VALUE" appends.
  const std::size_t name_end = word[equals - 1] == '+' ? equals - 1 : equals;
  if (name_end == 0) return false;
  for (char c : word.substr(0, name_end)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name = platform::text::ascii_lower(word);
  if (name.size() > 4) {
    const std::string_view tail = std::string_view(name).substr(name.size() - 4);
    if (tail == ".exe" || tail == ".cmd" || tail == ".bat" || tail == ".com") name.resize(name.size() - 4);
  }
  return name;
}

std::optional<Program> argv(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views = detail::word_views(words);
  auto program = detail::find_program(views);
  if (!program) return std::nullopt;
  return Program{
      std::move(program->name),
      std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(program->index) + 1, words.end())};
}

std::optional<std::string> wrapped_script(const std::vector<std::string>& words) {
  return detail::wrapped_script_of(detail::word_views(words));
}

PowerShellReading powershell_script(std::string_view program, const std::vector<std::string>& arguments) {
  return detail::powershell_reading(program, detail::word_views(arguments));
}

std::vector<std::string> scripts(std::string_view text) {
  std::vector<std::string> texts;
  for (const detail::ReadScript& script : detail::read_scripts(text, {}, script_limit).scripts) {
    texts.emplace_back(script.text());
  }
  return texts;
}

Place Place::at(std::optional<std::filesystem::path> folder) {
  Place place;
  place.files = true;
  if (folder && folder->is_absolute()) place.folder = std::move(folder);
  return place;
}

}  // namespace quorb_sdk::floors
