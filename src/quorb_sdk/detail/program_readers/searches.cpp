// The command reading's view of what a search runs on the files it reads: rg's
// "--pre COMMAND" ("--pre=COMMAND"), which rg starts with the path of each file
// it searches, searching what the command prints instead, and the pager "git
// grep -O" hands the files it matches in; and rg's own config file, whose
// arguments ("RIPGREP_CONFIG_PATH", one a line) rg takes before those of its
// command. A command that runs
// code (a shell, an interpreter, a script file by its path) runs each of those
// files or a script over it, which the reader cannot read whole; any other
// program is the search's to answer for, as a file it reads is.
#include <optional>
#include <span>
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

constexpr std::string_view rg_config_variable = "RIPGREP_CONFIG_PATH";

// The file a command names as rg's config file: an assignment before its
// program (its own, or its wrappers', "env VAR=FILE rg"), else the value the
// script gives the variable; `known` false where the reader cannot know it.
struct ConfigFile {
  std::string path;
  bool known = true;
};

std::optional<ConfigFile> rg_config_file(const ReadScript& script, const ScriptCommand& command) {
  for (std::size_t k = 0; k < command.program->index; ++k) {
    const std::string_view word = command.views[k];
    if (!word.starts_with(rg_config_variable) || word.size() <= rg_config_variable.size() ||
        word[rg_config_variable.size()] != '=') {
      continue;
    }
    return ConfigFile{std::string(word.substr(rg_config_variable.size() + 1)), certain(command.words[k])};
  }
  const Variables variables = script.variables_at(command);
  const auto found = variables.find(rg_config_variable);
  if (found == variables.end()) return std::nullopt;
  const std::optional<std::string> value = found->second.single();
  return value ? ConfigFile{*value} : ConfigFile{{}, false};
}

// What printf prints of a format and its arguments, where the format holds only
// text, "%s", "%%" and the escapes "\n", "\t", "\r", "\\": the format again
// while arguments are left. None for any other directive.
std::optional<std::string> printf_text(std::string_view format, std::span<const std::string_view> args) {
  std::string out;
  std::size_t next = 0;
  for (;;) {
    bool took = false;
    for (std::size_t k = 0; k < format.size(); ++k) {
      const char c = format[k];
      if (c == '\\' && k + 1 < format.size()) {
        const char e = format[++k];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      } else if (c == '%' && k + 1 < format.size()) {
        const char d = format[++k];
        if (d == '%') {
          out += '%';
        } else if (d == 's') {
          if (next < args.size()) out += args[next++];
          took = true;
        } else {
          return std::nullopt;
        }
      } else {
        out += c;
      }
    }
    if (!took || next >= args.size()) return out;
  }
}

// What a command prints that the reader knows: printf's of plain words, echo's
// (with "-n" and without escapes), and cat's of a here-document or a
// here-string; none for any other.
std::optional<std::string> printed_text(const ReadScript& script, const ScriptCommand& command) {
  if (!command.program) return std::nullopt;
  const std::size_t at = command.program->index;
  for (std::size_t k = at; k < command.words.size(); ++k) {
    if (!certain(command.words[k])) return std::nullopt;
  }
  const std::string& name = command.program->name;
  std::span<const std::string_view> args = std::span<const std::string_view>(command.views).subspan(at + 1);
  if (name == "printf") {
    if (!args.empty() && args.front() == "--") {
      args = args.subspan(1);
    } else if (!args.empty() && args.front().starts_with('-')) {
      return std::nullopt;  // "-v NAME" prints nothing
    }
    if (args.empty()) return std::nullopt;
    return printf_text(args.front(), args.subspan(1));
  }
  if (name == "echo") {
    bool newline = true;
    while (!args.empty() && (args.front() == "-n" || args.front() == "-E")) {
      newline = newline && args.front() != "-n";
      args = args.subspan(1);
    }
    if (!args.empty() && args.front().starts_with('-') &&
        args.front().find_first_not_of("-neE") == std::string_view::npos) {
      return std::nullopt;  // "-e" and clusters: escapes it reads
    }
    std::string out = join_words(args, 0);
    if (newline) out += '\n';
    return out;
  }
  if (name == "cat" && args.empty()) {
    std::string unknown;
    return standard_input(script, script.command_of(command), unknown);
  }
  return std::nullopt;
}

// The text the script writes whole to `path` before the command `before` (its
// index in the reading), where one command sends what it prints there with ">"
// and the reader knows what it prints; that command's index too. None where
// none does, or where another writes there.
struct WrittenText {
  std::string text;
  std::size_t command = 0;
};

std::optional<WrittenText> written_before(const ReadScript& script, std::size_t before, std::string_view path) {
  std::optional<WrittenText> written;
  for (const ScriptCommand& command : script.commands) {
    if (command.command >= before) break;
    for (const Redirection& redirection : script.command_of(command).redirections) {
      if (redirection.kind != Redirection::Kind::Output) continue;
      if (plain_place(script.expanded(redirection.target).text) != plain_place(path)) continue;
      std::optional<std::string> text = redirection.op == ">" || redirection.op == ">|" ? printed_text(script, command)
                                                                                        : std::nullopt;
      if (written || !text) return std::nullopt;
      written = WrittenText{std::move(*text), command.command};
    }
  }
  return written;
}

// The arguments of rg's config file: each line one, but blank lines and those
// that begin with "#".
std::vector<std::string> rg_config_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view line : platform::text::split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    words.emplace_back(line);
  }
  return words;
}

// rg given a config file: the command with the file's arguments before its own,
// as a script of its own. A file written before it by a command the reader reads
// is what that command writes; one it cannot read, a name it cannot know, is
// unread.
void rg_config_scripts(const Handing& at, Handed& handed) {
  for (std::string_view arg : at.args) {
    if (arg == "--") break;
    if (arg == "--no-config") return;
  }
  const std::optional<ConfigFile> config = rg_config_file(at.script, at.command);
  if (!config || (config->known && config->path.empty())) return;
  constexpr std::string_view taken = "the arguments rg takes";
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  if (!config->known) {
    handed.unread.push_back(Unread::requests(shown, std::string(rg_config_variable), std::string(taken),
                                             "Quorb cannot tell which file it is"));
    return;
  }
  std::string text;
  const std::optional<WrittenText> written = written_before(at.script, at.command.command, config->path);
  if (written) {
    text = written->text;
    handed.request_files.push_back({config->path, std::string(taken), written->command});
  } else {
    auto read = fed_files_text(handed.place, std::vector<std::string>{config->path});
    if (!read) {
      handed.unread.push_back(Unread::requests(shown, config->path, std::string(taken), std::move(read.error())));
      return;
    }
    text = std::move(*read);
    handed.request_files.push_back({config->path, std::string(taken)});
  }
  const std::vector<std::string> words = rg_config_words(text);
  if (words.empty()) return;
  // Read as rg reads it, the file once.
  std::string line = "rg --no-config";
  std::string options;
  for (const std::string& word : words) options += ' ' + quote_word(word);
  line += options;
  for (std::size_t k = 0; k < at.args.size(); ++k) line += ' ' + script_word(at.command.words[at.program + 1 + k]);
  handed.asked[handed.scripts.size()] = files_ask(std::vector<std::string>{config->path},
                                                  std::string_view(options).substr(1));
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(std::move(line));
}

}  // namespace

void search_scripts(const Handing& at, Handed& handed) {
  rg_config_scripts(at, handed);
  std::optional<std::size_t> pre;  // its word, among the arguments
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    const std::string_view arg = at.args[k];
    if (arg == "--") break;
    if (arg == "--pre" && k + 1 < at.args.size()) {
      pre = ++k;
    } else if (arg.starts_with("--pre=")) {
      pre = k;
    } else if (arg == "--no-pre") {
      pre.reset();
    }
  }
  if (!pre) return;
  const Expanded& word = at.command.words[at.program + 1 + *pre];
  std::string_view command = at.args[*pre];
  if (command.starts_with("--pre=")) command.remove_prefix(6);
  if (command.empty()) return;
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  if (runs_code_on_files(command, word)) {
    handed.unread.push_back(Unread{shown, Unread::Why::EachFile, std::string(command), at.command.program->name});
  }
}

bool runs_code_on_files(std::string_view command, const Expanded& word) {
  const std::string name = program_name(command);
  const ProgramRow* row = program_row(versioned_name(name));
  return !certain(word) || command.find('/') != std::string_view::npos || program_code(name) != nullptr ||
         (row != nullptr && (row->shell != Shell::None || row->runs_file || row->wrapper != nullptr));
}

}  // namespace quorb_sdk::floors::detail
