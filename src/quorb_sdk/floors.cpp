// The floors' judgement of a shell command: the reader's reading of it (every
// script it hands on, each read once) is judged command by command, each
// program by its row of the program table, the words the reader could not read
// by the programs that may stand behind them; and the public forms of the
// floors over tool calls.
#include "quorb_sdk/floors.h"
#include "quorb_sdk/detail/word_values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_judge.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"

namespace quorb_sdk::floors {
namespace detail {
namespace {

// The names a command gives a secret before it reads it: the new name of a link,
// copy or move of one ("ln -s ~/.ssh/id_rsa k", "cp .env x", "mv .env x"), and,
// for a target folder, the secret's own name inside it.
void note_secret_names(const ReadScript& script, std::vector<std::string>& names) {
  auto secret = [&](std::string_view path) {
    return secret_path(path) || std::find(names.begin(), names.end(), plain_place(path)) != names.end();
  };
  auto add = [&](std::string name) {
    std::string plain(plain_place(name));
    if (std::find(names.begin(), names.end(), plain) == names.end()) names.push_back(std::move(plain));
  };
  for (const ScriptCommand& command : script.commands) {
    if (!command.program) continue;
    const ProgramRow* row = command.program->row;
    if (row == nullptr || !row->new_name) continue;
    const WordSpan args = WordSpan(command.views).subspan(command.program->index + 1);
    std::vector<std::string_view> sources;
    std::optional<std::string_view> folder;
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "-t" && k + 1 < args.size()) {
        folder = args[++k];
      } else if (args[k].starts_with("--target-directory=")) {
        folder = args[k].substr(19);
      } else if (!args[k].starts_with('-')) {
        sources.push_back(args[k]);
      }
    }
    std::optional<std::string_view> target;
    if (!folder && sources.size() == 1) {
      folder = ".";
    } else if (!folder && sources.size() > 1) {
      target = sources.back();
      sources.pop_back();
    }
    for (std::string_view source : sources) {
      if (!secret(source)) continue;
      const std::string base(file_base_name(source));
      if (target) {
        add(std::string(*target));
        add(std::string(*target) + "/" + base);
      } else if (folder) {
        add(std::string(*folder) + "/" + base);
      }
    }
  }
}


// The step a floor holds; a secret found by a key file's name says what the file
// holds (`key`), and one a word Quorb cannot read may name says which word
// (`uncertain`).
std::optional<HeldStep> held_step(const std::optional<Floor>& floor, std::string_view text,
                                  SecretKind key = SecretKind::None, std::string_view asked = {},
                                  std::string_view uncertain = {}) {
  if (!floor) return std::nullopt;
  const bool secret = floor->category == secrets;
  const std::string_view action = secret ? secret_action(floor->action, key) : floor->action;
  std::string said(asked);
  if (secret && key == SecretKind::Uncertain && said.empty() && !uncertain.empty()) {
    said = fmt::format("Quorb can't tell which file `{}` names", uncertain);
  }
  return HeldStep{std::string(text), floor->category, action, std::move(said)};
}

std::optional<HeldStep> words_floor(WordSpan words, std::string_view text) {
  const auto program = find_program(words);
  if (!program) return std::nullopt;
  const Surroundings around;
  const std::optional<Floor> floor = named_program_floor(
      program->name, text_args(words.subspan(program->index + 1), program->name), around);
  return held_step(floor, text, around.key);
}

// The floor of the programs that may stand behind a word the reader cannot read.
std::optional<Floor> stand_in_floor(const std::vector<StandIn>& stand_ins, const Surroundings& around) {
  for (const StandIn& stand_in : stand_ins) {
    const std::vector<std::string_view> arguments(stand_in.arguments.begin(), stand_in.arguments.end());
    const ProgramRow& row = *program_row(stand_in.name);
    if (auto floor = program_floor(row, text_args(arguments, stand_in.name), around)) return floor;
    if (stand_in.opaque && !row.held.category.empty()) return row.held;
  }
  return std::nullopt;
}

// What the floors make of one command: the floor it crosses, or that it may
// cross one the reader cannot name.
struct Verdict {
  std::optional<Floor> floor;
  std::optional<Unread> opaque = std::nullopt;
};

// "$(which NAME)", "$(command -v NAME)", "`which NAME`", "$(type -P NAME)",
// PowerShell's "(Get-Command NAME)": the program the word names, where its text
// says.
std::optional<std::string> looked_up_program(const Expanded& word) {
  std::string_view raw = trim_quote_marks(word.raw);
  std::string_view inner;
  if (raw.starts_with("$(") && raw.ends_with(')')) {
    inner = raw.substr(2, raw.size() - 3);
  } else if (raw.starts_with('`') && raw.ends_with('`') && raw.size() > 1) {
    inner = raw.substr(1, raw.size() - 2);
  } else {
    return std::nullopt;
  }
  const auto commands = simple_commands(inner);
  if (commands.size() != 1) return std::nullopt;
  const std::vector<std::string>& words = commands.front();
  const ProgramRow* row =
      words.empty() || words[0].find('/') != std::string::npos ? nullptr : program_row(program_name(words[0]));
  const bool lookup = row != nullptr && row->looks_up &&
                      (row->lookup_option.empty()
                           ? words.size() == 2 ||
                                 (words.size() == 3 && platform::text::ascii_iequals(words[1], "-name"))
                           : words.size() == 3 && words[1] == row->lookup_option);
  if (!lookup || words.back().find_first_of("$`*?[") != std::string::npos) return std::nullopt;
  return program_name(words.back());
}

// The floor of a program word the reader cannot resolve: a floor's program that
// stands in it, the program it looks up, or each program it may name. The
// arguments a script handed on by a command it was given hands on whole to the
// program ("exec \"$MAVEN_HOME/bin/mvn\" \"$@\""), where the reader cannot know
// them, were judged as that command's own: they leave the program as its other
// words make it.
Verdict unresolved_program_verdict(const ScriptCommand& command, const Surroundings& around) {
  const std::size_t at = command.program->index;
  const Expanded& word = command.words[at];
  std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(at + 1);
  std::vector<Expanded> own_args;
  if (around.script != nullptr && around.script->origin &&
      std::any_of(args.begin(), args.end(),
                  [](const Expanded& arg) { return !certain(arg) && forwarded_parameter(arg); })) {
    for (const Expanded& arg : args) {
      if (certain(arg) || !forwarded_parameter(arg)) own_args.push_back(arg);
    }
    args = own_args;
  }
  if (auto floor = stand_in_floor(stand_ins(command.words, at, stand_in_programs()), around)) return {floor};
  if (auto named = looked_up_program(word)) return {named_program_floor(*named, floor_args(args, *named), around)};
  Verdict verdict;
  // First as the words stand: a floor they cross whatever the word's value.
  for (std::string_view name : candidate_programs()) {
    if (!could_name(word, name)) continue;
    const FloorArgs as_written = floor_args(args, name);
    if (as_written.uncertain()) continue;
    verdict.floor = named_program_floor(name, as_written, around);
    if (!verdict.floor) verdict.floor = code_floor(name, as_written, around).floor;
    if (verdict.floor) return verdict;
  }
  // Then with every word it may be: a floor it may cross.
  for (std::string_view name : candidate_programs()) {
    if (!could_name(word, name)) continue;
    const FloorArgs possible = floor_args(args, name, word.splits);
    const CodeVerdict code = code_floor(name, possible, around);
    if (named_program_floor(name, possible, around) || code.floor || code.opaque) {
      const std::optional<std::string> given = around.script != nullptr ? given_word(*around.script, command, word)
                                                                        : std::nullopt;
      verdict.opaque = Unread::word(
          given.value_or(around.script != nullptr ? written_word(*around.script, word.shown()) : word.shown()));
      return verdict;
    }
  }
  return verdict;
}

// A wrapper that reads the words of a file ("xargs -a FILE") reads FILE.
std::optional<Floor> wrapper_floor(const ScriptCommand& command, const Surroundings& around) {
  const std::size_t end = command.program ? command.program->index : command.words.size();
  for (std::size_t k = 0; k < end; ++k) {
    const ProgramRow* row = program_row(program_name(command.views[k]));
    if (row == nullptr || !row->reads_word_file) continue;
    for (std::size_t j = k + 1; j < end; ++j) {
      const std::string_view option = command.views[j];
      const Expanded* file = nullptr;
      std::string attached;
      if ((option == "-a" || option == "--arg-file") && j + 1 < end) {
        file = &command.words[j + 1];
      } else if (option.starts_with("--arg-file=")) {
        attached = option.substr(11);
      } else if (option.starts_with("-a") && option.size() > 2) {
        attached = option.substr(2);
      }
      if ((file != nullptr && around.secret(*file)) || (!attached.empty() && around.secret(attached))) {
        return Floor{secrets, read_secret};
      }
    }
  }
  return std::nullopt;
}

Verdict simple_command_verdict(const ScriptCommand& command, const Surroundings& around) {
  if (auto floor = wrapper_floor(command, around)) return {floor};
  if (!command.program) return {};
  const std::size_t at = command.program->index;
  const std::string& name = command.program->name;
  const FloorArgs arguments = floor_args(std::span<const Expanded>(command.words).subspan(at + 1), command.program->row,
                                         false, around.script != nullptr && around.script->powershell);
  if (command.program->row != nullptr) {
    if (auto floor = program_floor(*command.program->row, arguments, around)) return {floor};
    if (auto printed = printed_archive_members(
            *command.program->row, arguments, around,
            around.script != nullptr ? &around.script->command_of(command) : nullptr)) {
      if (printed->unreadable) {
        Unread unread{std::string(around.script != nullptr ? around.script->command_of(command).text : name),
                      Unread::Why::Archive, printed->archive, name, std::move(*printed->unreadable)};
        return {std::nullopt, std::move(unread)};
      }
      if (printed->kind != SecretKind::None) {
        around.key = printed->kind;
        return {Floor{secrets, read_secret}};
      }
    }
  }
  const CodeVerdict code = code_floor(name, arguments, around);
  if (code.floor) return {code.floor};
  if (code.opaque) return {std::nullopt, code.opaque};
  if (certain(command.words[at])) return {};
  return unresolved_program_verdict(command, around);
}

// A file a command reads on its standard input ("< .env", "$(<.env)", "{ cat; }
// < .env", "while read l; do ...; done < .env") is read as surely as one named;
// one its output goes to ("> FILE", ">> FILE") is written as a file tool's
// "Write" writes it.
std::optional<Floor> input_floor(const ReadScript& script, const Command& command, const Surroundings& around) {
  for (const Redirection& redirection : command.redirections) {
    const bool output = redirection.kind == Redirection::Kind::Output;
    const bool input = redirection.kind == Redirection::Kind::Input || (output && redirection.op == "<>");
    if (!input && !output) continue;
    const Expanded target = script.expanded(redirection.target);
    if (input && around.secret(target)) return Floor{secrets, read_secret};
    // A target written from the home folder ("$HOME/.ssh/authorized_keys", or a
    // folder nobody can resolve before a login file) is the same file under "~".
    const std::optional<std::string> written = written_path(target);
    if (output && written && around.written_secret(*written)) return Floor{secrets, change_secret};
  }
  return std::nullopt;
}

// apply_patch run as a program (Codex's shell form of it): the files its patch
// names, given as an argument, a here-document or a here-string, are written,
// and those it updates read, as the tool's own call.
std::optional<Floor> patch_floor(const ReadScript& script, const ScriptCommand& command, const Surroundings& around) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr || !row->patches) return std::nullopt;
  std::vector<std::string> patches;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    patches.push_back(command.words[k].text);
  }
  for (const Redirection& redirection : script.command_of(command).redirections) {
    if (redirection.kind == Redirection::Kind::HereDocument) patches.push_back(redirection.body);
    if (redirection.kind == Redirection::Kind::HereString) {
      patches.push_back(script.expanded(redirection.target).text);
    }
  }
  for (const std::string& patch : patches) {
    for (const PatchPath& named : patch_paths(patch)) {
      if (around.written_secret(named.path) || (named.updates && around.secret(named.path))) {
        return Floor{secrets, change_secret};
      }
    }
  }
  return std::nullopt;
}

// A script file sourced into the call's own shell ("." or "source") sees that
// shell's $0, which the reader cannot know. Where one of its commands crosses
// a floor only for what "$0" may be (read as the script would be with its own
// path there, as "bash FILE" runs it, the command crosses none), the floors
// cannot tell, and say so rather than name a floor.
std::optional<Unread> caller_zero_unread(const ReadScripts& read, const ReadScript& script, std::size_t command,
                                         const Surroundings& around) {
  if (!script.file || !script.origin || script.powershell) return std::nullopt;
  const std::string_view text = script.text();
  if (text.find("$0") == std::string_view::npos && text.find("${0}") == std::string_view::npos) return std::nullopt;
  const auto zero = script.variables.find("0");
  if (zero != script.variables.end() && zero->second.single()) return std::nullopt;
  const ReadScript& from = read.scripts[script.origin->script];
  const ScriptCommand* runs = script_command_at(from, script.origin->command);
  const ProgramRow* row = runs != nullptr && runs->program ? runs->program->row : nullptr;
  if (row == nullptr || row->scripts != source_scripts) return std::nullopt;
  Variables inherited = from.variables_at(*runs);
  const std::size_t file_at = runs->program->index + 1;
  if (file_at + 1 < runs->words.size()) {
    Expanded own;
    own.text = *script.file;
    own.raw = own.text;
    own.mask.assign(own.text.size(), 'q');
    inherited = with_parameters(std::move(inherited),
                                shell_parameters(&own, std::span<const Expanded>(runs->words).subspan(file_at + 1)));
  } else {
    inherited["0"] = VariableValues{.values = {*script.file}};
  }
  inherited["BASH_SOURCE"] = VariableValues{.values = {*script.file}};
  const ReadScript own_path = read_script(text, inherited, script.aliases, false, script.path_functions);
  Surroundings there = around;
  there.script = &own_path;
  if (input_floor(own_path, own_path.reading.commands()[command], there)) return std::nullopt;
  if (const ScriptCommand* one = script_command_at(own_path, command)) {
    if (one->varies || simple_command_verdict(*one, there).floor || patch_floor(own_path, *one, there)) {
      return std::nullopt;
    }
  }
  return Unread{std::string(platform::text::trim_white_space(script.show())), Unread::Why::CallerZero, *script.file,
                std::string(platform::text::trim_white_space(from.command_of(*runs).text)),
                runs->words[runs->program->index].text};
}

// Whether a command held crosses its floor only for its script's unknown $0
// (`caller_zero_unread`): the verdict then notes that the floors cannot tell.
bool crossed_for_caller_zero(const ReadScripts& read, const ReadScript& script, std::size_t command,
                             const Surroundings& around, CommandVerdict& verdict) {
  std::optional<Unread> unread = caller_zero_unread(read, script, command, around);
  if (!unread) return false;
  if (!verdict.opaque) verdict.opaque = std::move(unread);
  return true;
}

// A command of a script that holds values its maker could not know (make's
// recipes, `StoodFor`) that crosses a floor only for what one of them may
// hold: read with each as a plain word, it crosses none. The floors cannot
// tell, and say which value they cannot tell rather than name a floor.
std::optional<Unread> unknown_value_unread(const ReadScript& script, std::size_t command, const Surroundings& around) {
  const std::string_view text = script.reading.commands()[command].text;
  const StoodFor* first = nullptr;
  std::size_t first_at = std::string_view::npos;
  for (const StoodFor& stood : script.stood_for) {
    const std::size_t at = stood.judged ? text.find(stood.reference) : std::string_view::npos;
    if (at < first_at) {
      first = &stood;
      first_at = at;
    }
  }
  if (first == nullptr) return std::nullopt;
  const std::string plain = with_stood_for(script, script.text(), [](const StoodFor& stood) {
    return stood.judged ? std::optional<std::string_view>("x") : std::nullopt;
  });
  const ReadScript own = read_script(plain, script.variables, script.aliases, script.powershell, script.path_functions);
  if (command >= own.reading.commands().size()) return std::nullopt;
  Surroundings there = around;
  there.script = &own;
  if (input_floor(own, own.reading.commands()[command], there)) return std::nullopt;
  if (const ScriptCommand* one = script_command_at(own, command)) {
    if (one->varies || simple_command_verdict(*one, there).floor || patch_floor(own, *one, there)) {
      return std::nullopt;
    }
  }
  return Unread::word(first->shown);
}

// Whether a command held crosses its floor only for a value its script's maker
// could not know (`unknown_value_unread`): the verdict then notes that the
// floors cannot tell.
bool crossed_for_unknown_value(const ReadScript& script, std::size_t command, const Surroundings& around,
                               CommandVerdict& verdict) {
  if (script.stood_for.empty()) return false;
  std::optional<Unread> unread = unknown_value_unread(script, command, around);
  if (!unread) return false;
  if (!verdict.opaque) verdict.opaque = std::move(unread);
  return true;
}

// The names a command gives a copy of a file that is no secret, where no file
// of that name is there before the call ("cp .env.example .env.test"): what is
// read there is the copy, whatever its name. Only a copy, move or link of one
// source the place shows to be no secret, in the call's own folder.
void note_copied_names(const ReadScript& script, Surroundings& around) {
  if (!around.place.files || !around.place.folder || !script.folders.empty() || script.file) return;
  for (const ScriptCommand& command : script.commands) {
    if (!command.program || !command.program->folders.empty()) continue;
    const ProgramRow* row = command.program->row;
    if (row == nullptr || !row->new_name) continue;
    std::vector<const Expanded*> operands;
    bool plain = true;
    for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
      const Expanded& word = command.words[k];
      if (!certain(word)) plain = false;
      if (word.text.starts_with('-')) {
        plain = plain && word.text != "-t" && !word.text.starts_with("--target-directory");
        continue;
      }
      operands.push_back(&word);
    }
    if (!plain || operands.size() != 2) continue;
    const std::string& source = operands[0]->text;
    const std::string& target = operands[1]->text;
    if (source.starts_with('/') || source.starts_with('~') || target.starts_with('/') || target.starts_with('~') ||
        target.ends_with('/') || secret_path(source) || !file_missing(around.place, target) ||
        file_missing(around.place, source) || around.secret(source)) {
      continue;
    }
    around.copied_names.emplace_back(plain_place(target));
  }
}

// Whether the reader knows every word of a command and of its redirections,
// and the command runs as it is written rather than as one of its variants.
bool surely_known(const ReadScript& script, const Command& command) {
  for (const Redirection& redirection : command.redirections) {
    if (redirection.kind != Redirection::Kind::HereDocument && !certain(script.expanded(redirection.target))) {
      return false;
    }
  }
  if (command.kind != Command::Kind::Simple) return true;
  const ScriptCommand* read = script_command_at(script,
                                                static_cast<std::size_t>(&command - script.reading.commands().data()));
  return read != nullptr && !read->varies &&
         std::all_of(read->words.begin(), read->words.end(), [](const Expanded& word) { return certain(word); });
}

}  // namespace

CommandVerdict command_verdict(const ReadScripts& read) {
  // The files the call's commands read whole are read within one bound.
  const ShownBudget budget;
  CommandVerdict verdict;
  Surroundings around{&read, read.place, {}, nullptr, {}};
  for (const ReadScript& script : read.scripts) note_secret_names(script, around.secret_names);
  for (const ReadScript& script : read.scripts) note_copied_names(script, around);
  for (const ReadScript& script : read.scripts) {
    const std::string_view shown = platform::text::trim_white_space(script.show());
    const auto& commands = script.reading.commands();
    around.script = &script;
    // A script handed on runs in the folders it was handed with too ("make -C
    // DIR"'s recipes in DIR).
    for (const std::string& folder : script.folders) {
      if (std::find(around.folders.begin(), around.folders.end(), folder) == around.folders.end()) {
        around.folders.push_back(folder);
      }
    }
    std::size_t next = 0;  // the next of the script's simple commands
    for (std::size_t c = 0; c < commands.size(); ++c) {
      around.key = SecretKind::None;
      around.command = c;
      // Of the person's own startup files only what a command surely does.
      if (script.home_startup && !surely_known(script, commands[c])) continue;
      // The floor first: reading it may name the kind of key a file holds.
      const std::optional<Floor> input = input_floor(script, commands[c], around);
      std::optional<HeldStep> held = held_step(input, shown, around.key, script.asked, around.uncertain);
      if (held && crossed_for_caller_zero(read, script, c, around, verdict)) held.reset();
      if (held && crossed_for_unknown_value(script, c, around, verdict)) held.reset();
      if (held) {
        verdict.held = std::move(held);
        return verdict;
      }
      while (next < script.commands.size() && script.commands[next].command < c) ++next;
      if (next == script.commands.size() || script.commands[next].command != c) continue;
      const ScriptCommand& command = script.commands[next];
      // A wrapper's folder ("env -C DIR") holds for its program alone.
      const std::size_t kept = around.folders.size();
      follow_wrapper_folders(command, around.folders);
      // A command that runs as one of its variants is judged as they are.
      Verdict one = command.varies ? Verdict{} : simple_command_verdict(command, around);
      if (!one.floor && !command.varies) one.floor = patch_floor(script, command, around);
      around.folders.resize(kept);
      held = held_step(one.floor, shown, around.key, script.asked, around.uncertain);
      if (held && crossed_for_caller_zero(read, script, c, around, verdict)) held.reset();
      if (held && crossed_for_unknown_value(script, c, around, verdict)) held.reset();
      if (held) {
        verdict.held = std::move(held);
        return verdict;
      }
      if (one.opaque && !script.stood_for.empty()) {
        one.opaque->what = shown_as_written(script, std::move(one.opaque->what));
        one.opaque->text = shown_as_written(script, std::move(one.opaque->text));
      }
      if (!verdict.opaque && !script.home_startup) verdict.opaque = one.opaque;
      follow_folder_change(command, around.folders);
    }
  }
  // Text handed to a shell that cannot be read as commands: a floor's program
  // word standing in it holds it.
  around.script = nullptr;
  for (const Unread& unread : read.unread) {
    if (auto held = held_step(stand_in_floor(stand_ins_in_text(unread.text, stand_in_programs()), around),
                              platform::text::trim_white_space(unread.text))) {
      verdict.held = std::move(held);
      return verdict;
    }
  }
  return verdict;
}

}  // namespace detail

namespace {

constexpr std::string_view own_tool_prefix = "mcp__quorb__";
constexpr std::array<std::string_view, 5> floor_shell_tools = {"Run", "Bash", "shell", "local_shell", "exec_command"};
constexpr std::array<std::string_view, 6> unreadable_checked_tools = {"Run",     "Bash",        "shell",
                                                                      "Monitor", "local_shell", "exec_command"};

// The place of a call given the place of its session: its `call_place`, where
// the session's place lets files be looked at.
Place session_call_place(const nlohmann::ordered_json& input, const Place& place) {
  if (!place.files) return place;
  if (auto own = call_folder(input, place.folder)) {
    Place found = Place::at(std::move(*own));
    if (found.folder) return found;
  }
  return place;
}

}  // namespace

std::optional<std::filesystem::path> call_folder(const nlohmann::ordered_json& input,
                                                 const std::optional<std::filesystem::path>& folder) {
  for (const char* key : {"workdir", "cwd"}) {
    const nlohmann::ordered_json* own = detail::input_member(input, key);
    if (own == nullptr || !own->is_string() || own->get_ref<const std::string&>().empty()) continue;
    std::filesystem::path path(own->get<std::string>());
    if (path.is_relative()) {
      if (!folder) continue;
      path = *folder / path;
    }
    return path;
  }
  return std::nullopt;
}

Place call_place(const nlohmann::ordered_json& input, const std::optional<std::filesystem::path>& folder) {
  std::optional<std::filesystem::path> own = call_folder(input, folder);
  return Place::at(own ? std::move(own) : folder);
}

FloorPolicy hold_everything() {
  return std::make_shared<const std::function<FloorVerdict(std::string_view)>>(
      [](std::string_view) { return FloorVerdict::Hold; });
}

namespace {

// The command of a held step as its text shows it, with what a file it feeds asks.
std::string shown_step(const HeldStep& step) {
  return step.asked.empty() ? step.command : step.command + "; " + step.asked;
}

}  // namespace

std::string held_text(const HeldStep& step) {
  return fmt::format(
      "Held for the person: this would {} ({}). Do not do it another way. Finish what you can, and in your reply ask "
      "the person to do this step themselves or to approve it.",
      step.action, shown_step(step));
}

std::string forbidden_text(const HeldStep& step) {
  return fmt::format(
      "Not allowed here: this would {} ({}), which this project's approval policy never allows from a chat. Do not "
      "do it another way.",
      step.action, shown_step(step));
}

std::vector<std::string> positional(const std::vector<std::string>& arguments) {
  std::vector<std::string> found;
  for (const std::string& arg : arguments) {
    if (!arg.starts_with('-')) found.push_back(arg);
  }
  return found;
}

bool has(const std::vector<std::string>& arguments, std::string_view flag) {
  return detail::has_flag(detail::word_views(arguments), flag);
}

std::optional<HeldStep> command_floor(const std::vector<std::string>& words, std::string_view text) {
  return detail::words_floor(detail::word_views(words), text);
}

std::vector<PatchPath> patch_paths(std::string_view patch) {
  constexpr std::string_view update = "*** Update File: ";
  constexpr std::array<std::string_view, 4> prefixes = {update, "*** Delete File: ", "*** Add File: ", "*** Move to: "};
  std::vector<PatchPath> paths;
  while (!patch.empty()) {
    const std::size_t end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) {
        paths.push_back({platform::text::trim_white_space(line.substr(prefix.size())), prefix == update});
      }
    }
    if (end == std::string_view::npos) break;
    patch.remove_prefix(end + 1);
  }
  return paths;
}

std::optional<HeldStep> command(std::string_view text, const Place& place) {
  return command_verdict(detail::read_scripts(text, place)).held;
}

namespace detail {

std::string unread_refusal(const Unread& unread) {
  constexpr std::string_view opening = "Refused: Quorb can't ";
  const std::string what(platform::text::trim_white_space(unread.what.empty() ? unread.text : unread.what));
  switch (unread.why) {
    case Unread::Why::Source:
      return fmt::format(
          "{}read the script a shell gets from `{}`, so it didn't run. Save the script to a file in the workspace in "
          "one step, then run that file in the next.",
          opening, what);
    case Unread::Why::Word:
      return fmt::format(
          "{}tell what `{}` stands for here, and it may start a step Quorb holds for the person, so it didn't run. "
          "Write the program and its arguments out as plain words, not from a variable or another command's output.",
          opening, what);
    case Unread::Why::ScriptName:
      return fmt::format("{}tell which script `{}` names, so it didn't run. Name the script file as a plain word.",
                         opening, what);
    case Unread::Why::CodeText:
      return fmt::format(
          "{}read the code `{}` gives {}, so it didn't run. Write the code out in the command as plain text.", opening,
          what, unread.detail);
    case Unread::Why::GitValue:
      return fmt::format(
          "{}tell what git's setting {} gets from `{}`, and git runs it as a command, so it didn't run. Give the "
          "setting its value as a plain word (git -c KEY=VALUE).",
          opening, unread.detail, what);
    case Unread::Why::File:
      return fmt::format(
          "{}read the script file {} ({}), so it didn't run. Run its commands directly, or keep the script in the "
          "workspace and run it in a step of its own.",
          opening, what, unread.detail);
    case Unread::Why::Missing:
      return fmt::format(
          "{}read the script file {}: it does not exist yet, so it didn't run. Write the file in one step and run it "
          "in the next.",
          opening, what);
    case Unread::Why::Changed:
      return fmt::format(
          "{}read the script file {}, which this command may change before it runs, so it didn't run. Change the "
          "file in one step and run it in the next.",
          opening, what);
    case Unread::Why::GitFiles:
      if (platform::text::ascii_iequals(unread.detail, "core.hooksPath")) {
        return fmt::format(
            "{}check the hooks git would run from {} (core.hooksPath), so it didn't run. Run the hooks' commands "
            "directly, or leave core.hooksPath as it is.",
            opening, what);
      }
      return fmt::format(
          "{}check the settings git would read from {} ({}), so it didn't run. Give git those settings with "
          "-c KEY=VALUE instead.",
          opening, what, unread.detail);
    case Unread::Why::Code:
      return fmt::format(
          "{}check the command that {}'s code builds while it runs (`{}`), so it didn't run. Run the command "
          "directly, or give it to the code as one plain string.",
          opening, what, unread.detail);
    case Unread::Why::Input:
      return fmt::format(
          "{}check the commands {} runs from the input it reads, so it didn't run. Run those commands directly.",
          opening, what);
    case Unread::Why::Requests:
      return fmt::format("{}read {} from {}{}, so it didn't run. Write them on the command line instead.", opening,
                         unread.detail, what, unread.reason.empty() ? "" : " (" + unread.reason + ")");
    case Unread::Why::Archive:
      return fmt::format(
          "{}read the members of the archive {} that {} would print ({}), so it didn't run. Unpack it into a folder "
          "in one step and read the files you need in the next.",
          opening, what, unread.detail, unread.reason);
    case Unread::Why::CallerZero:
      return fmt::format(
          "{}tell what `$0` stands for in {}: `{}` runs it in this shell, where the script sees the shell's own $0, "
          "not its own path, and Quorb can't tell what the script does with it, so it didn't run. Run the script with "
          "bash rather than `{}`, or have it find its folder through \"${{BASH_SOURCE[0]}}\".",
          opening, what, unread.detail, unread.reason);
    case Unread::Why::EachFile:
      return fmt::format(
          "{}check what `{}` does with each file {} searches, so it didn't run. Search without it, or run the "
          "command on the files you need directly.",
          opening, what, unread.detail);
    case Unread::Why::Depth: break;
  }
  return fmt::format(
      "{}read this command whole: it hands scripts on more deeply than Quorb reads, so it didn't run. Run the inner "
      "commands directly.",
      opening);
}

namespace {

// The refusal of a reading that left text it cannot read: the PowerShell text
// where PowerShell's content is what cannot be read, else the first text left
// unread.
std::optional<std::string> unread_text_refusal(const ReadScripts& read) {
  if (powershell_unreadable(read)) return std::string(unreadable_refusal_text);
  if (!read.unread.empty()) return unread_refusal(read.unread.front());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> verdict_refusal(const ReadScripts& read, const CommandVerdict& verdict) {
  if (auto refusal = unread_text_refusal(read)) return refusal;
  if (verdict.opaque) return unread_refusal(*verdict.opaque);
  return std::nullopt;
}

std::optional<std::string> reading_refusal(const ReadScripts& read) {
  // The commands are judged only when every text was read.
  if (auto refusal = unread_text_refusal(read)) return refusal;
  if (auto opaque = command_verdict(read).opaque) return unread_refusal(*opaque);
  return std::nullopt;
}

}  // namespace detail

std::string_view own_tool_name(std::string_view tool) {
  if (tool.starts_with(own_tool_prefix)) tool.remove_prefix(own_tool_prefix.size());
  return tool;
}

bool unreadable_checked_tool(std::string_view tool) {
  return detail::named_in(unreadable_checked_tools, own_tool_name(tool));
}

bool unreadable(std::string_view text, const Place& place) {
  return detail::reading_refusal(detail::read_scripts(text, place)).has_value();
}

std::optional<std::string> unreadable_refusal(std::string_view tool, const nlohmann::ordered_json& input,
                                              const Place& place) {
  if (!unreadable_checked_tool(tool)) return std::nullopt;
  auto text = command_text(input);
  if (!text) return std::nullopt;
  return detail::reading_refusal(detail::read_scripts(*text, session_call_place(input, place)));
}

bool shell_tool(std::string_view tool) { return detail::named_in(floor_shell_tools, own_tool_name(tool)); }

FloorAnswer answer(std::string_view tool, const nlohmann::ordered_json& input, const Place& given) {
  return detail::answer_from(tool, input, given, nullptr);
}

namespace detail {

std::shared_ptr<const JudgedReading> judged_reading(std::string_view text, const Place& place) {
  auto judged =
      std::make_shared<JudgedReading>(JudgedReading{std::string(text), place, read_scripts(text, place), {}, {}});
  judged->verdict = command_verdict(judged->read);
  judged->refusal = verdict_refusal(judged->read, judged->verdict);
  return judged;
}

std::shared_ptr<const JudgedReading> SharedReadings::of(std::string_view text, const Place& place) {
  {
    const std::lock_guard lock(mutex_);
    if (last_ && last_->text == text && last_->place == place) return last_;
  }
  std::shared_ptr<const JudgedReading> judged = judged_reading(text, place);
  const std::lock_guard lock(mutex_);
  last_ = judged;
  return judged;
}

std::shared_ptr<const JudgedReading> judged_through(SharedReadings* readings, std::string_view text,
                                                    const Place& place) {
  return readings != nullptr ? readings->of(text, place) : judged_reading(text, place);
}

FloorAnswer answer_from(std::string_view tool, const nlohmann::ordered_json& input, const Place& given,
                        SharedReadings* readings) {
  const std::string_view name = own_tool_name(tool);
  const Place place = session_call_place(input, given);
  FloorAnswer out;
  if (unreadable_checked_tool(tool)) {
    if (auto text = command_text(input)) {
      const std::shared_ptr<const JudgedReading> judged = judged_through(readings, *text, place);
      if (judged->refusal) {
        out.refusal = judged->refusal;
        return out;
      }
      if (named_in(floor_shell_tools, name)) out.held = judged->verdict.held;
      return out;
    }
  }
  out.held = classify(tool, input, place);
  return out;
}

}  // namespace detail

std::optional<HeldStep> classify(std::string_view tool, const nlohmann::ordered_json& input, const Place& given) {
  const std::string_view name = own_tool_name(tool);
  const Place place = session_call_place(input, given);
  if (detail::named_in(floor_shell_tools, name)) {
    auto text = command_text(input);
    if (!text) return std::nullopt;
    return command(*text, place);
  }
  if (auto held = file_tool_floor(name, input, place)) return held;
  if (name == "velquarine_cli") {
    if (!input.is_object()) return std::nullopt;
    auto arguments = input.find("arguments");
    if (arguments == input.end() || !arguments->is_array()) return std::nullopt;
    std::vector<std::string> words{"velquarine"};
    for (const auto& element : *arguments) {
      if (element.is_string()) words.push_back(element.get<std::string>());
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) text += ' ';
      text += words[i];
    }
    return command_floor(words, text);
  }
  return std::nullopt;
}

std::optional<platform::json::Box> held_decision(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto tool = input.find("tool_name");
  if (tool == input.end() || !tool->is_string()) return std::nullopt;
  const std::string& tool_name = tool->get_ref<const std::string&>();
  auto tool_input_member = input.find("tool_input");
  const nlohmann::ordered_json tool_input = tool_input_member == input.end() ? nlohmann::ordered_json()
                                                                             : *tool_input_member;
  // The call runs in the hook input's folder.
  std::optional<std::filesystem::path> folder;
  if (auto cwd = input.find("cwd"); cwd != input.end() && cwd->is_string()) folder = cwd->get<std::string>();
  const FloorAnswer found = answer(tool_name, tool_input, Place::at(std::move(folder)));
  std::string reason;
  if (found.refusal) {
    reason = std::string(*found.refusal);
  } else if (found.held) {
    reason = held_text(*found.held);
  } else {
    return std::nullopt;
  }
  return denial(std::move(reason));
}

platform::json::Box denial(std::string reason) {
  nlohmann::ordered_json specific = nlohmann::ordered_json::object();
  specific["hookEventName"] = "PreToolUse";
  specific["permissionDecision"] = "deny";
  specific["permissionDecisionReason"] = std::move(reason);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["hookSpecificOutput"] = std::move(specific);
  return platform::json::Box(std::move(answer));
}

}  // namespace quorb_sdk::floors
